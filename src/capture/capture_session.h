// The capture session loop, on the session's worker thread: a session's
// events from `recording` to its one final event, on a device opened for it
// or on the armed one. Which device a session gets is the microphone's
// business (microphone.h).
#pragma once

#include <functional>
#include <string>

#include "session/session_control.h"

namespace plovern {

class ArmedDevice;

// Creates the session's CaptureContext and publishes it to the controller,
// opens the device (default or chosen), writes `recording`, then a `pcm`
// event per chunk of at most 100 ms until a stop (everything captured until
// the device has stopped is sent), a cancel (nothing more is sent) or, with
// end on silence, the silence (as a stop), and ends with exactly one final
// event, the device released before it.
void run_device_session(SessionControl& control, const std::string& session_id,
                        const SessionOptions& options);

// The same on the armed `device`, taken over from its keeper: `recording` at
// once, then the pre-roll, then the live audio from the same ring buffer, so
// that nothing is lost or repeated at the seam. A stop sends what has
// arrived until it is handled; the device keeps running. `before_final` runs
// just before the final event, told whether the session failed: the
// microphone decides there what becomes of the device.
void run_armed_session(SessionControl& control, const std::string& session_id,
                       const SessionOptions& options, ArmedDevice& device,
                       const std::function<void(bool failed)>& before_final);

}  // namespace plovern
