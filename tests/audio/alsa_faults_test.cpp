// The ALSA backend's answers to what a device reports under a running
// capture, against a scripted libasound (fake_asound): overruns and suspends
// that recover go on capturing, errors that do not are the device stopping by
// itself, once.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/fake_asound/fake_asound.h"

namespace plovern::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ma_uint32 kRate = 16000;
constexpr ma_uint32 kPeriod = kRate / 100;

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

struct Recorder {
  static constexpr std::size_t kMaxFrames = 100 * kPeriod;
  float samples[kMaxFrames] = {};
  std::atomic<std::size_t> frames{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> stopped_on_owner{false};
  std::atomic<int> late_callbacks{0};
  std::thread::id owner = std::this_thread::get_id();

  static void on_data(ma_device* device, void*, const void* input, ma_uint32 frame_count) {
    auto& self = *static_cast<Recorder*>(device->pUserData);
    if (self.stopped.load() > 0) {
      self.late_callbacks.fetch_add(1);
    }
    const std::size_t begin = self.frames.load();
    const std::size_t count = std::min<std::size_t>(frame_count, kMaxFrames - begin);
    std::memcpy(self.samples + begin, input, count * sizeof(float));
    self.frames.store(begin + count);
  }
  static void on_notification(const ma_device_notification* notification) {
    auto& self = *static_cast<Recorder*>(notification->pDevice->pUserData);
    if (notification->type == ma_device_notification_type_stopped) {
      self.stopped_on_owner.store(std::this_thread::get_id() == self.owner);
      self.stopped.fetch_add(1);
    }
  }
};

// Pushes `periods` periods of frames numbered from `first` on.
void push_periods(std::size_t first, std::size_t periods) {
  std::vector<float> frames(periods * kPeriod);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i] = static_cast<float>(first + i);
  }
  fake_asound::push(frames.data(), frames.size());
}

class AlsaFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_asound::reset();
    static const ma_backend kAlsa[] = {ma_backend_alsa};
    ma_context context{kAlsa, 1};
    ma_device_config config = ma_device_config_init(ma_device_type_capture);
    config.sampleRate = kRate;
    config.capture.format = ma_format_f32;
    config.capture.channels = 1;
    config.dataCallback = &Recorder::on_data;
    config.notificationCallback = &Recorder::on_notification;
    config.pUserData = &recorder_;
    ASSERT_EQ(ma_device_init(&context, &config, &device_), MA_SUCCESS);
    ASSERT_EQ(device_.periodSizeInFrames, kPeriod);
    ASSERT_EQ(ma_device_start(&device_), MA_SUCCESS);
    // Capture runs: what is pushed arrives.
    push_periods(0, 10);
    ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() == 10 * kPeriod; }, seconds(5)));
  }

  void TearDown() override {
    ma_device_uninit(&device_);
    EXPECT_EQ(fake_asound::counts().closes, 1);
  }

  // The frames after the first ten periods are numbered from `first` on.
  bool resumed_from(std::size_t first) const {
    const std::size_t frames = recorder_.frames.load();
    for (std::size_t i = 10 * kPeriod; i < frames; ++i) {
      if (recorder_.samples[i] != static_cast<float>(first + i - 10 * kPeriod)) {
        return false;
      }
    }
    return true;
  }

  Recorder recorder_;
  ma_device device_{};
};

TEST_F(AlsaFaultsTest, OverrunIsRecoveredAndCaptureGoesOn) {
  fake_asound::enter(SND_PCM_STATE_XRUN);
  ASSERT_TRUE(wait_for([] { return fake_asound::counts().recovers == 1; }, seconds(5)));
  push_periods(1000, 10);
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() == 20 * kPeriod; }, seconds(5)));
  EXPECT_TRUE(resumed_from(1000));
  const auto counts = fake_asound::counts();
  EXPECT_EQ(counts.starts, 2) << "started again after the recovery";
  EXPECT_EQ(recorder_.stopped.load(), 0);
}

TEST_F(AlsaFaultsTest, SuspendThatResumesLaterGoesOn) {
  fake_asound::script_resume({-EAGAIN, -EAGAIN, 0});
  fake_asound::enter(SND_PCM_STATE_SUSPENDED);
  ASSERT_TRUE(wait_for([] { return fake_asound::counts().resumes == 3; }, seconds(5)));
  push_periods(1000, 10);
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() == 20 * kPeriod; }, seconds(5)));
  EXPECT_TRUE(resumed_from(1000));
  EXPECT_EQ(fake_asound::counts().starts, 1) << "resumed in place";
  EXPECT_EQ(recorder_.stopped.load(), 0);
}

TEST_F(AlsaFaultsTest, SuspendWithoutResumeSupportIsRestarted) {
  fake_asound::script_resume({-ENOSYS});
  fake_asound::enter(SND_PCM_STATE_SUSPENDED);
  ASSERT_TRUE(wait_for([] { return fake_asound::counts().starts == 2; }, seconds(5)));
  push_periods(1000, 10);
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() == 20 * kPeriod; }, seconds(5)));
  EXPECT_TRUE(resumed_from(1000));
  EXPECT_EQ(recorder_.stopped.load(), 0);
}

// Each of these ends the capture: one stopped notification from the audio
// thread, no data after it, and a quiet stop afterwards.
struct LostCase {
  const char* name;
  std::function<void()> fault;
  Clock::duration earliest;  // the stop may not come before this
};

class AlsaLostTest : public AlsaFaultsTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(AlsaLostTest, StopsTheDeviceByItselfOnce) {
  const auto fault_time = Clock::now();
  GetParam().fault();
  ASSERT_TRUE(wait_for([&] { return recorder_.stopped.load() > 0; }, seconds(6)));
  const auto noticed = Clock::now() - fault_time;
  std::cout << "[ figures  ] " << GetParam().name << ": stopped after "
            << std::chrono::duration<double, std::milli>(noticed).count() << " ms\n";
  EXPECT_GE(noticed, GetParam().earliest);
  EXPECT_FALSE(recorder_.stopped_on_owner.load());
  push_periods(1000, 10);  // nothing of this may arrive
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ma_device_stop(&device_), MA_SUCCESS);
  EXPECT_EQ(recorder_.stopped.load(), 1);
  EXPECT_EQ(recorder_.late_callbacks.load(), 0);
  EXPECT_EQ(recorder_.frames.load(), 10 * kPeriod);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AlsaLostTest,
    ::testing::Values(
        LostCase{"disconnected", [] { fake_asound::enter(SND_PCM_STATE_DISCONNECTED); }, {}},
        LostCase{"knocked_out_of_running", [] { fake_asound::enter(SND_PCM_STATE_SETUP); }, {}},
        LostCase{"overrun_that_does_not_recover",
                 [] {
                   fake_asound::script_recover(-EIO);
                   fake_asound::enter(SND_PCM_STATE_XRUN);
                 },
                 {}},
        LostCase{"suspend_that_never_resumes", [] { fake_asound::enter(SND_PCM_STATE_SUSPENDED); },
                 milliseconds(2900)},
        LostCase{"no_data_at_all", [] {}, milliseconds(2900)}),
    [](const ::testing::TestParamInfo<LostCase>& test) { return test.param.name; });

}  // namespace
}  // namespace plovern::test
