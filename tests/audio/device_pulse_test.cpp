// The capture device over a real server speaking the PulseAudio protocol, on
// PulseAudio itself and on PipeWire (the private ones from tests/support/):
// audio fidelity and delay, the device state machine, and the ways a stream
// dies under a running capture. Where PipeWire differs the test says how.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/cancellation.h"
#include "audio/test_hooks.h"
#include "support/device_recorder.h"
#include "support/mute_socket.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using std::chrono::milliseconds;

class DevicePulseTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  static void SetUpTestSuite() {
    // ALSA's `default` is the pulse plugin, as on a desktop with PulseAudio
    // or PipeWire, for the tests that let the layer pick the backend. Set
    // before libasound first reads its configuration.
    std::string pattern = (std::filesystem::temp_directory_path() / "plovern-alsa-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      alsa_dir_ = pattern;
      std::ofstream(alsa_dir_ + "/asound.conf") << "pcm.!default { type pulse }\n";
      setenv("ALSA_CONFIG_PATH", (alsa_dir_ + "/asound.conf").c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(alsa_dir_, ignored);
  }

  // One server per suite and kind: the parameterized tests of one kind run
  // together, so the server changes at most once.
  void SetUp() override {
    if (server_ == nullptr || server_->kind() != GetParam()) {
      server_.reset();
      try {
        server_ = std::make_unique<PulseServer>(GetParam());
      } catch (const std::exception& error) {
        FAIL() << "These tests need a private " << server_name(GetParam())
               << " server (scripts/setup installs it): " << error.what();
      }
    }
    server_->export_environment();
  }

  bool pipewire() const { return GetParam() == ServerKind::kPipeWire; }

  // Tests that kill, pause or reconfigure the server leave it fresh for the next.
  void TearDown() override {
    if (device_open_) {
      ma_device_uninit(&device_);
    }
    if (server_ != nullptr) {
      server_->export_environment();
      if (damaged_) {
        server_->resume();
        server_->start();
      }
    }
  }

  void open() {
    ASSERT_EQ(init_capture(recorder_, device_, ma_backend_pulseaudio), MA_SUCCESS);
    device_open_ = true;
    ASSERT_EQ(device_.backend, ma_backend_pulseaudio);
  }

  void close_device() {
    ma_device_uninit(&device_);
    device_open_ = false;
  }

  static PulseServer& server() { return *server_; }

  static void restart_server() {
    server().resume();
    server().start();
    server().export_environment();
  }

  static std::unique_ptr<PulseServer> server_;
  static std::string alsa_dir_;
  Recorder recorder_;
  ma_device device_{};
  bool device_open_ = false;
  bool damaged_ = false;
};

std::unique_ptr<PulseServer> DevicePulseTest::server_;
std::string DevicePulseTest::alsa_dir_;

// The signal arrives whole and in order, in calls of at most a period, and
// soon after it was written. Also prints the delay from FIFO write to data
// callback.
TEST_P(DevicePulseTest, DeliversTenSecondsBitExact) {
  open();
  const ma_uint32 period = device_.periodSizeInFrames;
  ASSERT_GT(period, 0u);
  ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS);
  FifoWriter writer(server().fifo(), counter_sample);
  writer.start();

  constexpr std::uint64_t kFrames = 10 * kRate;
  ASSERT_TRUE(
      wait_for([&] { return writer.frames_written() >= kFrames; }, std::chrono::seconds(20)))
      << "the writer fell behind: " << writer.frames_written();
  writer.stop();
  const std::uint64_t written = writer.frames_written();
  ASSERT_FALSE(writer.failed());
  // Nothing stays in the layer waiting for a period to fill.
  const std::size_t expected = written;
  if (pipewire()) {
    // Zeros padded in where the FIFO ran short, possibly whole graph cycles
    // dropped by the server: every other frame is the counter, in order. The
    // source goes on delivering zeros, so the end is the last counter frame.
    const auto counted = [&] { return recorder_.padded_counter(0, recorder_.frames.load(), 0); };
    EXPECT_TRUE(wait_for(
        [&] {
          const auto c = counted();
          return c.counter_frames + c.dropped >= written - period || c.wrong > 0;
        },
        std::chrono::seconds(5)));
    ASSERT_EQ(ma_device_stop(&device_), MA_SUCCESS);
    recorder_.quiet.store(true);
    const auto c = counted();
    EXPECT_EQ(c.wrong, 0u) << "frames repeated, reordered or partly lost";
    EXPECT_GE(c.counter_frames + c.dropped, written - period);
    std::cout << "[ figures  ] PipeWire: " << c.zeros << " zeros padded in, " << c.dropped
              << " frames dropped by the server in whole cycles\n";
  } else {
    EXPECT_TRUE(
        wait_for([&] { return recorder_.frames.load() >= expected; }, std::chrono::seconds(5)));
    ASSERT_EQ(ma_device_stop(&device_), MA_SUCCESS);
    recorder_.quiet.store(true);
    const std::size_t received = recorder_.frames.load();
    ASSERT_EQ(received, expected) << "frames lost or duplicated (written " << written << ")";
    ASSERT_TRUE(recorder_.holds_counter(0, received, 0));
  }

