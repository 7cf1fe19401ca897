// The ALSA backend's answers to what a device reports under a running
// capture, against a scripted libasound (fake_asound): overruns and suspends
// that recover go on capturing, errors that do not are the device stopping by
// itself, once.
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/fake_asound/fake_asound.h"
#include "support/device_recorder.h"

namespace plovern::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ma_uint32 kPeriod = kRate / 100;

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
    ASSERT_EQ(init_capture(recorder_, device_, ma_backend_alsa), MA_SUCCESS);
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

  Recorder recorder_{100 * kPeriod};
  ma_device device_{};
};

// Frames lost to an overrun are reported, once per overrun, after the frames
// read before it; capture goes on.
TEST_F(AlsaFaultsTest, OverrunIsReportedRecoveredAndCaptureGoesOn) {
  fake_asound::enter(SND_PCM_STATE_XRUN);
  ASSERT_TRUE(wait_for([] { return fake_asound::counts().recovers == 1; }, seconds(5)));
  EXPECT_TRUE(wait_for([&] { return recorder_.overruns.load() == 1; }, seconds(5)));
  push_periods(1000, 10);
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() == 20 * kPeriod; }, seconds(5)));
  EXPECT_TRUE(resumed_from(1000));
  const auto counts = fake_asound::counts();
  EXPECT_EQ(counts.starts, 2) << "started again after the recovery";
  EXPECT_EQ(recorder_.stopped.load(), 0);
  EXPECT_EQ(recorder_.overruns.load(), 1);
}

// The buffer is headroom, not delay: as much as the device gives, up to
// about 2 s.
TEST(AlsaBufferTest, AsLargeAsTheDeviceAllowsUpToTwoSeconds) {
  for (const snd_pcm_uframes_t device_max : {snd_pcm_uframes_t{0}, snd_pcm_uframes_t{4096}}) {
    SCOPED_TRACE(device_max);
    fake_asound::reset();
    fake_asound::script_max_buffer(device_max);
    Recorder recorder;
    ma_device device{};
    ASSERT_EQ(init_capture(recorder, device, ma_backend_alsa), MA_SUCCESS);
    const ma_uint32 buffer =
        device.capture.internalPeriodSizeInFrames * device.capture.internalPeriods;
    // internalPeriods rounds up to whole periods.
    const double expected = device_max != 0 ? double(device_max) : 2.0 * kRate;
    EXPECT_NEAR(buffer, expected, kPeriod);
    ma_device_uninit(&device);
  }
}

// A stop hands over what the PCM holds (the device readied it, the thread had
// not read it yet), partial period and all, instead of dropping it.
TEST_F(AlsaFaultsTest, StopHandsOverWhatThePcmHolds) {
  fake_asound::hold_signal(true);  // the thread is not told about what comes next
  push_periods(1000, 3);
  const std::vector<float> tail(37, 0.5f);
  fake_asound::push(tail.data(), tail.size());
  EXPECT_EQ(ma_device_stop(&device_), MA_SUCCESS);
  fake_asound::hold_signal(false);
  const std::size_t frames = recorder_.frames.load();
  std::cout << "[ figures  ] " << 3 * kPeriod + 37 << " frames held by the PCM at stop, "
            << frames - 10 * kPeriod << " handed over\n";
  ASSERT_EQ(frames, 13 * kPeriod + 37);
  for (std::size_t i = 10 * kPeriod; i < frames; ++i) {
    ASSERT_EQ(recorder_.samples[i],
              i < 13 * kPeriod ? static_cast<float>(1000 + i - 10 * kPeriod) : 0.5f)
        << "frame " << i;
  }
  EXPECT_EQ(recorder_.stopped.load(), 1);
}

// Batched, the PCM wakes the thread once a whole batch has gathered, and the
// batch arrives whole and in order; the switch back hands over what the PCM
// held below its threshold before it returns, partial period and all.
TEST_F(AlsaFaultsTest, BatchesGatherInThePcmAndTheSwitchBackHandsOverWhatItHolds) {
  ASSERT_EQ(audio::set_capture_batch(&device_, 200), MA_SUCCESS);
  ASSERT_TRUE(wait_for([] { return fake_asound::avail_min() == 20 * kPeriod; }, seconds(5)));
  push_periods(1000, 19);
  push_periods(1000 + 19 * kPeriod, 1);
  ASSERT_TRUE(wait_for([&] { return recorder_.frames.load() == 30 * kPeriod; }, seconds(5)));
  push_periods(1000 + 20 * kPeriod, 7);
  std::vector<float> tail(37);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    tail[i] = static_cast<float>(1000 + 27 * kPeriod + i);
  }
  fake_asound::push(tail.data(), tail.size());
  ASSERT_EQ(audio::set_capture_batch(&device_, 0), MA_SUCCESS);
  EXPECT_EQ(recorder_.frames.load(), 37 * kPeriod + 37) << "all of it, at the switch";
  EXPECT_EQ(fake_asound::avail_min(), kPeriod);
  EXPECT_TRUE(resumed_from(1000));
  EXPECT_EQ(recorder_.overruns.load(), 0);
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
  ASSERT_TRUE(stops_by_itself(recorder_, GetParam().name, GetParam().fault, GetParam().earliest,
                              seconds(6)));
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
