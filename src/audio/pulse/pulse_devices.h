// Which sources of a PulseAudio (or PipeWire pulse) server are capture
// devices: the listing (list_pulse_capture_devices, backend.h) and the check
// that a chosen name is one of them apply the same rule.
#pragma once

#include "audio/audio.h"
#include "audio/pulse/pulse_connection.h"

namespace plovern::audio {

// A source that records what a sink plays (a monitor) is no microphone.
bool is_pulse_microphone(const pa_source_info& info) noexcept;

// Lock held on `connection` (connected). MA_SUCCESS when `name` is a source
// the listing offers: a source of that exact name that is not a monitor. A
// monitor records what a sink plays, and the server's special names
// (@DEFAULT_SOURCE@, @DEFAULT_MONITOR@) are not listed ids, so both are
// MA_NO_DEVICE, as is a name the server does not know. MA_TIMEOUT when the
// server does not answer by `deadline`.
ma_result check_pulse_capture_source(PulseConnection& connection, const char* name,
                                     PulseConnection::Deadline deadline) noexcept;

}  // namespace plovern::audio
