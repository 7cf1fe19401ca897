#include "capture/capture_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "capture/armed_device.h"
#include "capture/capture_context.h"
#include "capture/capture_device.h"
#include "capture/capture_failure.h"
#include "capture/silence_detector.h"

namespace plovern {
namespace {

constexpr ma_uint32 kChunkFrames = 1600;  // 100 ms at 16 kHz
constexpr ma_uint32 kSampleRate = 16000;

// One session's audio on its way out: what it sends, and the silence
// detector (when the session ends on silence) that hears it first.
class Delivery {
 public:
  Delivery(SessionControl& control, const std::string& session_id, const SessionOptions& options)
      : control_(control), session_id_(session_id) {
    if (options.end_on_silence_ms > 0) {
      detector_.emplace(options.end_on_silence_ms,
                        options.silence_threshold_dbfs.value_or(kDefaultSilenceThresholdDbfs));
    }
  }

  // The request to act on: the parent's, or a stop of the session's own once
  // the silence has lasted long enough.
  SessionRequest request() const noexcept {
    return std::max(control_.pending_request(), silence_ ? kStop : kNone);
  }
  // The session ended on silence (before a stop or cancel of the parent's).
  bool ended_on_silence() const noexcept { return silence_ && !parent_first_; }

  void send(const float* frames, ma_uint32 count) {
    if (detector_ && !silence_ && detector_->feed(frames, count)) {
      parent_first_ = control_.pending_request() != kNone;
      silence_ = true;
    }
    control_.events().emit_pcm(session_id_, frames, count);
  }

