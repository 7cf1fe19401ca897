/*
 * Cuts the audio into 512-sample frames and takes each through level, gain, model and rule. feed
 * carries an incomplete frame over to the next call and collects the rule's changes, placed by
 * sample, for the caller to read before feeding again.
 */
#include "capture/voice_watch.h"

#include <algorithm>
#include <cmath>

#include "wire/pcm_format.h"

namespace plovern {
namespace {

static_assert(SpeechRule::kFrameSamples == VoiceActivityModel::kFrameSamples);
static_assert(SpeechRule::kFrameSamples * 1000 == SpeechRule::kFrameMs * kSampleRate);

constexpr double kSilentDb = -120.0;
// Room for the changes of one feed of up to this many samples (ten of the
// session's chunks) without allocating.
constexpr std::size_t kReservedSamples = 16000;

double level_db(const std::array<float, SpeechRule::kFrameSamples>& frame) noexcept {
  double sum = 0.0;
  for (const float sample : frame) {
    sum += static_cast<double>(sample) * static_cast<double>(sample);
  }
  const double mean = sum / static_cast<double>(frame.size());
  return mean > 1e-12 ? 10.0 * std::log10(mean) : kSilentDb;
}

}  // namespace

VoiceWatch::VoiceWatch(unsigned end_after_ms, std::optional<double> threshold_dbfs)
    : rule_(end_after_ms, threshold_dbfs) {
  // 16000 / 512 + 1 is 32: 31 whole frames, and one more that carried-over samples can complete.
  changes_.reserve(kReservedSamples / SpeechRule::kFrameSamples + 1);
}

void VoiceWatch::feed(const float* samples, std::size_t count) {
  changes_.clear();
  // Stops at the frame that ends the recording; the rest of the feed is dropped.
  for (std::size_t done = 0; done < count && !rule_.ended();) {
    const std::size_t take = std::min(count - done, frame_.size() - fill_);
    std::copy_n(samples + done, take, frame_.begin() + static_cast<std::ptrdiff_t>(fill_));
    fill_ += take;
    done += take;
    if (fill_ == frame_.size()) {
      frame();
      fill_ = 0;
    }
  }
}

void VoiceWatch::frame() {
  const double level = level_db(frame_);
  const float gain = gain_.frame(level);
  std::transform(frame_.begin(), frame_.end(), scaled_.begin(),
                 [gain](float sample) { return sample * gain; });
  // The model hears the amplified frame, but the rule gets the level before gain, so its threshold
  // and margin refer to the input itself.
  const SpeechRule::Change change = rule_.frame(model_.probability(scaled_), level);
  if (change != SpeechRule::Change::kNone) {
    // Speech that began in frame 3 is reported at sample 1536.
    changes_.push_back(
        {change == SpeechRule::Change::kSpeech, rule_.change_frame() * SpeechRule::kFrameSamples});
  }
}

}  // namespace plovern