  // Delay of each callback's oldest frame (it waited longest, up to a period
  // in the layer) and newest frame (the server's and the layer's own
  // overhead), from the moment the writer handed it to the FIFO.
  const std::size_t callbacks = recorder_.callback_count.load();
  std::vector<double> oldest;
  std::vector<double> newest;
  for (std::size_t i = 0; i < callbacks; ++i) {
    const auto& callback = recorder_.callbacks[i];
    ASSERT_LE(callback.frame_count, period) << "callback " << i;
    // On PipeWire a frame's position is its counter value, not its place.
    const auto written_index = [&](std::size_t frame) -> std::int64_t {
      return pipewire() ? counter_index(recorder_.samples[frame])
                        : static_cast<std::int64_t>(frame);
    };
    const auto first = written_index(callback.end - callback.frame_count);
    const auto last = written_index(callback.end - 1);
    if (first < 0 || last < 0 || static_cast<std::uint64_t>(last) >= written) continue;
    oldest.push_back(to_ms(callback.when - writer.written_at(static_cast<std::uint64_t>(first))));
    newest.push_back(to_ms(callback.when - writer.written_at(static_cast<std::uint64_t>(last))));
  }
  ASSERT_FALSE(oldest.empty());
  std::sort(oldest.begin(), oldest.end());
  std::sort(newest.begin(), newest.end());
  const auto summary = [](const std::vector<double>& delays) {
    return "median " + std::to_string(delays[delays.size() / 2]) + " ms, worst " +
           std::to_string(delays.back()) + " ms";
  };
  std::cout << "[ figures  ] " << server().name() << ": period " << period << " frames ("
            << period * 1000.0 / kRate << " ms; the server's fragment "
            << device_.capture.internalPeriodSizeInFrames << " frames) over " << callbacks
            << " callbacks; FIFO write -> data callback: oldest frame " << summary(oldest)
            << "; newest frame " << summary(newest) << "\n";
  // Generous: about one period is the aim, a loaded CI machine gets slack.
  // Not on PipeWire: its pipe source reads one graph cycle per cycle, so each
  // write the test's writer made late leaves audio behind it late for good
  // (the FIFO keeps a backlog nothing drains); the figure there measures the
  // writer's history, not the layer.
  if (!pipewire()) {
    EXPECT_LT(oldest[oldest.size() / 2], period * 1000.0 / kRate + 100.0);
  }

  EXPECT_EQ(recorder_.started.load(), 1);
  EXPECT_EQ(recorder_.stopped.load(), 1);
  close_device();
  EXPECT_EQ(recorder_.stopped.load(), 1);
  EXPECT_EQ(recorder_.late_callbacks.load(), 0);
}

// A stop hands over every frame the server had sent before it, the last
// partial period too: a stream that ends short of a period loses nothing.
TEST_P(DevicePulseTest, StopDeliversEveryFrameTheServerSent) {
  for (const std::size_t extra : {100u, 159u, 37u}) {
    SCOPED_TRACE(extra);
    Recorder recorder;
    ma_device device{};
    ASSERT_EQ(init_capture(recorder, device, ma_backend_pulseaudio), MA_SUCCESS);
    ASSERT_EQ(ma_device_start(&device), MA_SUCCESS);
    const std::size_t frames = kRate + extra;
    // PipeWire's pipe source reads the FIFO a whole graph cycle at a time and
    // leaves a shorter tail in it, unread, until more comes: silence after
    // the signal takes the tail through the server. PulseAudio's reads the
    // tail as it is.
    EXPECT_TRUE(write_paced(server().fifo(), frames, pipewire() ? kRate / 4 : 0));
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_EQ(ma_device_stop(&device), MA_SUCCESS);
    recorder.quiet.store(true);
    ma_device_uninit(&device);
    std::cout << "[ figures  ] " << server().name() << ": " << frames << " frames written, "
              << recorder.frames.load() << " delivered by the stop\n";
    if (pipewire()) {
      // The pipe source pads with zeros on the graph clock (and the server
      // may drop whole cycles): every written frame, the last one included,
      // must still be there, in order.
      const auto c = recorder.padded_counter(0, recorder.frames.load(), 0);
      EXPECT_EQ(c.wrong, 0u);
      EXPECT_EQ(c.counter_frames + c.dropped, frames);
    } else {
      EXPECT_EQ(recorder.frames.load(), frames);
      EXPECT_TRUE(recorder.holds_counter(0, std::min(frames, recorder.frames.load()), 0));
    }
    EXPECT_EQ(recorder.late_callbacks.load(), 0);
  }
}

