// A session's ear: hears the audio the session sends, decides with the
// end-of-speech rule when the user speaks, pauses and has finished, and
// writes the `voice` events the parent asked for. Only sessions that end on
// silence or watch the voice have one.
#pragma once

#include <cstddef>
#include <string>

#include "capture/voice_watch.h"
#include "session/session_control.h"
#include "wire/event_writer.h"

namespace plovern {

class VoiceListener {
 public:
  // `events` and `session_id` must outlive the listener.
  VoiceListener(EventWriter& events, const std::string& session_id, const SessionOptions& options);

  // Worker thread: hears the samples that were just sent (the `pcm` that
  // carries them is out), and writes the voice events decided on them. True
  // once the session is to end on silence.
  bool hear(const float* samples, std::size_t count);

 private:
  EventWriter& events_;
  const std::string& session_id_;
  const bool end_on_silence_;
  const bool watch_voice_;
  VoiceWatch watch_;
};

}  // namespace plovern
