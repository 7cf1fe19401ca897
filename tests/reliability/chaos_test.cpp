// Randomised command streams against the helper binary: start, stop, cancel,
// hello, malformed lines and end of input, in random order with random pauses,
// for stub sessions and for real capture sessions on a private sound server.
// Every line the helper writes is checked as it arrives (EventChecker); every
// wait is bounded, so a helper that hangs fails the test instead of stalling it.
//
// The seed is printed; PLOVERN_CHAOS_SEED=<seed> replays a run's command
// stream (the helper's own timing still varies). PLOVERN_RELIABILITY_SCALE
// multiplies the session counts and time caps. scripted/chaos_test.cpp runs
// the same kind of stream in-process against the scripted audio layer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_checker.h"
#include "reliability_env.h"
#include "support/helper_process.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cancel or stop must end its session within this, on any build.
constexpr auto kEndBound = 5000ms;

class ChaosRun {
 public:
  ChaosRun(HelperProcess::Options options, bool stub, std::uint64_t seed, unsigned max_pause_ms)
      : options_(std::move(options)), checker_(stub), rng_(seed), max_pause_ms_(max_pause_ms) {}

  // Runs until `target_sessions` sessions have ended or `cap` has passed.
  void run(std::size_t target_sessions, std::chrono::seconds cap) {
    const auto deadline = Clock::now() + cap;
    spawn();
    while (checker_.sessions_ended() < target_sessions && Clock::now() < deadline &&
           checker_.failures() == 0) {
      step();
      drain(0ms);
    }
    end_of_input();
    elapsed_ = Clock::now() - (deadline - cap);
  }

  const EventChecker& checker() const { return checker_; }
  std::size_t starts() const { return starts_; }
  std::size_t processes() const { return processes_; }
  std::chrono::duration<double> elapsed() const { return elapsed_; }

 private:
  void spawn() {
    helper_ = std::make_unique<HelperProcess>(options_);
    ++processes_;
  }

  void send_line(const std::string& line) {
    ASSERT_TRUE(helper_->write_line(line)) << "the helper stopped reading its input";
  }

  void step() {
    unsigned roll = pick(100);
    // Mostly end a running session before starting the next, so that most
    // starts run a session instead of being refused.
    if (roll < 25 && checker_.open_session() && pick(4) != 0) {
      roll = 25 + pick(30);
    }
    if (roll < 25) {
      const std::string id =
          "s" + std::to_string(++ids_) + (pick(4) == 0 ? "-\xc3\xa9\xe4\xb8\xad" : "");
      checker_.sent_start(id);
      ++starts_;
      send_line(nlohmann::json{{"type", "start"}, {"sessionId", id}}.dump());
    } else if (roll < 55) {
      const bool cancel = roll < 40;
      std::string id;
      const unsigned target = pick(20);
      if (target < 12) {
        id = checker_.open_session().value_or("");
      } else if (target < 17) {
        id = "";
      } else {
        id = "nobody";
      }
      checker_.sent_request(cancel, id);
      send_line(nlohmann::json{{"type", cancel ? "cancel" : "stop"}, {"sessionId", id}}.dump());
    } else if (roll < 62) {
      checker_.sent_hello();
      send_line(R"({"type":"hello"})");
    } else if (roll < 69) {
      checker_.sent_garbage();
      const auto& lines = malformed_command_lines();
      send_line(lines[pick(static_cast<unsigned>(lines.size()))]);
    } else if (roll < 99 || pick(8) != 0) {
      drain(std::chrono::milliseconds(pick(max_pause_ms_ + 1)));
    } else {
      end_of_input();
      spawn();
    }
  }

  // Reads whatever the helper writes for `duration` (at least whatever is
  // already there).
  void drain(std::chrono::milliseconds duration) {
    const auto until = Clock::now() + duration;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto line = helper_->read_line(std::max(left, 0ms));
      if (!line) return;
      checker_.on_line(*line);
    }
  }

  void end_of_input() {
    helper_->close_stdin();
    const auto exit_code = helper_->wait_exit(30s);
    ASSERT_TRUE(exit_code.has_value()) << "the helper did not exit at end of input";
    EXPECT_EQ(*exit_code, 0) << helper_->stderr_text();
    std::istringstream rest(helper_->read_rest(5s));
    std::string line;
    while (std::getline(rest, line)) checker_.on_line(line);
    checker_.expect_complete();
  }

  unsigned pick(unsigned bound) {
    return std::uniform_int_distribution<unsigned>(0, bound - 1)(rng_);
  }

  HelperProcess::Options options_;
  EventChecker checker_;
  std::mt19937_64 rng_;
  unsigned max_pause_ms_;
  std::unique_ptr<HelperProcess> helper_;
  std::size_t ids_ = 0;
  std::size_t starts_ = 0;
  std::size_t processes_ = 0;
  std::chrono::duration<double> elapsed_{};
};

void report(const char* name, std::uint64_t seed, const ChaosRun& run) {
  const auto& checker = run.checker();
  const std::string finals = checker.final_events_text();
  std::printf(
      "[chaos %s] seed %llu: %zu starts, %zu sessions ended, %zu refused, %zu pcm events, "
      "%zu helper processes, %.1f s; slowest end after cancel %lld ms, after stop %lld ms; "
      "final events:%s\n",
      name, static_cast<unsigned long long>(seed), run.starts(), checker.sessions_ended(),
      checker.sessions_refused(), checker.pcm_events(), run.processes(), run.elapsed().count(),
      static_cast<long long>(checker.max_cancel_latency().count()),
      static_cast<long long>(checker.max_stop_latency().count()), finals.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  EXPECT_EQ(checker.failures(), 0u) << "seed " << seed;
  EXPECT_LE(checker.max_cancel_latency(), kEndBound) << "seed " << seed;
  EXPECT_LE(checker.max_stop_latency(), kEndBound) << "seed " << seed;
}

TEST(Chaos, StubSessionsFollowTheGrammarUnderRandomCommands) {
  const std::uint64_t seed = chaos_seed();
  ChaosRun run(HelperProcess::stub(), /*stub=*/true, seed, /*max_pause_ms=*/3);
  run.run(scaled(3000), scaled(60s));
  report("stub", seed, run);
  EXPECT_GE(run.checker().sessions_ended(), 1000u) << "too few sessions ran to mean anything";
}

TEST(Chaos, CaptureSessionsFollowTheGrammarUnderRandomCommands) {
  // No server is a failure, not a skip: these runs are what proves capture.
  const auto server = std::make_unique<PulseServer>();
  FifoWriter microphone(server->fifo(), counter_sample);
  microphone.start();

  const std::uint64_t seed = chaos_seed();
  ChaosRun run(capture_options(*server), /*stub=*/false, seed, /*max_pause_ms=*/80);
  run.run(scaled(400), scaled(90s));
  report("capture", seed, run);
  // The server stays healthy here, so every session that ran ended with
  // `stopped`: a runtime error is a fault of the helper.
  const auto& finals = run.checker().final_events();
  for (const auto& [what, count] : finals) {
    EXPECT_EQ(what, "stopped") << count << " sessions ended with it; seed " << seed;
  }
  EXPECT_GE(run.checker().sessions_ended(), 100u) << "too few sessions ran to mean anything";
}

}  // namespace
}  // namespace plovern::test
