// The capture device over ALSA's `default` PCM, forced with a context. The
// test process points libasound at its own configuration, in which `default`
// is a `plug` over a PCM chosen per test through an environment variable
// (ALSA expands the variable at each open, although it reads the file once):
// the pulse plugin talking to the private PulseAudio server, a `file` plugin
// replaying a recording, or a sound card that does not exist.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "support/device_recorder.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// `default` is the plug layer over the PCM named by PLOVERN_TEST_ALSA_PCM.
constexpr const char* kAlsaConfig = R"(
pcm.!default {
  type plug
  slave.pcm { @func getenv vars [ PLOVERN_TEST_ALSA_PCM ] default "server" }
}
pcm.server { type pulse }
pcm.missing { type hw card 99 }
pcm.recorded {
  type file
  slave.pcm { type null }
  file "/dev/null"
  infile { @func getenv vars [ PLOVERN_TEST_ALSA_INFILE ] default "/dev/null" }
  format "raw"
}
)";

class DeviceAlsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plovern-alsa-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    std::ofstream(dir_ + "/asound.conf") << kAlsaConfig;
    // Before libasound first reads its configuration, which it then keeps.
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    try {
      server_ = std::make_unique<PulseServer>();
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void TearDown() override {
    if (device_open_) {
      ma_device_uninit(&device_);
    }
    if (server_ != nullptr && damaged_) {
      server_->resume();
      server_->stop();
      server_->start();
    }
  }

  // Selects the PCM behind `default` for the next open.
  static void use_pcm(const char* name) { setenv("PLOVERN_TEST_ALSA_PCM", name, 1); }

  // The pulse plugin against the private server, with a FIFO holding nothing
  // stale: a fresh server if an earlier test may have left audio in it.
  void use_server() {
    ASSERT_NE(server_, nullptr) << "These tests need a private PulseAudio server (Debian packages "
                                   "pulseaudio, pulseaudio-utils and libasound2-plugins, "
                                   "installed by scripts/setup): "
                                << start_error_;
    if (fifo_used_) {
      server_->stop();
      server_->start();
    }
    fifo_used_ = true;
    server_->export_environment();
    use_pcm("server");
  }

  void open() {
    ASSERT_EQ(init_capture(recorder_, device_, ma_backend_alsa), MA_SUCCESS);
    device_open_ = true;
    ASSERT_EQ(device_.backend, ma_backend_alsa);
    ASSERT_GT(recorder_.period, 0u);
  }

  static PulseServer& server() { return *server_; }

  static std::string dir_;
  static std::unique_ptr<PulseServer> server_;
  static std::string start_error_;
  static bool fifo_used_;
  Recorder recorder_;
  ma_device device_{};
  bool device_open_ = false;
  bool damaged_ = false;
};

std::string DeviceAlsaTest::dir_;
std::unique_ptr<PulseServer> DeviceAlsaTest::server_;
std::string DeviceAlsaTest::start_error_;
bool DeviceAlsaTest::fifo_used_ = false;

// Without a server: the `file` plugin replays a recording (as fast as the
// thread reads, not in real time). Every frame arrives, in order, in whole
// periods; a stop is prompt although the audio thread never waits for data.
TEST_F(DeviceAlsaTest, RecordingArrivesBitExactInWholePeriods) {
  constexpr std::size_t kRecorded = 5 * kRate + 77;  // not a whole number of periods
  const std::string infile = dir_ + "/recording.raw";
  {
    std::vector<float> recording(kRecorded);
    for (std::size_t i = 0; i < kRecorded; ++i) {
      recording[i] = counter_sample(i);
    }
    std::ofstream(infile, std::ios::binary)
        .write(reinterpret_cast<const char*>(recording.data()),
               static_cast<std::streamsize>(recording.size() * sizeof(float)));
  }
  use_pcm("recorded");
  setenv("PLOVERN_TEST_ALSA_INFILE", infile.c_str(), 1);
  open();
  EXPECT_EQ(recorder_.period, kRate / 100) << "the default period is 10 ms";
  ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS);
  EXPECT_EQ(recorder_.started.load(), 1);
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() >= kRecorded + kRate; }, seconds(10)));

  const auto begin = Clock::now();
  ASSERT_EQ(ma_device_stop(&device_), MA_SUCCESS);
  const double stop_ms = to_ms(Clock::now() - begin);
  recorder_.quiet.store(true);
  std::cout << "[ figures  ] stop while the audio thread reads flat out: " << stop_ms << " ms\n";
  EXPECT_LT(stop_ms, 500.0);
  EXPECT_TRUE(recorder_.holds_counter(0, kRecorded, 0));
  EXPECT_EQ(recorder_.odd_sized_callbacks.load(), 0u);
  EXPECT_EQ(recorder_.stopped.load(), 1);
  const auto released = Clock::now();
  ma_device_uninit(&device_);
  device_open_ = false;
  const double uninit_ms = to_ms(Clock::now() - released);
  std::cout << "[ figures  ] uninit after it: " << uninit_ms << " ms\n";
  EXPECT_LT(uninit_ms, 500.0);
  EXPECT_EQ(recorder_.late_callbacks.load(), 0);
}

