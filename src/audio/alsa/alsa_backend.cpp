// Capture through ALSA's `default` PCM, or a chosen one (libasound, loaded at
// run time): the protocol between the device's owner and the backend's own
// audio thread. What the thread does with the PCM is alsa_pcm.h's.
//
// Every libasound call, open and close included, runs on that thread; the
// owner thread only posts requests and waits for answers with a time limit.
// ALSA plugins may block where a hardware device never would: the pulse
// plugin waits, without a time limit of its own, for a server that accepted
// the connection and then hung (opening takes libpulse's 30 s reply time-out;
// stopping a stream waits for the server's answer). Such a call holds up only
// this thread. A stop gives the thread a moment to hand over what the PCM
// holds and then returns as soon as no sink call is running, whatever the
// thread is doing; an open, start or release that the library does not finish
// in time is given up: the thread is left to finish it and clean up alone.
//
// The thread sleeps in poll() on the PCM's descriptors plus an eventfd that
// the owner signals for each request.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

#include "audio/alsa/alsa_api.h"
#include "audio/alsa/alsa_pcm.h"
#include "audio/backend.h"

namespace plovern::audio {
namespace {

// How long the owner waits for the thread to start the PCM.
constexpr auto kRequestTimeout = std::chrono::seconds(2);
// How long a stop waits for the thread to hand over what the PCM holds (a
// read of frames already there: well under a millisecond unless a plugin
// hangs) before it stops listening.
constexpr auto kStopTimeout = std::chrono::milliseconds(100);
// How long a release waits for the thread to close the PCM (a few
// milliseconds unless a plugin hangs) before leaving it to finish alone.
constexpr auto kReleaseTimeout = std::chrono::seconds(1);

// The state shared by the owner and the audio thread. The thread holds a
// reference of its own, so that a thread given up on can finish with it.
// The PCM reaches the device's sink only through the gate (this object's own
// CaptureSink side), which the owner closes when it stops listening.
class AlsaStream final : private CaptureSink {
 public:
  AlsaStream(const AsoundApi& api, const CaptureParams& params, CaptureSink& sink,
             int wake_fd) noexcept
      : sink_(sink),
        wake_fd_(wake_fd),
        sample_rate_(params.sample_rate),
        cancellation_(params.cancellation),
        pcm_(api, params, *this, wake_fd) {}
  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;
  ~AlsaStream() { ::close(wake_fd_); }

  // The audio thread: opens the PCM, serves start and stop requests until told
  // to quit, closes the PCM.
  void run() noexcept {
    const ma_result result = pcm_.open();
    {
      std::lock_guard lock(mutex_);
      open_result_ = result;
      opened_ = true;
    }
    changed_.notify_all();
    if (result == MA_SUCCESS) {
      serve();
    }
    pcm_.close();
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // Owner: the result of the open, or nullopt if it did not finish by
  // `deadline` or before the open was cancelled.
  std::optional<ma_result> wait_opened(std::chrono::steady_clock::time_point deadline) {
    const Cancellation::Watch watch(cancellation_, &AlsaStream::wake_owner, this);
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return opened_ || is_cancelled(cancellation_); });
    if (!opened_) {
      return std::nullopt;
    }
    return open_result_;
  }

