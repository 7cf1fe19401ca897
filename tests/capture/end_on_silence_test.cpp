// Sessions that end on silence, through the helper binary against the private
// PulseAudio server: after speech, digital silence or the steady background
// the speech was spoken over ends the session as a stop would (everything up
// to the end delivered, `"reason":"silence"`); pauses shorter than the limit
// and a recording without speech do not end it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/device_recorder.h"
#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A stretch of the test signal: a 220 Hz tone at -15 dBFS ("speech") and/or
// noise at -40 dBFS, or digital zeros.
struct Part {
  unsigned ms;
  bool speech;
  bool noise;
};

// The signal as the 16-bit samples the helper sends back for it.
std::vector<std::int16_t> render(const std::vector<Part>& parts) {
  std::vector<std::int16_t> samples;
  for (const Part& part : parts) {
    for (unsigned i = 0; i < part.ms * 16; ++i) {
      const auto n = samples.size();
      const double tone =
          part.speech ? 5800.0 * std::sin(2 * M_PI * 220.0 * static_cast<double>(n) / 16000) : 0.0;
      // noise_value spans the 16-bit range evenly: / 58 is about -40 dBFS RMS.
      const double noise = part.noise ? noise_value(5, n) / 58 : 0;
      samples.push_back(static_cast<std::int16_t>(std::lround(tone + noise)));
    }
  }
  return samples;
}

// Where the last speech sample of `parts` is (one past it).
std::size_t speech_end(const std::vector<Part>& parts) {
  std::size_t at = 0;
  std::size_t end = 0;
  for (const Part& part : parts) {
    at += part.ms * 16;
    end = part.speech ? at : end;
  }
  return end;
}

TEST(EndOnSilence, EndsAfterSpeechOnlyWhenTheSilenceLastsAndDeliversEverything) {
  const struct {
    const char* name;
    std::vector<Part> signal;
    unsigned end_on_silence_ms;
    bool ends;
  } cases[] = {
      {"speech, then digital silence",
       {{300, false, false}, {800, true, false}, {3000, false, false}},
       1000,
       true},
      {"speech over a -40 dBFS room, then the room",
       {{500, false, true}, {800, true, true}, {3000, false, true}},
       1000,
       true},
      {"pauses shorter than the limit",
       {{300, false, false},
        {400, true, false},
        {700, false, false},
        {400, true, false},
        {700, false, false},
        {400, true, false},
        {700, false, false},
        {400, true, false}},
       1000,
       false},
      {"no speech, a -40 dBFS room", {{3000, false, true}}, 500, false},
  };
  std::vector<double> delays;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A fresh server each time: audio written after a session ended waits in
    // the FIFO for the next one.
    PulseServer server;
    HelperProcess::Options options = HelperProcess::capture();
    for (const auto& [name, value] : server.helper_environment()) {
      options.env[name] = value;
    }
    HelperProcess helper(options);
    const std::vector<std::int16_t> signal = render(test_case.signal);
    ASSERT_EQ(start_session_with(helper, {{"type", "start"},
                                          {"sessionId", "s"},
                                          {"endOnSilenceMs", test_case.end_on_silence_ms}}),
              json({{"type", "recording"}, {"sessionId", "s"}}));
    const auto began = Clock::now();
    bool written = false;
    std::thread writer([&] {
      written = write_paced(server.fifo(), signal.size(), 0,
                            [&](std::uint64_t i) { return as_sample(signal[i]); });
    });

    // Events until the final one, or until the signal and a second more
    // have gone by without it.
    std::vector<std::int16_t> samples;
    std::optional<json> final_event;
    Clock::time_point ended_at;
    const auto patience =
        began + std::chrono::milliseconds(signal.size() / 16 + 1000) + (test_case.ends ? 20s : 0s);
    while (!final_event) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(patience - Clock::now());
      if (left.count() <= 0) break;
      const std::optional<std::string> line = helper.read_line(left);
      if (!line) break;
      const json event = json::parse(*line);
      if (event.value("type", "") == "pcm") {
        const auto chunk = decode_pcm(event.at("data").get<std::string>());
        samples.insert(samples.end(), chunk.begin(), chunk.end());
      } else {
        final_event = event;
        ended_at = Clock::now();
      }
    }
    writer.join();
    if (test_case.ends) {
      // (The writer gives up once nobody reads the FIFO any more.)
      ASSERT_TRUE(final_event) << "still recording after " << samples.size() << " samples";
      EXPECT_EQ(*final_event,
                json({{"type", "stopped"}, {"reason", "silence"}, {"sessionId", "s"}}));
      const std::size_t last_speech = speech_end(test_case.signal);
      const double delay = std::chrono::duration<double, std::milli>(ended_at - began).count() -
                           static_cast<double>(last_speech) / 16.0;
      delays.push_back(delay);
      std::cout << "[ figures  ] " << test_case.name << ": `stopped` " << delay
                << " ms after the last speech sample was written (limit "
                << test_case.end_on_silence_ms << " ms), " << samples.size() << " samples sent\n";
      EXPECT_GE(samples.size(), last_speech + test_case.end_on_silence_ms * 16)
          << "ended before the silence lasted";
      // Silence is counted in 10 ms frames, and the writer writes a 10 ms chunk
      // at the start of its 10 ms.
      EXPECT_GE(delay, test_case.end_on_silence_ms - 20);
    } else {
      ASSERT_TRUE(written);
      ASSERT_FALSE(final_event) << final_event->dump();
      EXPECT_EQ(samples.size(), signal.size()) << "all of the signal arrived";
      ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
      EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
    }
    // Everything sent is the signal, in order, from its first sample: nothing
    // up to the end was held back.
    ASSERT_LE(samples.size(), signal.size());
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      mismatches += samples[k] != signal[k] ? 1u : 0u;
    }
    EXPECT_EQ(mismatches, 0u);
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    std::cout << "[ figures  ] last speech sample written to `stopped` read, limit 1000 ms: p50 "
              << delays[delays.size() / 2] << " ms, max " << delays.back() << " ms\n";
  }
}

}  // namespace
}  // namespace plovern::test
