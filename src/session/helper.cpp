#include "session/helper.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "session/test_hooks.h"
#include "wire/utf8.h"

namespace plovern {
namespace {

// Stub sessions (and arms) touch no device. Looked up at every start and arm,
// so a parent may switch it between them.
bool stub_mode() {
  return std::getenv("PLOVERN_SPEECH_STUB_TRANSCRIPT") != nullptr;
}

}  // namespace

Helper::~Helper() {
  shut_down();
}

bool Helper::wait_until_idle(const std::string& session_id) {
  bool previous_ending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_session_id_.empty() && !ending_) {
      events_.emit_error("session_active", "A dictation session is already active.", session_id);
      return false;
    }
    previous_ending = !active_session_id_.empty();
  }
  if (previous_ending) {
    // The parent may already have read the previous session's final event and
    // rightly expects this command to succeed. That worker does nothing more
    // than finish, so wait for it: its final event then surely precedes
    // everything that follows.
    worker_.join();
  }
  return true;
}

void Helper::start_session(const std::string& session_id, const SessionOptions& options) {
  if (session_id.empty()) {
    events_.emit_error("invalid_command", "Start requires sessionId.", session_id);
    return;
  }
  if (!wait_until_idle(session_id)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_session_id_ = session_id;
    request_.store(kNone);
  }
  try {
    if (worker_.joinable()) {
      worker_.join();
    }
    // Stub sessions never open a device, so they leave an armed one alone.
    const bool stub = stub_mode();
    if (!stub && recorder_.disarm_unless(options.device_id)) {
      events_.emit({{"type", "disarmed"}});
    }
    worker_ = std::thread(&Helper::run_session, this, session_id, options, stub);
  } catch (const std::exception& error) {
    abandon_start(session_id, to_valid_utf8(error.what()));
  } catch (...) {
    abandon_start(session_id, "The dictation session failed.");
  }
}

void Helper::abandon_start(const std::string& session_id, const std::string& message) {
  // With no worker to finish it, the recorded id would refuse every later
  // start until end of input: withdraw it before reporting the failure.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_session_id_ == session_id) {
      active_session_id_.clear();
      request_.store(kNone);
      capture_.reset();
    }
  }
  // The parent's command was fine (no thread could be had, say): the
  // session failed, and this is its one final event.
  events_.emit_error("runtime_error", message, session_id);
}

void Helper::arm(const ArmOptions& options) {
  if (!wait_until_idle("")) {
    return;
  }
  if (stub_mode()) {
    events_.emit({{"type", "armed"}});  // stub sessions have no microphone to keep open
    return;
  }
  try {
    recorder_.arm(options);
  } catch (const std::runtime_error& error) {
    events_.emit_error("runtime_error", to_valid_utf8(error.what()), "");
  }
}

void Helper::disarm() {
  recorder_.disarm();
  events_.emit({{"type", "disarmed"}});
}

void Helper::request(SessionRequest kind, const std::string& session_id) {
  std::shared_ptr<Wakeup> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_session_id_.empty()) {
      return;
    }
    if (!session_id.empty() && session_id != active_session_id_) {
      return;
    }
    if (kind == kCancel) {
      request_.exchange(kCancel);
    } else {
      SessionRequest expected = kNone;
      request_.compare_exchange_strong(expected, kStop);
    }
    context = capture_;
  }
  changed_.notify_all();
  if (context) {
    if (kind == kCancel) {
      context->interrupt();
    } else {
      context->wake();
    }
  }
}

void Helper::reap_worker() {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle = active_session_id_.empty();
  }
  if (idle && worker_.joinable()) {
    worker_.join();
  }
}

void Helper::shut_down() {
  request(kCancel, "");
  if (worker_.joinable()) {
    worker_.join();
  }
  recorder_.disarm();
}

void Helper::run_session(const std::string& session_id, const SessionOptions& options, bool stub) {
  try {
    if (stub) {
      run_stub_session(session_id);  // never opens a device, chosen or not
    } else {
      recorder_.run_capture_session(*this, session_id, options);
    }
  } catch (const std::exception& error) {
    // Anything that escapes a session (the stub has no error path of its own,
    // and the capture session's own report can fail) must not take the
    // process down: report it once if that is still possible.
    try {
      emit_final_error(to_valid_utf8(error.what()), session_id);
    } catch (...) {
    }
  } catch (...) {
    try {
      emit_final_error("The dictation session failed.", session_id);
    } catch (...) {
    }
  }
  if (session_test_hooks::after_final_event != nullptr) {
    session_test_hooks::after_final_event();
  }
  finish_session(session_id);
}

void Helper::publish_capture(std::shared_ptr<Wakeup> wakeup) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_ = std::move(wakeup);
}

void Helper::withdraw_capture(const std::shared_ptr<Wakeup>& wakeup) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capture_ == wakeup) {
    capture_.reset();
  }
}

void Helper::finish_session(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_session_id_ == session_id) {
    active_session_id_.clear();
    ending_ = false;
    request_.store(kNone);
    capture_.reset();
  }
}

void Helper::emit_final(const json& event, const std::string& session_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_session_id_ == session_id) {
      ending_ = true;
    }
  }
  events_.emit(event);
}

void Helper::emit_final_error(const std::string& message, const std::string& session_id) {
  emit_final({{"type", "error"},
              {"code", "runtime_error"},
              {"message", message},
              {"sessionId", session_id}},
             session_id);
}

}  // namespace plovern
