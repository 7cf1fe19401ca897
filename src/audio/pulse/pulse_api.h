// The libpulse functions the layer calls, bound by name at run time: calling
// one directly would link the library into the helper. Shared by everything
// in the layer that talks to a PulseAudio (or PipeWire pulse) server.
#pragma once

#include <pulse/pulseaudio.h>

namespace plovern::audio {

#define PLOVERN_PULSE_FUNCTIONS(X)       \
  X(pa_mainloop_new)                     \
  X(pa_mainloop_free)                    \
  X(pa_mainloop_get_api)                 \
  X(pa_mainloop_prepare)                 \
  X(pa_mainloop_poll)                    \
  X(pa_mainloop_dispatch)                \
  X(pa_mainloop_iterate)                 \
  X(pa_mainloop_quit)                    \
  X(pa_mainloop_wakeup)                  \
  X(pa_mainloop_set_poll_func)           \
  X(pa_context_new)                      \
  X(pa_context_unref)                    \
  X(pa_context_connect)                  \
  X(pa_context_disconnect)               \
  X(pa_context_get_state)                \
  X(pa_context_set_state_callback)       \
  X(pa_context_rttime_new)               \
  X(pa_context_rttime_restart)           \
  X(pa_context_get_server_info)          \
  X(pa_context_get_source_info_list)     \
  X(pa_context_get_source_info_by_name)  \
  X(pa_context_get_source_info_by_index) \
  X(pa_stream_new_with_proplist)         \
  X(pa_stream_unref)                     \
  X(pa_stream_connect_record)            \
  X(pa_stream_disconnect)                \
  X(pa_stream_get_state)                 \
  X(pa_stream_set_state_callback)        \
  X(pa_stream_set_read_callback)         \
  X(pa_stream_set_suspended_callback)    \
  X(pa_stream_set_moved_callback)        \
  X(pa_stream_get_device_index)          \
  X(pa_stream_peek)                      \
  X(pa_stream_drop)                      \
  X(pa_stream_cork)                      \
  X(pa_stream_is_suspended)              \
  X(pa_stream_get_buffer_attr)           \
  X(pa_stream_set_buffer_attr)           \
  X(pa_stream_update_timing_info)        \
  X(pa_stream_get_timing_info)           \
  X(pa_proplist_new)                     \
  X(pa_proplist_sets)                    \
  X(pa_proplist_free)                    \
  X(pa_operation_unref)                  \
  X(pa_operation_cancel)                 \
  X(pa_rtclock_now)                      \
  X(pa_context_subscribe)                \
  X(pa_context_set_subscribe_callback)

struct PulseApi {
#define PLOVERN_PULSE_FIELD(name) decltype(&::name) name;
  PLOVERN_PULSE_FUNCTIONS(PLOVERN_PULSE_FIELD)
#undef PLOVERN_PULSE_FIELD
};

// The table, loaded on first use and kept for the life of the process; null
// where libpulse is missing or lacks a function.
const PulseApi* pulse_api() noexcept;

}  // namespace plovern::audio
