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
  void feed(const std::int16_t* samples, std::size_t count, OnLevel&& on_level) {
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
  void accumulate(const std::int16_t* samples, std::size_t count) noexcept {
    std::int32_t peak = peak_;
    std::uint64_t sum = sum_squares_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t value = samples[i];
      peak = std::max(peak, std::abs(value));
      sum += static_cast<std::uint64_t>(value * value);
    }
    peak_ = peak;
    sum_squares_ = sum;
  }

  const std::size_t interval_;
  std::size_t filled_ = 0;
  std::int32_t peak_ = 0;
  std::uint64_t sum_squares_ = 0;  // exact: at most 2^30 per sample, 16000 samples
};

}  // namespace plovern
