// A microphone kept open between sessions, with the most recent stretch of
// its audio (the pre-roll) kept for the next session on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "capture/audio_watch.h"
#include "capture/capture_context.h"
#include "capture/capture_device.h"

namespace plovern {

// The most recent `capacity` frames of a stream: older ones are replaced.
class PreRoll {
 public:
  void set_capacity(std::size_t capacity);
  void push(const float* frames, std::size_t count) noexcept;
  // The kept frames, oldest first; empties the buffer.
  std::vector<float> take();
  void clear() noexcept { size_ = 0; }
  // `coming` more frames of the same stretch are still on their way: the
  // oldest kept ones make room for them. Returns how many of the coming ones
  // are themselves too old to keep (more than the capacity came).
  std::size_t make_room(std::size_t coming) noexcept;

 private:
  std::vector<float> buffer_;
  std::size_t next_ = 0;  // where the next frame goes
  std::size_t size_ = 0;
};

// Owns an open, running capture device, its context (whose ring buffer the
// device callback fills, as in a session) and the keeper: a thread that, while
// no session runs, drains the ring buffer into the pre-roll, so that it never
// fills, watches for the device stopping by itself, and tells what the parent
// asked to hear of the audio (levels, the input's state), counted afresh each
// time the keeper starts.
//
// The ring buffer has one reader at a time: the keeper while it runs, else the
// thread that stopped it (stop_keeper joins it), which then also owns the
// device.
//
// While the keeper runs, the device delivers in batches (set_capture_batch:
// a second long, or a fifth of one while levels or the input are watched)
// and the keeper wakes once per batch on a timer of its own rather than once
// per period, so an armed microphone that nobody records costs a couple of
// wake-ups a second; a session gets the device back at its own pace through
// hand_over. The keeper releases a device that stopped by itself and then
// calls `on_lost` (on its own thread) once; it never runs again after that.
class ArmedDevice {
 public:
  // Opens and starts `device_id` (empty: the default) and returns once the
  // first audio has arrived, within the open's deadline, feeding `context`
  // (fresh; its interrupt() from another thread cuts all of that short).
  // Throws CaptureError (the texts of a session's start). The keeper is not
  // running yet.
  ArmedDevice(std::string device_id, std::size_t pre_roll_frames,
              std::shared_ptr<CaptureContext> context);
  ~ArmedDevice();  // stops the keeper, then releases the device
  ArmedDevice(const ArmedDevice&) = delete;
  ArmedDevice& operator=(const ArmedDevice&) = delete;

  const std::string& device_id() const noexcept { return device_id_; }
  const std::shared_ptr<CaptureContext>& context() const noexcept { return context_; }
  // The device stopped by itself (the keeper may already have released it).
  bool lost() const noexcept { return context_->device_stopped.load(); }

  // With the keeper stopped.
  void set_pre_roll(std::size_t frames) { pre_roll_.set_capacity(frames); }
  // `level_interval_ms` 0: no levels.
  void set_watch(unsigned level_interval_ms, bool watch_input) noexcept {
    level_interval_ms_ = level_interval_ms;
    watch_input_ = watch_input;
  }
  std::vector<float> take_pre_roll() { return pre_roll_.take(); }
  // After a cancelled session: drops the pre-roll and what the ring buffer
  // holds (all of it captured before the session ended, and none of it sent),
  // and takes audio into the ring buffer again.
  void discard_captured() noexcept;
  // `report` writes the keeper's `level` and `input` event lines (on its
  // thread), counted from the start of the keeper, or from watch_audio() if
  // `watch_now` is false.
  using Report = std::function<void(std::string_view lines)>;
  void start_keeper(std::function<void(ArmedDevice&)> on_lost, Report report, bool watch_now);
  // Any thread: the keeper's events begin now (once).
  void watch_audio() noexcept {
    watch_requested_.store(true);
    context_->wake();
  }
  void stop_keeper() noexcept;  // idempotent; joins
  // Stops the keeper and brings the device back to a period at a time for a
  // session: what the sound system handed over goes into the pre-roll, and
  // what the server still held from before is counted as part of it, so the
  // pre-roll ends where the session's live audio begins.
  void hand_over() noexcept;
  // After hand_over: how many frames the server still held from before the
  // switch (they come first), and how many of those the session must leave
  // out, audio older than the pre-roll. With the keeper stopped, the session
  // sets here what the keeper must leave out: what it did not see arrive.
  std::size_t held_frames() const noexcept { return held_frames_; }
  std::size_t stale_frames() const noexcept { return stale_frames_; }
  void set_stale_frames(std::size_t frames) noexcept { stale_frames_ = frames; }
  static constexpr unsigned kWatchedBatchMs = 200;
  static constexpr unsigned kQuietBatchMs = 1000;
  static_assert(kQuietBatchMs * 16 * 2 < CaptureContext::kCapacityFrames,
                "the ring buffer holds what gathers between two looks, twice over");

 private:
  // Moves what the ring buffer holds into the pre-roll, and past `watch` if
  // given; returns how many frames it moved (stopping early, with what it
  // had, if a read fails).
  std::size_t drain(AudioWatch* watch = nullptr) noexcept;
  void keep(const std::function<void(ArmedDevice&)>& on_lost, const Report& report,
            AudioWatch& watch) noexcept;
  // How long audio gathers between two looks of the keeper. Unwatched, the
  // pre-roll need only be kept from filling the ring buffer (seconds long):
  // once a second is plenty. Watched, the input's state and the meters stay
  // live: a fifth of a second, or the level interval when that is shorter.
  unsigned batch_ms() const noexcept {
    if (level_interval_ms_ > 0) {
      return std::min(level_interval_ms_, kWatchedBatchMs);
    }
    return watch_input_ ? kWatchedBatchMs : kQuietBatchMs;
  }

  std::string device_id_;
  std::shared_ptr<CaptureContext> context_;
  std::unique_ptr<CaptureDevice> device_;  // declared after the context it feeds
  PreRoll pre_roll_;
  std::size_t held_frames_ = 0;
  std::size_t stale_frames_ = 0;
  unsigned level_interval_ms_ = 0;
  bool watch_input_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<bool> watch_requested_{false};
  std::thread keeper_;
};

}  // namespace plovern
