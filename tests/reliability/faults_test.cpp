// Faults a user will meet, injected into real capture sessions of the helper
// binary on a private sound server: the server killed at each stage of a
// session, restarted between sessions, the microphone source removed, a parent
// that stops reading or closes the helper's input, and a machine with no sound
// at all. In every case the session writes exactly one final event, the device
// is released (the helper's descriptors and threads are back to what they were
// between sessions), and the next session in the same helper works. Every
// test runs on PulseAudio and on PipeWire (through its PulseAudio-protocol
// server, as desktops run it); where PipeWire behaves differently the test
// says how.

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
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
using Clock = std::chrono::steady_clock;
using State = EventChecker::State;

constexpr const char* kInitFailed = "Failed to initialize the default microphone.";
constexpr const char* kStartFailed = "Failed to start microphone capture.";
constexpr const char* kStoppedUnexpectedly = "The microphone stopped unexpectedly.";
constexpr const char* kFellBehind = "Audio processing fell behind microphone capture.";

class Faults : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    // No server is a failure (the exception fails the test), not a skip.
    server_ = std::make_unique<PulseServer>(GetParam());
    start_microphone();
    helper_ = std::make_unique<HelperProcess>(capture_options(*server_));
    // One good session first, so that the baseline includes whatever a first
    // capture loads once (the sound library) and keeps.
    expect_session_works();
    baseline_ = resources();
  }

  void TearDown() override {
    if (!helper_) return;
    helper_->close_stdin();
    const auto rest = helper_->read_rest(30s);
    std::istringstream lines(rest);
    for (std::string line; std::getline(lines, line);) checker_.on_line(line);
    EXPECT_EQ(helper_->wait_exit(30s), 0);
    checker_.expect_complete();
    EXPECT_EQ(checker_.failures(), 0u);
  }

  void start_microphone() {
    microphone_.reset();
    microphone_ = std::make_unique<FifoWriter>(server_->fifo(), counter_sample);
    microphone_->start();
  }

  void restart_server() {
    microphone_.reset();
    server_->stop();
    server_->start();
    start_microphone();
  }

  // Starts a session and returns its id. Every start here follows the
  // previous session's final event, so it is accepted: a refusal fails the
  // test. A hello sent behind it tells (its answer comes after any refusal).
  std::string start(const std::string& id) {
    checker_.sent_start(id);
    EXPECT_TRUE(helper_->send({{"type", "start"}, {"sessionId", id}}));
    read_through_hello();
    EXPECT_NE(checker_.session(id)->state, State::kRefused) << "start " << id << " refused";
    return id;
  }

  // Sends a start without the hello fence, for when the helper is known idle
  // (resources() saw the last worker joined), so nothing delays it.
  std::string start_now(const std::string& id) {
    checker_.sent_start(id);
    EXPECT_TRUE(helper_->send({{"type", "start"}, {"sessionId", id}}));
    return id;
  }

  void read_through_hello() {
    checker_.sent_hello();
    EXPECT_TRUE(helper_->send({{"type", "hello"}}));
    for (;;) {
      const auto line = helper_->read_line();
      if (!line) {
        ADD_FAILURE() << "no answer to hello";
        return;
      }
      checker_.on_line(*line);
      if (line->find(R"("type":"hello")") != std::string::npos) return;
    }
  }

  void request(bool cancel, const std::string& id) {
    checker_.sent_request(cancel, id);
    EXPECT_TRUE(helper_->send({{"type", cancel ? "cancel" : "stop"}, {"sessionId", id}}));
  }

  // Reads events until `done` holds for the session, or fails the test after
  // the time-out.
  template <typename Done>
  const EventChecker::Session& read_until(const std::string& id, Done done,
                                          std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    const EventChecker::Session& session = *checker_.session(id);
    while (!done(session)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const auto line = helper_->read_line(std::max(left, 0ms));
      if (!line) {
        ADD_FAILURE() << "session " << id << " stalled";
        break;
      }
      checker_.on_line(*line);
    }
    return session;
  }

  const EventChecker::Session& read_to_end(const std::string& id,
                                           std::chrono::milliseconds timeout = 30s) {
    return read_until(
        id, [](const auto& s) { return s.state == State::kEnded || s.state == State::kRefused; },
        timeout);
  }

  const EventChecker::Session& read_until_audio(const std::string& id) {
    return read_until(id,
                      [](const auto& s) { return s.pcm_events > 0 || s.state == State::kEnded; });
  }

  // start, audio, stop, every pcm then `stopped`.
  void expect_session_works() {
    const std::string id = start("good" + std::to_string(++good_));
    read_until_audio(id);
    request(false, id);
    const auto& session = read_to_end(id);
    EXPECT_EQ(session.final_type, "stopped") << session.final_message;
    EXPECT_GT(session.samples, 0u);
  }

  struct Resources {
    std::size_t descriptors;
    std::size_t threads;
  };
  // Between sessions. The finished worker is joined when the next line
  // arrives after the session has wound up, which may take a hello or two.
  Resources resources() {
    Resources now{};
    for (int round = 0; round < 200; ++round) {
      read_through_hello();
      now = {open_descriptors(helper_->pid()), thread_count(helper_->pid())};
      if (now.threads == kIdleHelperThreads) break;
      std::this_thread::sleep_for(10ms);  // the worker is winding up; nothing to wait on
    }
    return now;
  }

  void expect_released() {
    const Resources now = resources();
    EXPECT_EQ(now.descriptors, baseline_.descriptors) << "descriptors left open";
    EXPECT_EQ(now.threads, baseline_.threads) << "threads left running";
  }

  // The session ended with exactly this error, once.
  static void expect_error(const EventChecker::Session& session, const char* message) {
    EXPECT_EQ(session.state, State::kEnded);
    EXPECT_EQ(session.final_type, "error");
    EXPECT_EQ(session.final_message, message);
  }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<FifoWriter> microphone_;
  std::unique_ptr<HelperProcess> helper_;
  EventChecker checker_{/*stub=*/false};
  Resources baseline_{};
  int good_ = 0;
};