 private:
  SessionControl& control_;
  const std::string& session_id_;
  std::optional<SilenceDetector> detector_;
  bool silence_ = false;
  bool parent_first_ = false;
};

// Sends what the ring buffer holds, a chunk at a time, until a cancel, or a
// stop once `halt` has run (it stops the device, or nothing for an armed one)
// and everything the ring buffer then holds has been sent. Throws on a
// failure.
void deliver(Delivery& delivery, CaptureContext& context, const std::function<void()>& halt) {
  const auto chunk = std::make_unique<float[]>(kChunkFrames);
  bool request_handled = false;
  for (;;) {
    const std::uint64_t seen_generation = context.generation.load();
    if (!request_handled && delivery.request() != kNone) {
      // A cancel wants nothing more; a stop wants what the device hands
      // over while it stops (the last frames it had captured), and no
      // callback runs once the stop has returned.
      if (delivery.request() == kCancel) {
        context.accepting.store(false);
      }
      halt();
      request_handled = true;
    }
    if (context.overflowed.load()) {
      throw CaptureError(CaptureFailure::kFellBehind);
    }
    if (context.device_stopped.load()) {
      throw CaptureError(CaptureFailure::kStoppedUnexpectedly);
    }

    ma_uint32 frames = kChunkFrames;
    void* region = nullptr;
    // A region larger than asked for, or without storage, would overrun
    // `chunk`: treat it as the failed read it is.
    if (ma_pcm_rb_acquire_read(&context.ring_buffer, &frames, &region) != MA_SUCCESS ||
        frames > kChunkFrames || (frames > 0 && region == nullptr)) {
      throw CaptureError(CaptureFailure::kRead);
    }
    if (frames > 0) {
      std::memcpy(chunk.get(), region, frames * sizeof(float));
      if (ma_pcm_rb_commit_read(&context.ring_buffer, frames) != MA_SUCCESS) {
        throw CaptureError(CaptureFailure::kRelease);
      }
    }

    const SessionRequest pending = delivery.request();
    if (pending == kCancel) {
      return;
    }
    if (frames > 0) {
      delivery.send(chunk.get(), frames);
      continue;
    }
    if (pending == kStop) {
      // A stop that arrived after this pass's request check has not been
      // handled yet: frames captured until then would be lost by leaving
      // now, so go round once more to handle it and drain.
      if (request_handled) {
        return;
      }
      continue;
    }
    context.wait_for_change(seen_generation);
  }
}

// Opens the device, or nothing (std::nullopt) when the open failed after a
// stop or cancel had come: the parent no longer wants the microphone, so the
// failure is not its concern and the session ends as asked (`stopped`). An
// open against a hung server fails only after its deadline, well after the
// request came.
std::optional<CaptureDevice> open_device(SessionControl& control, CaptureContext& context,
                                         const std::string& device_id) {
  try {
    return std::optional<CaptureDevice>(std::in_place, context, device_id);
  } catch (const CaptureError&) {
    if (control.pending_request() != kNone) {
      return std::nullopt;
    }
    throw;
  }
}

// Records until a stop or cancel has been handled and returns with the device
// released; throws on a failure, also with the device released. A cancel that
// comes before the device starts ends the session before it records.
void record(SessionControl& control, Delivery& delivery,
            const std::shared_ptr<CaptureContext>& context, const std::string& session_id,
            const std::string& device_id) {
  if (control.pending_request() == kCancel) {
    return;
  }
  control.publish_capture(context);
  std::optional<CaptureDevice> opened = open_device(control, *context, device_id);
  if (!opened) {
    return;
  }
  CaptureDevice& device = *opened;
  if (control.pending_request() == kCancel) {
    return;
  }
  device.start();
  control.events().emit({{"type", "recording"}, {"sessionId", session_id}});
  deliver(delivery, *context, [&] {
    device.stop();
    context->accepting.store(false);
  });
}

// The same on the armed device, which keeps running: the pre-roll first, then
// the ring buffer, which the keeper has stopped reading.
void record_armed(SessionControl& control, Delivery& delivery, ArmedDevice& armed,
                  const std::string& session_id) {
  if (control.pending_request() == kCancel) {
    return;
  }
  control.publish_capture(armed.context());
  control.events().emit({{"type", "recording"}, {"sessionId", session_id}});
  const std::vector<float> pre_roll = armed.take_pre_roll();
  for (std::size_t sent = 0; sent < pre_roll.size() && control.pending_request() != kCancel;) {
    const auto count =
        static_cast<ma_uint32>(std::min<std::size_t>(kChunkFrames, pre_roll.size() - sent));
    delivery.send(pre_roll.data() + sent, count);
    sent += count;
  }
  deliver(delivery, *armed.context(), [] {});
}

void emit_final(SessionControl& control, const std::string& session_id,
                const std::optional<std::string>& failure, const Delivery& delivery) {
  if (failure) {
    control.emit_final_error(*failure, session_id);
  } else if (delivery.ended_on_silence()) {
    control.emit_final({{"type", "stopped"}, {"reason", "silence"}, {"sessionId", session_id}},
                       session_id);
  } else {
    control.emit_final({{"type", "stopped"}, {"sessionId", session_id}}, session_id);
  }
}

}  // namespace

Microphone::Microphone(EventWriter& events) : events_(events) {}

Microphone::~Microphone() {
  disarm();
}

void Microphone::run_capture_session(SessionControl& control, const std::string& session_id,
                                     const SessionOptions& options) {
  Delivery delivery(control, session_id, options);
  std::optional<std::string> failure;
  if (std::unique_ptr<ArmedDevice> armed = take_for_session(options.device_id)) {
    try {
      record_armed(control, delivery, *armed, session_id);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    control.withdraw_capture(armed->context());
    if (failure || armed->lost()) {
      armed.reset();  // released before the final event, as a session's own device
      give_back(nullptr);
    } else {
      give_back(std::move(armed));
    }
    emit_final(control, session_id, failure, delivery);
    return;
  }
  // Declared first, so that it outlives the device, whose callbacks use it.
  std::shared_ptr<CaptureContext> context;
  try {
    context = std::make_shared<CaptureContext>();
    record(control, delivery, context, session_id, options.device_id);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (context) {
    control.withdraw_capture(context);
  }
  emit_final(control, session_id, failure, delivery);
}

void Microphone::arm(const std::string& device_id, unsigned pre_roll_ms) {
  const std::size_t frames = std::size_t{pre_roll_ms} * kSampleRate / 1000;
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
    device = std::make_unique<ArmedDevice>(device_id, frames);  // throws: not armed
  }
  std::lock_guard<std::mutex> lock(mutex_);
  keep_locked(std::move(device));
  // Under the lock, so that a loss the keeper reports comes after it.
  events_.emit({{"type", "armed"}});
}

void Microphone::disarm() noexcept {
  take_armed().reset();
}

bool Microphone::disarm_unless(const std::string& device_id) noexcept {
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
  std::unique_ptr<ArmedDevice> release;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_session_ = false;
    if (device && !disarm_after_) {
      keep_locked(std::move(device));
    } else {
      release = std::move(device);
    }
    disarm_after_ = false;
  }
}

void Microphone::keep_locked(std::unique_ptr<ArmedDevice> device) {
  // Started first: a device without its keeper must not count as armed (its
  // ring buffer would fill). The keeper cannot report before the lock is free.
  device->start_keeper([this](ArmedDevice& lost) { report_lost(lost); });
  armed_ = std::move(device);
}

void Microphone::report_lost(ArmedDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (armed_.get() == &device) {
    lost_reported_ = true;  // disarmed; the husk goes at the next command
    try {
      events_.emit_error("runtime_error",
                         capture_failure_text(CaptureFailure::kStoppedUnexpectedly), "");
    } catch (...) {
      // The output is gone; the helper is on its way out.
    }
  }
}

}  // namespace plovern
