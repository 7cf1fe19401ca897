#include "capture/microphone.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "capture/armed_device.h"
#include "capture/capture_context.h"
#include "capture/capture_failure.h"
#include "capture/capture_session.h"
#include "wire/pcm_format.h"

namespace plovern {

Microphone::Microphone(EventWriter& events) : events_(events) {}

Microphone::~Microphone() {
  disarm();
}

void Microphone::run_capture_session(SessionControl& control, const std::string& session_id,
                                     const SessionOptions& options) {
  std::unique_ptr<ArmedDevice> armed = take_for_session(options.device_id);
  if (!armed) {
    run_device_session(control, session_id, options);
    return;
  }
  run_armed_session(control, session_id, options, *armed, [&](bool failed) {
    if (!failed && control.pending_request() == kCancel) {
      // Nothing of what the device captured up to now may reach the next
      // session: a session cancelled at once never took the pre-roll, and
      // a cancel also stops the ring buffer taking audio.
      armed->discard_captured();
    }
    if (failed || armed->lost()) {
      armed.reset();  // released before the final event, as a session's own device
      give_back(nullptr);
    } else {
      give_back(std::move(armed));
    }
  });
  watch_armed();
}

void Microphone::arm(const ArmOptions& options) {
  const std::string& device_id = options.device_id;
  const std::size_t frames = std::size_t{options.pre_roll_ms} * kSampleRate / 1000;
  std::unique_ptr<ArmedDevice> device = take_armed();
  if (device && device->device_id() != device_id) {
    device.reset();
  }
  if (device) {
    device->stop_keeper();
    if (device->lost()) {
      device.reset();
    } else {
      device->set_pre_roll(frames);
    }
  }
  if (!device) {
    device = open_armed(device_id, frames);
    if (!device) {
      return;  // cut short: the helper is ending, and nobody waits for the answer
    }
  }
  device->set_watch(options.level_interval_ms, options.watch_input);
  std::lock_guard<std::mutex> lock(mutex_);
  keep_locked(std::move(device), true);
  // Under the lock, so that a loss the keeper reports comes after it.
  events_.emit({{"type", "armed"}});
}

std::unique_ptr<ArmedDevice> Microphone::open_armed(const std::string& device_id,
                                                    std::size_t pre_roll_frames) {
  auto context = std::make_shared<CaptureContext>();
  {
    std::lock_guard<std::mutex> lock(opening_mutex_);
    if (arm_cancelled_) {
      return nullptr;
    }
    opening_ = context;
  }
  const auto forget = [this] {
    std::lock_guard<std::mutex> lock(opening_mutex_);
    opening_.reset();
  };
  try {
    auto device = std::make_unique<ArmedDevice>(device_id, pre_roll_frames, context);
    forget();
    return device;
  } catch (const CaptureError&) {
    forget();
    if (context->cancellation.cancelled()) {
      return nullptr;
    }
    throw;  // not armed
  }
}

void Microphone::cancel_arm() noexcept {
  std::lock_guard<std::mutex> lock(opening_mutex_);
  arm_cancelled_ = true;
  if (opening_) {
    opening_->interrupt();
  }
}

void Microphone::disarm() noexcept {
  take_armed().reset();
}

bool Microphone::disarm_unless(const std::string& device_id) noexcept {
  // Destroyed after the lock below is released: releasing a device joins its
  // keeper, which may be waiting for that very lock to report a loss, and
  // stops the device, which may wait on the sound server.
  std::unique_ptr<ArmedDevice> release;
  bool disarmed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || (!lost_reported_ && armed_->device_id() == device_id)) {
      return false;
    }
    // One that was lost has been reported already: the parent knows.
    disarmed = !lost_reported_;
    release = std::move(armed_);
    lost_reported_ = false;
  }
  return disarmed;
}

std::unique_ptr<ArmedDevice> Microphone::take_armed() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_session_) {
    disarm_after_ = true;
    return nullptr;
  }
  lost_reported_ = false;
  return std::move(armed_);
}

std::unique_ptr<ArmedDevice> Microphone::take_for_session(const std::string& device_id) noexcept {
  std::unique_ptr<ArmedDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || lost_reported_ || armed_->device_id() != device_id) {
      return nullptr;
    }
    device = std::move(armed_);
    in_session_ = true;
    disarm_after_ = false;
  }
  // From here this thread reads the ring buffer. A device lost meanwhile
  // (not reported: it was no longer armed) ends the session with the loss,
  // as one lost while recording.
  device->hand_over();
  return device;
}

void Microphone::give_back(std::unique_ptr<ArmedDevice> device) {
  // Destroyed after the lock below is released, for the same reasons as in
  // disarm_unless: a device is never released under mutex_.
  std::unique_ptr<ArmedDevice> release;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_session_ = false;
    if (device && !disarm_after_) {
      keep_locked(std::move(device), false);
    } else {
      release = std::move(device);
    }
    disarm_after_ = false;
  }
}

void Microphone::keep_locked(std::unique_ptr<ArmedDevice> device, bool watch_now) {
  // Started first: a device without its keeper must not count as armed (its
  // ring buffer would fill). The keeper cannot report before the lock is free.
  ArmedDevice& kept = *device;
  device->start_keeper([this](ArmedDevice& lost) { report_lost(lost); },
                       [this, &kept](std::string_view lines) { report_armed(kept, lines); },
                       watch_now);
  armed_ = std::move(device);
}

void Microphone::watch_armed() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (armed_ && !lost_reported_) {
    armed_->watch_audio();
  }
}

void Microphone::report_armed(ArmedDevice& device, std::string_view lines) {
  // Under the lock, so that it comes after `armed`, and never once the
  // device has been taken out (a session, a disarm) or reported lost.
  std::lock_guard<std::mutex> lock(mutex_);
  if (armed_.get() == &device && !lost_reported_) {
    try {
      events_.emit_line(lines);
    } catch (...) {
      // The output is gone; the helper is on its way out.
    }
  }
}

void Microphone::report_lost(ArmedDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (armed_.get() == &device) {
    lost_reported_ = true;  // disarmed; the husk goes at the next command
    try {
      // A `disarmed` of its own, not an `error`: an error without a sessionId
      // is always the answer to a command, and this answers none.
      events_.emit({{"type", "disarmed"},
                    {"code", "runtime_error"},
                    {"message", capture_failure_text(CaptureFailure::kStoppedUnexpectedly)}});
    } catch (...) {
      // The output is gone; the helper is on its way out.
    }
  }
}

}  // namespace plovern
