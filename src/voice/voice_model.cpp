#include "voice/voice_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/voice_weights.h"

namespace plovern {
namespace {

namespace w = voice_weights;
using w::kBlock;

// Four floats as one value: GCC and clang turn the arithmetic into SSE on
// x86-64 and NEON on arm64, with no instruction-set-specific code here.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
static_assert(kBlock == 8 * kLanes);

inline Lanes load(const float* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out[0..kBlock) = bias + sum over r < rows of weights[r][0..kBlock) * in[r].
// Summing input by input keeps one accumulator per output, so the outputs
// vectorise without reordering any sum; eight independent accumulators hide
// the adds' latency.
void block(const float* bias, const float* weights, const float* in, std::size_t rows,
           float* out) noexcept {
  Lanes a0 = load(bias), a1 = load(bias + 4), a2 = load(bias + 8), a3 = load(bias + 12);
  Lanes a4 = load(bias + 16), a5 = load(bias + 20), a6 = load(bias + 24), a7 = load(bias + 28);
  for (std::size_t r = 0; r < rows; ++r, weights += kBlock) {
    const Lanes x = Lanes{} + in[r];
    a0 += load(weights) * x;
    a1 += load(weights + 4) * x;
    a2 += load(weights + 8) * x;
    a3 += load(weights + 12) * x;
    a4 += load(weights + 16) * x;
    a5 += load(weights + 20) * x;
    a6 += load(weights + 24) * x;
    a7 += load(weights + 28) * x;
  }
  const Lanes all[] = {a0, a1, a2, a3, a4, a5, a6, a7};
  std::memcpy(out, all, sizeof all);
}

// A convolution with kernel 3 and padding 1, then ReLU, over activations laid
// out position by position (channels contiguous), so that the taps that read
// data are one contiguous run of rows. Only taps [first_tap, first_tap +
// taps) are stored: the others only ever read padding.
struct Conv {
  const float* weights;
  const float* bias;
  std::size_t in_channels;
  std::size_t out_channels;
  std::size_t stride;
  std::size_t first_tap;
  std::size_t taps;

  void operator()(const float* in, std::size_t in_length, float* out,
                  std::size_t out_length) const noexcept {
    const auto length = static_cast<std::ptrdiff_t>(in_length);
    const auto stored = static_cast<std::ptrdiff_t>(taps);
    for (std::size_t p = 0; p < out_length; ++p) {
      // Input position of the first stored tap; taps outside [0, length) are padding.
      const auto start = static_cast<std::ptrdiff_t>(p * stride + first_tap) - 1;
      const std::ptrdiff_t begin = std::max<std::ptrdiff_t>(0, -start);
      const std::ptrdiff_t end = std::min(stored, length - start);
      const auto skipped = static_cast<std::size_t>(begin);
      const auto rows = static_cast<std::size_t>(end - begin) * in_channels;
      const float* first_input = in + static_cast<std::size_t>(start + begin) * in_channels;
      float* position = out + p * out_channels;
      for (std::size_t b = 0; b < out_channels / kBlock; ++b) {
        const float* block_weights = weights + (b * taps + skipped) * in_channels * kBlock;
        block(bias + b * kBlock, block_weights, first_input, rows, position + b * kBlock);
      }
      for (std::size_t c = 0; c < out_channels; ++c) position[c] = std::max(position[c], 0.0f);
    }
  }
};

constexpr Conv kEncoder[] = {
    {w::kEncoder0Weight, w::kEncoder0Bias, 129, 128, 1, 0, 3},
    {w::kEncoder1Weight, w::kEncoder1Bias, 128, 64, 2, 0, 3},
    {w::kEncoder2Weight, w::kEncoder2Bias, 64, 64, 2, 1, 2},
    {w::kEncoder3Weight, w::kEncoder3Bias, 64, 128, 1, 1, 1},
};

inline float sigmoid(float x) noexcept {
  return 1.0f / (1.0f + std::exp(-x));
}

}  // namespace

VoiceActivityModel::VoiceActivityModel() : spectrum_(w::kStftWindow) {
  reset();
}

void VoiceActivityModel::reset() noexcept {
  context_.fill(0.0f);
  cell_input_.fill(0.0f);
  cell_.fill(0.0f);
}

float VoiceActivityModel::probability(std::span<const float, kFrameSamples> frame) noexcept {
  constexpr std::size_t kInput = kContextSamples + kFrameSamples;
  constexpr std::size_t kPad = 64;
  constexpr std::size_t kHop = MagnitudeSpectrum::kSize / 2;
  constexpr std::size_t kBins = MagnitudeSpectrum::kBins;
  constexpr std::size_t kFrames = (kInput + kPad - MagnitudeSpectrum::kSize) / kHop + 1;
  static_assert(kFrames == 4);

  // The context, the frame, and the frame's end mirrored (without repeating
  // its last sample), as the network pads its input.
  std::array<float, kInput + kPad> input;
  std::copy(context_.begin(), context_.end(), input.begin());
  // A NaN or an infinity would stay in the cell's state for the rest of the
  // stream: they count as the encoder counts them, 0 and full scale.
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const float sample = frame[i];
    input[kContextSamples + i] = std::isnan(sample)   ? 0.0f
                                 : std::isinf(sample) ? std::copysign(1.0f, sample)
                                                      : sample;
  }
  for (std::size_t k = 0; k < kPad; ++k) input[kInput + k] = input[kInput - 2 - k];
  std::copy(input.begin() + kFrameSamples, input.begin() + kInput, context_.begin());

  std::array<float, kFrames * kBins> spectra;
  for (std::size_t f = 0; f < kFrames; f += 2) {
    spectrum_.pair(&input[f * kHop], &input[(f + 1) * kHop], &spectra[f * kBins],
                   &spectra[(f + 1) * kBins]);
  }

  std::array<float, 4 * 128> encoded0;
  std::array<float, 2 * 64> encoded1;
  std::array<float, 64> encoded2;
  kEncoder[0](spectra.data(), kFrames, encoded0.data(), 4);
  kEncoder[1](encoded0.data(), 4, encoded1.data(), 2);
  kEncoder[2](encoded1.data(), 2, encoded2.data(), 1);
  kEncoder[3](encoded2.data(), 1, cell_input_.data(), 1);

  // The LSTM cell; gates in the order input, forget, cell, output.
  std::array<float, 4 * kStateSize> gates;
  for (std::size_t b = 0; b < gates.size() / kBlock; ++b) {
    block(w::kLstmBias + b * kBlock, w::kLstmWeight + b * cell_input_.size() * kBlock,
          cell_input_.data(), cell_input_.size(), &gates[b * kBlock]);
  }
  float* hidden = &cell_input_[kStateSize];
  float logit = w::kDecoderBias[0];
  for (std::size_t j = 0; j < kStateSize; ++j) {
    const float input_gate = sigmoid(gates[j]);
    const float forget_gate = sigmoid(gates[kStateSize + j]);
    const float candidate = std::tanh(gates[2 * kStateSize + j]);
    const float output_gate = sigmoid(gates[3 * kStateSize + j]);
    cell_[j] = forget_gate * cell_[j] + input_gate * candidate;
    hidden[j] = output_gate * std::tanh(cell_[j]);
    logit += std::max(hidden[j], 0.0f) * w::kDecoderWeight[j];
  }
  return sigmoid(logit);
}

}  // namespace plovern
