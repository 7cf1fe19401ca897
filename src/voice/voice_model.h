// A learned voice-activity detector: the speech probability of each 32 ms
// frame of a 16 kHz mono stream, from the Silero VAD network (v5, MIT
// licence). Its weights are embedded in the helper at build time; the
// forward pass is this class's own code, so the helper carries no inference
// runtime.
//
// Threading: one instance belongs to one stream and one thread at a time.
// probability() neither allocates nor locks, so it may run on a thread that
// must not block.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "voice/short_time_fourier.h"

namespace plovern {

class VoiceActivityModel {
 public:
  static constexpr std::size_t kFrameSamples = 512;  // 32 ms at 16 kHz
  // The network sees each frame after the end of the one before it.
  static constexpr std::size_t kContextSamples = 64;
  static constexpr std::size_t kStateSize = 128;

  VoiceActivityModel();  // state zeroed

  // Forgets the stream: state (and the context before the next frame) back to
  // zero, as for a new stream.
  void reset() noexcept;

  // Speech probability of the next frame of the stream (float samples in
  // [-1, 1]; a NaN counts as 0 and an infinity as full scale); carries the
  // model's state to the next call.
  float probability(std::span<const float, kFrameSamples> frame) noexcept;

 private:
  MagnitudeSpectrum spectrum_;
  std::array<float, kContextSamples> context_{};
  // The cell's input and its hidden state side by side, as its weights read
  // them: [encoder output; h].
  std::array<float, 2 * kStateSize> cell_input_{};
  std::array<float, kStateSize> cell_{};
};

}  // namespace plovern
