// The level of the audio a parent receives, measured on the very 16-bit
// samples of its `pcm` events, so that the parent can recompute it. A pure
// function of the samples fed: no clock, and every interval is counted in
// samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/pcm_format.h"

namespace plovern {

struct Level {
  double peak_dbfs;
  double rms_dbfs;
};

// The level of `count` (>= 1) samples whose largest magnitude is `peak` and
// whose squares add up to `sum_squares`: 20·log10(peak / 32768) and
// 20·log10(√(sum_squares / count) / 32768), each rounded to the nearest 0.1;
// -120 for both when every sample is 0.
Level level_of(std::int32_t peak, std::uint64_t sum_squares, std::size_t count) noexcept;

// Splits a stream of samples into intervals of a fixed length and gives the
// level of each as it completes. A partial interval gives nothing.
class LevelMeter {
 public:
  explicit LevelMeter(unsigned interval_ms) noexcept
      : interval_(std::size_t{interval_ms} * (kSampleRate / 1000)) {}

  // Feeds the next `count` samples; calls `on_level(Level)` for each interval
  // they complete, in order.
  template <typename OnLevel>
  void feed(const std::int32_t* samples, std::size_t count, OnLevel&& on_level) {
    while (count > 0) {
      const std::size_t take = std::min(count, interval_ - filled_);
      accumulate(samples, take);
      samples += take;
      count -= take;
      filled_ += take;
      if (filled_ == interval_) {
        on_level(level_of(peak_, sum_squares_, interval_));
        filled_ = 0;
        peak_ = 0;
        sum_squares_ = 0;
      }
    }
  }

 private:
  // Lanes of a fixed width that the compiler can run side by side; the
  // squares are summed in doubles, exact up to 2^53 (16000 samples of at
  // most 2^30 each stay far below).
  static constexpr std::size_t kLanes = 8;

  void accumulate(const std::int32_t* samples, std::size_t count) noexcept {
    std::int32_t peaks[kLanes] = {};
    double sums[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        const std::int32_t value = samples[i + k];
        peaks[k] = std::max(peaks[k], value < 0 ? -value : value);
        sums[k] += static_cast<double>(value * value);
      }
    }
    for (; i < count; ++i) {
      const std::int32_t value = samples[i];
      peaks[0] = std::max(peaks[0], value < 0 ? -value : value);
      sums[0] += static_cast<double>(value * value);
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      peak_ = std::max(peak_, peaks[k]);
      sum_squares_ += static_cast<std::uint64_t>(sums[k]);
    }
  }

  const std::size_t interval_;
  std::size_t filled_ = 0;
  std::int32_t peak_ = 0;
  std::uint64_t sum_squares_ = 0;  // exact: at most 2^30 per sample, 16000 samples
};

}  // namespace plovern
