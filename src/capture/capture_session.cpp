#include "capture/capture_session.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "capture/capture_context.h"
#include "capture/capture_device.h"
#include "capture/capture_failure.h"

namespace plovern {
namespace {

constexpr ma_uint32 kChunkFrames = 1600;  // 100 ms at 16 kHz

// Sends what the ring buffer holds, a chunk at a time, until a cancel, or a
// stop once the device has stopped and everything it captured has been sent.
// Throws on a failure.
void deliver(SessionControl& control, CaptureContext& context, CaptureDevice& device,
             const std::string& session_id) {
  const auto chunk = std::make_unique<float[]>(kChunkFrames);
  bool request_handled = false;
  for (;;) {
    const std::uint64_t seen_generation = context.generation.load();
    if (!request_handled && control.pending_request() != kNone) {
      // A cancel wants nothing more; a stop wants what the device hands
      // over while it stops (the last frames it had captured), and no
      // callback runs once the stop has returned.
      if (control.pending_request() == kCancel) {
        context.accepting.store(false);
      }
      device.stop();
      context.accepting.store(false);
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

    const SessionRequest pending = control.pending_request();
    if (pending == kCancel) {
      return;
    }
    if (frames > 0) {
      control.events().emit_pcm(session_id, chunk.get(), frames);
      continue;
    }
    if (pending == kStop) {
      // A stop that arrived after this pass's request check has not stopped
      // the device yet: frames it captures until then would be lost by
      // leaving now, so go round once more to stop it and drain.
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
void record(SessionControl& control, const std::shared_ptr<CaptureContext>& context,
            const std::string& session_id, const std::string& device_id) {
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
  deliver(control, *context, device, session_id);
}

}  // namespace

void Microphone::run_capture_session(SessionControl& control, const std::string& session_id,
                                     const std::string& device_id) {
  // Declared first, so that it outlives the device, whose callbacks use it.
  std::shared_ptr<CaptureContext> context;
  std::optional<std::string> failure;
  try {
    context = std::make_shared<CaptureContext>();
    record(control, context, session_id, device_id);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (context) {
    control.withdraw_capture(context);
  }
  if (failure) {
    control.emit_final_error(*failure, session_id);
  } else {
    control.emit_final({{"type", "stopped"}, {"sessionId", session_id}}, session_id);
  }
}

}  // namespace plovern
