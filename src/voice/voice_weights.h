// The voice model's weights, generated at build time from the model's file
// by extract_weights.py (which documents the network and these layouts).
// Convolution and cell weights are in blocks of 32 outputs: for each block,
// the rows (tap, then input channel) of 32 contiguous weights.
#pragma once

#include <cstddef>

namespace plovern::voice_weights {

inline constexpr std::size_t kBlock = 32;

extern const float kStftWindow[256];
extern const float kEncoder0Weight[128 * 3 * 129];
extern const float kEncoder0Bias[128];
extern const float kEncoder1Weight[64 * 3 * 128];
extern const float kEncoder1Bias[64];
extern const float kEncoder2Weight[64 * 2 * 64];
extern const float kEncoder2Bias[64];
extern const float kEncoder3Weight[128 * 1 * 64];
extern const float kEncoder3Bias[128];
extern const float kLstmWeight[512 * 256];
extern const float kLstmBias[512];
extern const float kDecoderWeight[128];
extern const float kDecoderBias[1];

}  // namespace plovern::voice_weights
