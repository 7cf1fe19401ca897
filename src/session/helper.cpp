#include "session/helper.h"

#include "wire/event_writer.h"

namespace plovern {

Helper::~Helper() {
  shut_down();
}

void Helper::start_session(const std::string& session_id, const std::string& device_id) {
  if (session_id.empty()) {
    emit_error("invalid_command", "Start requires sessionId.", session_id);
    return;
  }
  bool previous_ending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_session_id_.empty() && !ending_) {
      emit_error("session_active", "A dictation session is already active.", session_id);
      return;
    }
    previous_ending = !active_session_id_.empty();
    if (!previous_ending) {
      active_session_id_ = session_id;
      request_.store(kNone);
    }
  }
  if (previous_ending) {
    // The parent may already have read the previous session's final event and
    // rightly expects this start to succeed. That worker does nothing more
    // than finish, so wait for it: its final event then surely precedes
    // everything of the new session.
    worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    active_session_id_ = session_id;
    request_.store(kNone);
  }
  try {
    if (worker_.joinable()) {
      worker_.join();
    }
    worker_ = std::thread(&Helper::run_session, this, session_id, device_id);
  } catch (...) {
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
    throw;
  }
}

void Helper::request(SessionRequest kind, const std::string& session_id) {
  std::shared_ptr<CaptureContext> context;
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
    context->wake();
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
}

void Helper::publish_capture(const std::shared_ptr<CaptureContext>& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_ = context;
}

void Helper::withdraw_capture(const std::shared_ptr<CaptureContext>& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capture_ == context) {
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
  emit(event);
}

void Helper::emit_final_error(const std::string& message, const std::string& session_id) {
  emit_final({{"type", "error"},
              {"code", "runtime_error"},
              {"message", message},
              {"sessionId", session_id}},
             session_id);
}

}  // namespace plovern
