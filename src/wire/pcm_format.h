// The audio the parent receives: 16 kHz mono, sent in `pcm` events of at most
// 100 ms. Capture opens the microphone at this rate, so every count of
// samples in the helper is also a count of the parent's samples.
#pragma once

namespace plovern {

inline constexpr unsigned kSampleRate = 16000;
inline constexpr unsigned kChunkFrames =
    kSampleRate / 10;  // 100 ms: the most one pcm event carries

}  // namespace plovern
