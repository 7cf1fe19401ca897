#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "session/session_control.h"
#include "wire/event_writer.h"

namespace plovern {

class ArmedDevice;
struct CaptureContext;

// Runs capture sessions for the controller, one at a time on its worker
// thread (capture_session.h), and keeps a microphone armed between them. A
// session on the armed device takes it over from its keeper and hands it
// back before its final event, unless it failed (disarmed).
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

  // Any thread, when the helper is ending (a signal, the parent gone) while
  // the main thread may be in arm(): the open is cut short and that arm,
  // and any later one, returns without an answer. Never blocks for long.
  void cancel_arm() noexcept;

 private:
  // Main thread: opens `device_id` to be armed; null when cancel_arm() cut it
  // short. Throws CaptureError like ArmedDevice.
  std::unique_ptr<ArmedDevice> open_armed(const std::string& device_id,
                                          std::size_t pre_roll_frames);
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
  // Guards the two below; held only to read or write them.
  std::mutex opening_mutex_;
  std::shared_ptr<CaptureContext> opening_;  // the context of the device arm() opens
  bool arm_cancelled_ = false;

  std::mutex mutex_;  // guards the members below; never held while a thread is joined
  std::unique_ptr<ArmedDevice> armed_;
  // The keeper of armed_ reported its loss: armed_ is a released husk.
  bool lost_reported_ = false;
  bool in_session_ = false;    // a session has the armed device
  bool disarm_after_ = false;  // ... and is to release it when it ends
};

}  // namespace plovern
