/*
 * Opens a mono float capture device whose callbacks feed the given CaptureContext, and stops and
 * releases it on destruction. The context is passed as a raw pointer, so it must outlive the
 * device.
 */
#include "capture/capture_device.h"

#include <cstring>

#include "capture/capture_failure.h"
#include "wire/pcm_format.h"

namespace plovern {

CaptureDevice::CaptureDevice(CaptureContext& context, const std::string& device_id)
    : context_(context) {
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.sampleRate = kSampleRate;
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  // The parent names a device by the id that listDevices gave it; one that
  // does not fit an id, or holds a NUL, names no device there is.
  ma_device_id chosen{};
  if (!device_id.empty()) {
    // The zeroed name needs one byte left as its terminator, so an id exactly as long as the array
    // is refused too.
    if (device_id.size() >= sizeof chosen.name || device_id.find('\0') != std::string::npos) {
      throw CaptureError(CaptureFailure::kChosenMicrophone);
    }
    std::memcpy(chosen.name, device_id.data(), device_id.size());
  }
  config.capture.pDeviceID = device_id.empty() ? nullptr : &chosen;
  config.dataCallback = &capture_callback;
  config.notificationCallback = &notification_callback;
  config.pUserData = &context_;
  config.pCancellation = &context_.cancellation;
  if (ma_device_init(nullptr, &config, &device_) != MA_SUCCESS) {
    throw CaptureError(device_id.empty() ? CaptureFailure::kDefaultMicrophone
                                         : CaptureFailure::kChosenMicrophone);
  }
}

CaptureDevice::~CaptureDevice() {
  stop();
  ma_device_uninit(&device_);
}

void CaptureDevice::start() {
  if (ma_device_start(&device_) != MA_SUCCESS) {
    throw CaptureError(CaptureFailure::kStart);
  }
  running_ = true;
}

std::size_t CaptureDevice::set_batch(unsigned milliseconds) noexcept {
  // Stays 0 if the call reports no count, and hand_over then treats nothing as held.
  ma_uint32 captured_before = 0;
  audio::set_capture_batch(&device_, milliseconds, &captured_before);
  return captured_before;
}

void CaptureDevice::stop() noexcept {
  // Set before ma_device_stop, so that notification_callback takes the stop as asked for and does
  // not set device_stopped, which would make the device count as lost.
  context_.stopping.store(true);
  if (running_) {
    ma_device_stop(&device_);
    running_ = false;
  }
}

}  // namespace plovern
