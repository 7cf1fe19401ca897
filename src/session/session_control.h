// The wall between the controller (session/) and a kind of session that runs
// on its worker thread (the microphone, capture/): what such a session may
// read of the controller and call on it, and what the controller calls on it.
// Nothing here knows about audio.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session/wakeup.h"
#include "wire/event_writer.h"

namespace plovern {

// What has been asked of the active session.
enum SessionRequest : std::uint32_t {
  kNone = 0,
  kStop = 1,
  kCancel = 2,
};

// What a `start` asked for besides its id.
struct SessionOptions {
  std::string device_id;  // empty: the default microphone
  // End by itself once speech has been heard and this long has been silent;
  // 0: only a stop or cancel ends the session.
  unsigned end_on_silence_ms = 0;
  // The level below which audio counts as silence; absent: the recorder's default.
  std::optional<double> silence_threshold_dbfs;
  // A `level` event per this many milliseconds of the session's audio; 0: none.
  unsigned level_interval_ms = 0;
  // Write `input` events when the microphone turns muted, silent or ok again.
  bool watch_input = false;
  // Write `voice` events when the talker starts and stops speaking.
  bool watch_voice = false;
};

// What an `arm` asked for.
struct ArmOptions {
  std::string device_id;  // empty: the default microphone
  unsigned pre_roll_ms = 0;
  // While armed with no session running: a `level` event per this many
  // milliseconds (0: none), and `input` events.
  unsigned level_interval_ms = 0;
  bool watch_input = false;
};

// The controller as the running session's worker sees it. Every member is
// called on the worker thread of that session only.
class SessionControl {
 public:
  // The request pending for the session: an atomic read without a lock, as
  // often as the session likes. It only grows (kNone, kStop, kCancel) while
  // the session runs.
  virtual SessionRequest pending_request() const noexcept = 0;

  // From publish until withdraw, every stop or cancel wakes `wakeup` once the
  // request is visible through pending_request(). The controller keeps a
  // share of it meanwhile (so the aliasing form of shared_ptr can keep a
  // larger object alive) and drops that share at the latest when the session
  // finishes. Withdrawing leaves a different, later published one alone.
  virtual void publish_capture(std::shared_ptr<Wakeup> wakeup) = 0;
  virtual void withdraw_capture(const std::shared_ptr<Wakeup>& wakeup) = 0;

  // Writes the session's final event (`stopped` or `error`). From the moment
  // it is about to be written the session counts as ended for a new start.
  virtual void emit_final(const json& event, const std::string& session_id) = 0;
  // The final `error` event: {code: runtime_error, message, sessionId}.
  virtual void emit_final_error(const std::string& message, const std::string& session_id) = 0;

  // Where the session's other events (`recording`, `pcm`) go.
  virtual EventWriter& events() = 0;

 protected:
  ~SessionControl() = default;
};

// A kind of session the controller runs: the microphone (capture/). It is
// owned outside the controller and outlives it, so it may keep state across
// sessions: an armed microphone, open between sessions with its pre-roll.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // Worker thread, one session at a time. Runs session `session_id` until it
  // has written its final event through `control`, and returns. An exception
  // that escapes is reported by the controller as the session's final error.
  virtual void run_capture_session(SessionControl& control, const std::string& session_id,
                                   const SessionOptions& options) = 0;

  // Main thread, while no session runs. Opens `options.device_id` (empty: the
  // default), or keeps it open if already armed on it, and keeps its most
  // recent `pre_roll_ms` of audio for the next session on it; writes `armed`
  // once audio flows into that pre-roll. Throws std::runtime_error with the
  // failure's text (the recorder is then not armed). Bounded in time like
  // opening a device (about 2 s).
  virtual void arm(const ArmOptions& options) = 0;
  // Main thread. Releases the armed microphone: now, or when the session that
  // uses it ends. Nothing to do when not armed.
  virtual void disarm() noexcept = 0;
  // Main thread, before a session on `device_id` starts: releases a
  // microphone armed on another device and says whether it did.
  virtual bool disarm_unless(const std::string& device_id) noexcept = 0;
};

}  // namespace plovern
