// Levels and the input's state through the helper binary, on a private
// PulseAudio and a private PipeWire server: every `level` and every `silent`
// or `ok` of a session is checked against the `pcm` it followed, recomputed
// from that very audio (values, count and placement); `muted` follows the
// server's mute switch (pactl set-source-mute); an armed microphone writes the
// same events without `sessionId`; without the new members nothing new is
// written.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hello.h"
#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kSpeechFile = "/usr/share/pocketsphinx/test/data/goforward.raw";

// A level as a parent recomputes it from `pcm`.
json level_of(const std::int16_t* samples, std::size_t count) {
  std::int32_t peak = 0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    peak = std::max(peak, std::abs(std::int32_t{samples[i]}));
    const double value = samples[i];
    sum += value * value;
  }
  const auto dbfs = [](double magnitude) {
    return std::round(20.0 * std::log10(magnitude / 32768.0) * 10.0) / 10.0 + 0.0;
  };
  if (peak == 0) {
    return {{"peakDbfs", -120.0}, {"rmsDbfs", -120.0}};
  }
  return {{"peakDbfs", dbfs(peak)}, {"rmsDbfs", dbfs(std::sqrt(sum / static_cast<double>(count)))}};
}

// Replays a session's events (from `recording` to the final one) the way a
// parent would check them: after each `pcm`, the `level` events of the
// intervals it completed and the `silent`/`ok` changes its samples brought
// must follow it, before the next `pcm`. `muted`, and the `ok` that ends it,
// come from the server: they may stand between any two `pcm`, and unmuting
// counts the silence afresh. Returns the input states in order.
std::vector<std::string> check_against_pcm(const std::vector<json>& events,
                                           unsigned level_interval_ms, bool watch_input,
                                           const std::string& session_id) {
  const std::size_t interval = std::size_t{level_interval_ms} * 16;
  std::vector<std::int16_t> samples;
  std::vector<std::string> states;
  std::size_t levels = 0;
  std::size_t quiet_run = 0;
  bool muted = false;
  std::vector<std::string> expected;  // what the last `pcm` calls for, sorted
  std::vector<std::string> seen;      // what followed it
  const auto settle = [&] {
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected) << "after " << samples.size() << " samples";
    seen.clear();
    expected.clear();
  };
  for (const json& event : events) {
    const std::string type = event.value("type", "");
    if (type == "recording" || type == "stopped" || type == "error") {
      continue;
    }
    EXPECT_EQ(event.value("sessionId", ""), session_id) << event;
    if (type == "pcm") {
      settle();
      const auto chunk = decode_pcm(event.at("data").get<std::string>());
      for (const std::int16_t value : chunk) {
        samples.push_back(value);
        if (interval > 0 && samples.size() % interval == 0) {
          json level = level_of(samples.data() + samples.size() - interval, interval);
          level["type"] = "level";
          level["sessionId"] = session_id;
          expected.push_back(level.dump());
        }
        if (!watch_input) {
          continue;
        }
        const bool quiet = std::abs(value) <= 3;
        const bool was_silent = quiet_run >= 16000;
        quiet_run = quiet ? quiet_run + 1 : 0;
        if (!muted && quiet_run == 16000) {
          expected.push_back(
              json({{"sessionId", session_id}, {"state", "silent"}, {"type", "input"}}).dump());
        } else if (!muted && was_silent && !quiet) {
          expected.push_back(
              json({{"sessionId", session_id}, {"state", "ok"}, {"type", "input"}}).dump());
        }
      }
      std::sort(expected.begin(), expected.end());
      continue;
    }
    if (type == "level") {
      ++levels;
    } else {
      EXPECT_EQ(type, "input") << event;
      const std::string state = event.value("state", "");
      states.push_back(state);
      if (state == "muted" || (state == "ok" && muted)) {
        // The server's switch: the silence is counted afresh after it.
        EXPECT_NE(state == "muted", muted) << "a repeated state";
        muted = state == "muted";
        quiet_run = 0;
        continue;
      }
    }
    seen.push_back(event.dump());
  }
  settle();
  EXPECT_EQ(levels, interval == 0 ? 0 : samples.size() / interval) << "one per whole interval";
  return states;
}

