#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "session/helper.h"

namespace plovern {

Helper::CaptureContext::CaptureContext() {
  if (ma_pcm_rb_init_ex(ma_format_f32, 1, kCapacityFrames, 1, 0, nullptr, nullptr, &ring_buffer) !=
      MA_SUCCESS) {
    throw std::runtime_error("Failed to initialize the audio buffer.");
  }
}

Helper::CaptureContext::~CaptureContext() {
  ma_pcm_rb_uninit(&ring_buffer);
}

// The wait and the wake-up use a futex on the counter's low 32 bits rather
// than the standard atomic wait: for a 64-bit atomic that one spins through
// several sched_yield calls before it sleeps, which on a busy machine costs
// the worker a context switch per yield, on every 10 ms period. Comparing only
// the low half is safe: the full value is re-read before and after each sleep,
// and the half cannot come round to the same value while one sleep begins.
namespace {

static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
static_assert(std::endian::native == std::endian::little, "the futex word is the low half");

std::uint32_t* futex_word(std::atomic<std::uint64_t>& counter) noexcept {
  return reinterpret_cast<std::uint32_t*>(&counter);
}

}  // namespace

void Helper::CaptureContext::wake() noexcept {
  generation.fetch_add(1);
  syscall(SYS_futex, futex_word(generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Helper::CaptureContext::wait_for_change(std::uint64_t seen) noexcept {
  while (generation.load() == seen) {
    // Returns at once if the low half no longer equals `seen`'s (EAGAIN), on
    // a wake-up, or spuriously (EINTR); the loop tells them apart.
    syscall(SYS_futex, futex_word(generation), FUTEX_WAIT_PRIVATE, static_cast<std::uint32_t>(seen),
            nullptr, nullptr, 0);
  }
}

// Runs on the audio thread: no lock, no allocation, no output.
void Helper::capture_callback(ma_device* device, void* /*output*/, const void* input,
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
  context->wake();
}

void Helper::notification_callback(const ma_device_notification* notification) {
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
