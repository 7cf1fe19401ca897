// Decides when a recording has gone quiet for good: the end of a hands-free
// session. A pure function of the samples it is fed (16 kHz mono float), so
// that it can be tested on synthetic signals and run on the session's worker
// without a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/pcm_format.h"

namespace plovern {

// The threshold when the parent gives none: quieter than speech into any
// microphone that is not muted, louder than a quiet room.
inline constexpr double kDefaultSilenceThresholdDbfs = -45.0;

// Levels are measured per 10 ms frame (the RMS in dBFS; digital zeros count as
// -120). The noise floor is the quietest frame of the last 2 s, so a steady
// background (a fan, a noisy room) becomes the floor within 2 s of its start.
// A frame is loud when it is above both the threshold and the floor + 12 dB;
// a loud run stays loud until the level falls 6 dB below what started it
// (hysteresis). A loud run of at least 30 ms that ends by its level falling is
// speech heard; one the floor caught up with (a background that started) is
// not. Once speech has been heard, the end comes after `end_after_ms` without
// a loud frame.
class SilenceDetector {
 public:
  static constexpr unsigned kFrameSamples = kSampleRate / 100;  // 10 ms
  static constexpr double kMarginDb = 12.0;
  static constexpr double kHysteresisDb = 6.0;
  static constexpr unsigned kSpeechFrames = 3;  // 30 ms
  static constexpr unsigned kFloorBlocks = 20;  // of 100 ms: the floor's 2 s memory
  static constexpr unsigned kBlockFrames = 10;

  SilenceDetector(unsigned end_after_ms, double threshold_dbfs) noexcept;

  // Feeds the next `count` samples. True once the end has been reached (and
  // from then on); `end_sample()` then tells where.
  bool feed(const float* samples, std::size_t count) noexcept;

  bool ended() const noexcept { return ended_; }
  bool heard_speech() const noexcept { return heard_; }
  // The number of samples fed up to the frame that completed the silence.
  std::uint64_t end_sample() const noexcept { return end_sample_; }
  // The number of samples fed up to the end of the last loud frame.
  std::uint64_t last_loud_sample() const noexcept { return last_loud_sample_; }

 private:
  void frame(double level_db) noexcept;
  double noise_floor() const noexcept;

  const unsigned end_after_frames_;
  const double threshold_db_;
  double sum_squares_ = 0.0;
  unsigned frame_fill_ = 0;
  std::uint64_t samples_fed_ = 0;
  // Minimum level of each of the last blocks; the current one is being filled.
  std::array<double, kFloorBlocks> block_min_{};
  unsigned blocks_used_ = 0;
  unsigned block_index_ = 0;
  unsigned block_fill_ = 0;
  bool loud_ = false;
  double run_off_db_ = 0.0;  // a loud run that falls below this has ended by falling
  unsigned run_frames_ = 0;
  bool heard_ = false;
  unsigned quiet_frames_ = 0;
  bool ended_ = false;
  std::uint64_t end_sample_ = 0;
  std::uint64_t last_loud_sample_ = 0;
};

}  // namespace plovern
