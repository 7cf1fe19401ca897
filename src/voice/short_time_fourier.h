// The model's input features: magnitude spectra of 256-sample frames under a
// window, computed with a radix-2 FFT (the model defines them as a
// convolution with a windowed DFT basis, which this equals to float
// rounding at a fraction of the work).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace plovern {

class MagnitudeSpectrum {
 public:
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kBins = kSize / 2 + 1;

  explicit MagnitudeSpectrum(std::span<const float, kSize> window) noexcept;

  // The magnitudes of two windowed frames at once (one complex FFT carries
  // both: one as the real part, one as the imaginary).
  void pair(const float* first, const float* second, float* first_bins,
            float* second_bins) const noexcept;

 private:
  std::span<const float, kSize> window_;
  std::array<float, kSize / 2> cos_{};
  std::array<float, kSize / 2> sin_{};
  std::array<unsigned char, kSize> bit_reversed_{};
};

}  // namespace plovern
