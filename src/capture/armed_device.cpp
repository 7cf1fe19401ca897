#include "capture/armed_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "capture/capture_failure.h"
#include "wire/pcm_format.h"

namespace plovern {
namespace {

// As long as an open may take: the first audio of a device that opened comes
// one period later, unless the device is not delivering at all.
constexpr auto kFirstAudioTimeout = std::chrono::seconds(2);
// What the server says it held at the switch back is counted in its own
// steps (whole cycles of its graph, whole writes of a source): up to one
// period of it may have been captured after the switch.
constexpr std::size_t kServerRounding = kSampleRate / 100;

}  // namespace

void PreRoll::set_capacity(std::size_t capacity) {
  std::vector<float> kept = take();
  buffer_.assign(capacity, 0.0f);
  next_ = 0;
  size_ = 0;
  const std::size_t skip = kept.size() > capacity ? kept.size() - capacity : 0;
  push(kept.data() + skip, kept.size() - skip);
}

void PreRoll::push(const float* frames, std::size_t count) noexcept {
  const std::size_t capacity = buffer_.size();
  if (capacity == 0 || count == 0) {
    return;  // (an empty stretch may come without storage)
  }
  if (count > capacity) {
    frames += count - capacity;
    count = capacity;
  }
  const std::size_t first = std::min(count, capacity - next_);
  std::memcpy(buffer_.data() + next_, frames, first * sizeof(float));
  std::memcpy(buffer_.data(), frames + first, (count - first) * sizeof(float));
  next_ = (next_ + count) % capacity;
  size_ = std::min(size_ + count, capacity);
}

std::size_t PreRoll::make_room(std::size_t coming) noexcept {
  const std::size_t capacity = buffer_.size();
  if (coming >= capacity) {
    size_ = 0;
    return coming - capacity;
  }
  // The oldest kept frames are the ones that go: next_ stays where it is.
  size_ = std::min(size_, capacity - coming);
  return 0;
}

std::vector<float> PreRoll::take() {
  std::vector<float> frames(size_);
  const std::size_t capacity = buffer_.size();
  const std::size_t start = (next_ + capacity - size_) % (capacity == 0 ? 1 : capacity);
  for (std::size_t i = 0; i < size_; ++i) {
    frames[i] = buffer_[(start + i) % capacity];
  }
  size_ = 0;
  return frames;
}

ArmedDevice::ArmedDevice(std::string device_id, std::size_t pre_roll_frames,
                         std::shared_ptr<CaptureContext> context)
    : device_id_(std::move(device_id)), context_(std::move(context)) {
  pre_roll_.set_capacity(pre_roll_frames);
  const auto deadline = std::chrono::steady_clock::now() + kFirstAudioTimeout;
  device_ = std::make_unique<CaptureDevice>(*context_, device_id_);
  device_->start();
  // Armed means audio is flowing: until the keeper starts, this thread is the
  // ring buffer's reader.
  for (;;) {
    const std::uint64_t seen = context_->generation.load();
    if (drain() > 0) {
      return;
    }
    if (context_->device_stopped.load()) {
      throw CaptureError(CaptureFailure::kStoppedUnexpectedly);
    }
    if (context_->cancellation.cancelled() || !context_->wait_for_change_until(seen, deadline)) {
      throw CaptureError(CaptureFailure::kStart);
    }
  }
}

ArmedDevice::~ArmedDevice() {
  stop_keeper();
  device_.reset();
}

std::size_t ArmedDevice::drain(AudioWatch* watch) noexcept {
  std::size_t total = 0;
  for (;;) {
    ma_uint32 frames = CaptureContext::kCapacityFrames;
    void* region = nullptr;
    if (ma_pcm_rb_acquire_read(&context_->ring_buffer, &frames, &region) != MA_SUCCESS ||
        frames == 0 || region == nullptr) {
      return total;
    }
    // Older than what the last session sent: neither pre-roll nor news.
    const auto stale = static_cast<ma_uint32>(std::min<std::size_t>(stale_frames_, frames));
    stale_frames_ -= stale;
    const float* fresh = static_cast<const float*>(region) + stale;
    pre_roll_.push(fresh, frames - stale);
    if (watch != nullptr) {
      try {
        watch->hear(fresh, frames - stale);
      } catch (...) {
        // An event that cannot be made is dropped; the audio goes on.
      }
    }
    if (ma_pcm_rb_commit_read(&context_->ring_buffer, frames) != MA_SUCCESS) {
      return total;
    }
    total += frames;
  }
}

void ArmedDevice::discard_captured() noexcept {
  drain();
  pre_roll_.clear();
  context_->accepting.store(true);
}

void ArmedDevice::start_keeper(std::function<void(ArmedDevice&)> on_lost, Report report,
                               bool watch_now) {
  stop_keeper();
  quit_.store(false);
  watch_requested_.store(watch_now);
  // Made here, so that the thread start is the only thing that can fail.
  auto watch = std::make_unique<AudioWatch>(level_interval_ms_, watch_input_, "");
  context_->wake_for_audio.store(false);
  if (device_) {
    device_->set_batch(batch_ms());
  }
  keeper_ = std::thread([this, on_lost = std::move(on_lost), report = std::move(report),
                         watch = std::move(watch)] { keep(on_lost, report, *watch); });
}

void ArmedDevice::stop_keeper() noexcept {
  if (keeper_.joinable()) {
    quit_.store(true);
    context_->wake();
    keeper_.join();
  }
}

void ArmedDevice::hand_over() noexcept {
  stop_keeper();
  context_->wake_for_audio.store(true);
  held_frames_ = 0;
  if (!device_ || lost()) {
    stale_frames_ = 0;
    return;
  }
  const std::size_t held = device_->set_batch(0);
  drain();  // (what an earlier session left stale is left out here)
  held_frames_ = held;
  // Leaving the server's rounding in keeps the pre-roll from coming out
  // shorter than asked (a period longer at most).
  stale_frames_ = pre_roll_.make_room(held > kServerRounding ? held - kServerRounding : 0);
}

void ArmedDevice::keep(const std::function<void(ArmedDevice&)>& on_lost, const Report& report,
                       AudioWatch& watch) noexcept {
  for (;;) {
    const std::uint64_t seen = context_->generation.load();
    if (quit_.load()) {
      return;
    }
    if (context_->device_stopped.load()) {
      break;
    }
    AudioWatch* const watching = watch_requested_.load() ? &watch : nullptr;
    if (watching != nullptr) {
      try {
        watch.check_muted(context_->source_muted.load());
      } catch (...) {
        // As for the levels (drain): dropped.
      }
    }
    if (context_->overflowed.exchange(false)) {
      // Frames were lost before the pre-roll took them: what it holds is no
      // longer one stretch of audio. Not an error; the pre-roll starts over.
      drain(watching);
      pre_roll_.clear();
    }
    drain(watching);
    if (!watch.lines().empty()) {
      try {
        report(watch.lines());
      } catch (...) {
        // As for the levels (drain): dropped.
      }
      watch.clear_lines();
    }
    // A stop, a loss, an overrun or the mute switch wakes it sooner.
    context_->wait_for_change_until(
        seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(batch_ms()));
  }
  // Gone by itself (unplugged, server gone, no data for 3 s): release it now
  // rather than at the next command, then report it once.
  device_.reset();
  pre_roll_.clear();
  on_lost(*this);
}

}  // namespace plovern
