// Capture through ALSA's `default` PCM, or a chosen one (libasound, loaded at
// run time).
//
// Every libasound call, open and close included, runs on the backend's own
// thread; the owner thread only posts requests and waits for answers with a
// time limit. ALSA plugins may block where a hardware device never would: the
// pulse plugin waits, without a time limit of its own, for a server that
// accepted the connection and then hung (opening takes libpulse's 30 s reply
// time-out; stopping a stream waits for the server's answer). Such a call
// holds up only this thread. Whatever the thread is doing, a stop returns as
// soon as no sink call is running, and an open, start or release that the
// library does not finish in time is given up: the thread is left to finish it
// and clean up alone.
//
// Reads are non-blocking; the thread sleeps in poll() on the PCM's descriptors
// plus an eventfd that the owner signals for each request.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "audio/alsa_api.h"
#include "audio/backend.h"

namespace plovern::audio {
namespace {

using Clock = std::chrono::steady_clock;

// How long the owner waits for the thread to open or start the PCM.
constexpr auto kRequestTimeout = std::chrono::seconds(2);
// How long a release waits for the thread to close the PCM (a few
// milliseconds unless a plugin hangs) before leaving it to finish alone.
constexpr auto kReleaseTimeout = std::chrono::seconds(1);
// A running stream that delivers nothing at all for this long has stopped:
// a plugin may keep a stream alive and silent after its source vanished.
constexpr auto kNoDataTimeout = std::chrono::seconds(3);
// How often a suspended device is asked to resume.
constexpr auto kResumeInterval = std::chrono::milliseconds(100);
// Capture latency comes from the period (the thread reads as soon as one is
// there), not from the buffer, which only decides how long the thread may be
// held up before frames are lost. A few periods are too few on a loaded
// machine, so the buffer is never shorter than this.
constexpr ma_uint32 kMinBufferMilliseconds = 200;

// The state shared by the owner and the audio thread. The thread holds a
// reference of its own, so that a thread given up on can finish with it.
class AlsaStream {
 public:
  AlsaStream(const AsoundApi& api, const CaptureParams& params, CaptureSink& sink,
             int wake_fd) noexcept
      : api_(api), params_(params), sink_(sink), wake_fd_(wake_fd) {}
  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;
  ~AlsaStream() { ::close(wake_fd_); }

  // The audio thread: opens the PCM, serves start and stop requests until told
  // to quit, closes the PCM.
  void run() noexcept {
    const ma_result result = open_pcm();
    {
      std::lock_guard lock(mutex_);
      open_result_ = result;
      opened_ = true;
    }
    changed_.notify_all();
    if (result == MA_SUCCESS) {
      serve();
    }
    if (pcm_ != nullptr) {
      api_.snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // Owner: the result of the open, or nullopt if it did not finish in time.
  std::optional<ma_result> wait_opened() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kRequestTimeout, [this] { return opened_; })) {
      return std::nullopt;
    }
    return open_result_;
  }

  ma_uint32 period_frames() const noexcept { return period_frames_; }

