#include "capture/audio_watch.h"

#include <algorithm>
#include <utility>

#include "wire/pcm_encoder.h"

namespace plovern {
namespace {

// Samples converted per pass: on the stack, and long enough that the
// conversion runs a block at a time.
constexpr std::size_t kBlockSamples = 256;

}  // namespace

AudioWatch::AudioWatch(unsigned level_interval_ms, bool watch_input, std::string session_id,
                       Emit emit)
    : session_id_(std::move(session_id)), emit_(std::move(emit)) {
  if (level_interval_ms > 0) {
    meter_.emplace(level_interval_ms);
  }
  if (watch_input) {
    input_.emplace();
  }
}

void AudioWatch::hear(const float* samples, std::size_t count) {
  if (idle()) {
    return;
  }
  std::int16_t values[kBlockSamples];
  while (count > 0) {
    const std::size_t n = std::min(count, kBlockSamples);
    // The values the `pcm` event carries, so the parent can recompute them.
    pcm_samples(samples, n, values);
    if (meter_) {
      meter_->feed(values, n, [this](const Level& level) {
        json event = {
            {"type", "level"}, {"peakDbfs", level.peak_dbfs}, {"rmsDbfs", level.rms_dbfs}};
        if (!session_id_.empty()) {
          event["sessionId"] = session_id_;
        }
        emit_(event);
      });
    }
    if (input_) {
      input_->feed(values, n, [this](InputState state) { emit_input(state); });
    }
    samples += n;
    count -= n;
  }
}

void AudioWatch::check_muted(bool muted) {
  if (input_ && input_->set_muted(muted)) {
    emit_input(input_->state());
  }
}

void AudioWatch::emit_input(InputState state) {
  json event = {{"type", "input"}, {"state", input_state_name(state)}};
  if (!session_id_.empty()) {
    event["sessionId"] = session_id_;
  }
  emit_(event);
}

}  // namespace plovern
