/*
 * Groups samples into 10 ms frames and decides from their levels when speech has been followed by
 * enough quiet. feed keeps a partial frame between calls, so how the audio is split does not
 * matter; frame compares each full frame with the background from noise_floor. Samples after the
 * end are ignored.
 */
#include "capture/silence_detector.h"

#include <algorithm>
#include <cmath>

namespace plovern {
namespace {

constexpr double kSilentDb = -120.0;

}  // namespace

// Rounds up to whole frames: 25 ms becomes 3.
SilenceDetector::SilenceDetector(unsigned end_after_ms, double threshold_dbfs) noexcept
    : end_after_frames_((end_after_ms + 9) / 10), threshold_db_(threshold_dbfs) {}

bool SilenceDetector::feed(const float* samples, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count && !ended_; ++i) {
    const auto sample = static_cast<double>(samples[i]);
    sum_squares_ += sample * sample;
    ++samples_fed_;
    if (++frame_fill_ == kFrameSamples) {
      const double mean = sum_squares_ / kFrameSamples;
      frame(mean > 1e-12 ? 10.0 * std::log10(mean) : kSilentDb);
      sum_squares_ = 0.0;
      frame_fill_ = 0;
    }
  }
  return ended_;
}

double SilenceDetector::noise_floor() const noexcept {
  const unsigned used = std::min(blocks_used_, kFloorBlocks);
  double floor = block_min_[block_index_];
  for (unsigned i = 0; i < used; ++i) {
    floor = std::min(floor, block_min_[i]);
  }
  return floor;
}

void SilenceDetector::frame(double level_db) noexcept {
  // The floor before this frame: a sound cannot be its own background.
  if (block_fill_ == 0) {
    block_min_[block_index_] = level_db;
  }
  const double floor = blocks_used_ == 0 && block_fill_ == 0 ? level_db : noise_floor();
  block_min_[block_index_] = std::min(block_min_[block_index_], level_db);
  if (++block_fill_ == kBlockFrames) {
    block_fill_ = 0;
    block_index_ = (block_index_ + 1) % kFloorBlocks;
    blocks_used_ = std::min(blocks_used_ + 1, kFloorBlocks);
  }

  // With a threshold of -45 and a floor of -50, a run starts above -38 and holds above -44.
  const double on_db = std::max(threshold_db_, floor + kMarginDb);
  if (!loud_ && level_db > on_db) {
    loud_ = true;
    run_frames_ = 0;
    run_off_db_ = on_db - kHysteresisDb;
  }
  if (loud_) {
    if (level_db > on_db - kHysteresisDb) {
      ++run_frames_;
      quiet_frames_ = 0;
      last_loud_sample_ = samples_fed_;
      return;
    }
    // With a threshold of -45 and a floor of -60, a hum at -40 starts a run with run_off_db_ at
    // -51. Once the floor reaches -40 the run ends, yet -40 is above -51, so nothing was heard.
    loud_ = false;
    // Fallen below where it started: it was a sound that stopped. Still above
    // that, the floor rose to meet it: a background that began, not speech.
    if (level_db <= run_off_db_ && run_frames_ >= kSpeechFrames) {
      heard_ = true;
    }
  }
  // The frame that ends a run already counts as quiet.
  if (heard_ && ++quiet_frames_ >= end_after_frames_) {
    ended_ = true;
    end_sample_ = samples_fed_;
  }
}

}  // namespace plovern
