#include "audio/alsa/alsa_pcm.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace plovern::audio {
namespace {

// A running stream that delivers nothing at all for this long has stopped:
// a plugin may keep a stream alive and silent after its source vanished.
constexpr auto kNoDataTimeout = std::chrono::seconds(3);
// How often a suspended device is asked to resume.
constexpr auto kResumeInterval = std::chrono::milliseconds(100);
// For capture the buffer adds no delay (frames are read as soon as a period
// is there), only headroom: how long the thread may be held up before frames
// are lost. As much as the device gives, up to this.
constexpr ma_uint32 kBufferMilliseconds = 2000;

}  // namespace

void AlsaPcm::close() noexcept {
  if (pcm_ != nullptr) {
    api_.snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
}

ma_result AlsaPcm::open() noexcept {
  // Only a name the device hints list is opened: an ALSA PCM name can also
  // define a plugin inline (one that writes files, runs a command), and the
  // name comes from the parent.
  const bool chosen = params_.device.alsa[0] != '\0';
  if (chosen && !alsa_capture_pcm_listed(params_.device.alsa)) {
    return MA_NO_DEVICE;
  }
  const char* name = chosen ? params_.device.alsa : "default";
  // Non-blocking: a device held by another program fails at once instead of
  // waiting for it; reads never block either.
  if (api_.snd_pcm_open(&pcm_, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
    pcm_ = nullptr;
    return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
  }
  if (!configure()) {
    return MA_FORMAT_NOT_SUPPORTED;
  }
  const int count = api_.snd_pcm_poll_descriptors_count(pcm_);
  if (count <= 0) {
    return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
  }
  try {
    fds_.resize(static_cast<std::size_t>(count) + 1);
    frames_.resize(std::size_t{period_frames_} * params_.channels);
  } catch (...) {
    return MA_OUT_OF_MEMORY;
  }
  if (api_.snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(count)) != count) {
    return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
  }
  pcm_fds_ = static_cast<unsigned>(count);
  fds_.back() = pollfd{wake_fd_, POLLIN, 0};
  return MA_SUCCESS;
}

// Asks for f32 interleaved frames at the caller's rate and channel count;
// the `plug` layer of the default PCM (or the sound server behind it)
// converts from what the device has.
bool AlsaPcm::configure() noexcept {
  snd_pcm_hw_params_t* hw = nullptr;
  if (api_.snd_pcm_hw_params_malloc(&hw) < 0) {
    return false;
  }
  snd_pcm_uframes_t period = params_.period_frames;
  snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(
      snd_pcm_uframes_t{params_.period_frames} * params_.periods,
      snd_pcm_uframes_t{params_.sample_rate} * kBufferMilliseconds / 1000);
  int dir = 0;
  bool ok = api_.snd_pcm_hw_params_any(pcm_, hw) >= 0 &&
            api_.snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1) >= 0 &&
            api_.snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
            api_.snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_FLOAT) >= 0 &&
            api_.snd_pcm_hw_params_set_channels(pcm_, hw, params_.channels) >= 0 &&
            api_.snd_pcm_hw_params_set_rate(pcm_, hw, params_.sample_rate, 0) >= 0 &&
            api_.snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir) >= 0 &&
            api_.snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) >= 0 &&
            api_.snd_pcm_hw_params(pcm_, hw) >= 0 &&
            api_.snd_pcm_hw_params_get_period_size(hw, &period, &dir) >= 0 &&
            api_.snd_pcm_hw_params_get_buffer_size(hw, &buffer) >= 0;
  api_.snd_pcm_hw_params_free(hw);
  if (!ok || period == 0 || period > params_.sample_rate * 10ull || buffer < period ||
      buffer > params_.sample_rate * 60ull) {
    return false;
  }
  period_frames_ = static_cast<ma_uint32>(period);
  buffer_frames_ = static_cast<ma_uint32>(buffer);

  // Wake once a whole period is there, not for every frame.
  return set_avail_min(period);
}

