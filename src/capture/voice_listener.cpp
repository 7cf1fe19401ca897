/*
 * Passes a session's audio to its VoiceWatch, writes the resulting changes as events if asked to,
 * and tells the caller when to end the session.
 */
#include "capture/voice_listener.h"

namespace plovern {

VoiceListener::VoiceListener(EventWriter& events, const std::string& session_id,
                             const SessionOptions& options)
    : events_(events),
      session_id_(session_id),
      end_on_silence_(options.end_on_silence_ms > 0),
      watch_voice_(options.watch_voice),
      watch_(options.end_on_silence_ms, options.silence_threshold_dbfs) {}

bool VoiceListener::hear(const float* samples, std::size_t count) {
  // Fed even when no voice events are wanted, since the end decision needs it too; changes() holds
  // this call's changes only.
  watch_.feed(samples, count);
  if (watch_voice_) {
    for (const VoiceWatch::Change& change : watch_.changes()) {
      events_.emit({{"type", "voice"},
                    {"sessionId", session_id_},
                    {"speaking", change.speaking},
                    {"sample", change.sample}});
    }
  }
  return end_on_silence_ && watch_.ended();
}

}  // namespace plovern
