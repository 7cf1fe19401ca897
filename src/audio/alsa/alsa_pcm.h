// One ALSA capture PCM (`default`, or a chosen one that the device hints
// list) as the ALSA backend's audio thread drives it: opening and configuring
// it, waiting for frames (poll() on its descriptors plus a wake-up
// descriptor), reading them and answering what the device reports. Every call is made on that one
// thread; the protocol between the thread and the device's owner is alsa_backend.cpp's.
#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

#include "audio/alsa/alsa_api.h"
#include "audio/backend.h"

namespace plovern::audio {

class AlsaPcm {
 public:
  enum class Outcome {
    kContinue,  // keep capturing
    kWoken,     // the wake-up descriptor was signalled (and has been reset)
    kLost,      // the stream ended on its own
  };

  // Frames go to `sink` (deliver, overrun); lost() is the caller's to raise.
  AlsaPcm(const AsoundApi& api, const CaptureParams& params, CaptureSink& sink,
          int wake_fd) noexcept
      : api_(api), params_(params), sink_(sink), wake_fd_(wake_fd) {}
  ~AlsaPcm() { close(); }
  AlsaPcm(const AlsaPcm&) = delete;
  AlsaPcm& operator=(const AlsaPcm&) = delete;

  ma_result open() noexcept;
  // Closes the PCM if it is open. May block inside a plugin.
  void close() noexcept;
  ma_uint32 period_frames() const noexcept { return period_frames_; }
  ma_uint32 buffer_frames() const noexcept { return buffer_frames_; }

  // Prepares (where needed) and starts the PCM for a new run.
  ma_result begin() noexcept;
  // Captures until the wake-up descriptor is signalled or the stream ends.
  Outcome capture() noexcept;
  // Hands over what the PCM holds now (at most one buffer's worth, so a
  // source that is not paced in real time cannot keep it here), without
  // waiting for more.
  void drain() noexcept;
  // Stops the PCM and discards what is left in it. May block inside a plugin.
  void drop() noexcept;
  // How much audio may gather in the PCM before the thread wakes for it:
  // `frames` (0: a period) kept between a period and the buffer less two
  // periods, so that a batch never overruns. Each wake then reads all of it.
  // False if the PCM refused (it keeps what it had).
  bool set_batch(ma_uint32 frames) noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  bool configure() noexcept;
  bool set_avail_min(snd_pcm_uframes_t frames) noexcept;
  Outcome read_available(bool error_signalled) noexcept;
  // Hands over the frames read so far, whole period or not.
  void flush() noexcept;
  Outcome handle_error(int error) noexcept;
  Outcome try_resume() noexcept;
  void consume_wake() noexcept;

  const AsoundApi& api_;
  const CaptureParams params_;
  CaptureSink& sink_;
  const int wake_fd_;

  snd_pcm_t* pcm_ = nullptr;
  ma_uint32 period_frames_ = 0;
  ma_uint32 buffer_frames_ = 0;
  std::vector<pollfd> fds_;  // the PCM's descriptors, then the wake-up descriptor
  unsigned pcm_fds_ = 0;
  std::vector<float> frames_;  // one period, interleaved
  ma_uint32 filled_ = 0;
  ma_uint32 periods_per_wake_ = 1;
  bool suspended_ = false;
  Clock::time_point last_data_;
};

}  // namespace plovern::audio