  ma_result start() {
    std::uint64_t request;
    {
      std::lock_guard lock(mutex_);
      want_running_ = true;
      request = ++start_requests_;
      // Open the gate before the thread sees the request: it may deliver as
      // soon as it has started. Only that run may pass, not frames that an
      // earlier run still had in hand.
      gate_.store(request);
    }
    wake();
    std::optional<ma_result> result;
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, kRequestTimeout,
                            [&] { return starts_answered_ == request || finished_; })) {
        result = starts_answered_ == request ? start_result_ : MA_ERROR;
      }
    }
    if (result != MA_SUCCESS) {
      stop();
      return result.value_or(MA_FAILED_TO_START_BACKEND_DEVICE);
    }
    return MA_SUCCESS;
  }

  void stop() noexcept {
    close_gate();
    {
      std::lock_guard lock(mutex_);
      want_running_ = false;
    }
    wake();
  }

  // Owner: asks the thread to close the PCM and end. True if it did in time
  // (the caller then joins it); false if the caller must let it go.
  bool quit() noexcept {
    close_gate();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake();
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReleaseTimeout, [this] { return finished_; });
  }

  // Owner, when it gives up waiting for the open: the thread closes what it
  // opened and ends on its own.
  void abandon() noexcept {
    close_gate();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake();
  }

 private:
  struct Requests {
    bool quit;
    bool want_running;
    std::uint64_t starts;
  };

  enum class Outcome {
    kContinue,  // keep capturing
    kWoken,     // the owner posted a request
    kLost,      // the stream ended on its own
  };

  ma_result open_pcm() noexcept {
    // Non-blocking: a device held by another program fails at once instead of
    // waiting for it; reads never block either.
    const bool chosen = params_.device.alsa[0] != '\0';
    if (chosen && !alsa_capture_pcm_listed(params_.device.alsa)) {
      return MA_NO_DEVICE;
    }
    const char* name = chosen ? params_.device.alsa : "default";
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
  bool configure() noexcept {
    snd_pcm_hw_params_t* hw = nullptr;
    if (api_.snd_pcm_hw_params_malloc(&hw) < 0) {
      return false;
    }
    snd_pcm_uframes_t period = params_.period_frames;
    snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(
        snd_pcm_uframes_t{params_.period_frames} * params_.periods,
        snd_pcm_uframes_t{params_.sample_rate} * kMinBufferMilliseconds / 1000);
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
    if (!ok || period == 0 || period > params_.sample_rate * 10ull) {
      return false;
    }
    period_frames_ = static_cast<ma_uint32>(period);

    snd_pcm_sw_params_t* sw = nullptr;
    if (api_.snd_pcm_sw_params_malloc(&sw) < 0) {
      return false;
    }
    // Wake once a whole period is there, not for every frame.
    ok = api_.snd_pcm_sw_params_current(pcm_, sw) >= 0 &&
         api_.snd_pcm_sw_params_set_avail_min(pcm_, sw, period) >= 0 &&
         api_.snd_pcm_sw_params(pcm_, sw) >= 0;
    api_.snd_pcm_sw_params_free(sw);
    return ok;
  }

  Requests requests() {
    std::lock_guard lock(mutex_);
    return {quit_, want_running_, start_requests_};
  }

  void serve() noexcept {
    bool running = false;
    std::uint64_t starts_seen = 0;
    for (;;) {
      // The wake-up was consumed before this read, so a request posted from
      // now on signals the eventfd again and the poll below returns.
      const Requests wanted = requests();
      if (wanted.quit) {
        return;
      }
      const bool start_requested = wanted.want_running && wanted.starts != starts_seen;
      if (running && (!wanted.want_running || start_requested)) {
        // The owner already stopped listening; this may take a while with
        // some plugins, and only this thread waits for it.
        api_.snd_pcm_drop(pcm_);
        running = false;
      }
      if (start_requested) {
        starts_seen = wanted.starts;
        run_ = starts_seen;
        const ma_result result = begin_capture();
        running = result == MA_SUCCESS;
        {
          std::lock_guard lock(mutex_);
          start_result_ = result;
          starts_answered_ = starts_seen;
        }
        changed_.notify_all();
      }
      if (running) {
        if (capture() == Outcome::kLost) {
          sink_lost();
          // Stays stopped until the owner starts it again; a stream that is
          // still connected somewhere stops pulling audio.
          api_.snd_pcm_drop(pcm_);
          running = false;
        }
      } else {
        wait_for_request();
      }
    }
  }

  ma_result begin_capture() noexcept {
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

  // Captures until the owner signals a request (kWoken) or the stream ends on
  // its own (kLost).
  Outcome capture() noexcept {
    for (;;) {
      const auto now = Clock::now();
      if (now - last_data_ >= kNoDataTimeout) {
        return Outcome::kLost;
      }
      auto wait = kNoDataTimeout - (now - last_data_);
      if (suspended_) {
        wait = std::min<Clock::duration>(wait, kResumeInterval);
      }
      // While suspended the PCM's descriptors may stay ready; only the
      // eventfd and the resume interval count then.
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

  // Reads what the PCM has, up to one whole period, and delivers it once
  // complete. Back to poll() after every period, so that the owner's requests
  // are seen even when the PCM is always ready (a plugin that is not paced in
  // real time, or a backlog after a stall).
  Outcome read_available(bool error_signalled) noexcept {
    bool read_any = false;
    for (;;) {
      const snd_pcm_sframes_t got = api_.snd_pcm_readi(
          pcm_, frames_.data() + std::size_t{filled_} * params_.channels, period_frames_ - filled_);
      if (got > 0) {
        read_any = true;
        last_data_ = Clock::now();
        filled_ += static_cast<ma_uint32>(got);
        if (filled_ == period_frames_) {
          filled_ = 0;
          sink_deliver();
          return Outcome::kContinue;
        }
        continue;
      }
      if (got == -EAGAIN || got == 0) {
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

  Outcome handle_error(int error) noexcept {
    if (error == -EPIPE) {
      // Overrun: the frames that did not fit are gone; capture goes on.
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

  Outcome try_resume() noexcept {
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

  void wait_for_request() noexcept {
    for (;;) {
      pollfd fd{wake_fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, -1);
      if (ready > 0) {
        consume_wake();
        return;
      }
      if (ready < 0 && errno != EINTR) {
        return;  // cannot happen with a valid eventfd; re-read the requests
      }
    }
  }

  void wake() noexcept {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter overflow, which would leave it signalled
    // anyway.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }

  void consume_wake() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
  }

  // The gate between the thread's sink calls and the owner's stop: the thread
  // marks itself in a call before checking the gate, the owner closes the gate
  // before checking the mark, so (all sequentially consistent) either the
  // thread sees the gate closed or the owner sees the call and waits it out.
  void sink_deliver() noexcept {
    in_sink_.store(true);
    if (gate_.load() == run_) {
      sink_.deliver(frames_.data(), period_frames_);
    }
    leave_sink();
  }

  void sink_lost() noexcept {
    in_sink_.store(true);
    std::uint64_t open_for = run_;
    if (gate_.compare_exchange_strong(open_for, 0)) {
      sink_.lost();  // once: the gate stays closed until the next start
    }
    leave_sink();
  }

  void leave_sink() noexcept {
    in_sink_.store(false);
    in_sink_.notify_all();
  }

  void close_gate() noexcept {
    gate_.store(0);
    while (in_sink_.load()) {
      in_sink_.wait(true);
    }
  }

  const AsoundApi& api_;
  const CaptureParams params_;
  CaptureSink& sink_;
  const int wake_fd_;

  // Audio thread only (set before `opened_` is published, read-only after).
  snd_pcm_t* pcm_ = nullptr;
  ma_uint32 period_frames_ = 0;
  std::vector<pollfd> fds_;  // the PCM's descriptors, then the eventfd
  unsigned pcm_fds_ = 0;
  std::vector<float> frames_;  // one period, interleaved
  ma_uint32 filled_ = 0;
  bool suspended_ = false;
  Clock::time_point last_data_;

  std::uint64_t run_ = 0;  // the start request being served

  // The start request whose run may call the sink; 0 when none may.
  std::atomic<std::uint64_t> gate_{0};
  std::atomic<bool> in_sink_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Owner to thread.
  bool quit_ = false;
  bool want_running_ = false;
  std::uint64_t start_requests_ = 0;
  // Thread to owner.
  bool opened_ = false;
  ma_result open_result_ = MA_ERROR;
  std::uint64_t starts_answered_ = 0;
  ma_result start_result_ = MA_ERROR;
  bool finished_ = false;
};

class AlsaCapture final : public CaptureBackend {
 public:
  AlsaCapture(std::shared_ptr<AlsaStream> stream, std::thread thread) noexcept
      : stream_(std::move(stream)), thread_(std::move(thread)) {}
  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;

  ~AlsaCapture() override {
    if (stream_->quit()) {
      thread_.join();
    } else {
      // Stuck in the library (a hung server behind a plugin): the thread
      // keeps the stream alive, closes the PCM and ends when the call
      // returns. No sink call can happen any more.
      thread_.detach();
    }
  }

  ma_result start() override { return stream_->start(); }
  void stop() noexcept override { stream_->stop(); }
  ma_uint32 period_frames() const noexcept override { return stream_->period_frames(); }

 private:
  std::shared_ptr<AlsaStream> stream_;
  std::thread thread_;
};

}  // namespace

ma_result open_alsa_capture(const CaptureParams& params, CaptureSink& sink,
                            std::unique_ptr<CaptureBackend>& out) {
  out.reset();
  if (params.sample_rate == 0 || params.channels == 0 || params.period_frames == 0 ||
      params.periods == 0) {
    return MA_INVALID_ARGS;
  }
  const AsoundApi* api = asound_api();
  if (api == nullptr) {
    return MA_NO_BACKEND;
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    return MA_ERROR;
  }
  std::shared_ptr<AlsaStream> stream;
  try {
    stream = std::make_shared<AlsaStream>(*api, params, sink, wake_fd);
  } catch (...) {
    ::close(wake_fd);
    return MA_OUT_OF_MEMORY;
  }
  std::thread thread;
  try {
    thread = std::thread([stream] { stream->run(); });
  } catch (...) {
    return MA_ERROR;
  }
  const std::optional<ma_result> opened = stream->wait_opened();
  if (!opened) {
    stream->abandon();
    thread.detach();
    return MA_TIMEOUT;
  }
  std::unique_ptr<AlsaCapture> capture;
  if (*opened == MA_SUCCESS) {
    capture.reset(new (std::nothrow) AlsaCapture(stream, std::move(thread)));
    if (capture != nullptr) {
      out = std::move(capture);
      return MA_SUCCESS;
    }
  }
  // The thread only closes what it opened.
  if (stream->quit()) {
    thread.join();
  } else {
    thread.detach();
  }
  return *opened != MA_SUCCESS ? *opened : MA_OUT_OF_MEMORY;
}

}  // namespace plovern::audio
