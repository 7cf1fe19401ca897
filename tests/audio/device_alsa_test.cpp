// The capture device over ALSA's `default` PCM, forced with a context. The
// test process points libasound at its own configuration, in which `default`
// is a `plug` over a PCM chosen per test through an environment variable
// (ALSA expands the variable at each open, although it reads the file once):
// the pulse plugin talking to the private PulseAudio server, a `file` plugin
// replaying a recording, or a sound card that does not exist.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ma_uint32 kRate = 16000;

template <typename Predicate>
bool wait_for(Predicate predicate, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() >= deadline) {
      return predicate();
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

double to_ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// What the device did, recorded from its callbacks without locks or
// allocation.
struct Recorder {
  static constexpr std::size_t kMaxFrames = 30 * kRate;

  std::unique_ptr<float[]> samples = std::make_unique<float[]>(kMaxFrames);
  std::atomic<std::size_t> frames{0};
  std::unique_ptr<Clock::time_point[]> arrival = std::make_unique<Clock::time_point[]>(kMaxFrames);
  std::atomic<ma_uint32> odd_sized_callbacks{0};
  ma_uint32 period = 0;  // set once the device is open

  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<std::thread::id> stopped_thread{};
  // Set once a stop has returned or been notified: data from then on is a fault.
  std::atomic<bool> quiet{false};
  std::atomic<int> late_callbacks{0};
  // The data callback holds up the audio thread this long once, after this
  // many frames.
  std::size_t stall_after = 0;
  Clock::duration stall{};

  static void on_data(ma_device* device, void*, const void* input, ma_uint32 frame_count) {
    auto& self = *static_cast<Recorder*>(device->pUserData);
    if (self.quiet.load()) {
      self.late_callbacks.fetch_add(1);
    }
    if (frame_count != self.period) {
      self.odd_sized_callbacks.fetch_add(1);
    }
    const auto now = Clock::now();
    const std::size_t begin = self.frames.load(std::memory_order_relaxed);
    const std::size_t count = std::min<std::size_t>(frame_count, kMaxFrames - begin);
    std::memcpy(self.samples.get() + begin, input, count * sizeof(float));
    std::fill_n(self.arrival.get() + begin, count, now);
    self.frames.store(begin + count, std::memory_order_release);
    if (self.stall != Clock::duration{} && begin < self.stall_after &&
        begin + count >= self.stall_after) {
      std::this_thread::sleep_for(self.stall);
    }
  }

  static void on_notification(const ma_device_notification* notification) {
    auto& self = *static_cast<Recorder*>(notification->pDevice->pUserData);
    if (notification->type == ma_device_notification_type_started) {
      self.started.fetch_add(1);
    } else if (notification->type == ma_device_notification_type_stopped) {
      self.quiet.store(true);
      self.stopped_thread.store(std::this_thread::get_id());
      self.stopped.fetch_add(1);
    }
  }

  // Frames [from, to) must be the counter signal from `first` on.
  ::testing::AssertionResult holds_counter(std::size_t from, std::size_t to,
                                           std::uint64_t first) const {
    for (std::size_t i = from; i < to; ++i) {
      const float want = counter_sample(first + i - from);
      if (std::memcmp(&samples[i], &want, sizeof want) != 0) {
        return ::testing::AssertionFailure()
               << "frame " << i << " is " << samples[i] << " (counter index "
               << counter_index(samples[i]) << "), expected index " << first + i - from;
      }
    }
    return ::testing::AssertionSuccess();
  }
};

ma_result init_alsa(Recorder& recorder, ma_device& device) {
  static const ma_backend kAlsa[] = {ma_backend_alsa};
  ma_context context{kAlsa, 1};
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.sampleRate = kRate;
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.dataCallback = &Recorder::on_data;
  config.notificationCallback = &Recorder::on_notification;
  config.pUserData = &recorder;
  const ma_result result = ma_device_init(&context, &config, &device);
  if (result == MA_SUCCESS) {
    recorder.period = device.periodSizeInFrames;
  }
  return result;
}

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
    ASSERT_EQ(init_alsa(recorder_, device_), MA_SUCCESS);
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
    ma_device device{};
    const auto begin = Clock::now();
    EXPECT_NE(init_alsa(recorder, device), MA_SUCCESS);
    const double took = to_ms(Clock::now() - begin);
    std::cout << "[ figures  ] " << test_case.name << ": init failed after " << took << " ms\n";
    EXPECT_LT(took, test_case.bound_ms);
    EXPECT_EQ(device.pCore, nullptr);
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
    delays.push_back(to_ms(recorder_.arrival[end - 1] - writer.written_at(end - 1)));
  }
  std::sort(delays.begin(), delays.end());
  const double median = delays[delays.size() / 2];
  std::cout << "[ figures  ] period " << recorder_.period << " frames; FIFO write -> data "
            << "callback: median " << median << " ms, p99 " << delays[delays.size() * 99 / 100]
            << " ms, worst " << delays.back() << " ms\n";
  EXPECT_LT(median, 100.0);  // generous: a loaded machine gets slack
  EXPECT_EQ(recorder_.stopped.load(), 1);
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
  struct Case {
    const char* name;
    bool feed;   // the source keeps delivering
    bool pause;  // SIGSTOP the server while capturing
    double uninit_bound_ms;
  };
  // A hung plugin keeps the audio thread in the library; the release gives it
  // a second and then leaves it to finish alone.
  const Case cases[] = {
      {"source delivering", true, false, 500.0},
      {"source stalled", false, false, 500.0},
      {"server hung", true, true, 1500.0},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    use_server();
    Recorder recorder;
    ma_device device{};
    ASSERT_EQ(init_alsa(recorder, device), MA_SUCCESS);
    FifoWriter writer(server().fifo(), counter_sample);
    ASSERT_EQ(ma_device_start(&device), MA_SUCCESS);
    writer.start();
    ASSERT_TRUE(wait_for([&] { return recorder.frames.load() >= kRate / 10; }, seconds(5)));
    if (!test_case.feed) {
      writer.stop();
      std::this_thread::sleep_for(milliseconds(200));  // let the source run dry
    }
    if (test_case.pause) {
      damaged_ = true;
      server().pause();
    }
    const auto begin = Clock::now();
    EXPECT_EQ(ma_device_stop(&device), MA_SUCCESS);
    const auto stopped = Clock::now();
    recorder.quiet.store(true);
    ma_device_uninit(&device);
    const auto released = Clock::now();
    std::cout << "[ figures  ] " << test_case.name << ": stop " << to_ms(stopped - begin)
              << " ms, uninit " << to_ms(released - stopped) << " ms\n";
    EXPECT_LT(to_ms(stopped - begin), 200.0);
    EXPECT_LT(to_ms(released - stopped), test_case.uninit_bound_ms);
    EXPECT_EQ(recorder.stopped.load(), 1);
    writer.stop();
    server().resume();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(recorder.late_callbacks.load(), 0);
  }
}

