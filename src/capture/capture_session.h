#pragma once

#include <string>

#include "session/session_control.h"

namespace plovern {

// The microphone: runs capture sessions for the controller, one at a time on
// its worker thread. Each session creates its CaptureContext, publishes it to
// the controller, opens the device (default or chosen), writes `recording`,
// then a `pcm` event per chunk of at most 100 ms until a stop (everything
// captured until the device has stopped is sent) or a cancel (nothing more is
// sent), and ends with exactly one final event, the device released before it.
class Microphone final : public Recorder {
 public:
  void run_capture_session(SessionControl& control, const std::string& session_id,
                           const std::string& device_id) override;
};

}  // namespace plovern
