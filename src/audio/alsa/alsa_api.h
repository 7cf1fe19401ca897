// The libasound functions the layer calls, bound by name at run time: calling
// one directly would link the library into the helper.
#pragma once

#include <alsa/asoundlib.h>

namespace plovern::audio {

#define PLOVERN_ASOUND_FUNCTIONS(X)         \
  X(snd_lib_error_set_handler)              \
  X(snd_pcm_open)                           \
  X(snd_pcm_close)                          \
  X(snd_pcm_hw_params_malloc)               \
  X(snd_pcm_hw_params_free)                 \
  X(snd_pcm_hw_params_any)                  \
  X(snd_pcm_hw_params_set_rate_resample)    \
  X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_format)           \
  X(snd_pcm_hw_params_set_channels)         \
  X(snd_pcm_hw_params_set_rate)             \
  X(snd_pcm_hw_params_set_period_size_near) \
  X(snd_pcm_hw_params_set_buffer_size_near) \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_hw_params_get_period_size)      \
  X(snd_pcm_hw_params_get_buffer_size)      \
  X(snd_pcm_sw_params_malloc)               \
  X(snd_pcm_sw_params_free)                 \
  X(snd_pcm_sw_params_current)              \
  X(snd_pcm_sw_params_set_avail_min)        \
  X(snd_pcm_sw_params)                      \
  X(snd_pcm_poll_descriptors_count)         \
  X(snd_pcm_poll_descriptors)               \
  X(snd_pcm_poll_descriptors_revents)       \
  X(snd_pcm_prepare)                        \
  X(snd_pcm_start)                          \
  X(snd_pcm_drop)                           \
  X(snd_pcm_readi)                          \
  X(snd_pcm_recover)                        \
  X(snd_pcm_resume)                         \
  X(snd_pcm_state)                          \
  X(snd_device_name_hint)                   \
  X(snd_device_name_get_hint)               \
  X(snd_device_name_free_hint)

struct AsoundApi {
#define PLOVERN_ASOUND_FIELD(name) decltype(&::name) name;
  PLOVERN_ASOUND_FUNCTIONS(PLOVERN_ASOUND_FIELD)
#undef PLOVERN_ASOUND_FIELD
};

// The table, loaded on first use and kept for the life of the process (with
// the library's own error messages silenced); null where libasound is missing
// or lacks a function.
const AsoundApi* asound_api() noexcept;

}  // namespace plovern::audio
