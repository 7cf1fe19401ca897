// What a parent asked to be told about the audio it records, besides the
// audio: the `level` of every interval and each change of the input's state
// (`input`). One per session, and one per stretch of an armed microphone
// between sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/input_watch.h"
#include "capture/level_meter.h"
#include "wire/event_writer.h"

namespace plovern {

// Fed on the one thread that reads the audio (the session's worker, or the
// armed microphone's keeper), which also writes its events through `emit`.
// Levels and the silence are counted on the samples fed, so the events come
// in sample time; the mute switch comes from the sound server as it changes.
class AudioWatch {
 public:
  using Emit = std::function<void(const json&)>;

  // `level_interval_ms` 0: no levels. An empty `session_id` leaves
  // `sessionId` out of the events (an armed microphone).
  AudioWatch(unsigned level_interval_ms, bool watch_input, std::string session_id, Emit emit);

  // Nothing asked for: feeding is free.
  bool idle() const noexcept { return !meter_ && !input_; }

  // The next samples, once they have been sent (or kept) as they are: writes
  // the events they complete.
  void hear(const float* samples, std::size_t count);
  // The server's mute switch as it stands now: writes `input` if that
  // changes the state.
  void check_muted(bool muted);

 private:
  void emit_input(InputState state);

  std::optional<LevelMeter> meter_;
  std::optional<InputWatch> input_;
  std::string session_id_;
  Emit emit_;
};

}  // namespace plovern
