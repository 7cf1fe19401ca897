// The device callbacks, called directly with a device whose user data is a
// real context (real ring buffer), as the audio thread would call them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/capture_context.h"

namespace plovern::test {
namespace {

using Context = CaptureContext;

// Has to equal the frame capacity of the context's ring buffer. The batch cases derive their free
// space from it: a prefill of kCapacity - 100 leaves exactly 100 frames only if the two agree.
constexpr ma_uint32 kCapacity = 80000;

// Consecutive whole numbers starting at `first`, so a lost, repeated or reordered frame shows up
// in a plain vector comparison. A float holds whole numbers exactly up to 16,777,216, well above
// the values used here, so exact equality is valid.
std::vector<float> ramp(ma_uint32 count, float first) {
  std::vector<float> frames(count);
  for (ma_uint32 i = 0; i < count; ++i) {
    frames[i] = first + static_cast<float>(i);
  }
  return frames;
}

// Runs the callbacks synchronously on the test's own thread. The device is zeroed and never
// initialised or started; its user data pointer is the only link to the context, so a test that
// replaces `context_` must set `pUserData` again before the next callback.
class CaptureCallbacks : public ::testing::Test {
 protected:
  CaptureCallbacks() { device_.pUserData = context_.get(); }

  void deliver(const std::vector<float>& frames) {
    // An empty batch still comes with a buffer: only a null input is ignored.
    const float none = 0.0f;
    capture_callback(&device_, nullptr, frames.empty() ? &none : frames.data(),
                     static_cast<ma_uint32>(frames.size()));
  }

  // Takes up to `count` frames out of the ring buffer, as the worker does.
  std::vector<float> consume(ma_uint32 count) {
    std::vector<float> taken;
    // One acquire stops at the end of the storage, so wrapped frames need a second pass. With
    // 79,940 frames up to the end and 60 after the wrap, the passes yield 79,940, then 60, then 0,
    // which ends the loop. A result shorter than `count` therefore means the buffer ran empty.
    while (taken.size() < count) {
      ma_uint32 frames = count - static_cast<ma_uint32>(taken.size());
      void* region = nullptr;
      EXPECT_EQ(ma_pcm_rb_acquire_read(&context_->ring_buffer, &frames, &region), MA_SUCCESS);
      if (frames == 0) {
        break;
      }
      const auto* samples = static_cast<const float*>(region);
      // Copied before the commit, which hands the region back to the writer.
      taken.insert(taken.end(), samples, samples + frames);
      EXPECT_EQ(ma_pcm_rb_commit_read(&context_->ring_buffer, frames), MA_SUCCESS);
    }
    return taken;
  }

  void notify(ma_device_notification_type type) {
    const ma_device_notification notification{&device_, type};
    notification_callback(&notification);
  }

  std::uint64_t generation() const { return context_->generation.load(); }

