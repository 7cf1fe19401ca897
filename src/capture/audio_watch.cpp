#include "capture/audio_watch.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "wire/pcm_encoder.h"

namespace plovern {
namespace {

// Samples converted per pass: on the stack, and long enough that the
// conversion runs a block at a time.
constexpr std::size_t kBlockSamples = 256;

// A level as `emit` writes the double: rounded to a tenth, its shortest form
// that reads back the same has one decimal ("-23.0", "-7.5"), which is what
// fixed notation with one decimal gives, whatever the locale.
void append_decibels(std::string& out, double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  out.append(text, result.ptr);
}

}  // namespace

AudioWatch::AudioWatch(unsigned level_interval_ms, bool watch_input,
                       const std::string& session_id) {
  if (level_interval_ms > 0) {
    meter_.emplace(level_interval_ms);
  }
  if (watch_input) {
    input_.emplace();
  }
  if (!session_id.empty()) {
    // The id came from a parsed command: valid UTF-8 (replace only guards).
    session_member_ =
        R"(,"sessionId":)" +
        nlohmann::json(session_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void AudioWatch::hear(const float* samples, std::size_t count) {
  if (idle()) {
    return;
  }
  std::int32_t values[kBlockSamples];
  while (count > 0) {
    const std::size_t n = std::min(count, kBlockSamples);
    // The values the `pcm` event carries, so the parent can recompute them.
    pcm_samples(samples, n, values);
    if (meter_) {
      meter_->feed(values, n, [this](const Level& level) { add_level(level); });
    }
    if (input_) {
      input_->feed(values, n, [this](InputState state) { add_input(state); });
    }
    samples += n;
    count -= n;
  }
}

void AudioWatch::check_muted(bool muted) {
  if (input_ && input_->set_muted(muted)) {
    add_input(input_->state());
  }
}

void AudioWatch::add_level(const Level& level) {
  // Members in byte order, as `emit` writes them.
  lines_ += R"({"peakDbfs":)";
  append_decibels(lines_, level.peak_dbfs);
  lines_ += R"(,"rmsDbfs":)";
  append_decibels(lines_, level.rms_dbfs);
  lines_ += session_member_;
  lines_ += ",\"type\":\"level\"}\n";
}

void AudioWatch::add_input(InputState state) {
  lines_ += '{';
  if (!session_member_.empty()) {
    lines_.append(session_member_, 1);  // without its leading comma
    lines_ += ',';
  }
  lines_ += R"("state":")";
  lines_ += input_state_name(state);
  lines_ += "\",\"type\":\"input\"}\n";
}

}  // namespace plovern
