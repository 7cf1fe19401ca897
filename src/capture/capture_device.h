#pragma once

#include <cstddef>
#include <string>

#include "audio/audio.h"
#include "capture/capture_context.h"

namespace plovern {

// The one owner of an open capture device (16 kHz, f32, one channel) whose
// callbacks feed `context`: opened by the constructor, stopped if it runs and
// released by the destructor, on every path. `stopping` is set before every
// stop and release issued here, so the notification callback reports only a
// stop that nobody asked for. The context must outlive the device.
class CaptureDevice {
 public:
  // An empty `device_id` opens the default microphone. Throws CaptureError
  // (kDefaultMicrophone, or kChosenMicrophone for a named one).
  CaptureDevice(CaptureContext& context, const std::string& device_id);
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  // Throws CaptureError(kStart).
  void start();
  // Stops a running device; what the device hands over while it stops still
  // reaches the ring buffer if the context is accepting. No callback runs
  // once it has returned. Idempotent.
  void stop() noexcept;
  // How long audio may gather before it reaches the context (see
  // set_capture_batch in audio/audio.h); 0 sends each period as it comes.
  // Returns, on the change to 0, how many of the frames still to come were
  // captured before the call.
  std::size_t set_batch(unsigned milliseconds) noexcept;

 private:
  CaptureContext& context_;
  ma_device device_{};
  bool running_ = false;
};

}  // namespace plovern
