// The armed microphone through the helper binary, against the private sound
// server: the pre-roll is exactly the audio before the start, joined to the
// live audio without a sample lost or repeated, over several sessions and
// pre-roll lengths; the microphone is open exactly while armed (or recording);
// a start on another device disarms first; a lost armed microphone is
// reported once.
//
// The seam is checked on PulseAudio, whose pipe source hands over exactly
// what is written; PipeWire pads and drops graph cycles (see pulse_server.h),
// which the stream check of device_choice_test covers. The loss runs on both.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/device_recorder.h"
#include "support/hello.h"
#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kSeed = 11;
constexpr std::int64_t kPeriod = 160;  // the device's 10 ms period
// The loss of the armed microphone, and the answer of an arm whose microphone
// vanished while it opened: the same text, told apart by the type alone.
constexpr const char* kLost =
    R"({"code":"runtime_error","message":"The microphone stopped unexpectedly.","type":"disarmed"})";
constexpr const char* kArmFailed =
    R"({"code":"runtime_error","message":"The microphone stopped unexpectedly.","type":"error"})";

FifoWriter::Signal noise_signal(std::uint64_t seed) {
  return [seed](std::uint64_t index) { return as_sample(noise_value(seed, index)); };
}

class ArmedMicrophone : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { server_ = std::make_unique<PulseServer>(GetParam()); }

  std::unique_ptr<HelperProcess> launch() const {
    HelperProcess::Options options = HelperProcess::capture();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    return std::make_unique<HelperProcess>(options);
  }

  // The record streams open on the server: one per open microphone.
  std::size_t open_streams() const {
    std::istringstream lines(server_->pactl({"list", "short", "source-outputs"}));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      count += line.empty() ? 0u : 1u;
    }
    return count;
  }

  std::unique_ptr<PulseServer> server_;
};

// After a loss the helper still answers, and ends quietly once its input
// closes.
void expect_answers_and_exits_cleanly(HelperProcess& helper) {
  ASSERT_TRUE(helper.send({{"type", "hello"}}));
  EXPECT_EQ(helper.read_line(), test::kHelloLine);
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(30s), 0);
  EXPECT_EQ(helper.read_rest(), "");
  EXPECT_EQ(helper.stderr_text(), "");
}

