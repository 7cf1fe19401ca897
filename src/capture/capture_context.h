// The state of one capture session, shared by the session's worker, the
// controller while published (as its Wakeup), and the device's callbacks
// (through the device's user data).
#pragma once

#include <atomic>

#include "audio/audio.h"
#include "audio/cancellation.h"
#include "session/wakeup.h"

namespace plovern {

// The worker reads `generation` (of the Wakeup) at the top of every pass and
// sleeps on it only when it found nothing to do; the callbacks and the
// controller bump it after whatever they changed.
struct CaptureContext : Wakeup {
  CaptureContext();  // throws CaptureError(kAudioBuffer) if the ring buffer cannot be created
  ~CaptureContext() override;
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;

  static constexpr ma_uint32 kCapacityFrames = 80000;  // 5 s at 16 kHz

  ma_pcm_rb ring_buffer{};
  std::atomic<bool> accepting{true};
  std::atomic<bool> stopping{false};
  std::atomic<bool> device_stopped{false};
  std::atomic<bool> overflowed{false};
  // Cuts the open and start of the device that feeds this context short
  // (given to the device as its pCancellation): a cancel does not wait for a
  // sound server that does not answer.
  audio::Cancellation cancellation;

  // A cancel: the device's open or start gives up, and the sleeper wakes.
  void interrupt() noexcept override {
    cancellation.cancel();
    wake();
  }
  // The sound server's mute switch for the source, as last reported.
  std::atomic<bool> source_muted{false};
  // Off while a reader wakes on a timer of its own instead of for every
  // period (an armed microphone's keeper): the audio thread then spares the
  // wake-up. A stopped device or an overrun wakes the reader either way.
  std::atomic<bool> wake_for_audio{true};
};

// Audio thread (any thread): registered with the capture device, whose user
// data is the session's CaptureContext. They take no lock, allocate nothing,
// never block and never write events.
void capture_callback(ma_device* device, void* output, const void* input, unsigned int frame_count);
void notification_callback(const ma_device_notification* notification);

}  // namespace plovern