// Opening fails, in bounded time, whatever keeps it from succeeding; a
// server that hangs must not hang the open with it.
TEST_F(DeviceAlsaTest, InitFailsPromptlyWhenNothingCanBeOpened) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    double bound_ms;
  };
  const Case cases[] = {
      {"no such sound card", [] { use_pcm("missing"); }, 1000.0},
      {"pulse plugin, no server at the address",
       [this] {
         use_server();
         setenv("PULSE_SERVER", "unix:/nonexistent/plovern/native", 1);
       },
       1000.0},
      {"pulse plugin, server stopped",
       [this] {
         use_server();
         damaged_ = true;
         server().pause();
       },
       3000.0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    test_case.arrange();
    Recorder recorder;
    EXPECT_LT(time_failing_init(recorder, ma_backend_alsa, test_case.name), test_case.bound_ms);
  }
}

// Through the pulse plugin from the private server, the signal arrives
// bit-exact: f32 at 16 kHz mono all the way, so nothing converts it.
TEST_F(DeviceAlsaTest, ServerSignalArrivesBitExactAndSoon) {
  use_server();
  open();
  ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS);
  FifoWriter writer(server().fifo(), counter_sample);
  writer.start();
  constexpr std::size_t kFrames = 5 * kRate;
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() >= kFrames; }, seconds(15)))
      << "got " << recorder_.frames.load();
  ASSERT_EQ(ma_device_stop(&device_), MA_SUCCESS);
  recorder_.quiet.store(true);
  writer.stop();
  ASSERT_TRUE(recorder_.holds_counter(0, kFrames, 0));
  EXPECT_EQ(recorder_.odd_sized_callbacks.load(), 0u);

  // Delay from the FIFO write of each period's last frame to its callback.
  std::vector<double> delays;
  for (std::size_t end = recorder_.period; end <= kFrames; end += recorder_.period) {
    delays.push_back(to_ms(recorder_.arrival(end - 1) - writer.written_at(end - 1)));
  }
  std::sort(delays.begin(), delays.end());
  const double median = delays[delays.size() / 2];
  std::cout << "[ figures  ] period " << recorder_.period << " frames; FIFO write -> data "
            << "callback: median " << median << " ms, p99 " << delays[delays.size() * 99 / 100]
            << " ms, worst " << delays.back() << " ms\n";
  EXPECT_LT(median, 100.0);  // generous: a loaded machine gets slack
  EXPECT_EQ(recorder_.stopped.load(), 1);
}

// Through the pulse plugin, which wakes the thread only for whole periods, a
// stop hands over the frames still below that threshold instead of dropping
// them with the PCM.
TEST_F(DeviceAlsaTest, StopDeliversEveryFrameTheServerSent) {
  for (const std::size_t extra : {100u, 159u, 37u}) {
    SCOPED_TRACE(extra);
    use_server();
    Recorder recorder;
    ma_device device{};
    ASSERT_EQ(init_capture(recorder, device, ma_backend_alsa), MA_SUCCESS);
    ASSERT_EQ(ma_device_start(&device), MA_SUCCESS);
    const std::size_t frames = kRate + extra;
    EXPECT_TRUE(write_paced(server().fifo(), frames));
    std::this_thread::sleep_for(milliseconds(500));
    const auto begin = Clock::now();
    ASSERT_EQ(ma_device_stop(&device), MA_SUCCESS);
    const double stop_ms = to_ms(Clock::now() - begin);
    recorder.quiet.store(true);
    ma_device_uninit(&device);
    std::cout << "[ figures  ] " << frames << " frames written, " << recorder.frames.load()
              << " delivered by the stop, which took " << stop_ms << " ms\n";
    EXPECT_EQ(recorder.frames.load(), frames);
    EXPECT_TRUE(recorder.holds_counter(0, std::min(frames, recorder.frames.load()), 0));
    EXPECT_EQ(recorder.late_callbacks.load(), 0);
  }
}