// The samples of session `id` until its final event, which must be `stopped`.
std::vector<std::int16_t> read_session(HelperProcess& helper, const std::string& id) {
  std::vector<std::int16_t> samples;
  for (;;) {
    const json event = helper.read_event();
    if (event.value("type", "") != "pcm") {
      EXPECT_EQ(event, json({{"type", "stopped"}, {"sessionId", id}}));
      return samples;
    }
    const auto chunk = decode_pcm(event.at("data").get<std::string>());
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
}

// Where `samples` begins in noise_value(seed, ·), searching [from, to); -1 if nowhere.
std::int64_t stream_position(const std::vector<std::int16_t>& samples, std::uint64_t seed,
                             std::int64_t from, std::int64_t to) {
  for (std::int64_t at = std::max<std::int64_t>(from, 0); at < to; ++at) {
    bool match = samples.size() >= 16;
    for (std::size_t k = 0; k < 16 && match; ++k) {
      match = samples[k] == noise_value(seed, static_cast<std::uint64_t>(at) + k);
    }
    if (match) {
      return at;
    }
  }
  return -1;
}

using PreRollSeam = ArmedMicrophone;

// Three sessions on one armed microphone, re-armed with another length before
// each. Before each start the signal is written and then paused until the
// server has handed all of it over, so the audio captured before the start is
// known to the sample: the session must be exactly its last preRollMs, then
// everything written after the start, with nothing of the previous session.
TEST_P(PreRollSeam, ThePreRollIsTheAudioJustBeforeTheStartWithAnExactSeam) {
  auto helper = launch();
  std::uint64_t next = 0;  // the index of the next sample to write
  const auto write = [&](std::size_t frames) {
    const std::uint64_t base = next;
    next += frames;
    return write_paced(server_->fifo(), frames, 0,
                       [base](std::uint64_t i) { return as_sample(noise_value(kSeed, base + i)); });
  };
  for (const std::size_t pre_roll_ms : {1000u, 0u, 250u}) {
    SCOPED_TRACE(pre_roll_ms);
    // Written while the arm is handled: it is answered once audio flows.
    bool written = false;
    std::thread writer([&] { written = write(pre_roll_ms * 16 + 8000); });  // 500 ms more
    ASSERT_TRUE(helper->send({{"type", "arm"}, {"preRollMs", pre_roll_ms}}));
    EXPECT_EQ(helper->read_line(), R"({"type":"armed"})");
    writer.join();
    ASSERT_TRUE(written);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t first = next - pre_roll_ms * 16;
    const std::string id = "s" + std::to_string(pre_roll_ms);
    ASSERT_TRUE(helper->send({{"type", "start"}, {"sessionId", id}}));
    ASSERT_EQ(helper->read_event(), json({{"type", "recording"}, {"sessionId", id}}));
    ASSERT_TRUE(write(4800));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", id}}));
    const std::vector<std::int16_t> samples = read_session(*helper, id);

    std::vector<std::int16_t> expected;
    for (std::uint64_t i = first; i < next; ++i) {
      expected.push_back(noise_value(kSeed, i));
    }
    const std::int64_t began = stream_position(samples, kSeed, 0, static_cast<std::int64_t>(next));
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < std::min(samples.size(), expected.size()); ++k) {
      mismatches += samples[k] != expected[k] ? 1u : 0u;
    }
    std::cout << "[ figures  ] preRollMs " << pre_roll_ms << ": the session began "
              << static_cast<std::int64_t>(next - 4800) - began << " samples before the start ("
              << pre_roll_ms * 16 << " asked for) and sent " << samples.size() << " of "
              << expected.size() << ", " << mismatches << " off the stream\n";
    EXPECT_EQ(samples.size(), expected.size());
    EXPECT_EQ(mismatches, 0u);
  }
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->stderr_text(), "");
}

