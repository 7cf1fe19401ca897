// How the helper binary ends when its parent cannot take part: a parent that
// stopped reading while audio fills the stdout pipe, a parent that is gone
// (its end of stdout closed, stdin still open), a signal behind commands
// waiting on a paused sound server, and a stop or cancel while the
// microphone is still being opened. Every case runs against a private sound
// server, on PulseAudio and on PipeWire.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_checker.h"
#include "reliability_env.h"
#include "support/helper_process.h"
#include "support/pulse_server.h"
#include "support/sanitized.h"
#include "support/stdout_pipe.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecording = R"({"sessionId":"s","type":"recording"})";
constexpr const char* kStopped = R"({"sessionId":"s","type":"stopped"})";

class Ending : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PulseServer>(GetParam());
    microphone_ = std::make_unique<FifoWriter>(server_->fifo(), counter_sample);
    microphone_->start();
  }

  HelperProcess::Options options(const StdoutPipe* out = nullptr) const {
    HelperProcess::Options result = capture_options(*server_);
    if (out != nullptr) {
      result.stdout_fd = out->write_fd();
    }
    return result;
  }

  // Waits until the helper holds more descriptors than `baseline`: the
  // device's open has reached the (paused) server.
  static void wait_for_open_under_way(const HelperProcess& helper, std::size_t baseline) {
    const auto deadline = Clock::now() + 10s;
    while (open_descriptors(helper.pid()) <= baseline && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);  // polling /proc: there is no event to wait on
    }
  }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<FifoWriter> microphone_;
};

TEST_P(Ending, ASignalEndsAHelperWhoseAudioFilledTheStdoutPipe) {
  for (const int signal : {SIGTERM, SIGINT}) {
    StdoutPipe out;
    HelperProcess helper(options(&out));
    out.close_write_end();
    ASSERT_TRUE(helper.send({{"type", "start"}, {"sessionId", "s"}}));
    ASSERT_EQ(out.read_line(30s), kRecording);
    // The worker blocks writing pcm; the main thread is free.
    ASSERT_TRUE(wait_for_blocked_pipe_writer(helper.pid(), 30s));
    ASSERT_EQ(::kill(helper.pid(), signal), 0);
    const auto sent = Clock::now();
    EXPECT_EQ(helper.wait_exit(10s), 128 + signal);
    EXPECT_FALSE(helper.killed_by_signal());
    const long long elapsed = ms_since(sent);
    std::printf("[ending full pipe %s] exit %lld ms after signal %d\n", server_->name(), elapsed,
                signal);
    if (!kSanitized) {
      EXPECT_LE(elapsed, 2000);
    }
  }
}

TEST_P(Ending, AGoneParentReleasesTheMicrophoneAndTheHelperExits) {
  for (const SigpipeSetting& c : kSigpipeSettings) {
    SCOPED_TRACE(c.name);
    StdoutPipe out;
    HelperProcess::Options with_pipe = options(&out);
    with_pipe.default_signals = c.default_signals;
    HelperProcess helper(with_pipe);
    out.close_write_end();
    ASSERT_TRUE(helper.send({{"type", "start"}, {"sessionId", "s"}}));
    ASSERT_EQ(out.read_line(30s), kRecording);
    ASSERT_TRUE(out.read_line(30s).has_value());  // audio flows
    out.close_read_end();
    const auto closed = Clock::now();
    // Stdin stays open: only the failed writes tell that the parent is gone.
    EXPECT_EQ(helper.wait_exit(10s), 0);
    EXPECT_FALSE(helper.killed_by_signal());
    const long long elapsed = ms_since(closed);
    std::printf("[ending parent gone %s] exit %lld ms after stdout closed\n", server_->name(),
                elapsed);
    if (!kSanitized) {
      EXPECT_LE(elapsed, 1000);
    }
  }
}

TEST_P(Ending, ASignalDoesNotWaitBehindQueuedListings) {
  server_->pause();
  HelperProcess helper(options());
  std::string listings;
  for (int i = 0; i < 5; ++i) {
    listings += "{\"type\":\"listDevices\"}\n";
  }
  ASSERT_TRUE(helper.write(listings));
  // The lines are read at once; the first listing waits on the server.
  std::this_thread::sleep_for(300ms);  // nothing to wait on from outside
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  const auto sent = Clock::now();
  EXPECT_EQ(helper.wait_exit(30s), 128 + SIGTERM);
  const long long elapsed = ms_since(sent);
  std::printf("[ending queued listings %s] exit %lld ms after SIGTERM\n", server_->name(), elapsed);
  // About one second at most, or the listing under way (bounded by 2 s).
  if (!kSanitized) {
    EXPECT_LE(elapsed, 2500);
  }
  const std::string rest = helper.read_rest(5s);
  EXPECT_LE(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  server_->resume();
}

TEST_P(Ending, AStopOrCancelDuringASlowOpenEndsWithStopped) {
  for (const char* request : {"stop", "cancel"}) {
    SCOPED_TRACE(request);
    server_->pause();
    HelperProcess helper(options());
    ASSERT_TRUE(helper.send({{"type", "hello"}}));
    ASSERT_EQ(helper.read_event().value("type", ""), "hello");
    const std::size_t baseline = open_descriptors(helper.pid());
    ASSERT_TRUE(helper.send({{"type", "start"}, {"sessionId", "s"}}));
    wait_for_open_under_way(helper, baseline);
    ASSERT_TRUE(helper.send({{"type", request}, {"sessionId", "s"}}));
    EXPECT_EQ(helper.read_line(), kStopped);
    server_->resume();
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_EQ(helper.read_rest(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Ending, ::testing::ValuesIn(kServerKinds), ServerKindName());

}  // namespace
}  // namespace plovern::test
