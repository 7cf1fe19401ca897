// Every way a capture session can fail, with the text its `error` event
// carries: the table that docs/protocol.md's error list repeats.
#pragma once

#include <stdexcept>

namespace plovern {

enum class CaptureFailure {
  kAudioBuffer,
  kDefaultMicrophone,
  kChosenMicrophone,
  kStart,
  kFellBehind,
  kStoppedUnexpectedly,
  kRead,
  kRelease,
};

struct CaptureFailureText {
  CaptureFailure failure;
  const char* text;
};

inline constexpr CaptureFailureText kCaptureFailureTexts[] = {
    {CaptureFailure::kAudioBuffer, "Failed to initialize the audio buffer."},
    {CaptureFailure::kDefaultMicrophone, "Failed to initialize the default microphone."},
    {CaptureFailure::kChosenMicrophone, "The selected microphone is not available."},
    {CaptureFailure::kStart, "Failed to start microphone capture."},
    {CaptureFailure::kFellBehind, "Audio processing fell behind microphone capture."},
    {CaptureFailure::kStoppedUnexpectedly, "The microphone stopped unexpectedly."},
    {CaptureFailure::kRead, "Failed to read captured audio."},
    {CaptureFailure::kRelease, "Failed to release captured audio."},
};

constexpr const char* capture_failure_text(CaptureFailure failure) {
  for (const CaptureFailureText& entry : kCaptureFailureTexts) {
    if (entry.failure == failure) {
      return entry.text;
    }
  }
  return "The dictation session failed.";
}

// What the capture code throws to end its session with `failure`.
class CaptureError : public std::runtime_error {
 public:
  explicit CaptureError(CaptureFailure failure)
      : std::runtime_error(capture_failure_text(failure)) {}
};

}  // namespace plovern
