// Placeholder until the sound-system backends land: every device fails to open.
#include "audio/audio.h"

ma_device_config ma_device_config_init(ma_device_type deviceType) {
  ma_device_config config{};
  config.deviceType = deviceType;
  return config;
}

ma_result ma_device_init(ma_context*, const ma_device_config*, ma_device*) {
  return MA_NO_BACKEND;
}
ma_result ma_device_start(ma_device*) {
  return MA_INVALID_OPERATION;
}
ma_result ma_device_stop(ma_device*) {
  return MA_SUCCESS;
}
void ma_device_uninit(ma_device*) {}
