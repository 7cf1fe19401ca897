#include "capture/capture_session.h"

#include <pthread.h>
#include <sched.h>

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
#include "capture/audio_watch.h"
#include "capture/capture_context.h"
#include "capture/capture_device.h"
#include "capture/capture_failure.h"
#include "capture/voice_listener.h"
#include "wire/pcm_format.h"

namespace plovern {
namespace {

// One session's audio on its way out: what it sends, what the parent asked to
// be told about it (levels, the input's state), written with it, and the
// voice listener (when the session ends on silence or watches the voice) that
// hears it.
class Delivery {
 public:
  Delivery(SessionControl& control, const std::string& session_id, const SessionOptions& options)
      : control_(control),
        session_id_(session_id),
        watch_(options.level_interval_ms, options.watch_input, session_id) {
    if (options.end_on_silence_ms > 0 || options.watch_voice) {
      voice_.emplace(control.events(), session_id, options);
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
    // The level and input events these samples complete go out in the same
    // write, behind their `pcm`.
    watch_.hear(frames, count);
    control_.events().emit_pcm(session_id_, frames, count, watch_.lines());
    watch_.clear_lines();
    if (voice_ && !silence_ && voice_->hear(frames, count)) {
      parent_first_ = control_.pending_request() != kNone;
      silence_ = true;
    }
  }

  // The source's mute switch as the device last reported it; a cancelled
  // session is told nothing more.
  void check_muted(const CaptureContext& context) {
    if (request() != kCancel) {
      watch_.check_muted(context.source_muted.load());
      if (!watch_.lines().empty()) {
        control_.events().emit_line(watch_.lines());
        watch_.clear_lines();
      }
    }
  }

 private:
  SessionControl& control_;
  const std::string& session_id_;
  AudioWatch watch_;
  std::optional<VoiceListener> voice_;
  bool silence_ = false;
  bool parent_first_ = false;
};

// The audio thread wakes this worker in the middle of its own pass, before it
// has handed the period back to the sound server. A worker that preempted it
// there would cost the audio thread a second trip onto the CPU every period
// (about 100 a second at 10 ms periods) for no gain: the audio thread is done
// within microseconds, and the worker's output waits for nothing it does.
// SCHED_BATCH keeps the worker's fair share and weight and only stops it from
// preempting on wake-up. Where the policy cannot be had, nothing changes.
void yield_to_audio_thread_on_wake_up() noexcept {
  const sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

// Sends what the ring buffer holds, a chunk at a time, until a cancel, or a
// stop once `halt` has run (it stops the device, or nothing for an armed one)
// and everything the ring buffer then holds has been sent. The first `stale`
// frames that arrive are read and left out. Returns how many frames it read.
// Throws on a failure.
std::size_t deliver(Delivery& delivery, CaptureContext& context, const std::function<void()>& halt,
                    std::size_t stale = 0) {
  std::size_t read = 0;
  yield_to_audio_thread_on_wake_up();
  const auto chunk = std::make_unique<float[]>(kChunkFrames);
  bool request_handled = false;
  for (;;) {
    const std::uint64_t seen_generation = context.generation.load();
    delivery.check_muted(context);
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
      return read;
    }
    if (frames > 0) {
      read += frames;
      const auto left_out = static_cast<ma_uint32>(std::min<std::size_t>(stale, frames));
      stale -= left_out;
      if (frames > left_out) {
        delivery.send(chunk.get() + left_out, frames - left_out);
      }
      continue;
    }
    if (pending == kStop) {
      // A stop that arrived after this pass's request check has not been
      // handled yet: frames captured until then would be lost by leaving
      // now, so go round once more to handle it and drain.
      if (request_handled) {
        return read;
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
  // A cancel from now on interrupts the open; one that came before did not
  // see the context.
  if (control.pending_request() == kCancel) {
    return;
  }
  std::optional<CaptureDevice> opened = open_device(control, *context, device_id);
  if (!opened) {
    return;
  }
  CaptureDevice& device = *opened;
  if (control.pending_request() == kCancel) {
    return;
  }
  try {
    device.start();
  } catch (const CaptureError&) {
    if (control.pending_request() != kNone) {
      return;  // as for the open: the parent no longer wants the microphone
    }
    throw;
  }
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
  // What the server held at the switch and the session has not read by its
  // end is from before the end, and so no pre-roll for the next session: the
  // keeper, which reads from then on, leaves it out. (After a cancel some of
  // it may never reach the ring buffer, and the keeper then leaves out as
  // much fresh audio: a shorter pre-roll, never an older one.)
  if (control.pending_request() == kCancel) {
    armed.set_stale_frames(armed.held_frames());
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
  const std::size_t read = deliver(
      delivery, *armed.context(), [] {}, armed.stale_frames());
  const std::size_t held = armed.held_frames();
  armed.set_stale_frames(held > read ? held - read : 0);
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

void run_armed_session(SessionControl& control, const std::string& session_id,
                       const SessionOptions& options, ArmedDevice& device,
                       const std::function<void(bool failed)>& before_final) {
  Delivery delivery(control, session_id, options);
  std::optional<std::string> failure;
  try {
    record_armed(control, delivery, device, session_id);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  control.withdraw_capture(device.context());
  before_final(failure.has_value());
  emit_final(control, session_id, failure, delivery);
}

void run_device_session(SessionControl& control, const std::string& session_id,
                        const SessionOptions& options) {
  Delivery delivery(control, session_id, options);
  std::optional<std::string> failure;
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

}  // namespace plovern
