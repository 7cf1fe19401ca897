// Hears a session's audio as it goes out: runs the voice-activity model and
// the end-of-speech rule over it, for the sessions that end on silence or
// watch the user's voice. Plain sessions have none and do not pay for it.
//
// Threading: belongs to the session's worker; feed() never blocks, and
// allocates only for a feed of more than a second of audio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/speech_rule.h"
#include "voice/voice_model.h"

namespace plovern {

class VoiceWatch {
 public:
  struct Change {
    bool speaking;         // the user started speaking, or paused
    std::uint64_t sample;  // where the speech or the pause began, counted from the first fed
  };

  // `end_after_ms` 0: the recording never ends by itself (voice changes only).
  VoiceWatch(unsigned end_after_ms, std::optional<double> threshold_dbfs);

  // Feeds the next samples (16 kHz mono float). What the rule decided on
  // them is in changes() until the next call.
  void feed(const float* samples, std::size_t count);
  const std::vector<Change>& changes() const noexcept { return changes_; }

  // The recording has ended: the user's speech was followed by the silence.
  bool ended() const noexcept { return rule_.ended(); }
  // Samples fed until the frame that completed the silence.
  std::uint64_t end_sample() const noexcept {
    return rule_.end_frame() * SpeechRule::kFrameSamples;
  }

 private:
  void frame();

  VoiceActivityModel model_;
  SpeechRule rule_;
  InputGain gain_;
  std::array<float, SpeechRule::kFrameSamples> frame_{};
  std::array<float, SpeechRule::kFrameSamples> scaled_{};
  std::size_t fill_ = 0;
  // At most one change per frame, and a feed is at most a chunk of frames.
  std::vector<Change> changes_;
};

}  // namespace plovern
