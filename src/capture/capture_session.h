#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "session/session_control.h"
#include "wire/event_writer.h"

namespace plovern {

class ArmedDevice;

// The microphone: runs capture sessions for the controller, one at a time on
// its worker thread, and keeps a microphone armed between them.
//
// A session on a device that is not armed creates its CaptureContext,
// publishes it to the controller, opens the device (default or chosen),
// writes `recording`, then a `pcm` event per chunk of at most 100 ms until a
// stop (everything captured until the device has stopped is sent), a cancel
// (nothing more is sent) or, with end on silence, the silence (as a stop),
// and ends with exactly one final event, the device released before it.
//
// A session on the armed device takes it over from its keeper: `recording`
// at once, then the pre-roll, then the live audio from the same ring buffer,
// so that nothing is lost or repeated at the seam. A stop sends what has
// arrived until it is handled; the device keeps running and the keeper
// resumes before the final event. A failure releases the device (disarmed).
class Microphone final : public Recorder {
 public:
  // `events` carries `armed` and the report of an armed microphone lost
  // while no session runs; it must outlive the microphone.
  explicit Microphone(EventWriter& events);
  ~Microphone() override;  // disarms
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  void run_capture_session(SessionControl& control, const std::string& session_id,
                           const SessionOptions& options) override;
  void arm(const ArmOptions& options) override;
  void disarm() noexcept override;
  bool disarm_unless(const std::string& device_id) noexcept override;

 private:
  // Keeper thread: reports `device` lost unless it has been taken out meanwhile.
  void report_lost(ArmedDevice& device);
  // Keeper thread: writes `level` and `input` event lines of `device` while
  // it is the armed one.
  void report_armed(ArmedDevice& device, std::string_view lines);
  // Main thread: the armed device, taken out of `armed_` (it may be lost);
  // none while a session has it, which is then released when it ends.
  std::unique_ptr<ArmedDevice> take_armed() noexcept;
  // Worker thread: the armed device for a session on `device_id`, if any.
  std::unique_ptr<ArmedDevice> take_for_session(const std::string& device_id) noexcept;
  // Worker thread: the session is over with `device` still fine.
  void give_back(std::unique_ptr<ArmedDevice> device);
  // Worker thread, after a session's final event: the armed microphone's own
  // `level` and `input` events begin.
  void watch_armed() noexcept;
  // Registers `device` and starts its keeper; with mutex_ held. Its `level`
  // and `input` events begin now (an arm), or once the session that had it
  // has written its final event (watch_armed): until then that session is
  // the one being told.
  void keep_locked(std::unique_ptr<ArmedDevice> device, bool watch_now);

  EventWriter& events_;
  std::mutex mutex_;  // guards the members below; never held while a thread is joined
  std::unique_ptr<ArmedDevice> armed_;
  // The keeper of armed_ reported its loss: armed_ is a released husk.
  bool lost_reported_ = false;
  bool in_session_ = false;    // a session has the armed device
  bool disarm_after_ = false;  // ... and is to release it when it ends
};

}  // namespace plovern