class LevelsAndInput : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { server_ = std::make_unique<PulseServer>(GetParam()); }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<HelperProcess> launch() const {
    HelperProcess::Options options = HelperProcess::capture();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    return std::make_unique<HelperProcess>(options);
  }

  void mute(bool muted) const { server_->pactl({"set-source-mute", "mic", muted ? "1" : "0"}); }

  std::unique_ptr<PulseServer> server_;
};

// Reads events until the session has sent `samples` samples, calling
// `on_event(event, sent)` after each; appends them to `events`.
template <typename OnEvent>
void read_samples(HelperProcess& helper, std::size_t samples, std::vector<json>& events,
                  OnEvent on_event) {
  std::size_t sent = 0;
  while (sent < samples) {
    const json event = helper.read_event();
    ASSERT_FALSE(event.is_null());
    events.push_back(event);
    if (event.value("type", "") == "pcm") {
      sent += decode_pcm(event.at("data").get<std::string>()).size();
    }
    on_event(event, sent);
  }
}

// Stops session `id` and reads its events up to the final `stopped`.
void stop_session(HelperProcess& helper, const std::string& id, std::vector<json>& events) {
  ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", id}}));
  for (;;) {
    const json event = helper.read_event();
    ASSERT_FALSE(event.is_null());
    events.push_back(event);
    if (event.value("type", "") != "pcm" && event.value("type", "") != "level" &&
        event.value("type", "") != "input") {
      EXPECT_EQ(event, json({{"type", "stopped"}, {"sessionId", id}}));
      return;
    }
  }
}

std::vector<std::int16_t> speech() {
  std::ifstream file(kSpeechFile, std::ios::binary);
  std::vector<std::int16_t> values;
  for (char bytes[2]; file.read(bytes, 2);) {
    values.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[0]) |
                                               static_cast<unsigned char>(bytes[1]) << 8));
  }
  return values;
}

TEST_P(LevelsAndInput, LevelsAreThoseOfThePcmSentWithTheirCountAndPlacement) {
  const std::vector<std::int16_t> reading = speech();
  ASSERT_GT(reading.size(), 32000u) << kSpeechFile << " (pocketsphinx-testdata)";
  const struct {
    const char* name;
    unsigned level_interval_ms;
    FifoWriter::Signal signal;
    std::size_t samples;
    std::optional<json> one_level;  // a level that must be among them
  } cases[] = {
      {"a -20 dBFS 1 kHz sine", 50,
       [](std::uint64_t i) {
         return static_cast<float>(0.1 * std::sin(2 * kPi * static_cast<double>(i) / 16.0));
       },
       19200, json({{"peakDbfs", -20.0}, {"rmsDbfs", -23.0}})},
      {"zeros", 100, [](std::uint64_t) { return 0.0f; }, 16000,
       json({{"peakDbfs", -120.0}, {"rmsDbfs", -120.0}})},
      {"speech", 20, [&](std::uint64_t i) { return as_sample(reading[i % reading.size()]); }, 32000,
       std::nullopt},
  };
  auto helper = launch();
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string id = test_case.name;
    ASSERT_EQ(start_session_with(*helper, {{"type", "start"},
                                           {"sessionId", id},
                                           {"levelIntervalMs", test_case.level_interval_ms}}),
              json({{"type", "recording"}, {"sessionId", id}}));
    FifoWriter writer(server_->fifo(), test_case.signal);
    writer.start();
    std::vector<json> events;
    read_samples(*helper, test_case.samples, events, [](const json&, std::size_t) {});
    writer.stop();
    stop_session(*helper, id, events);
    EXPECT_TRUE(check_against_pcm(events, test_case.level_interval_ms, false, id).empty());
    if (test_case.one_level) {
      json wanted = *test_case.one_level;
      wanted["sessionId"] = id;
      wanted["type"] = "level";
      EXPECT_NE(std::find(events.begin(), events.end(), wanted), events.end()) << wanted;
    }
  }
}