// The record stream says who records, as a desktop's microphone indicator
// and volume control show it, in the format asked for, and with no role that
// would make a policy module cork other audio.
TEST_P(DevicePulseTest, RecordStreamCarriesTheApplicationsProperties) {
  open();
  EXPECT_GT(device_.capture.internalPeriodSizeInFrames, 0u);
  EXPECT_GT(device_.capture.internalPeriods, 0u);
  const std::string outputs = server().pactl({"list", "source-outputs"});
  EXPECT_NE(outputs.find("media.name = \"Dictation\""), std::string::npos) << outputs;
  EXPECT_NE(outputs.find("application.name = \"plovern-speech-helper\""), std::string::npos);
  EXPECT_NE(outputs.find("application.id = \"plovern-speech-helper\""), std::string::npos);
  EXPECT_EQ(outputs.find("media.role"), std::string::npos);
  EXPECT_NE(outputs.find("float32le 1ch 16000Hz"), std::string::npos);
}

// The source is suspended for being idle while the stream waits, corked, to
// be started, and the server's "suspended" has not been read when the uncork
// goes out (the hook holds the loop, as a busy machine may): the uncork
// resumes the source, and the start must succeed. A source that is still
// suspended once the server has answered (suspended by the user) fails it.
TEST_P(DevicePulseTest, StartRacingAnIdleSuspendSucceeds) {
  if (pipewire()) {
    GTEST_SKIP() << "PipeWire's pulse server has no module-suspend-on-idle and ignores "
                    "suspend-source: its sources never suspend under a client";
  }
  damaged_ = true;
  static PulseServer* hooked_server = nullptr;
  static bool user_suspend = false;
  static std::string hook_trouble;
  hooked_server = &server();
  const auto source_state = [] {
    const std::string sources = hooked_server->pactl({"list", "sources", "short"});
    const auto line = sources.find("\tmic\t");
    return line == std::string::npos ? std::string()
                                     : sources.substr(line, sources.find('\n', line) - line);
  };
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "suspended by the user" : "suspended for being idle");
    user_suspend = user;
    hook_trouble.clear();
    Recorder recorder;
    ma_device device{};
    ASSERT_EQ(init_capture(recorder, device, ma_backend_pulseaudio), MA_SUCCESS);
    if (!user) {
      // Loaded once the corked stream exists, so that the source is idle but
      // not yet suspended; it suspends a second later, inside the hook.
      server().pactl({"load-module", "module-suspend-on-idle", "timeout=1"});
    }
    audio::test_hooks::pulse_before_uncork = [] {
      try {
        const auto state = [] {
          const std::string sources = hooked_server->pactl({"list", "sources", "short"});
          return sources.find("SUSPENDED") != std::string::npos;
        };
        if (state()) {
          hook_trouble = "the source was suspended before the start began";
          return;
        }
        if (user_suspend) {
          hooked_server->suspend_source(true);
          return;
        }
        if (!wait_for(state, std::chrono::seconds(5))) {
          hook_trouble = "the source never suspended";
        }
      } catch (const std::exception& error) {
        hook_trouble = error.what();
      }
    };
    const ma_result started = ma_device_start(&device);
    audio::test_hooks::pulse_before_uncork = nullptr;
    EXPECT_EQ(hook_trouble, "");
    if (user) {
      EXPECT_NE(started, MA_SUCCESS);
      ma_device_uninit(&device);
      server().suspend_source(false);
      continue;
    }
    EXPECT_EQ(started, MA_SUCCESS) << source_state();
    FifoWriter writer(server().fifo(), counter_sample);
    writer.start();
    EXPECT_TRUE(
        wait_for([&] { return recorder.frames.load() >= kRate / 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(recorder.stopped.load(), 0);
    ma_device_uninit(&device);
    writer.stop();
    server().pactl({"unload-module", "module-suspend-on-idle"});
  }
}

// Requested stops: once each, never after the fact, and a stopped device can
// run again.
TEST_P(DevicePulseTest, StartStopLifecycle) {
  FifoWriter writer(server().fifo(), counter_sample);
  open();
  EXPECT_EQ(ma_device_stop(&device_), MA_SUCCESS) << "stopping a stopped device succeeds";
  EXPECT_EQ(recorder_.stopped.load(), 0);

  writer.start();
  for (int run = 1; run <= 2; ++run) {
    recorder_.quiet.store(false);
    const std::size_t before = recorder_.frames.load();
    ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS) << "run " << run;
    EXPECT_EQ(recorder_.started.load(), run);
    EXPECT_EQ(ma_device_start(&device_), MA_INVALID_OPERATION) << "already started";
    EXPECT_TRUE(
        wait_for([&] { return recorder_.frames.load() > before + 1600; }, std::chrono::seconds(5)));
    ASSERT_EQ(ma_device_stop(&device_), MA_SUCCESS);
    recorder_.quiet.store(true);
    EXPECT_EQ(recorder_.stopped.load(), run);
    EXPECT_EQ(recorder_.stopped_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(ma_device_stop(&device_), MA_SUCCESS);
    EXPECT_EQ(recorder_.stopped.load(), run) << "a second stop raises nothing";
  }
  // Audio that arrives while stopped is not delivered; give it time to try.
  const std::size_t frames = recorder_.frames.load();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(recorder_.frames.load(), frames);

  // uninit of a running device stops it first, with its notification.
  recorder_.quiet.store(false);
  ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS);
  close_device();
  recorder_.quiet.store(true);
  EXPECT_EQ(recorder_.started.load(), 3);
  EXPECT_EQ(recorder_.stopped.load(), 3);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(recorder_.late_callbacks.load(), 0);

  // A device that never started goes without notifications.
  Recorder idle;
  ma_device idle_device{};
  ASSERT_EQ(init_capture(idle, idle_device, ma_backend_pulseaudio), MA_SUCCESS);
  ma_device_uninit(&idle_device);
  EXPECT_EQ(idle.started.load() + idle.stopped.load(), 0);
}

