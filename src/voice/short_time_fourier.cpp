/*
 * Turns two real frames into magnitude spectra with one in-place complex FFT. The constructor
 * tabulates the twiddle factors and the bit-reversed order once; pair() only reads them and works
 * in stack buffers. The window is kept as a span, so its samples must outlive the object.
 */
#include "voice/short_time_fourier.h"

#include <cmath>
#include <numbers>

namespace plovern {

MagnitudeSpectrum::MagnitudeSpectrum(std::span<const float, kSize> window) noexcept
    : window_(window) {
  // Half a turn is enough: the largest index pair() forms, (half - 1) * step, is 127.
  for (std::size_t k = 0; k < kSize / 2; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / kSize;
    cos_[k] = static_cast<float>(std::cos(angle));
    sin_[k] = static_cast<float>(std::sin(angle));
  }
  for (std::size_t i = 0; i < kSize; ++i) {
    std::size_t reversed = 0;
    // Mirrors the eight index bits: i = 3 (bits 1 and 2) gives 128 + 64 = 192.
    for (std::size_t bit = 1, mirror = kSize / 2; bit < kSize; bit <<= 1, mirror >>= 1) {
      if ((i & bit) != 0) reversed |= mirror;
    }
    bit_reversed_[i] = static_cast<unsigned char>(reversed);
  }
}

void MagnitudeSpectrum::pair(const float* first, const float* second, float* first_bins,
                             float* second_bins) const noexcept {
  std::array<float, kSize> re;
  std::array<float, kSize> im;
  for (std::size_t i = 0; i < kSize; ++i) {
    re[bit_reversed_[i]] = first[i] * window_[i];
    im[bit_reversed_[i]] = second[i] * window_[i];
  }
  for (std::size_t half = 1; half < kSize; half *= 2) {
    // Stride through the 256-point tables: at half = 4, butterflies of span 8 use every 32nd
    // entry.
    const std::size_t step = kSize / (2 * half);
    for (std::size_t start = 0; start < kSize; start += 2 * half) {
      for (std::size_t k = 0; k < half; ++k) {
        const float wr = cos_[k * step];
        const float wi = -sin_[k * step];
        const std::size_t a = start + k;
        const std::size_t b = a + half;
        const float vr = re[b] * wr - im[b] * wi;
        const float vi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - vr;
        im[b] = im[a] - vi;
        re[a] += vr;
        im[a] += vi;
      }
    }
  }
  // Z = A + iB with A, B the real frames' spectra: A[k] = (Z[k] + conj Z[N-k]) / 2,
  // B[k] = (Z[k] - conj Z[N-k]) / 2i.
  for (std::size_t k = 0; k < kBins; ++k) {
    // The modulo pairs bin 0 with itself; index 256 would lie past the end.
    const std::size_t m = (kSize - k) % kSize;
    const float ar = 0.5f * (re[k] + re[m]);
    const float ai = 0.5f * (im[k] - im[m]);
    const float br = 0.5f * (im[k] + im[m]);
    const float bi = 0.5f * (re[m] - re[k]);
    first_bins[k] = std::sqrt(ar * ar + ai * ai);
    second_bins[k] = std::sqrt(br * br + bi * bi);
  }
}

}  // namespace plovern