bool AlsaPcm::set_avail_min(snd_pcm_uframes_t frames) noexcept {
  snd_pcm_sw_params_t* sw = nullptr;
  if (api_.snd_pcm_sw_params_malloc(&sw) < 0) {
    return false;
  }
  const bool ok = api_.snd_pcm_sw_params_current(pcm_, sw) >= 0 &&
                  api_.snd_pcm_sw_params_set_avail_min(pcm_, sw, frames) >= 0 &&
                  api_.snd_pcm_sw_params(pcm_, sw) >= 0;
  api_.snd_pcm_sw_params_free(sw);
  return ok;
}

bool AlsaPcm::set_batch(ma_uint32 frames) noexcept {
  const ma_uint32 most =
      buffer_frames_ > 3 * period_frames_ ? buffer_frames_ - 2 * period_frames_ : period_frames_;
  const ma_uint32 periods = std::clamp(frames, period_frames_, most) / period_frames_;
  if (!set_avail_min(snd_pcm_uframes_t{periods} * period_frames_)) {
    return false;
  }
  periods_per_wake_ = periods;
  return true;
}

ma_result AlsaPcm::begin() noexcept {
  filled_ = 0;
  suspended_ = false;
  last_data_ = Clock::now();
  // After a drop, an overrun or a lost stream the PCM needs preparing; a
  // fresh one is prepared already and takes it again without harm.
  if (api_.snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED && api_.snd_pcm_prepare(pcm_) < 0) {
    return MA_FAILED_TO_START_BACKEND_DEVICE;
  }
  // A plugin may have replaced its descriptors while it was prepared.
  if (api_.snd_pcm_poll_descriptors_count(pcm_) != static_cast<int>(pcm_fds_) ||
      api_.snd_pcm_poll_descriptors(pcm_, fds_.data(), pcm_fds_) != static_cast<int>(pcm_fds_) ||
      api_.snd_pcm_start(pcm_) < 0) {
    return MA_FAILED_TO_START_BACKEND_DEVICE;
  }
  return MA_SUCCESS;
}

void AlsaPcm::drop() noexcept {
  filled_ = 0;
  api_.snd_pcm_drop(pcm_);
}

AlsaPcm::Outcome AlsaPcm::capture() noexcept {
  for (;;) {
    const auto now = Clock::now();
    if (now - last_data_ >= kNoDataTimeout) {
      return Outcome::kLost;
    }
    auto wait = kNoDataTimeout - (now - last_data_);
    if (suspended_) {
      wait = std::min<Clock::duration>(wait, kResumeInterval);
    }
    // While suspended the PCM's descriptors may stay ready; only the wake-up
    // descriptor and the resume interval count then.
    pollfd* fds = suspended_ ? &fds_.back() : fds_.data();
    const nfds_t count = suspended_ ? 1 : fds_.size();
    const int ready = ::poll(
        fds, count, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Outcome::kLost;
    }
    if (fds_.back().revents != 0) {
      consume_wake();
      return Outcome::kWoken;
    }
    if (suspended_) {
      if (try_resume() == Outcome::kLost) {
        return Outcome::kLost;
      }
      continue;
    }
    if (ready == 0) {
      continue;  // the no-data check at the top decides
    }
    unsigned short revents = 0;
    if (api_.snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), pcm_fds_, &revents) < 0) {
      return Outcome::kLost;
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        read_available((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) == Outcome::kLost) {
      return Outcome::kLost;
    }
  }
}

