#include "capture/speech_rule.h"

#include <algorithm>
#include <cmath>

namespace plovern {
namespace {

// How fast the user's speech level follows a louder and a quieter frame of
// their speech: up quickly, so that the first syllables set it; down slowly,
// so that the quiet ends of phrases, and the loudest moments of a room of
// talkers that pass the margin now and then, do not drag it into the room.
constexpr double kLevelRise = 0.3;
constexpr double kLevelFall = 0.01;

}  // namespace

SpeechRule::SpeechRule(unsigned end_after_ms, std::optional<double> threshold_dbfs) noexcept
    : end_after_frames_((end_after_ms + kFrameMs - 1) / kFrameMs), threshold_db_(threshold_dbfs) {}

void SpeechRule::count_speech(double level_db) noexcept {
  if (speech_frames_++ == 0) {
    speech_level_db_ = level_db;
    return;
  }
  const double rate = level_db > speech_level_db_ ? kLevelRise : kLevelFall;
  speech_level_db_ += rate * (level_db - speech_level_db_);
}

SpeechRule::Change SpeechRule::frame(float probability, double level_db) noexcept {
  const std::uint64_t index = frames_++;
  if (ended_) {
    return Change::kNone;
  }
  voice_ = probability >= (voice_ ? kSpeechOff : kSpeechOn);
  const bool candidate = voice_ && (!threshold_db_ || level_db >= *threshold_db_) &&
                         (!heard() || level_db >= speech_level_db_ - kMarginDb);
  run_ = candidate ? run_ + 1 : 0;
  if (run_ == 1) {
    run_first_level_db_ = level_db;
  }
  if (run_ >= kMinRunFrames) {
    if (run_ == kMinRunFrames) {
      count_speech(run_first_level_db_);
    }
    count_speech(level_db);
    last_speech_frame_ = frames_;
    if (!speaking_) {
      speaking_ = true;
      change_frame_ = index + 1 - run_;
      return Change::kSpeech;
    }
    return Change::kNone;
  }
  if (run_ > 0) {
    return Change::kNone;  // a sound that may yet last: the next frame decides
  }
  // Not the user's speech: the silence goes on.
  const std::uint64_t silent = frames_ - last_speech_frame_;
  Change change = Change::kNone;
  if (speaking_ && silent >= kPauseFrames) {
    speaking_ = false;
    change_frame_ = last_speech_frame_;
    change = Change::kPause;
  }
  if (end_after_frames_ > 0 && heard() && silent >= end_after_frames_) {
    ended_ = true;
    end_frame_ = frames_;
  }
  return change;
}

float InputGain::frame(double level_db) noexcept {
  peak_db_ = peak_db_ ? std::max(level_db, *peak_db_ - kDecayDbPerFrame) : level_db;
  const double gain_db = std::clamp(kTargetDb - *peak_db_, 0.0, kMaxGainDb);
  return static_cast<float>(std::pow(10.0, gain_db / 20.0));
}

}  // namespace plovern