// When the server mutes or unmutes, and what the session must say then.
struct InputCase {
  const char* name;
  FifoWriter::Signal signal;
  bool muted_at_start;
  std::size_t mute_at;    // samples sent when the test mutes; 0: never
  std::size_t unmute_at;  // ... unmutes; 0: never
  std::size_t samples;
  std::vector<std::string> states;
};

TEST_P(LevelsAndInput, InputStateFollowsTheMuteSwitchAndTheSilenceInSampleTime) {
  const FifoWriter::Signal noise = noise_signal(7);
  const InputCase cases[] = {
      {"muted at the start, then unmuted", noise, true, 0, 24000, 40000, {"muted", "ok"}},
      {"muted mid-session, then unmuted", noise, false, 8000, 32000, 48000, {"muted", "ok"}},
      {"1.5 s of zeros between sounds",
       [noise](std::uint64_t i) { return i < 8000 || i >= 32000 ? noise(i) : 0.0f; },
       false,
       0,
       0,
       44000,
       {"silent", "ok"}},
  };
  auto helper = launch();
  for (const InputCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string id = test_case.name;
    mute(test_case.muted_at_start);
    ASSERT_EQ(
        start_session_with(
            *helper,
            {{"type", "start"}, {"sessionId", id}, {"levelIntervalMs", 100}, {"watchInput", true}}),
        json({{"type", "recording"}, {"sessionId", id}}));
    // When the server's switch last changed, while the session has not told it.
    Clock::time_point switched_at = Clock::now();
    bool switched = test_case.muted_at_start;
    bool muted_yet = false;
    bool unmuted_yet = false;
    FifoWriter writer(server_->fifo(), test_case.signal);
    writer.start();
    std::vector<json> events;
    read_samples(*helper, test_case.samples, events, [&](const json& event, std::size_t sent) {
      if (switched && event.value("type", "") == "input") {
        const auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switched_at);
        std::cout << "[ figures  ] " << server_->name() << ", " << test_case.name << ": `"
                  << event.value("state", "") << "` read " << delay.count()
                  << " ms after the switch\n";
        EXPECT_LT(delay, 3000ms) << "about 300 ms at most on an idle machine";
        switched = false;
      }
      if (test_case.mute_at != 0 && !muted_yet && sent >= test_case.mute_at) {
        switched = true;
        switched_at = Clock::now();
        mute(true);
        muted_yet = true;
      }
      if (test_case.unmute_at != 0 && !unmuted_yet && sent >= test_case.unmute_at) {
        switched = true;
        switched_at = Clock::now();
        mute(false);
        unmuted_yet = true;
      }
    });
    EXPECT_FALSE(switched) << "the last switch was never told";
    writer.stop();
    stop_session(*helper, id, events);
    EXPECT_EQ(check_against_pcm(events, 100, true, id), test_case.states);
  }
  mute(false);
}

// Reads the armed microphone's events (no `sessionId`) until `until` has
// been read; returns how many `level` events came before it, each checked
// to be `level` (all zeros here).
std::size_t levels_before(HelperProcess& helper, const json& until) {
  std::size_t levels = 0;
  for (;;) {
    const json event = helper.read_event();
    if (event == until || event.is_null()) {
      EXPECT_EQ(event, until);
      return levels;
    }
    EXPECT_EQ(event, json({{"type", "level"}, {"peakDbfs", -120.0}, {"rmsDbfs", -120.0}}));
    ++levels;
  }
}

// Starts a session on the armed microphone: its own events (no `sessionId`)
// may come until the session has taken it; returns the first other event.
json start_on_armed(HelperProcess& helper, const json& start) {
  EXPECT_TRUE(helper.send(start));
  for (;;) {
    const json event = helper.read_event();
    if (event.is_null() || event.contains("sessionId")) {
      return event;
    }
    EXPECT_TRUE(event.value("type", "") == "level" || event.value("type", "") == "input") << event;
  }
}