// A cancelled session consumes the pre-roll as a stopped one does: the next
// session on the device starts with audio captured since the cancelled one
// ended, never with audio from before it. And the microphone goes on
// feeding the pre-roll after the cancel.
TEST_P(PreRollSeam, ACancelledSessionLeavesNothingOfItsAudioToTheNext) {
  FifoWriter mic(server_->fifo(), noise_signal(kSeed));
  mic.start();
  auto helper = launch();
  ASSERT_TRUE(helper->send({{"type", "arm"}, {"preRollMs", 3000}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  std::this_thread::sleep_for(3200ms);  // a full pre-roll
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "cancelled at once" : "cancelled while recording");
    const std::string cancelled = at_once ? "e" : "g";
    const json start = {{"type", "start"}, {"sessionId", cancelled}};
    const json cancel = {{"type", "cancel"}, {"sessionId", cancelled}};
    if (at_once) {
      ASSERT_TRUE(helper->write(start.dump() + "\n" + cancel.dump() + "\n"));
    } else {
      ASSERT_TRUE(helper->send(start));
      ASSERT_EQ(helper->read_event(), json({{"type", "recording"}, {"sessionId", cancelled}}));
      ASSERT_EQ(helper->read_event().value("type", ""), "pcm");
      ASSERT_TRUE(helper->send(cancel));
    }
    for (json event = helper->read_event(); event.value("type", "") != "stopped";
         event = helper->read_event()) {
      ASSERT_EQ(event.value("sessionId", ""), cancelled) << event;
    }
    const auto ended = std::chrono::steady_clock::now();
    const std::string next = at_once ? "f" : "h";
    ASSERT_TRUE(helper->send({{"type", "start"}, {"sessionId", next}}));
    ASSERT_EQ(helper->read_event(), json({{"type", "recording"}, {"sessionId", next}}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", next}}));
    const auto stopped = std::chrono::steady_clock::now();
    const std::vector<std::int16_t> samples = read_session(*helper, next);
    const auto since_cancel =
        std::chrono::duration_cast<std::chrono::milliseconds>(stopped - ended).count();
    std::cout << "[ figures  ] " << samples.size() << " samples after "
              << (at_once ? "a cancel at once" : "a cancel while recording") << ", " << since_cancel
              << " ms from its end to the next stop\n";
    EXPECT_GT(samples.size(), 0u) << "the microphone still delivers";
    // At most what the device captured since the cancelled session ended,
    // plus a period or two in flight.
    EXPECT_LE(samples.size(), static_cast<std::size_t>(since_cancel + 100) * 16);
    EXPECT_GE(stream_position(samples, kSeed, 0, static_cast<std::int64_t>(16000 * 60)), 0)
        << "the session's audio is the microphone's";
  }
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->stderr_text(), "");
}

// The record stream exists exactly while the microphone is armed or records:
// a start on another device releases the armed one first and says so; end of
// input releases it too.
TEST_P(ArmedMicrophone, IsOpenExactlyWhileArmedAndAnotherDeviceDisarmsIt) {
  const std::string fifo = server_->dir() + "/second.fifo";
  server_->pactl({"load-module", "module-pipe-source", "source_name=second", "file=" + fifo,
                  "format=float32le", "rate=16000", "channels=1"});
  FifoWriter mic(server_->fifo(), noise_signal(1));
  FifoWriter second(fifo, noise_signal(2));
  mic.start();
  second.start();
  auto helper = launch();
  ASSERT_EQ(open_streams(), 0u);
  ASSERT_TRUE(helper->send({{"type", "arm"}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  EXPECT_EQ(open_streams(), 1u);

  ASSERT_TRUE(helper->send({{"type", "start"}, {"sessionId", "b"}, {"deviceId", "second"}}));
  EXPECT_EQ(helper->read_line(), R"({"type":"disarmed"})");
  EXPECT_EQ(helper->read_event(), json({{"type", "recording"}, {"sessionId", "b"}}));
  EXPECT_EQ(open_streams(), 1u) << "the armed microphone is still open beside the session's";
  ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", "b"}}));
  read_session(*helper, "b");
  EXPECT_EQ(open_streams(), 0u);

  // Disarming closes it; so does the end of input.
  ASSERT_TRUE(helper->send({{"type", "arm"}, {"deviceId", "second"}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  ASSERT_TRUE(helper->send({{"type", "disarm"}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"disarmed"})");
  EXPECT_EQ(open_streams(), 0u);
  ASSERT_TRUE(helper->send({{"type", "arm"}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  EXPECT_EQ(open_streams(), 1u);
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->read_rest(), "");
  EXPECT_EQ(helper->stderr_text(), "");
  EXPECT_EQ(open_streams(), 0u);
}

// An armed microphone takes its audio in large batches while idle and a
// period at a time in a session: many switches between the two, at varied
// moments, on a stream written without pause. Every session must be one
// exact stretch of the written stream (on PipeWire, apart from its padding
// zeros and the whole graph cycles it drops for every client), beginning
// about preRollMs before its start: a batch still on its way at the switch
// must land once, in the session, and not lengthen the pre-roll.
TEST_P(ArmedMicrophone, ManySwitchesBetweenIdleAndSessionKeepOneExactStream) {
  constexpr std::uint64_t kStreamSeed = 5;
  constexpr std::int64_t kPreRollFrames = 300 * 16;
  FifoWriter mic(server_->fifo(), noise_signal(kStreamSeed));
  mic.start();
  auto helper = launch();
  ASSERT_TRUE(helper->send({{"type", "arm"}, {"preRollMs", 300}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  const bool padded = GetParam() == ServerKind::kPipeWire;
  std::int64_t previous_end = -1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Idle for a varied stretch: the switch meets a batch at varied points.
    std::this_thread::sleep_for(std::chrono::milliseconds(330 + 47 * round));
    const auto written_at_start = static_cast<std::int64_t>(mic.frames_written());
    const std::string id = "r" + std::to_string(round);
    ASSERT_TRUE(helper->send({{"type", "start"}, {"sessionId", id}}));
    ASSERT_EQ(helper->read_event(), json({{"type", "recording"}, {"sessionId", id}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
    ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", id}}));
    std::vector<std::int16_t> samples = read_session(*helper, id);
    // Where the session begins in the written stream: its first non-zero
    // stretch (PipeWire may open with padding).
    std::size_t lead_zeros = 0;
    while (padded && lead_zeros < samples.size() && samples[lead_zeros] == 0) {
      ++lead_zeros;
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(lead_zeros));
    const std::int64_t began =
        stream_position(samples, kStreamSeed, previous_end - 16000, written_at_start + 16000);
    ASSERT_GE(began, 0) << "the session's audio is nowhere in the written stream";
    // PipeWire's pipe source reads the FIFO a graph cycle at a time, and the
    // cycle grows with the idle stream's fragment (to about 170 ms): what it
    // had read by the start lags what was written by up to a cycle. What
    // its pulse server held back at the switch (a fragment, 200 ms) must not
    // come on top of that.
    const std::int64_t lag = padded ? 3600 : 0;
    EXPECT_GE(written_at_start - began, kPreRollFrames - 1600) << "the pre-roll is short";
    EXPECT_LE(written_at_start - began, kPreRollFrames + 1600 + lag)
        << "the pre-roll reaches back further than asked";
    EXPECT_GE(began, previous_end - kPreRollFrames);
    const std::size_t mismatches =
        stream_mismatches(samples, kStreamSeed, padded, static_cast<std::uint64_t>(began));
    EXPECT_EQ(mismatches, 0u) << "a sample lost or repeated inside the session";
    previous_end = began + static_cast<std::int64_t>(samples.size());
  }
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->stderr_text(), "");
}

// With the stream idle in large batches, a source that stops delivering is
// still found out by the 3 s rule and reported once, well within its limits.
TEST_P(ArmedMicrophone, ASilentSourceIsStillReportedLostWhileIdle) {
  if (GetParam() == ServerKind::kPipeWire) {
    GTEST_SKIP() << "PipeWire's pipe source pads an empty FIFO with silence: it never stops";
  }
  auto helper = launch();
  {
    // Written while the arm is handled, then nothing more, with the FIFO
    // kept open so that the source sees a writer that has gone quiet.
    const int quiet = ::open(server_->fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    std::thread writer([&] {
      write_paced(server_->fifo(), 16000, 0,
                  [](std::uint64_t i) { return as_sample(noise_value(kSeed, i)); });
    });
    ASSERT_TRUE(helper->send({{"type", "arm"}}));
    ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
    writer.join();
    const auto quiet_since = std::chrono::steady_clock::now();
    EXPECT_EQ(helper->read_line(10s), kLost);
    const auto took = std::chrono::steady_clock::now() - quiet_since;
    EXPECT_GE(took, 2s) << "reported before the 3 s rule could have applied";
    ::close(quiet);
  }
  expect_answers_and_exits_cleanly(*helper);
}

// A microphone that cannot be armed is the start's runtime_error, without a
// sessionId, and leaves the helper unarmed.
TEST_P(ArmedMicrophone, AMicrophoneThatCannotBeOpenedIsNotArmed) {
  auto helper = launch();
  ASSERT_TRUE(helper->send({{"type", "arm"}, {"deviceId", "no-such-source"}}));
  EXPECT_EQ(
      helper->read_line(),
      R"({"code":"runtime_error","message":"The selected microphone is not available.","type":"error"})");
  EXPECT_EQ(open_streams(), 0u);
}

// The server goes away while armed and no session runs: one error, no
// sessionId, nothing else; the helper is disarmed and answers on.
TEST_P(ArmedMicrophone, ALostMicrophoneIsReportedOnce) {
  FifoWriter mic(server_->fifo(), noise_signal(1));
  mic.start();
  auto helper = launch();
  ASSERT_TRUE(helper->send({{"type", "arm"}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  server_->kill();
  EXPECT_EQ(helper->read_line(10s), kLost);
  ASSERT_TRUE(helper->send({{"type", "disarm"}}));
  EXPECT_EQ(helper->read_line(), R"({"type":"disarmed"})");
  expect_answers_and_exits_cleanly(*helper);
}

// A second arm on a microphone that vanishes while it opens (a pipe source
// that nobody feeds, unloaded 0.5 s later) is answered, in command order, as
// that arm's failure: an `error` without sessionId. The loss of an armed
// microphone is a `disarmed` with the reason, so a parent never takes one for
// the other. PipeWire's pipe source pads with zeros, so there the second arm
// may succeed and its microphone is then lost: a `disarmed` after `armed`.
TEST_P(ArmedMicrophone, AFailedArmAndALostMicrophoneAreToldApartByTheirType) {
  // On PipeWire the second arm may be capturing when the server unloads its
  // source, which may crash the server: the case then runs again, from the
  // start, on a fresh server.
  std::unique_ptr<FifoWriter> mic;
  std::unique_ptr<HelperProcess> helper;
  ASSERT_NO_FATAL_FAILURE(retry_on_server_crash(
      "silent source unloaded",
      [&](int) {
        mic = std::make_unique<FifoWriter>(server_->fifo(), noise_signal(1));
        mic->start();
        std::string module =
            server_->pactl({"load-module", "module-pipe-source", "source_name=silent",
                            "file=" + server_->dir() + "/silent.fifo", "format=float32le",
                            "rate=16000", "channels=1"});
        module.erase(module.find_last_not_of(" \n") + 1);
        helper = launch();
        ASSERT_TRUE(helper->send({{"type", "arm"}}));
        ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
        ASSERT_TRUE(helper->write(json({{"type", "arm"}, {"deviceId", "silent"}}).dump() + "\n" +
                                  R"({"type":"hello"})" + "\n"));
        std::this_thread::sleep_for(500ms);
        server_->pactl({"unload-module", module});
        const std::optional<std::string> answer = helper->read_line();
        ASSERT_TRUE(answer);
        if (*answer == kArmFailed) {
          EXPECT_EQ(helper->read_line(), test::kHelloLine);
        } else {
          EXPECT_EQ(*answer, R"({"type":"armed"})");
          EXPECT_EQ(helper->read_line(), test::kHelloLine);
          EXPECT_EQ(helper->read_line(10s), kLost);
        }
        EXPECT_EQ(open_streams(), 0u);
      },
      [&] {
        helper.reset();
        mic.reset();
        SetUp();
      }));

  // A plain loss of the armed default microphone.
  ASSERT_TRUE(helper->send({{"type", "arm"}}));
  ASSERT_EQ(helper->read_line(), R"({"type":"armed"})");
  server_->kill();
  EXPECT_EQ(helper->read_line(10s), kLost);
  ASSERT_TRUE(helper->send({{"type", "hello"}}));
  EXPECT_EQ(helper->read_line(), test::kHelloLine);
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->read_rest(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, ArmedMicrophone, ::testing::ValuesIn(kServerKinds),
                         ServerKindName());
INSTANTIATE_TEST_SUITE_P(Servers, PreRollSeam, ::testing::Values(ServerKind::kPulseAudio),
                         ServerKindName());

}  // namespace
}  // namespace plovern::test
