// The state of a microphone's input as the parent is told it: muted on the
// sound server, silent (a dead input), or fine. The silence is counted in
// samples (the 16-bit ones the parent receives): no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/pcm_format.h"

namespace plovern {

enum class InputState { kOk, kMuted, kSilent };

// "ok", "muted", "silent": the state as the `input` event names it.
inline const char* input_state_name(InputState state) noexcept {
  switch (state) {
    case InputState::kMuted:
      return "muted";
    case InputState::kSilent:
      return "silent";
    case InputState::kOk:
      break;
  }
  return "ok";
}

// Starts `ok`. `muted` while the server says the source is muted, whatever
// the samples; otherwise `silent` once the last kSilentSamples samples have
// all been quiet (|s| <= kQuietMagnitude), until a louder one. Unmuting
// starts the count of quiet samples afresh.
class InputWatch {
 public:
  static constexpr std::int32_t kQuietMagnitude = 3;            // about -80 dBFS
  static constexpr std::uint64_t kSilentSamples = kSampleRate;  // 1 s

  InputState state() const noexcept { return state_; }

  // The server's mute switch as it stands; true when the state changed.
  bool set_muted(bool muted) noexcept {
    if (muted == muted_) {
      return false;
    }
    muted_ = muted;
    quiet_run_ = 0;
    state_ = muted ? InputState::kMuted : InputState::kOk;
    return true;
  }

  // Feeds the next `count` samples; calls `on_change(InputState)` for each
  // change they bring, in order.
  template <typename OnChange>
  void feed(const std::int32_t* samples, std::size_t count, OnChange&& on_change) {
    while (count > 0) {
      // Within a piece shorter than kSilentSamples, a quiet stretch between
      // two louder samples cannot make the input silent: only the samples
      // before its first louder one and after its last one matter, and for
      // sound both are found at once.
      const std::size_t n = count < kSilentSamples ? count : kSilentSamples - 1;
      std::size_t first = 0;
      while (first < n && quiet(samples[first])) {
        ++first;
      }
      add_quiet(first, on_change);
      if (first < n) {
        if (quiet_run_ >= kSilentSamples && !muted_) {
          state_ = InputState::kOk;
          on_change(state_);
        }
        std::size_t last = n - 1;
        while (quiet(samples[last])) {
          --last;
        }
        quiet_run_ = n - 1 - last;
      }
      samples += n;
      count -= n;
    }
  }

 private:
  static bool quiet(std::int32_t sample) noexcept {
    return sample >= -kQuietMagnitude && sample <= kQuietMagnitude;
  }

  template <typename OnChange>
  void add_quiet(std::size_t count, OnChange& on_change) {
    const std::uint64_t before = quiet_run_;
    quiet_run_ += count;
    if (before < kSilentSamples && quiet_run_ >= kSilentSamples && !muted_) {
      state_ = InputState::kSilent;
      on_change(state_);
    }
  }

  bool muted_ = false;
  std::uint64_t quiet_run_ = 0;  // quiet samples in a row, up to the last one fed
  InputState state_ = InputState::kOk;
};

}  // namespace plovern
