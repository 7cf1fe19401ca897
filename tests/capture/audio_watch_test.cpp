// The level meter's arithmetic and intervals, the input state's sample-time
// rules, and the events they make, on synthetic samples.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/audio_watch.h"
#include "capture/input_watch.h"
#include "capture/level_meter.h"
#include "wire/pcm_encoder.h"

namespace plovern {
namespace {

using nlohmann::json;

constexpr double kPi = 3.14159265358979323846;

// A sine of `frequency` Hz at `amplitude` (1: full scale), as float samples.
std::vector<float> sine(double amplitude, double frequency, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(
        amplitude * std::sin(2 * kPi * frequency * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

std::vector<std::int32_t> as_pcm(const std::vector<float>& samples) {
  std::vector<std::int32_t> values(samples.size());
  pcm_samples(samples.data(), samples.size(), values.data());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(values[i], pcm_sample(samples[i])) << "the pcm event's own conversion";
  }
  return values;
}

Level measure(const std::vector<std::int32_t>& values) {
  std::int32_t peak = 0;
  std::uint64_t sum = 0;
  for (const std::int32_t value : values) {
    peak = std::max(peak, std::abs(std::int32_t{value}));
    sum += static_cast<std::uint64_t>(std::int64_t{value} * value);
  }
  return level_of(peak, sum, values.size());
}

struct LevelCase {
  const char* name;
  std::vector<std::int32_t> samples;
  double peak;
  double rms;
};

TEST(LevelOf, GivesPeakAndRmsInDbfsRoundedToATenth) {
  const std::vector<LevelCase> cases = {
      // The worked example: a full-scale-minus-20-dB 1 kHz sine.
      {"sine at -20 dBFS", as_pcm(sine(0.1, 1000, 800)), -20.0, -23.0},
      {"zeros", std::vector<std::int32_t>(320, 0), -120.0, -120.0},
      // Full scale is 32768: the largest sample reads just below 0, which
      // rounds to 0.0 (not -0.0).
      {"full scale", {32767, -32767}, 0.0, 0.0},
      {"one step in one sample", {1, 0, 0, 0}, -90.3, -96.3},
      // -26.787 rounds to the nearest tenth, away from the truncated -26.7.
      {"constant 1500", std::vector<std::int32_t>(160, 1500), -26.8, -26.8},
      {"constant -1000", std::vector<std::int32_t>(160, -1000), -30.3, -30.3},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Level level = measure(c.samples);
    EXPECT_EQ(level.peak_dbfs, c.peak);
    EXPECT_EQ(level.rms_dbfs, c.rms);
    EXPECT_FALSE(std::signbit(level.peak_dbfs) && level.peak_dbfs == 0.0);
  }
}

// However the samples come (one at a time, in chunks that straddle the
// intervals, all at once), each whole interval gives its own level, in order,
// and the partial one at the end gives nothing.
TEST(LevelMeter, GivesOneLevelPerWholeIntervalWhateverTheChunks) {
  std::vector<std::int32_t> values = as_pcm(sine(0.1, 1000, 800));  // one -20 dB interval
  values.resize(1600, 0);                                           // one of zeros
  const std::vector<std::int32_t> loud = as_pcm(sine(0.5, 440, 800));
  values.insert(values.end(), loud.begin(), loud.end());
  values.resize(values.size() + 799, 1000);  // one sample short of a fourth
  const Level third = measure(loud);
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{333}, std::size_t{1600}, values.size()}) {
    SCOPED_TRACE(chunk);
    LevelMeter meter(50);
    std::vector<Level> levels;
    for (std::size_t at = 0; at < values.size(); at += chunk) {
      meter.feed(values.data() + at, std::min(chunk, values.size() - at),
                 [&](const Level& level) { levels.push_back(level); });
    }
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].peak_dbfs, -20.0);
    EXPECT_EQ(levels[0].rms_dbfs, -23.0);
    EXPECT_EQ(levels[1].peak_dbfs, -120.0);
    EXPECT_EQ(levels[2].peak_dbfs, third.peak_dbfs);
    EXPECT_EQ(levels[2].rms_dbfs, third.rms_dbfs);
  }
}

// Feeds `values` in chunks of `chunk`; returns the changes as
// "state@index", the index of the last sample of the chunk that brought it.
std::vector<std::string> changes(InputWatch& watch, const std::vector<std::int32_t>& values,
                                 std::size_t chunk = 1) {
  std::vector<std::string> seen;
  for (std::size_t at = 0; at < values.size(); at += chunk) {
    const std::size_t n = std::min(chunk, values.size() - at);
    watch.feed(values.data() + at, n, [&](InputState state) {
      seen.push_back(std::string(input_state_name(state)) + "@" + std::to_string(at + n - 1));
    });
  }
  return seen;
}