// A data callback that holds up the audio thread for a second (far longer
// than the device buffers) does not end the capture: it goes on afterwards,
// and what arrives is still the signal, in order.
TEST_F(DeviceAlsaTest, StalledCallbackDoesNotEndCapture) {
  use_server();
  recorder_.stall_after = kRate / 2;
  recorder_.stall = seconds(1);
  open();
  ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS);
  FifoWriter writer(server().fifo(), counter_sample);
  writer.start();
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() >= 3 * kRate; }, seconds(15)));
  EXPECT_EQ(recorder_.stopped.load(), 0);
  ASSERT_EQ(ma_device_stop(&device_), MA_SUCCESS);
  writer.stop();
  // Frames lost to an overrun may leave one gap; otherwise the signal runs on.
  const std::size_t frames = recorder_.frames.load();
  std::int64_t previous = counter_index(recorder_.samples[0]);
  EXPECT_EQ(previous, 0);
  int gaps = 0;
  std::int64_t lost = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const std::int64_t index = counter_index(recorder_.samples[i]);
    if (index != previous + 1) {
      ASSERT_GT(index, previous) << "frame " << i << " goes back in the signal";
      ++gaps;
      lost += index - previous - 1;
    }
    previous = index;
  }
  std::cout << "[ figures  ] a 1 s stall lost " << lost << " frames in " << gaps << " gaps\n";
  EXPECT_LE(gaps, 1);
  EXPECT_EQ(recorder_.stopped.load(), 1);
}

// Stop and uninit never wait for audio, nor for a server that hangs.
TEST_F(DeviceAlsaTest, StopAndUninitArePromptWhateverTheServerDoes) {
  for (const StopCase& test_case : kStopCases) {
    SCOPED_TRACE(test_case.name);
    use_server();
    FedCapture capture(server());
    ASSERT_NO_FATAL_FAILURE(capture.start(ma_backend_alsa));
    damaged_ = damaged_ || test_case.pause;
    capture.arrange(test_case, server());
    const Release release = capture.stop_and_release(test_case.name);
    EXPECT_LT(to_ms(release.stop), 200.0);
    // A hung plugin keeps the audio thread in the library; the release gives
    // it a second and then leaves it to finish alone.
    EXPECT_LT(to_ms(release.uninit), test_case.pause ? 1500.0 : 500.0);
    EXPECT_EQ(capture.recorder.stopped.load(), 1);
    capture.writer.stop();
    server().resume();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(capture.recorder.late_callbacks.load(), 0);
  }
}

// A stream that ends under a running capture is the device stopping by
// itself: one stopped notification, from the audio thread, and nothing after.
TEST_F(DeviceAlsaTest, StopsByItselfOnceWhenTheStreamEnds) {
  const StreamEndCase cases[] = {kServerKilled, kSourceDeliversNothing};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    use_server();
    damaged_ = true;
    FedCapture capture(server());
    ASSERT_NO_FATAL_FAILURE(capture.start(ma_backend_alsa));

    EXPECT_TRUE(stops_by_itself(
        capture.recorder, test_case.name, [&] { test_case.fault(server(), capture.writer); },
        test_case.earliest, seconds(8)));
    std::this_thread::sleep_for(milliseconds(100));  // room for a wrong second notification
    EXPECT_EQ(ma_device_stop(&capture.device), MA_SUCCESS);
    ma_device_uninit(&capture.device);
    EXPECT_EQ(capture.recorder.stopped.load(), 1);
    EXPECT_EQ(capture.recorder.late_callbacks.load(), 0);
    capture.writer.stop();
  }
}

}  // namespace
}  // namespace plovern::test
