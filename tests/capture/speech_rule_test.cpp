// The end-of-speech rule on synthetic sequences of the model's probability
// and the frame's level: when the user starts speaking and pauses, when the
// recording ends, and what never ends it (pauses shorter than the limit, no
// speech, a click, the quieter room behind a user who has spoken). And the
// gain that brings a quiet talker up to the model.
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/speech_rule.h"

namespace plovern {
namespace {

// A stretch of frames with one probability and level.
struct Stretch {
  // Frames are the rule's unit of time, 32 ms each, so a table row adds up its stretches to place
  // changes: 10 quiet frames and 30 of voice put the pause at frame 40.
  unsigned frames;
  float probability;
  // Level matters as well as probability. Once the user has been heard at -20, voice at -35 counts
  // as the room, though the same -35 was speech before.
  double level_db;
};

// Both constants lie clear of the two switching levels: in the hysteresis row 0.4 keeps speech
// going but does not start it, and 0.3 lets it go.
constexpr float kVoice = 0.9f;
constexpr float kNoVoice = 0.05f;
constexpr double kUser = -22.0;
constexpr double kQuiet = -70.0;

struct Change {
  bool speaking;
  // Counted from 0 at the first frame fed; it is where the new state began, not where the rule
  // became sure of it.
  std::uint64_t frame;
  bool operator==(const Change&) const = default;
};

// Lives in the namespace of Change so that GoogleTest finds it by argument-dependent lookup and
// prints readable changes when the lists differ.
std::ostream& operator<<(std::ostream& out, const Change& change) {
  return out << (change.speaking ? "speech" : "pause") << " at frame " << change.frame;
}

TEST(SpeechRule, SpeechPausesAndTheEndInATable) {
  // 1500 ms: 47 frames of 32 ms.
  const struct {
    const char* name;
    std::vector<Stretch> frames;
    std::vector<Change> changes;
    // Limits round up to whole frames, counted from the first frame of the pause: 1500 / 32 = 46.9
    // gives 47, and 100 / 32 = 3.1 gives 4. A row without a value must not end at all.
    std::optional<std::uint64_t> end_frame;
    unsigned end_after_ms = 1500;
    // Initialisation goes by position, so a row that sets a threshold has to spell out the 1500
    // before it.
    std::optional<double> threshold = std::nullopt;
  } cases[] = {
      {"speech, then silence; nothing after the end counts",
       {{10, kNoVoice, kQuiet}, {30, kVoice, kUser}, {60, kNoVoice, kQuiet}, {20, kVoice, kUser}},
       {{true, 10}, {false, 40}},
       40 + 47},
      {"speech from the first frame (a pre-roll that begins mid-word)",
       {{20, kVoice, kUser}, {60, kNoVoice, -50}},
       {{true, 0}, {false, 20}},
       20 + 47},
      {"pauses shorter than the limit",
       {{20, kVoice, kUser},
        {46, kNoVoice, kQuiet},
        {20, kVoice, kUser},
        {46, kNoVoice, kQuiet},
        {20, kVoice, kUser}},
       {{true, 0}, {false, 20}, {true, 66}, {false, 86}, {true, 132}},
       std::nullopt},
      {"a pause under 300 ms is no pause",
       {{20, kVoice, kUser}, {9, kNoVoice, kQuiet}, {20, kVoice, kUser}, {10, kNoVoice, kQuiet}},
       {{true, 0}, {false, 49}},
       std::nullopt},
      {"no speech: a steady room", {{300, kNoVoice, -30}}, {}, std::nullopt},
      {"a one-frame blip is no speech",
       {{10, kNoVoice, kQuiet}, {1, kVoice, kUser}, {100, kNoVoice, kQuiet}},
       {},
       std::nullopt},
      {"a word too short to be the user heard pauses but does not end",
       {{10, kNoVoice, kQuiet}, {3, kVoice, kUser}, {100, kNoVoice, kQuiet}},
       {{true, 10}, {false, 13}},
       std::nullopt},
      {"hysteresis: voice holds above the off level, and never starts there",
       {{10, 0.4f, kUser}, {10, kVoice, kUser}, {20, 0.4f, kUser}, {60, 0.3f, kUser}},
       {{true, 10}, {false, 40}},
       40 + 47},
      {"the quieter room behind the user does not hold it open",
       {{20, kVoice, kUser}, {200, kVoice, kUser - SpeechRule::kMarginDb - 2}},
       {{true, 0}, {false, 20}},
       20 + 47},
      {"the user's own quieter speech, within the margin, does",
       {{20, kVoice, kUser}, {200, kVoice, kUser - SpeechRule::kMarginDb + 3}},
       {{true, 0}},
       std::nullopt},
      {"other talkers before the user are speech, after the user they are the room",
       {{30, kVoice, -35}, {20, kVoice, -20}, {100, kVoice, -35}},
       {{true, 0}, {false, 50}},
       50 + 47},
      {"no threshold: a quiet talker is heard",
       {{10, kNoVoice, -80}, {20, kVoice, -60}, {60, kNoVoice, -80}},
       {{true, 10}, {false, 30}},
       30 + 47},
      {"a threshold: nothing below it is speech",
       {{10, kNoVoice, -80}, {20, kVoice, -50}, {60, kNoVoice, -80}},
       {},
       std::nullopt,
       1500,
       -45.0},
      {"a threshold: speech above it is",
       {{10, kNoVoice, -80}, {20, kVoice, -40}, {60, kNoVoice, -80}},
       {{true, 10}, {false, 30}},
       30 + 47,
       1500,
       -45.0},
      {"no end asked for: voice changes only",
       {{20, kVoice, kUser}, {300, kNoVoice, kQuiet}},
       {{true, 0}, {false, 20}},
       std::nullopt,
       0},
      {"a short limit ends before the pause would be called",
       {{20, kVoice, kUser}, {20, kNoVoice, kQuiet}},
       {{true, 0}},
       20 + 4,
       100},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    SpeechRule rule(test_case.end_after_ms, test_case.threshold);
    std::vector<Change> changes;
    std::uint64_t frame = 0;
    // The loop does not stop at the end of the recording: the first row ends at frame 87 and its
    // voice from frame 100 must add no change.
    for (const Stretch& stretch : test_case.frames) {
      for (unsigned i = 0; i < stretch.frames; ++i, ++frame) {
        const SpeechRule::Change change = rule.frame(stretch.probability, stretch.level_db);
        if (change != SpeechRule::Change::kNone) {
          // A pause is reported late but dated back: 300 / 32 = 9.4, so the tenth quiet frame
          // confirms it, and quiet from frame 40 is reported during frame 49 as 40.
          changes.push_back({change == SpeechRule::Change::kSpeech, rule.change_frame()});
        }
      }
    }
    EXPECT_EQ(changes, test_case.changes);
    EXPECT_EQ(rule.ended(), test_case.end_frame.has_value());
    // A failed EXPECT_EQ does not leave the test, so both sides are checked again before either
    // end is read.
    if (test_case.end_frame && rule.ended()) {
      EXPECT_EQ(rule.end_frame(), *test_case.end_frame);
    }
  }
}

TEST(InputGain, LiftsAQuietTalkerTowardsTheTargetAndNeverLowers) {
  // Turns the linear factor into decibels: a gain of 10 is 20 dB.
  const auto db = [](float gain) { return 20.0 * std::log10(static_cast<double>(gain)); };
  {
    InputGain gain;
    EXPECT_NEAR(db(gain.frame(-20.0)), 0.0, 1e-6) << "loud speech as it is";
  }
  {
    InputGain gain;
    EXPECT_NEAR(db(gain.frame(-45.0)), InputGain::kTargetDb + 45.0, 1e-4) << "quiet speech lifted";
  }
  // One object serves the remaining checks, whose order matters: the gain must stand at the cap
  // before the -50 frame can show it falling.
  InputGain gain;
  EXPECT_NEAR(db(gain.frame(-90.0)), InputGain::kMaxGainDb, 1e-4) << "at most by the cap";
  // The 20 dB implies a target of -30, since -50 + 20 = -30.
  EXPECT_NEAR(db(gain.frame(-50.0)), 20.0, 1e-4) << "a louder frame lowers the gain at once";
  double last = 20.0;
  for (int i = 0; i < 10; ++i) {
    last = db(gain.frame(-90.0));
  }
  // Holds only while ten steps up from 20 dB stay below kMaxGainDb; a lower cap or a faster decay
  // would clip the rise.
  EXPECT_NEAR(last, 20.0 + 10 * InputGain::kDecayDbPerFrame, 1e-3) << "and it rises slowly after";
}

}  // namespace
}  // namespace plovern
