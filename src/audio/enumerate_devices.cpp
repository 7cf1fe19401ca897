// ma_context_enumerate_devices: the capture devices of the first sound system
// that answers, in the same backend order as ma_device_init.
#include <new>
#include <vector>

#include "audio/audio.h"
#include "audio/backend.h"

using plovern::audio::backend_order;
using plovern::audio::list_alsa_capture_devices;
using plovern::audio::list_pulse_capture_devices;

ma_result ma_context_enumerate_devices(ma_context* pContext, ma_enum_devices_callback_proc callback,
                                       void* pUserData) {
  if (callback == nullptr ||
      (pContext != nullptr && (pContext->backendCount == 0 || pContext->pBackends == nullptr))) {
    return MA_INVALID_ARGS;
  }
  ma_result result = MA_NO_BACKEND;
  for (const ma_backend backend : backend_order(pContext)) {
    std::vector<ma_device_info> devices;
    try {
      switch (backend) {
        case ma_backend_pulseaudio:
          result = list_pulse_capture_devices(devices);
          break;
        case ma_backend_alsa:
          result = list_alsa_capture_devices(devices);
          break;
        default:
          result = MA_INVALID_ARGS;
          break;
      }
    } catch (const std::bad_alloc&) {
      result = MA_OUT_OF_MEMORY;
    } catch (...) {
      result = MA_ERROR;
    }
    if (result == MA_SUCCESS) {
      // The sound system answered: its list is the list, even when empty.
      for (const ma_device_info& info : devices) {
        if (callback(pContext, ma_device_type_capture, &info, pUserData) == MA_FALSE) {
          break;
        }
      }
      return MA_SUCCESS;
    }
  }
  return result;
}
