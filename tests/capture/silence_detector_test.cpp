// The end-on-silence detector on synthetic signals: what ends a recording
// (speech followed by digital zeros, or by the steady background it was
// spoken over) and what never does (pauses shorter than the limit, no speech
// at all, a background that starts or a click).
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "capture/silence_detector.h"

namespace plovern {
namespace {

constexpr unsigned kRate = 16000;

// One stretch of a test signal: a 220 Hz tone at `tone_dbfs` (RMS) over
// white noise at `noise_dbfs` (RMS); either may be absent (-inf).
struct Segment {
  unsigned ms;
  double tone_dbfs;
  double noise_dbfs;
};

constexpr double kNone = -INFINITY;
constexpr double kSpeech = -15.0;

std::vector<float> render(const std::vector<Segment>& segments) {
  std::vector<float> samples;
  std::uint32_t state = 1;
  for (const Segment& segment : segments) {
    const double tone = std::sqrt(2.0) * std::pow(10.0, segment.tone_dbfs / 20.0);
    const double noise = std::sqrt(3.0) * std::pow(10.0, segment.noise_dbfs / 20.0);
    for (unsigned i = 0; i < segment.ms * kRate / 1000; ++i) {
      state = state * 1664525u + 1013904223u;
      const double uniform = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
      const double t = static_cast<double>(samples.size()) / kRate;
      samples.push_back(
          static_cast<float>(tone * std::sin(2 * M_PI * 220.0 * t) + noise * uniform));
    }
  }
  return samples;
}

TEST(SilenceDetector, EndsOnlyAfterSpeechAndALongEnoughSilence) {
  const struct {
    const char* name;
    std::vector<Segment> signal;
    unsigned end_after_ms;
    double threshold;
    // Where the end must come (ms into the signal); or none.
    std::optional<unsigned> end_ms;
    unsigned tolerance_ms = 20;  // two frames
  } cases[] = {
      {"speech, then digital zeros",
       {{100, kNone, kNone}, {500, kSpeech, kNone}, {2000, kNone, kNone}},
       800,
       -45,
       600 + 800},
      // The first frame is taken for the background: speech from the very
      // first sample is heard once a quieter frame has shown the floor.
      {"speech from the first sample",
       {{500, kSpeech, kNone}, {2000, kNone, kNone}},
       300,
       -45,
       std::nullopt},
      {"zeros, speech, zeros",
       {{700, kNone, kNone}, {400, kSpeech, kNone}, {1000, kNone, kNone}},
       300,
       -45,
       1100 + 300},
      {"speech over a -40 dBFS room, then the room",
       {{1000, kNone, -40}, {600, kSpeech, -40}, {3000, kNone, -40}},
       1500,
       -45,
       1600 + 1500},
      {"speech over a room louder than the threshold, then the room",
       {{1000, kNone, -35}, {600, kSpeech, -35}, {3000, kNone, -35}},
       500,
       -60,
       1600 + 500},
      {"pauses shorter than the limit",
       {{400, kSpeech, kNone},
        {900, kNone, kNone},
        {400, kSpeech, kNone},
        {900, kNone, kNone},
        {400, kSpeech, kNone},
        {900, kNone, kNone}},
       1000,
       -45,
       std::nullopt},
      {"no speech: zeros", {{5000, kNone, kNone}}, 300, -45, std::nullopt},
      {"no speech: a steady room", {{5000, kNone, -40}}, 300, -45, std::nullopt},
      {"no speech: a fan that starts",
       {{1000, kNone, kNone}, {6000, kNone, -30}},
       300,
       -45,
       std::nullopt},
      {"a 10 ms click is no speech",
       {{500, kNone, kNone}, {10, kSpeech, kNone}, {3000, kNone, kNone}},
       300,
       -45,
       std::nullopt},
      {"speech below the threshold is none",
       {{100, kNone, kNone}, {400, -55, kNone}, {3000, kNone, kNone}},
       300,
       -45,
       std::nullopt},
      {"quiet speech above a lower threshold",
       {{100, kNone, kNone}, {400, -55, kNone}, {3000, kNone, kNone}},
       300,
       -70,
       500 + 300},
      // Speech ends at 500 ms; the fan from 700 ms is sound until it has been
      // the floor for the 1.9 to 2 s the floor remembers (whole 100 ms blocks
      // and the current one), then
      // 1 s of it ends the recording.
      {"a fan after speech is silence once it is the floor",
       {{100, kNone, kNone}, {400, kSpeech, kNone}, {200, kNone, kNone}, {8000, kNone, -30}},
       1000,
       -45,
       700 + 1950 + 1000,
       70},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::vector<float> signal = render(test_case.signal);
    SilenceDetector detector(test_case.end_after_ms, test_case.threshold);
    // Fed in the uneven chunks the ring buffer gives.
    std::size_t fed = 0;
    for (std::size_t chunk = 37; fed < signal.size() && !detector.ended();
         chunk = chunk * 7 % 1601) {
      const std::size_t count = std::min(chunk + 1, signal.size() - fed);
      detector.feed(signal.data() + fed, count);
      fed += count;
    }
    if (!test_case.end_ms) {
      EXPECT_FALSE(detector.ended()) << "ended at sample " << detector.end_sample();
      continue;
    }
    ASSERT_TRUE(detector.ended()) << "speech heard: " << detector.heard_speech()
                                  << ", last loud at " << detector.last_loud_sample();
    EXPECT_NEAR(static_cast<double>(detector.end_sample()) / kRate * 1000, *test_case.end_ms,
                test_case.tolerance_ms);
  }
}

// Feeding more after the end changes nothing: the end stays where it was.
TEST(SilenceDetector, TheEndIsFinal) {
  const std::vector<float> signal =
      render({{100, kNone, kNone}, {300, kSpeech, kNone}, {600, kNone, kNone}});
  SilenceDetector detector(300, -45);
  ASSERT_TRUE(detector.feed(signal.data(), signal.size()));
  const std::uint64_t end = detector.end_sample();
  const std::vector<float> more = render({{300, kSpeech, kNone}});
  EXPECT_TRUE(detector.feed(more.data(), more.size()));
  EXPECT_EQ(detector.end_sample(), end);
}

}  // namespace
}  // namespace plovern