// Stop and uninit of a running device do not wait for audio, whatever the
// source or the server is doing.
TEST_P(DevicePulseTest, StopAndUninitArePromptWhateverTheServerDoes) {
  for (const StopCase& test_case : kStopCases) {
    SCOPED_TRACE(test_case.name);
    FedCapture capture(server());
    ASSERT_NO_FATAL_FAILURE(capture.start(ma_backend_pulseaudio));
    damaged_ = damaged_ || test_case.pause;
    capture.arrange(test_case, server());
    const Release release = capture.stop_and_release(test_case.name);
    EXPECT_LT(to_ms(release.stop + release.uninit), 500.0);
    EXPECT_EQ(capture.recorder.stopped.load(), 1);
    EXPECT_EQ(capture.recorder.late_callbacks.load(), 0);
    capture.writer.stop();
    if (test_case.pause) {
      server().resume();
    }
  }
}

// A stream that dies under a running capture is the device stopping by
// itself: one stopped notification from the audio thread, no data after it,
// and the owner's stop and uninit afterwards are quiet and prompt.
TEST_P(DevicePulseTest, StopsByItselfOnceWhenTheStreamDies) {
  // PipeWire gives the stream no word of a removed source: it stays connected
  // to nothing, and only the no-data watchdog stops it.
  const auto removed_earliest = pipewire() ? kSourceDeliversNothing.earliest : Clock::duration{};
  const StreamEndCase cases[] = {
      kServerKilled,
      {"source suspended", [](PulseServer& s, FifoWriter&) { s.suspend_source(true); }, {}},
      {"source removed with no other to move to",
       [](PulseServer& s, FifoWriter&) {
         s.unload_null_sink();
         s.unload_pipe_source();
       },
       removed_earliest},
      kSourceDeliversNothing,
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    if (pipewire() && (test_case.name == std::string("source suspended") ||
                       test_case.name == kSourceDeliversNothing.name)) {
      // PipeWire 0.3.65 ignores suspend-source, and its pipe source runs on
      // the graph clock, delivering zeros when the FIFO is empty: neither
      // fault exists there.
      std::cout << "[ skipped  ] PipeWire: " << test_case.name << " cannot happen there\n";
      continue;
    }
    damaged_ = true;
    // A server that crashed while the fault was dealt (the PipeWire server
    // unloading the pipe source) is not this case, which runs again on a
    // fresh server. The capture of the crashed try is uninited unchecked:
    // nothing it did is part of the case.
    ASSERT_NO_FATAL_FAILURE(retry_on_server_crash(
        test_case.name,
        [&](int) {
          FedCapture capture(server());
          ASSERT_NO_FATAL_FAILURE(capture.start(ma_backend_pulseaudio));

          EXPECT_TRUE(stops_by_itself(
              capture.recorder, test_case.name, [&] { test_case.fault(server(), capture.writer); },
              test_case.earliest, std::chrono::seconds(8)));

          std::this_thread::sleep_for(milliseconds(100));  // room for a wrong second notification
          const Release release = capture.stop_and_release(test_case.name);
          EXPECT_LT(to_ms(release.stop + release.uninit), 500.0);
          EXPECT_EQ(capture.recorder.stopped.load(), 1);
          EXPECT_EQ(capture.recorder.late_callbacks.load(), 0);
          capture.writer.stop();
        },
        restart_server));
    restart_server();
  }
}

