#include "capture/capture_context.h"

#include <cstring>

#include "capture/capture_failure.h"

namespace plovern {

CaptureContext::CaptureContext() {
  if (ma_pcm_rb_init_ex(ma_format_f32, 1, kCapacityFrames, 1, 0, nullptr, nullptr, &ring_buffer) !=
      MA_SUCCESS) {
    throw CaptureError(CaptureFailure::kAudioBuffer);
  }
}

CaptureContext::~CaptureContext() {
  ma_pcm_rb_uninit(&ring_buffer);
}

// Runs on the audio thread: no lock, no allocation, no output.
void capture_callback(ma_device* device, void* /*output*/, const void* input,
                      unsigned int frame_count) {
  if (device == nullptr) {
    return;
  }
  auto* context = static_cast<CaptureContext*>(device->pUserData);
  if (context == nullptr || input == nullptr || !context->accepting.load()) {
    return;
  }
  const auto* frames = static_cast<const float*>(input);
  ma_uint32 remaining = frame_count;
  while (remaining > 0) {
    ma_uint32 granted = remaining;
    void* region = nullptr;
    if (ma_pcm_rb_acquire_write(&context->ring_buffer, &granted, &region) != MA_SUCCESS ||
        granted == 0 || granted > remaining || region == nullptr) {
      context->overflowed.store(true);
      break;
    }
    std::memcpy(region, frames + (frame_count - remaining), granted * sizeof(float));
    if (ma_pcm_rb_commit_write(&context->ring_buffer, granted) != MA_SUCCESS) {
      context->overflowed.store(true);
      break;
    }
    remaining -= granted;
  }
  if (context->wake_for_audio.load(std::memory_order_relaxed)) {
    context->wake();
  }
}

void notification_callback(const ma_device_notification* notification) {
  if (notification == nullptr || notification->pDevice == nullptr) {
    return;
  }
  auto* context = static_cast<CaptureContext*>(notification->pDevice->pUserData);
  if (context == nullptr) {
    return;
  }
  if (notification->type == ma_device_notification_type_overrun) {
    // The device lost frames before they reached the ring buffer: the same
    // loss as a full ring buffer, and reported the same way while the
    // session still takes audio.
    if (context->accepting.load()) {
      context->overflowed.store(true);
      context->wake();
    }
    return;
  }
  if (notification->type == ma_device_notification_type_muted ||
      notification->type == ma_device_notification_type_unmuted) {
    // Whoever reads the audio (session or keeper) tells the parent.
    context->source_muted.store(notification->type == ma_device_notification_type_muted);
    context->wake();
    return;
  }
  if (notification->type != ma_device_notification_type_stopped) {
    return;
  }
  // The session sets `stopping` before every stop it issues itself, so only a
  // stop it did not ask for gets through.
  if (context->stopping.load()) {
    return;
  }
  context->device_stopped.store(true);
  context->wake();
}

}  // namespace plovern
