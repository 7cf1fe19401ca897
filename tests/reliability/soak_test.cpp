// Many sessions back to back in one helper process, with its resident memory
// (VmRSS) and open descriptors sampled after a warm-up and at the end: a
// session must give back everything it took. Memory is only held to the bound
// in builds without sanitizers, whose own bookkeeping grows by design.
//
// Counts: PLOVERN_SOAK_STUB_SESSIONS (default 10000) and
// PLOVERN_SOAK_CAPTURE_SESSIONS (default 150; the documented run uses 1000).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "event_checker.h"
#include "reliability_env.h"
#include "support/helper_process.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRssBoundKb = 1024;

std::size_t count_from_env(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

struct Sample {
  std::size_t rss_kb;
  std::size_t descriptors;
  std::size_t threads;
};

// Taken between sessions. The finished session's worker is joined when a line
// arrives after it has wound up, which may take a hello or two.
Sample sample(HelperProcess& helper) {
  Sample now{};
  for (int round = 0; round < 200; ++round) {
    EXPECT_TRUE(helper.send({{"type", "hello"}}));
    EXPECT_EQ(helper.read_event().value("type", ""), "hello");
    now = {resident_kb(helper.pid()), open_descriptors(helper.pid()), thread_count(helper.pid())};
    if (now.threads == kIdleHelperThreads) break;
    std::this_thread::sleep_for(10ms);  // the worker is winding up; nothing to wait on
  }
  return now;
}

void expect_flat(const char* name, std::size_t sessions, const Sample& warm, const Sample& end) {
  std::printf(
      "[soak %s] %zu sessions: VmRSS %zu kB after warm-up, %zu kB at the end (%+lld kB); "
      "descriptors %zu -> %zu; threads %zu -> %zu%s\n",
      name, sessions, warm.rss_kb, end.rss_kb,
      static_cast<long long>(end.rss_kb) - static_cast<long long>(warm.rss_kb), warm.descriptors,
      end.descriptors, warm.threads, end.threads,
      kSanitized ? " (sanitizer build: memory not held to the bound)" : "");
  std::fflush(stdout);
  EXPECT_EQ(end.descriptors, warm.descriptors);
  EXPECT_EQ(end.threads, warm.threads);
  if (!kSanitized) {
    EXPECT_LE(end.rss_kb, warm.rss_kb + kRssBoundKb);
  }
}

TEST(Soak, StubSessionsLeaveNothingBehind) {
  const std::size_t sessions = count_from_env("PLOVERN_SOAK_STUB_SESSIONS", 10000);
  const std::size_t warm_up = std::min<std::size_t>(1000, sessions / 10);
  HelperProcess helper(HelperProcess::stub());
  Sample warm{};
  for (std::size_t i = 0; i < sessions; ++i) {
    if (i == warm_up) warm = sample(helper);
    const std::string id = "k" + std::to_string(i);
    const auto first = start_session(helper, id);
    ASSERT_EQ(first.value("type", ""), "recording") << first.dump();
    ASSERT_TRUE(helper.send({{"type", i % 2 == 0 ? "stop" : "cancel"}, {"sessionId", id}}));
    const auto last = helper.read_event();
    ASSERT_EQ(last, (nlohmann::json{{"type", "stopped"}, {"sessionId", id}}));
  }
  const Sample end = sample(helper);
  expect_flat("stub", sessions, warm, end);
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
}

TEST(Soak, CaptureSessionsLeaveNothingBehind) {
  // No server is a failure, not a skip: these runs are what proves capture.
  const auto server = std::make_unique<PulseServer>();
  FifoWriter microphone(server->fifo(), counter_sample);
  microphone.start();

  const std::size_t sessions = count_from_env("PLOVERN_SOAK_CAPTURE_SESSIONS", 150);
  const std::size_t warm_up = std::min<std::size_t>(50, sessions / 3);
  HelperProcess helper(capture_options(*server));
  EventChecker checker(/*stub=*/false);
  Sample warm{};
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sessions; ++i) {
    if (i == warm_up) warm = sample(helper);
    // A start handled just after the previous session's final event may be
    // refused as active; it is retried under a new id.
    const EventChecker::Session* session = nullptr;
    for (int attempt = 0; attempt < 1000 && session == nullptr; ++attempt) {
      const std::string id = "c" + std::to_string(i) + "-" + std::to_string(attempt);
      checker.sent_start(id);
      ASSERT_TRUE(helper.send({{"type", "start"}, {"sessionId", id}}));
      // Record until audio arrives, then stop and read to the final event.
      const EventChecker::Session* current = checker.session(id);
      bool stop_sent = false;
      while (current->state != EventChecker::State::kEnded &&
             current->state != EventChecker::State::kRefused) {
        const auto line = helper.read_line();
        ASSERT_TRUE(line.has_value()) << "no event within the time-out in session " << id;
        checker.on_line(*line);
        if (!stop_sent && current->pcm_events > 0) {
          checker.sent_request(false, id);
          ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", id}}));
          stop_sent = true;
        }
      }
      if (current->state == EventChecker::State::kEnded) {
        session = current;
      } else {
        std::this_thread::sleep_for(1ms);  // the worker is winding up; nothing to wait on
      }
    }
    ASSERT_NE(session, nullptr) << "session " << i << " refused 1000 times";
    ASSERT_EQ(session->final_type, "stopped") << session->final_message;
    ASSERT_EQ(checker.failures(), 0u);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Sample end = sample(helper);
  std::printf("[soak capture] %zu sessions in %.1f s, %zu pcm events\n", sessions, seconds,
              checker.pcm_events());
  expect_flat("capture", sessions, warm, end);
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
}

}  // namespace
}  // namespace plovern::test
