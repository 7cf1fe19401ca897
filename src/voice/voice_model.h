// A learned voice-activity detector: the speech probability of each 32 ms
// frame of a 16 kHz mono stream. The network's weights are embedded in the
// helper at build time; the forward pass is this class's own code, so the
// helper carries no inference runtime.
//
// Threading: one instance belongs to one stream and one thread at a time.
// probability() neither allocates nor locks, so it may run on a thread that
// must not block.
#pragma once

#include <cstddef>
#include <span>

namespace plovern {

class VoiceActivityModel {
 public:
  static constexpr std::size_t kFrameSamples = 512;  // 32 ms at 16 kHz

  VoiceActivityModel();  // state zeroed

  // Forgets the stream: state (and the context before the next frame) back to
  // zero, as for a new stream.
  void reset() noexcept;

  // Speech probability of the next frame of the stream (float samples in
  // [-1, 1]); carries the model's state to the next call.
  float probability(std::span<const float, kFrameSamples> frame) noexcept;
};

}  // namespace plovern