// Armed on zeros: levels and the input state without `sessionId`, counted
// from the arm and again after each session; a session on the armed device
// follows its own start's members, and one without them gets none.
TEST_P(LevelsAndInput, AnArmedMicrophoneWritesThemWithoutSessionId) {
  auto helper = launch();
  FifoWriter writer(server_->fifo(), [](std::uint64_t) { return 0.0f; });
  writer.start();  // the arm waits for audio
  ASSERT_TRUE(helper->send(
      {{"type", "arm"}, {"preRollMs", 500}, {"levelIntervalMs", 100}, {"watchInput", true}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  // In sample time: the tenth 100 ms interval ends with the 16000th zero.
  EXPECT_EQ(levels_before(*helper, {{"type", "input"}, {"state", "silent"}}), 10u);
  mute(true);
  levels_before(*helper, {{"type", "input"}, {"state", "muted"}});

  // A session without the members: nothing of the sort, and none of the
  // armed microphone's until its final event.
  ASSERT_EQ(start_on_armed(*helper, {{"type", "start"}, {"sessionId", "plain"}}),
            json({{"type", "recording"}, {"sessionId", "plain"}}));
  std::vector<json> events;
  read_samples(*helper, 16000, events, [](const json&, std::size_t) {});
  stop_session(*helper, "plain", events);
  EXPECT_TRUE(check_against_pcm(events, 0, false, "plain").empty());
  // Then the armed microphone's again, counted afresh, its state first.
  EXPECT_EQ(helper->read_event(), json({{"type", "input"}, {"state", "muted"}}));

  // One with its own interval: the pre-roll counts, and the source is muted
  // from its start; unmuted, then 1 s of zeros later silent.
  ASSERT_EQ(
      start_on_armed(
          *helper,
          {{"type", "start"}, {"sessionId", "own"}, {"levelIntervalMs", 30}, {"watchInput", true}}),
      json({{"type", "recording"}, {"sessionId", "own"}}));
  events.clear();
  bool unmuted = false;
  read_samples(*helper, 48000, events, [&](const json&, std::size_t sent) {
    if (!unmuted && sent >= 16000) {
      mute(false);
      unmuted = true;
    }
  });
  stop_session(*helper, "own", events);
  EXPECT_EQ(check_against_pcm(events, 30, true, "own"),
            (std::vector<std::string>{"muted", "ok", "silent"}));
  writer.stop();
}

// Neither member: a muted source of zeros, armed and in a session, writes
// nothing it did not write before.
TEST_P(LevelsAndInput, WithoutTheMembersNothingNewIsWritten) {
  auto helper = launch();
  mute(true);
  FifoWriter writer(server_->fifo(), [](std::uint64_t) { return 0.0f; });
  writer.start();
  ASSERT_TRUE(helper->send({{"type", "arm"}, {"preRollMs", 100}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  ASSERT_EQ(start_session(*helper, "s"), json({{"type", "recording"}, {"sessionId", "s"}}));
  std::vector<json> events;
  read_samples(*helper, 24000, events, [](const json&, std::size_t) {});
  stop_session(*helper, "s", events);
  for (const json& event : events) {
    const std::string type = event.value("type", "");
    EXPECT_TRUE(type == "pcm" || type == "stopped") << event;
  }
  // Armed again: whatever it wrote in 1.5 s would come before the answer.
  std::this_thread::sleep_for(1500ms);
  expect_only_reply(*helper, R"({"type":"hello"})", kHelloLine);
  writer.stop();
  mute(false);
}

INSTANTIATE_TEST_SUITE_P(Servers, LevelsAndInput, ::testing::ValuesIn(kServerKinds),
                         ServerKindName{});

}  // namespace
}  // namespace plovern::test