  // Set by the thread before `opened_` is published, read-only after.
  ma_uint32 period_frames() const noexcept { return pcm_.period_frames(); }
  ma_uint32 buffer_frames() const noexcept { return pcm_.buffer_frames(); }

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
      const Cancellation::Watch watch(cancellation_, &AlsaStream::wake_owner, this);
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, kRequestTimeout,
                            [&] {
                              return starts_answered_ == request || finished_ ||
                                     is_cancelled(cancellation_);
                            }) &&
          !is_cancelled(cancellation_)) {
        result = starts_answered_ == request ? start_result_ : MA_ERROR;
      }
    }
    if (result != MA_SUCCESS) {
      stop();
      return result.value_or(MA_FAILED_TO_START_BACKEND_DEVICE);
    }
    return MA_SUCCESS;
  }

  // The gate stays open while the thread hands over what the PCM holds; a
  // thread that does not answer in time (stuck in a plugin) is not waited
  // for any longer.
  void stop() noexcept {
    std::uint64_t request;
    {
      std::lock_guard lock(mutex_);
      want_running_ = false;
      request = ++stop_requests_;
    }
    wake();
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kStopTimeout,
                        [&] { return stops_answered_ >= request || finished_; });
    }
    close_gate();
  }

  // Owner (see set_capture_batch): the thread applies it before it reads
  // again; a change to 0 returns once what the PCM held is handed over, or
  // after the stop's time limit for a thread stuck in a plugin.
  void set_batch(ma_uint32 milliseconds) noexcept {
    std::uint64_t request;
    {
      std::lock_guard lock(mutex_);
      batch_frames_ = static_cast<ma_uint32>(std::uint64_t{milliseconds} * sample_rate_ / 1000);
      request = ++batch_requests_;
    }
    wake();
    if (milliseconds == 0) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kStopTimeout,
                        [&] { return batches_answered_ >= request || finished_; });
    }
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
    std::uint64_t stops;
    std::uint64_t batches;
    ma_uint32 batch_frames;
  };

  Requests requests() {
    std::lock_guard lock(mutex_);
    return {quit_, want_running_, start_requests_, stop_requests_, batch_requests_, batch_frames_};
  }

  void answer_batches(std::uint64_t batches) {
    {
      std::lock_guard lock(mutex_);
      batches_answered_ = batches;
    }
    changed_.notify_all();
  }

  void answer_stops(std::uint64_t stops) {
    {
      std::lock_guard lock(mutex_);
      stops_answered_ = stops;
    }
    changed_.notify_all();
  }

  void serve() noexcept {
    bool running = false;
    std::uint64_t starts_seen = 0;
    std::uint64_t stops_seen = 0;
    std::uint64_t batches_seen = 0;
    for (;;) {
      // The wake-up was consumed before this read, so a request posted from
      // now on signals the eventfd again and the poll below returns.
      const Requests wanted = requests();
      if (wanted.quit) {
        return;
      }
      const bool start_requested = wanted.want_running && wanted.starts != starts_seen;
      if (running && !wanted.want_running) {
        // A stop: what the PCM holds was captured before it, and is the
        // owner's. The gate is still open for it.
        pcm_.drain();
      }
      if (wanted.stops != stops_seen) {
        stops_seen = wanted.stops;
        answer_stops(stops_seen);
      }
      if (wanted.batches != batches_seen) {
        // A PCM that refuses keeps waking per period: more wake-ups, nothing
        // lost.
        pcm_.set_batch(wanted.batch_frames);
        if (running && wanted.batch_frames == 0) {
          pcm_.drain();  // what gathered under the batch goes now
        }
        batches_seen = wanted.batches;
        answer_batches(batches_seen);
      }
      if (running && (!wanted.want_running || start_requested)) {
        // The owner no longer listens; this may take a while with some
        // plugins, and only this thread waits for it.
        pcm_.drop();
        running = false;
      }
      if (start_requested) {
        starts_seen = wanted.starts;
        run_ = starts_seen;
        const ma_result result = pcm_.begin();
        running = result == MA_SUCCESS;
        {
          std::lock_guard lock(mutex_);
          start_result_ = result;
          starts_answered_ = starts_seen;
        }
        changed_.notify_all();
      }
      if (running) {
        if (pcm_.capture() == AlsaPcm::Outcome::kLost) {
          sink_lost();
          // Stays stopped until the owner starts it again; a stream that is
          // still connected somewhere stops pulling audio.
          pcm_.drop();
          running = false;
        }
      } else {
        wait_for_request();
      }
    }
  }

  void wait_for_request() noexcept {
    for (;;) {
      pollfd fd{wake_fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, -1);
      if (ready > 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
        return;
      }
      if (ready < 0 && errno != EINTR) {
        return;  // cannot happen with a valid eventfd; re-read the requests
      }
    }
  }

  // The cancelling thread: the owner's wait looks again. Taking the lock
  // orders this after the owner's last look, or before its next one.
  static void wake_owner(void* self_pointer) noexcept {
    auto& self = *static_cast<AlsaStream*>(self_pointer);
    { std::lock_guard lock(self.mutex_); }
    self.changed_.notify_all();
  }

  void wake() noexcept {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter overflow, which would leave it signalled
    // anyway.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }

  // The gate between the thread's sink calls and the owner's stop: the thread
  // marks itself in a call before checking the gate, the owner closes the gate
  // before checking the mark, so (all sequentially consistent) either the
  // thread sees the gate closed or the owner sees the call and waits it out.
  void deliver(const float* frames, ma_uint32 frame_count) noexcept override {
    in_sink_.store(true);
    if (gate_.load() == run_) {
      sink_.deliver(frames, frame_count);
    }
    leave_sink();
  }

  void overrun() noexcept override {
    in_sink_.store(true);
    if (gate_.load() == run_) {
      sink_.overrun();
    }
    leave_sink();
  }

  void lost() noexcept override { sink_lost(); }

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

  CaptureSink& sink_;
  const int wake_fd_;
  const ma_uint32 sample_rate_;
  // The open's, read by the owner's waits only: a thread left to finish
  // alone never looks at it.
  Cancellation* const cancellation_;
  AlsaPcm pcm_;  // the audio thread's alone, but for the sizes read after the open

  std::uint64_t run_ = 0;  // audio thread: the start request being served

  // The start request whose run may call the sink; 0 when none may.
  std::atomic<std::uint64_t> gate_{0};
  std::atomic<bool> in_sink_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Owner to thread.
  bool quit_ = false;
  bool want_running_ = false;
  std::uint64_t start_requests_ = 0;
  std::uint64_t stop_requests_ = 0;
  std::uint64_t batch_requests_ = 0;
  ma_uint32 batch_frames_ = 0;
  // Thread to owner.
  bool opened_ = false;
  ma_result open_result_ = MA_ERROR;
  std::uint64_t starts_answered_ = 0;
  ma_result start_result_ = MA_ERROR;
  std::uint64_t stops_answered_ = 0;
  std::uint64_t batches_answered_ = 0;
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
  // Back to 0, what the PCM held has been read: nothing captured before
  // comes later.
  ma_uint32 set_batch(ma_uint32 milliseconds) noexcept override {
    stream_->set_batch(milliseconds);
    return 0;
  }
  ma_uint32 period_frames() const noexcept override { return stream_->period_frames(); }
  ma_uint32 granted_period_frames() const noexcept override { return stream_->period_frames(); }
  ma_uint32 granted_buffer_frames() const noexcept override { return stream_->buffer_frames(); }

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
  const std::optional<ma_result> opened = stream->wait_opened(params.deadline);
  if (!opened) {
    stream->abandon();
    thread.detach();
    return is_cancelled(params.cancellation) ? MA_CANCELLED : MA_TIMEOUT;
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