  std::unique_ptr<Context> context_ = std::make_unique<Context>();
  ma_device device_{};
};

// Free space before the batch is kCapacity - prefill + consumed. `stored` is the smaller of that
// and `batch`, and `overflowed` is true exactly when `stored` is less than `batch`.
struct BatchCase {
  const char* name;
  ma_uint32 prefill;   // frames stored before, by earlier callbacks
  ma_uint32 consumed;  // of those, frames the worker has already taken
  ma_uint32 batch;
  ma_uint32 stored;  // of the batch
  bool overflowed;
};

TEST_F(CaptureCallbacks, StoresWhatFitsAndFlagsTheRest) {
  const BatchCase cases[] = {
      {"empty batch", 0, 0, 0, 0, false},
      {"batch into an empty buffer", 0, 0, 160, 160, false},
      {"100 free at the end, batch of 160", kCapacity - 100, 0, 160, 100, true},
      {"100 free across the wrap, batch of 160", kCapacity - 40, 60, 160, 100, true},
      {"batch exactly fills the free space", kCapacity - 100, 0, 100, 100, false},
      {"batch straddling the wrap fits", kCapacity - 40, 1000, 500, 500, false},
      {"full buffer, batch of 1", kCapacity, 0, 1, 0, true},
      {"batch exactly fills the space across the wrap", kCapacity - 40, 60, 100, 100, false},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    context_ = std::make_unique<Context>();
    // The device still holds the address of the context just destroyed, so this must come before
    // any callback.
    device_.pUserData = context_.get();

    deliver(ramp(c.prefill, 0.0f));
    ASSERT_FALSE(context_->overflowed.load()) << "the prefill alone must fit";
    ASSERT_EQ(consume(c.consumed).size(), c.consumed);

    // Read after the prefill, because that delivery advances the counter too, even with zero
    // frames.
    const std::uint64_t before = generation();
    deliver(ramp(c.batch, 1'000'000.0f));
    // One step per callback, whatever was stored: the empty batch and the batch that meets a full
    // buffer count as well.
    EXPECT_EQ(generation(), before + 1);
    EXPECT_EQ(context_->overflowed.load(), c.overflowed);
    EXPECT_FALSE(context_->device_stopped.load());

    // What is stored: the rest of the prefill, then the head of the batch, in order.
    std::vector<float> expected = ramp(c.prefill - c.consumed, static_cast<float>(c.consumed));
    // The batch starts at 1,000,000, far above any prefill value, so a mismatch shows which
    // delivery a frame came from. With prefill 79,960, 60 consumed and 100 stored, the expected
    // frames are 60 to 79,959, then 1,000,000 to 1,000,099.
    const std::vector<float> head = ramp(c.stored, 1'000'000.0f);
    expected.insert(expected.end(), head.begin(), head.end());
    // Asking for one frame more than the capacity makes the drain end on an empty buffer, not on
    // the count.
    EXPECT_EQ(consume(kCapacity + 1), expected);
  }
}

TEST_F(CaptureCallbacks, CallsThatMustNotStoreLeaveEverythingAlone) {
  const std::vector<float> frames = ramp(160, 0.0f);
  struct Case {
    const char* name;
    bool accepting;
    bool with_user_data;
    bool with_input;
  };
  const Case cases[] = {
      {"after accepting was cleared", false, true, true},
      {"device without user data", true, false, true},
      {"no input buffer", true, true, false},
  };
  // The cases share one context without a reset, which works because none may leave a trace in it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_->accepting.store(c.accepting);
    device_.pUserData = c.with_user_data ? context_.get() : nullptr;
    const std::uint64_t before = generation();
    capture_callback(&device_, nullptr, c.with_input ? frames.data() : nullptr, 160);
    EXPECT_EQ(generation(), before);
    EXPECT_FALSE(context_->overflowed.load());
    EXPECT_TRUE(consume(kCapacity).empty());
  }
  // With no device there is no state to compare; the call only has to return.
  capture_callback(nullptr, nullptr, frames.data(), 160);
}

TEST_F(CaptureCallbacks, OnlyAStopTheSessionDidNotAskForIsRecorded) {
  struct Case {
    const char* name;
    ma_device_notification_type type;
    bool stopping;
    bool recorded;
  };
  const Case cases[] = {
      {"stopped by itself", ma_device_notification_type_stopped, false, true},
      {"stopped by the session", ma_device_notification_type_stopped, true, false},
      {"started", ma_device_notification_type_started, false, false},
      {"rerouted", ma_device_notification_type_rerouted, false, false},
      {"interruption began", ma_device_notification_type_interruption_began, false, false},
      {"interruption ended", ma_device_notification_type_interruption_ended, false, false},
      {"unlocked", ma_device_notification_type_unlocked, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_ = std::make_unique<Context>();
    device_.pUserData = context_.get();
    context_->stopping.store(c.stopping);
    notify(c.type);
    EXPECT_EQ(context_->device_stopped.load(), c.recorded);
    // A new context counts from 0, so 1 means the stop was recorded in a single step.
    EXPECT_EQ(generation(), c.recorded ? 1u : 0u);
    EXPECT_FALSE(context_->overflowed.load());
    // Even an unrequested stop leaves `accepting` set; the callback records the stop and does not
    // close the intake itself.
    EXPECT_EQ(context_->accepting.load(), true);
  }
}

// An overrun lost frames as surely as a full ring buffer: the same flag,
// while the session still takes audio, and nothing once it has stopped
// taking it (a cancel).
TEST_F(CaptureCallbacks, AnOverrunIsRecordedLikeAFullRingBuffer) {
  for (const bool accepting : {true, false}) {
    SCOPED_TRACE(accepting);
    context_ = std::make_unique<Context>();
    device_.pUserData = context_.get();
    context_->accepting.store(accepting);
    notify(ma_device_notification_type_overrun);
    EXPECT_EQ(context_->overflowed.load(), accepting);
    EXPECT_EQ(generation(), accepting ? 1u : 0u);
    // An overrun means lost frames, not a stopped device, so the two flags stay separate.
    EXPECT_FALSE(context_->device_stopped.load());
  }
}

// Removes one link of the chain at a time: the notification, its device, then the device's user
// data. The type is the one that would be recorded if the context were reached.
TEST_F(CaptureCallbacks, NotificationsWithoutATargetAreIgnored) {
  notification_callback(nullptr);
  const ma_device_notification no_device{nullptr, ma_device_notification_type_stopped};
  notification_callback(&no_device);
  device_.pUserData = nullptr;
  notify(ma_device_notification_type_stopped);
  EXPECT_FALSE(context_->device_stopped.load());
  EXPECT_EQ(generation(), 0u);
}

}  // namespace
}  // namespace plovern::test