TEST_P(Faults, ServerKilledDuringDeviceInit) {
  // A paused server accepts the connection but never answers, so the device
  // init is under way (the helper holds new descriptors for it) when the
  // server dies.
  server_->pause();
  const std::string id = start("init");
  const auto deadline = Clock::now() + 10s;
  while (open_descriptors(helper_->pid()) <= baseline_.descriptors && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);  // polling /proc: there is no event to wait on
  }
  server_->kill();
  const auto killed = Clock::now();
  const auto& session = read_to_end(id);
  expect_error(session, kInitFailed);
  std::printf("[fault init] error %lld ms after the kill\n", ms_since(killed));
  expect_released();
  restart_server();
  expect_session_works();
}

TEST_P(Faults, ServerKilledAtEveryPointOfSessionStart) {
  // The kill lands at increasing delays after `start`: before, during and
  // after the device's init and start. Whatever it hits, one final event.
  std::map<std::string, int> outcomes;
  expect_released();
  for (int step = 0; step < 16; ++step) {
    const std::string id = start_now("early" + std::to_string(step));
    const auto delay = std::chrono::milliseconds(step * 4);
    read_until(
        id,
        [&, since = Clock::now()](const auto& s) {
          return s.state == State::kEnded || Clock::now() - since >= delay;
        },
        delay + 30s);
    server_->kill();
    const auto& session = read_to_end(id);
    ASSERT_EQ(session.state, State::kEnded);
    const std::string outcome =
        (session.pcm_events > 0 ? "recording, pcm, " : "") +
        (session.final_type == "stopped" ? "stopped" : session.final_message);
    ++outcomes[outcome];
    EXPECT_EQ(session.final_type, "error");
    EXPECT_TRUE(session.final_message == kInitFailed || session.final_message == kStartFailed ||
                session.final_message == kStoppedUnexpectedly)
        << session.final_message;
    expect_released();
    restart_server();
  }
  for (const auto& [outcome, count] : outcomes) {
    std::printf("[fault start] %d x %s\n", count, outcome.c_str());
  }
  expect_session_works();
}

TEST_P(Faults, ServerKilledWhileRecording) {
  const std::string id = start("recording");
  read_until_audio(id);
  server_->kill();
  const auto killed = Clock::now();
  const auto& session = read_to_end(id);
  expect_error(session, kStoppedUnexpectedly);
  std::printf("[fault recording] error %lld ms after the kill\n", ms_since(killed));
  expect_released();
  restart_server();
  expect_session_works();
}

TEST_P(Faults, ServerKilledWhileDrainingAfterStop) {
  const std::string id = start("draining");
  read_until_audio(id);
  // Not reading for a while fills the pipe and then the ring buffer, so the
  // stop has a backlog to drain.
  std::this_thread::sleep_for(3s);
  request(false, id);
  const std::size_t before = checker_.session(id)->pcm_events;
  // Let the helper write one more chunk, so it reaches the stop, then kill.
  read_until(id, [&](const auto& s) { return s.pcm_events > before || s.state == State::kEnded; });
  server_->kill();
  const auto& session = read_to_end(id);
  ASSERT_EQ(session.state, State::kEnded);
  // The stop may have reached the device before or after the server died.
  EXPECT_TRUE(session.final_type == "stopped" || session.final_message == kStoppedUnexpectedly)
      << session.final_message;
  std::printf("[fault draining] %zu pcm events after the stop, then %s\n",
              session.pcm_events - before,
              session.final_type == "stopped" ? "stopped" : session.final_message.c_str());
  expect_released();
  restart_server();
  expect_session_works();
}