// A stream that ends under a running capture is the device stopping by
// itself: one stopped notification, from the audio thread, and nothing after.
TEST_F(DeviceAlsaTest, StopsByItselfOnceWhenTheStreamEnds) {
  struct Case {
    const char* name;
    std::function<void(PulseServer&, FifoWriter&)> fault;
    Clock::duration earliest;  // the stop may not come before this
  };
  const Case cases[] = {
      {"server killed", [](PulseServer& s, FifoWriter&) { s.kill(); }, {}},
      {"source delivers nothing", [](PulseServer&, FifoWriter& w) { w.stop(); },
       milliseconds(2900)},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    use_server();
    damaged_ = true;
    Recorder recorder;
    ma_device device{};
    ASSERT_EQ(init_alsa(recorder, device), MA_SUCCESS);
    FifoWriter writer(server().fifo(), counter_sample);
    ASSERT_EQ(ma_device_start(&device), MA_SUCCESS);
    writer.start();
    ASSERT_TRUE(wait_for([&] { return recorder.frames.load() >= kRate / 10; }, seconds(5)));

    const auto fault_time = Clock::now();
    test_case.fault(server(), writer);
    EXPECT_TRUE(wait_for([&] { return recorder.stopped.load() > 0; }, seconds(8)));
    const auto noticed = Clock::now() - fault_time;
    std::cout << "[ figures  ] " << test_case.name << ": stopped notification after "
              << to_ms(noticed) << " ms\n";
    EXPECT_GE(noticed, test_case.earliest);
    EXPECT_NE(recorder.stopped_thread.load(), std::this_thread::get_id())
        << "raised from the audio thread";
    std::this_thread::sleep_for(milliseconds(100));  // room for a wrong second notification
    EXPECT_EQ(ma_device_stop(&device), MA_SUCCESS);
    ma_device_uninit(&device);
    EXPECT_EQ(recorder.stopped.load(), 1);
    EXPECT_EQ(recorder.late_callbacks.load(), 0);
    writer.stop();
  }
}

}  // namespace
}  // namespace plovern::test