// Moving a stream on the default to another microphone is not a stop:
// capture goes on from the new source. Moving it to a monitor (here because
// the last microphone went away) is: a monitor records what the desktop
// plays.
TEST_P(DevicePulseTest, StreamMovedToAMicrophoneRunsOnAndToAMonitorStops) {
  damaged_ = true;
  // The PipeWire server may crash unloading the pipe sources: the case then
  // runs again, from the start, on a fresh server.
  ASSERT_NO_FATAL_FAILURE(retry_on_server_crash(
      "stream moved to a monitor",
      [&](int attempt) {
        // A crashed server leaves its FIFO behind, which PulseAudio's pipe
        // source will not take for a new one.
        const std::string second_fifo =
            server().dir() + "/second" + std::to_string(attempt) + ".fifo";
        server().pactl({"load-module", "module-pipe-source", "source_name=second",
                        "file=" + second_fifo, "format=float32le", "rate=16000", "channels=1"});
        FifoWriter second_writer(second_fifo, counter_sample);
        FedCapture capture(server());
        ASSERT_NO_FATAL_FAILURE(capture.start(ma_backend_pulseaudio));
        second_writer.start();
        const std::string outputs = server().pactl({"list", "short", "source-outputs"});
        server().pactl(
            {"move-source-output", outputs.substr(0, outputs.find_first_of(" \t")), "second"});
        capture.writer.stop();
        const std::size_t frames = capture.recorder.frames.load();
        // Well past the no-data watchdog: the new source must keep it fed.
        EXPECT_TRUE(wait_for([&] { return capture.recorder.frames.load() >= frames + 4 * kRate; },
                             std::chrono::seconds(8)));
        EXPECT_EQ(capture.recorder.stopped.load(), 0);

        second_writer.stop();
        server().unload_pipe_source();  // both microphones: the null sink's monitor is left
        EXPECT_TRUE(wait_for([&] { return capture.recorder.stopped.load() == 1; },
                             std::chrono::seconds(8)));
        ASSERT_EQ(ma_device_stop(&capture.device), MA_SUCCESS);
        EXPECT_EQ(capture.recorder.stopped.load(), 1);
      },
      restart_server));
}

// A default that is a monitor is not opened, by PulseAudio nor by ALSA's
// `default` (here the pulse plugin to the same server, as on a desktop).
TEST_P(DevicePulseTest, ADefaultThatIsAMonitorIsNotOpened) {
  damaged_ = true;
  server().pactl({"set-default-source", "null.monitor"});
  Recorder recorder;
  ma_device device{};
  const ma_device_config config = capture_config(recorder);
  EXPECT_EQ(ma_device_init(nullptr, &config, &device), MA_NO_DEVICE);
  EXPECT_EQ(device.pCore, nullptr);
  EXPECT_EQ(server().pactl({"list", "short", "source-outputs"}), "");
}