TEST_P(Faults, ServerRestartedOrGoneBetweenSessions) {
  restart_server();
  expect_session_works();
  expect_released();

  microphone_.reset();
  server_->stop();
  const std::string id = start("no-server");
  expect_error(read_to_end(id, 10s), kInitFailed);
  expect_released();

  server_->start();
  start_microphone();
  expect_session_works();
}

TEST_P(Faults, SourceRemovedMidSession) {
  // The PipeWire server may crash unloading the pipe source: that session
  // ends as any whose server died (the checker still holds it to one final
  // event) and the case runs again, in the same helper, on a fresh server.
  std::string id;
  ASSERT_NO_FATAL_FAILURE(retry_on_server_crash(
      "source removed",
      [&](int attempt) {
        id = start("unplugged" + std::to_string(attempt));
        read_until_audio(id);
        // Without the null sink there is no other source to move the stream to.
        server_->unload_null_sink();
        server_->unload_pipe_source();
        const auto removed = Clock::now();
        const auto& session = read_to_end(id);
        expect_error(session, kStoppedUnexpectedly);
        const long long after = ms_since(removed);
        if (GetParam() == ServerKind::kPipeWire) {
          // PipeWire tells the client nothing: the stream stays connected to
          // no source, and only the helper's no-data rule (3 s) ends the
          // session.
          EXPECT_GE(after, 2500) << "PipeWire now reports a removed source; use it";
        }
        std::printf("[fault source %s] error %lld ms after the source was removed\n",
                    server_->name(), after);
      },
      [&] {
        read_to_end(id);
        restart_server();
      }));
  expect_released();
  restart_server();
  expect_session_works();
}

TEST_P(Faults, ParentThatStopsReadingGetsFellBehind) {
  const std::string id = start("slow-parent");
  read_until_audio(id);
  // The pipe holds about 1.5 s of events, the ring buffer 5 s of audio.
  std::this_thread::sleep_for(8s);
  const auto& session = read_to_end(id);
  expect_error(session, kFellBehind);
  std::printf("[fault slow parent] %zu pcm events (%zu samples) before the error\n",
              session.pcm_events, session.samples);
  expect_released();
  expect_session_works();
}

TEST_P(Faults, ParentClosingInputEndsTheSessionAndTheHelper) {
  const std::string id = start("orphan");
  read_until_audio(id);
  helper_->close_stdin();
  const auto closed = Clock::now();
  const auto exit_code = helper_->wait_exit(30s);
  const auto exit_ms = ms_since(closed);
  ASSERT_TRUE(exit_code.has_value());
  EXPECT_EQ(*exit_code, 0);
  std::istringstream rest(helper_->read_rest(5s));
  for (std::string line; std::getline(rest, line);) checker_.on_line(line);
  EXPECT_EQ(checker_.session(id)->final_type, "stopped");
  std::printf("[fault closed input] exit %lld ms after stdin closed\n", exit_ms);
  if (!kSanitized) {
    EXPECT_LE(exit_ms, 500);
  }
  checker_.expect_complete();
  EXPECT_EQ(checker_.failures(), 0u);
  helper_.reset();  // nothing left for TearDown
}

TEST(NoSound, StartFailsQuicklyAndTheHelperStaysUsable) {
  HelperProcess helper(no_sound_options());
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto sent = Clock::now();
    const std::string id = "mute" + std::to_string(attempt);
    const auto event = start_session(helper, id);
    const auto elapsed = ms_since(sent);
    EXPECT_EQ(event, (nlohmann::json{{"type", "error"},
                                     {"code", "runtime_error"},
                                     {"message", kInitFailed},
                                     {"sessionId", id}}));
    std::printf("[fault no sound] error %lld ms after start\n", elapsed);
    EXPECT_LE(elapsed, 3000);
  }
  ASSERT_TRUE(helper.send({{"type", "hello"}}));
  EXPECT_EQ(helper.read_event().value("type", ""), "hello");
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(5s), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, Faults, ::testing::ValuesIn(kServerKinds), ServerKindName());

}  // namespace
}  // namespace plovern::test