// Reads what the PCM has, up to one whole period (or one batch of them), and
// delivers it: each period as soon as it is complete, and a part of one when
// the PCM has no more for now, so that no frame waits here for the next to
// arrive. Back to poll() after every period (batch), so that the owner's
// requests are seen even when the PCM is always ready (a plugin that is not
// paced in real time, or a backlog after a stall).
AlsaPcm::Outcome AlsaPcm::read_available(bool error_signalled) noexcept {
  bool read_any = false;
  ma_uint32 periods = 0;
  for (;;) {
    const snd_pcm_sframes_t got = api_.snd_pcm_readi(
        pcm_, frames_.data() + std::size_t{filled_} * params_.channels, period_frames_ - filled_);
    if (got > 0) {
      read_any = true;
      last_data_ = Clock::now();
      filled_ += static_cast<ma_uint32>(got);
      if (filled_ == period_frames_) {
        flush();
        if (++periods == periods_per_wake_) {
          return Outcome::kContinue;
        }
      }
      continue;
    }
    if (got == -EAGAIN || got == 0) {
      flush();
      break;
    }
    if (got == -EINTR) {
      continue;
    }
    if (handle_error(static_cast<int>(got)) == Outcome::kLost) {
      return Outcome::kLost;
    }
    if (suspended_) {
      return Outcome::kContinue;
    }
  }
  if (error_signalled && !read_any) {
    // An error on the descriptors that the read did not explain: ask the
    // PCM what state it is in.
    switch (api_.snd_pcm_state(pcm_)) {
      case SND_PCM_STATE_XRUN:
        return handle_error(-EPIPE);
      case SND_PCM_STATE_SUSPENDED:
        return handle_error(-ESTRPIPE);
      case SND_PCM_STATE_RUNNING:
        break;
      default:
        return Outcome::kLost;  // disconnected, or knocked out of running
    }
  }
  return Outcome::kContinue;
}

void AlsaPcm::drain() noexcept {
  ma_uint32 left = buffer_frames_;
  while (left > 0) {
    const ma_uint32 want = std::min(left, period_frames_ - filled_);
    const snd_pcm_sframes_t got =
        api_.snd_pcm_readi(pcm_, frames_.data() + std::size_t{filled_} * params_.channels, want);
    if (got == -EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got == -EPIPE) {
        flush();
        sink_.overrun();  // the frames that did not fit are gone
      }
      break;  // nothing more for now, or nothing more at all
    }
    filled_ += static_cast<ma_uint32>(got);
    left -= static_cast<ma_uint32>(got);
    if (filled_ == period_frames_) {
      flush();
    }
  }
  flush();
}

void AlsaPcm::flush() noexcept {
  if (filled_ > 0) {
    const ma_uint32 frames = filled_;
    filled_ = 0;
    sink_.deliver(frames_.data(), frames);
  }
}

AlsaPcm::Outcome AlsaPcm::handle_error(int error) noexcept {
  if (error == -EPIPE) {
    // Overrun: the frames that did not fit are gone. What was read before
    // them goes first, then the loss is reported, and capture goes on.
    flush();
    sink_.overrun();
    if (api_.snd_pcm_recover(pcm_, error, 1) < 0 || api_.snd_pcm_start(pcm_) < 0) {
      return Outcome::kLost;
    }
    return Outcome::kContinue;
  }
  if (error == -ESTRPIPE) {
    // snd_pcm_recover would sleep here until the device resumes; instead
    // the capture loop asks again every kResumeInterval, stays stoppable,
    // and gives up with the no-data time-out.
    suspended_ = true;
    return try_resume();
  }
  return Outcome::kLost;  // -ENODEV, -EBADFD, and anything unknown
}

AlsaPcm::Outcome AlsaPcm::try_resume() noexcept {
  const int result = api_.snd_pcm_resume(pcm_);
  if (result == -EAGAIN) {
    return Outcome::kContinue;
  }
  suspended_ = false;
  if (result < 0) {
    // The device cannot resume in place: start it afresh.
    if (api_.snd_pcm_prepare(pcm_) < 0 || api_.snd_pcm_start(pcm_) < 0) {
      return Outcome::kLost;
    }
  }
  return Outcome::kContinue;
}

void AlsaPcm::consume_wake() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
}

}  // namespace plovern::audio