// A Cancellation cuts an open or a start that waits for a paused server
// short, on either backend (ALSA's `default` is the pulse plugin, whose open
// blocks on the same server), instead of at the open's 2 s deadline.
TEST_P(DevicePulseTest, ACancelCutsAnOpenOrAStartShort) {
  damaged_ = true;
  const auto cancel_later = [](audio::Cancellation& cancellation) {
    return std::thread([&cancellation] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancellation.cancel();
    });
  };
  for (const ma_backend backend : {ma_backend_pulseaudio, ma_backend_alsa}) {
    SCOPED_TRACE(backend == ma_backend_pulseaudio ? "pulse" : "alsa");
    server().pause();
    Recorder recorder;
    audio::Cancellation cancellation;
    const ma_backend backends[] = {backend};
    ma_context context{backends, 1};
    ma_device_config config = capture_config(recorder);
    config.pCancellation = &cancellation;
    ma_device device{};
    std::thread canceller = cancel_later(cancellation);
    const auto begin = Clock::now();
    EXPECT_EQ(ma_device_init(&context, &config, &device), MA_CANCELLED);
    const double took = to_ms(Clock::now() - begin);
    canceller.join();
    std::cout << "[ figures  ] open cancelled after 200 ms returned after " << took << " ms\n";
    EXPECT_LT(took, 1000.0);
    EXPECT_EQ(device.pCore, nullptr);
    server().resume();
  }

  // The start: the server stops answering just before the uncork.
  static PulseServer* paused = nullptr;
  paused = &server();
  audio::Cancellation cancellation;
  ma_device_config config = capture_config(recorder_);
  config.pCancellation = &cancellation;
  const ma_backend backends[] = {ma_backend_pulseaudio};
  ma_context context{backends, 1};
  ASSERT_EQ(ma_device_init(&context, &config, &device_), MA_SUCCESS);
  device_open_ = true;
  audio::test_hooks::pulse_before_uncork = [] { paused->pause(); };
  std::thread canceller = cancel_later(cancellation);
  const auto begin = Clock::now();
  EXPECT_EQ(ma_device_start(&device_), MA_CANCELLED);
  const double took = to_ms(Clock::now() - begin);
  audio::test_hooks::pulse_before_uncork = nullptr;
  canceller.join();
  std::cout << "[ figures  ] start cancelled after 200 ms returned after " << took << " ms\n";
  EXPECT_LT(took, 1000.0);
  EXPECT_EQ(recorder_.started.load(), 0);
  server().resume();
}

// Opening fails, in bounded time, when no server can be had; never a hang.
TEST_P(DevicePulseTest, InitFailsPromptlyWithoutAnAnsweringServer) {
  MuteSocket mute;
  struct Case {
    const char* name;
    std::function<std::string()> server;
    double bound_ms;
  };
  const Case cases[] = {
      {"no server at the address", [] { return std::string("unix:/nonexistent/plovern/native"); },
       2000.0},
      {"server accepts and never answers", [&] { return "unix:" + mute.path(); }, 5000.0},
      {"server stopped",
       [this] {
         damaged_ = true;
         server().pause();
         return server().server();
       },
       5000.0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    setenv("PULSE_SERVER", test_case.server().c_str(), 1);
    Recorder recorder;
    EXPECT_LT(time_failing_init(recorder, ma_backend_pulseaudio, test_case.name),
              test_case.bound_ms);
    EXPECT_EQ(recorder.started.load() + recorder.stopped.load(), 0);
  }
  server().resume();
}

// A server that took the connection and hangs fails the open once, within
// the one deadline of the whole open: ALSA's `default` (the pulse plugin, to
// the same server) is not tried after it.
TEST_P(DevicePulseTest, OpenAgainstAHungServerFailsWithinOneDeadline) {
  damaged_ = true;
  server().pause();
  Recorder recorder;
  ma_device device{};
  const ma_device_config config = capture_config(recorder);
  const auto begin = Clock::now();
  EXPECT_NE(ma_device_init(nullptr, &config, &device), MA_SUCCESS);
  const double took = to_ms(Clock::now() - begin);
  std::cout << "[ figures  ] every backend against a stopped server: init failed after " << took
            << " ms\n";
  EXPECT_LT(took, 3000.0);
  EXPECT_EQ(device.pCore, nullptr);
  server().resume();
}

// Without a context the layer tries PulseAudio first.
TEST_P(DevicePulseTest, DefaultBackendOrderPicksPulse) {
  const ma_device_config config = capture_config(recorder_);
  ASSERT_EQ(ma_device_init(nullptr, &config, &device_), MA_SUCCESS);
  device_open_ = true;
  EXPECT_EQ(device_.backend, ma_backend_pulseaudio);
  EXPECT_EQ(device_.pUserData, &recorder_);
  EXPECT_EQ(device_.sampleRate, kRate);
  EXPECT_EQ(device_.capture.channels, 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, DevicePulseTest, ::testing::ValuesIn(kServerKinds),
                         ServerKindName());

}  // namespace
}  // namespace plovern::test
