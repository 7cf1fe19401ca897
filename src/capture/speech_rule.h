// Decides, frame by frame, when the user speaks, when they pause and when a
// hands-free recording has ended. A pure function of what it is fed (each
// 32 ms frame's speech probability from the voice-activity model and the
// frame's level), so that it can be tested on synthetic sequences and runs
// on the session's worker without a clock.
#pragma once

#include <cstdint>
#include <optional>

namespace plovern {

// What counts as the user's speech:
//  - the model says speech, with hysteresis: a frame at kSpeechOn or above
//    starts voice, which holds until a frame falls below kSpeechOff;
//  - the sound lasts: a run of at least kMinRunFrames such frames (64 ms),
//    so that a click, which lasts a few milliseconds, never counts;
//  - it is the near talker: once the session has heard kHeardFrames of the
//    user, a frame counts only within kMarginDb of the user's own speech
//    level. The room behind the user (other people talking, a TV) is quieter
//    than the user and does not hold the session open;
//  - with a threshold (silenceThresholdDbfs), at or above it. Without one
//    there is no absolute level: a quiet or distant talker is heard.
//
// The user pauses after kPauseFrames (320 ms) without their speech; the
// recording ends after `end_after_ms` without it, once it has been heard.
class SpeechRule {
 public:
  static constexpr unsigned kFrameSamples = 512;  // the model's frame, 32 ms at 16 kHz
  static constexpr unsigned kFrameMs = 32;
  static constexpr float kSpeechOn = 0.5f;
  static constexpr float kSpeechOff = 0.35f;
  static constexpr unsigned kMinRunFrames = 2;
  static constexpr unsigned kPauseFrames = 10;
  static constexpr unsigned kHeardFrames = 4;
  static constexpr double kMarginDb = 10.0;

  // `end_after_ms` 0: never ends (voice events alone).
  SpeechRule(unsigned end_after_ms, std::optional<double> threshold_dbfs) noexcept;

  enum class Change { kNone, kSpeech, kPause };
  // Takes the next frame's probability and level (RMS in dBFS). kSpeech or
  // kPause when the user started or stopped speaking; change_frame() then
  // tells the frame where that speech or pause began.
  Change frame(float probability, double level_db) noexcept;

  std::uint64_t change_frame() const noexcept { return change_frame_; }
  bool speaking() const noexcept { return speaking_; }
  bool heard() const noexcept { return speech_frames_ >= kHeardFrames; }
  // Once true, stays true; end_frame() is the number of frames fed until then.
  bool ended() const noexcept { return ended_; }
  std::uint64_t end_frame() const noexcept { return end_frame_; }
  // The user's speech level the near-talker margin is measured from.
  double speech_level_db() const noexcept { return speech_level_db_; }

 private:
  void count_speech(double level_db) noexcept;

  const std::uint64_t end_after_frames_;
  const std::optional<double> threshold_db_;
  std::uint64_t frames_ = 0;
  bool voice_ = false;  // the model's hysteresis
  unsigned run_ = 0;    // frames in the current run of candidate speech
  double run_first_level_db_ = 0.0;
  bool speaking_ = false;
  std::uint64_t speech_frames_ = 0;
  std::uint64_t last_speech_frame_ = 0;  // one past it
  double speech_level_db_ = 0.0;
  std::uint64_t change_frame_ = 0;
  bool ended_ = false;
  std::uint64_t end_frame_ = 0;
};

// The gain applied to the model's input, so that a quiet or distant talker
// reaches the model at the level it knows speech at: it lifts the loudest
// recent frames towards kTargetDb, by at most kMaxGainDb, and never lowers.
// The loudest level follows a louder frame at once and falls by kDecayDbPerFrame.
class InputGain {
 public:
  static constexpr double kTargetDb = -30.0;
  static constexpr double kMaxGainDb = 24.0;
  static constexpr double kDecayDbPerFrame = 0.1;  // about 3 dB a second

  // Takes a frame's level; returns the linear gain for that frame.
  float frame(double level_db) noexcept;

 private:
  std::optional<double> peak_db_;
};

}  // namespace plovern
