// What a parent asked to be told about the audio it records, besides the
// audio: the `level` of every interval and each change of the input's state
// (`input`). One per session, and one per stretch of an armed microphone
// between sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/input_watch.h"
#include "capture/level_meter.h"

namespace plovern {

// Fed on the one thread that reads the audio (the session's worker, or the
// armed microphone's keeper), which also writes its events. Levels and the
// silence are counted on the samples fed, so the events come in sample time;
// the mute switch comes from the sound server as it changes.
//
// The events are kept as whole lines, serialised as the writer's `emit`
// would, for the caller to write: a session writes those of a chunk in the
// same write as the chunk's `pcm` (EventWriter::emit_pcm's `after`), so that
// they cost no system call of their own.
class AudioWatch {
 public:
  // `level_interval_ms` 0: no levels. An empty `session_id` leaves
  // `sessionId` out of the events (an armed microphone).
  AudioWatch(unsigned level_interval_ms, bool watch_input, const std::string& session_id);

  // Nothing asked for: feeding is free and makes no lines.
  bool idle() const noexcept { return !meter_ && !input_; }

  // The next samples: keeps the lines of the events they complete.
  void hear(const float* samples, std::size_t count);
  // The server's mute switch as it stands now: keeps an `input` line if that
  // changes the state.
  void check_muted(bool muted);

  // The lines kept since the last clear_lines(), each ending in '\n'.
  std::string_view lines() const noexcept { return lines_; }
  void clear_lines() noexcept { lines_.clear(); }

 private:
  void add_level(const Level& level);
  void add_input(InputState state);

  std::optional<LevelMeter> meter_;
  std::optional<InputWatch> input_;
  // `,"sessionId":"…"` (serialised once), or empty.
  std::string session_member_;
  std::string lines_;
};

}  // namespace plovern