// However the samples come, `silent` comes with the 16000th quiet sample in a
// row and `ok` with the first louder one after it.
TEST(InputWatch, SilentAtTheSixteenThousandthQuietSampleAndOkAtTheFirstLouder) {
  std::vector<std::int32_t> values(40000, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<std::int32_t>(i % 7) - 3;  // within +-3: quiet
  }
  for (const std::size_t loud : {0u, 1u, 500u, 501u, 1999u, 2000u}) {
    values[loud] = 4;  // the quiet run starts again after the last of these
  }
  values[19000] = -4;  // 16999 quiet samples before it
  values[19002] = 900;
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{256}, std::size_t{5000}, values.size()}) {
    SCOPED_TRACE(chunk);
    const auto end_of_chunk = [&](std::size_t index) {
      return std::to_string(std::min((index / chunk + 1) * chunk, values.size()) - 1);
    };
    InputWatch watch;
    EXPECT_EQ(
        changes(watch, values, chunk),
        (std::vector<std::string>{"silent@" + end_of_chunk(18000), "ok@" + end_of_chunk(19000),
                                  "silent@" + end_of_chunk(19002 + 16000)}));
    EXPECT_EQ(watch.state(), InputState::kSilent);
  }
}

TEST(InputWatch, MutedOutranksSilentAndUnmutingCountsTheSilenceAfresh) {
  InputWatch watch;
  EXPECT_FALSE(watch.set_muted(false));  // the state starts ok: no change
  EXPECT_TRUE(watch.set_muted(true));
  EXPECT_EQ(watch.state(), InputState::kMuted);
  const std::vector<std::int32_t> zeros(20000, 0);
  EXPECT_TRUE(changes(watch, zeros).empty());  // a muted source's zeros
  EXPECT_EQ(watch.state(), InputState::kMuted);
  EXPECT_TRUE(watch.set_muted(false));
  EXPECT_EQ(watch.state(), InputState::kOk);
  EXPECT_EQ(changes(watch, zeros), (std::vector<std::string>{"silent@15999"}));
  EXPECT_TRUE(watch.set_muted(true));
  EXPECT_EQ(watch.state(), InputState::kMuted);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  return lines;
}

// The exact lines, as `emit` would write them, with `sessionId` only for a
// session; the levels' numbers as the JSON library writes those doubles.
TEST(AudioWatch, KeepsLevelAndInputLinesAsEmitWouldWriteThem) {
  for (const std::string id : {"s\"1", ""}) {
    SCOPED_TRACE(id);
    const auto expected = [&](json event) {
      if (!id.empty()) {
        event["sessionId"] = id;
      }
      return event.dump();
    };
    AudioWatch watch(20, true, id);
    const std::vector<float> zeros(16000 + 100, 0.0f);
    watch.hear(zeros.data(), zeros.size());
    watch.check_muted(true);
    watch.check_muted(true);
    std::vector<std::string> lines = split_lines(watch.lines());
    ASSERT_EQ(lines.size(), 50u + 2u);
    EXPECT_EQ(lines[0], expected({{"type", "level"}, {"peakDbfs", -120.0}, {"rmsDbfs", -120.0}}));
    EXPECT_EQ(lines[50], expected({{"type", "input"}, {"state", "silent"}}));
    EXPECT_EQ(lines[51], expected({{"type", "input"}, {"state", "muted"}}));
    watch.clear_lines();
    // Two intervals of sound, the second fed in pieces that straddle blocks.
    AudioWatch levels(20, false, id);
    const std::vector<float> tone = sine(0.1, 1000, 320);
    const std::vector<float> loud = sine(0.75, 440, 320);
    levels.hear(tone.data(), tone.size());
    levels.hear(loud.data(), 3);
    levels.hear(loud.data() + 3, loud.size() - 3);
    const Level tone_level = measure(as_pcm(tone));
    const Level loud_level = measure(as_pcm(loud));
    lines = split_lines(levels.lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], expected({{"type", "level"},
                                  {"peakDbfs", tone_level.peak_dbfs},
                                  {"rmsDbfs", tone_level.rms_dbfs}}));
    EXPECT_EQ(lines[1], expected({{"type", "level"},
                                  {"peakDbfs", loud_level.peak_dbfs},
                                  {"rmsDbfs", loud_level.rms_dbfs}}));
  }
}

TEST(AudioWatch, WithoutLevelsOrInputKeepsNothing) {
  AudioWatch watch(0, false, "s");
  EXPECT_TRUE(watch.idle());
  const std::vector<float> zeros(32000, 0.0f);
  watch.hear(zeros.data(), zeros.size());
  watch.check_muted(true);
  EXPECT_TRUE(watch.lines().empty());
}

}  // namespace
}  // namespace plovern
