// Capture through the PulseAudio client library (which also reaches PipeWire
// desktops through their pulse server), loaded at run time.
//
// One threaded main loop per device; its thread is the audio thread. Every
// callback of libpulse runs on that thread with the loop's lock held, and every
// call from the owner thread takes the same lock, so the state below needs no
// other synchronisation. The lock is held by the loop thread only while it
// dispatches (never while it polls), so the owner never waits for audio, only
// for a callback in progress.
#include <cstring>
#include <memory>
#include <new>

#include "audio/backend.h"
#include "audio/pulse_api.h"

namespace plovern::audio {
namespace {

// Connecting and creating the stream together, and each start, must finish
// within this; a server that accepts the connection and then hangs (stopped,
// deadlocked) must fail the open, not freeze the helper.
constexpr pa_usec_t kOperationTimeout = 2 * PA_USEC_PER_SEC;
// A running stream that delivers nothing at all for this long has stopped:
// some servers keep a stream alive, silent, after its source vanished. Real
// sources always deliver, silence included.
constexpr pa_usec_t kNoDataTimeout = 3 * PA_USEC_PER_SEC;
constexpr pa_usec_t kWatchdogInterval = 250 * PA_USEC_PER_MSEC;

bool context_good(pa_context_state_t state) noexcept {
  return PA_CONTEXT_IS_GOOD(state);
}
bool stream_good(pa_stream_state_t state) noexcept {
  return PA_STREAM_IS_GOOD(state);
}

class PulseCapture final : public CaptureBackend {
 public:
  PulseCapture(const PulseApi& pa, CaptureSink& sink) noexcept : pa_(pa), sink_(sink) {}
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  ~PulseCapture() override {
    if (loop_ == nullptr) {
      return;
    }
    pa_.pa_threaded_mainloop_lock(loop_);
    running_ = false;
    free_timer(watchdog_);
    free_timer(deadline_);
    // Callbacks go first, so that the disconnects below (and anything still
    // queued in the loop) call nothing of ours.
    if (stream_ != nullptr) {
      pa_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_.pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_.pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
      pa_.pa_stream_disconnect(stream_);
    }
    if (context_ != nullptr) {
      pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_.pa_context_disconnect(context_);
    }
    pa_.pa_threaded_mainloop_unlock(loop_);
    if (loop_started_) {
      pa_.pa_threaded_mainloop_stop(loop_);  // joins the loop thread
    }
    if (stream_ != nullptr) {
      pa_.pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_.pa_context_unref(context_);
    }
    pa_.pa_threaded_mainloop_free(loop_);
  }

  ma_result open(const CaptureParams& params) noexcept {
    bytes_per_frame_ = params.channels * static_cast<ma_uint32>(sizeof(float));
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = params.sample_rate;
    spec.channels = static_cast<std::uint8_t>(params.channels);

    loop_ = pa_.pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    context_ = pa_.pa_context_new(pa_.pa_threaded_mainloop_get_api(loop_), "plovern-speech-helper");
    if (context_ == nullptr) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    pa_.pa_context_set_state_callback(context_, &PulseCapture::on_context_state, this);
    // Never start a server: with none running the open fails and the next
    // backend gets its turn.
    if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    if (pa_.pa_threaded_mainloop_start(loop_) < 0) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    loop_started_ = true;

    Lock lock(*this);
    arm_deadline(kOperationTimeout);
    wait_while([this] { return pa_.pa_context_get_state(context_) != PA_CONTEXT_READY; });
    if (pa_.pa_context_get_state(context_) != PA_CONTEXT_READY) {
      free_timer(deadline_);
      return MA_FAILED_TO_INIT_BACKEND;
    }

    stream_ = pa_.pa_stream_new(context_, "capture", &spec, nullptr);
    if (stream_ == nullptr) {
      free_timer(deadline_);
      return MA_FORMAT_NOT_SUPPORTED;
    }
    pa_.pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_.pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_.pa_stream_set_suspended_callback(stream_, &PulseCapture::on_suspended, this);

    // One period per fragment: the server then sends (and the source wakes)
    // about once per period, which keeps the delay near one period. The
    // request is the caller's period, 10 ms by default; a server that cannot
    // do that little grants more. Without ADJUST_LATENCY the
    // server picks its own source latency, seconds on some setups. maxlength
    // stays the server's: a loop thread held up for a moment loses nothing.
    const std::uint32_t period_bytes = params.period_frames * bytes_per_frame_;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = period_bytes;
    // Created corked, so that nothing flows until start. A chosen source is
    // kept: the server must not move the stream to another one (the default,
    // when the chosen one goes away) and record what the user did not pick.
    const char* source = params.device.pulse[0] != '\0' ? params.device.pulse : nullptr;
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
        (source != nullptr ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    if (pa_.pa_stream_connect_record(stream_, source, &attributes, flags) < 0) {
      free_timer(deadline_);
      return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }
    wait_while([this] { return pa_.pa_stream_get_state(stream_) != PA_STREAM_READY; });
    free_timer(deadline_);
    if (pa_.pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }

    // The period stays the requested one even where the server grants a
    // larger fragment (a FIFO-fed pipe source grants 64 ms for a 10 ms
    // request): the server still posts audio as the source produces it, and
    // holding it back until a whole granted fragment had gathered would add
    // up to that fragment's length of delay to every frame.
    period_frames_ = params.period_frames;
    period_bytes_ = static_cast<std::size_t>(period_frames_) * bytes_per_frame_;
    period_.reset(new (std::nothrow) float[period_bytes_ / sizeof(float)]);
    if (period_ == nullptr) {
      return MA_OUT_OF_MEMORY;
    }
    return MA_SUCCESS;
  }

  ma_result start() override {
    Lock lock(*this);
    if (!connection_good()) {
      return MA_FAILED_TO_START_BACKEND_DEVICE;
    }
    discard_readable();  // leftovers of an earlier run are not this run's audio
    filled_bytes_ = 0;
    last_data_ = pa_.pa_rtclock_now();
    running_ = true;
    cork_result_ = -1;
    pa_operation* operation = pa_.pa_stream_cork(stream_, 0, &PulseCapture::on_cork_done, this);
    if (operation == nullptr) {
      running_ = false;
      return MA_FAILED_TO_START_BACKEND_DEVICE;
    }
    arm_deadline(kOperationTimeout);
    wait_while([this] { return cork_result_ < 0; });
    free_timer(deadline_);
    if (cork_result_ < 0) {
      // The reply may still come; its callback must not find us gone.
      pa_.pa_operation_cancel(operation);
    }
    pa_.pa_operation_unref(operation);
    if (cork_result_ != 1 || !running_) {
      running_ = false;
      return MA_FAILED_TO_START_BACKEND_DEVICE;
    }
    watchdog_ = pa_.pa_context_rttime_new(context_, pa_.pa_rtclock_now() + kWatchdogInterval,
                                          &PulseCapture::on_watchdog, this);
    return MA_SUCCESS;
  }

  void stop() noexcept override {
    Lock lock(*this);
    running_ = false;
    filled_bytes_ = 0;
    free_timer(watchdog_);
    // Fire and forget: nothing waits for a server that may be gone or hung.
    // Data that still arrives before the cork takes effect is discarded.
    if (connection_good()) {
      if (pa_operation* operation = pa_.pa_stream_cork(stream_, 1, nullptr, nullptr)) {
        pa_.pa_operation_unref(operation);
      }
    }
  }

  ma_uint32 period_frames() const noexcept override { return period_frames_; }

 private:
  class Lock {
   public:
    explicit Lock(PulseCapture& owner) noexcept : owner_(owner) {
      owner_.pa_.pa_threaded_mainloop_lock(owner_.loop_);
    }
    ~Lock() { owner_.pa_.pa_threaded_mainloop_unlock(owner_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseCapture& owner_;
  };

  bool connection_good() const noexcept {
    return context_ != nullptr && context_good(pa_.pa_context_get_state(context_)) &&
           stream_ != nullptr && stream_good(pa_.pa_stream_get_state(stream_));
  }

  // Lock held. Waits while `pending` holds, and also ends the wait when the
  // deadline passes or the connection breaks, so no wait outlives a server.
  template <typename Pending>
  void wait_while(Pending pending) noexcept {
    while (pending() && !deadline_passed_ && context_good(pa_.pa_context_get_state(context_)) &&
           (stream_ == nullptr || stream_good(pa_.pa_stream_get_state(stream_)))) {
      pa_.pa_threaded_mainloop_wait(loop_);
    }
  }

  // Lock held.
  void arm_deadline(pa_usec_t timeout) noexcept {
    free_timer(deadline_);
    deadline_passed_ = false;
    deadline_ = pa_.pa_context_rttime_new(context_, pa_.pa_rtclock_now() + timeout,
                                          &PulseCapture::on_deadline, this);
    if (deadline_ == nullptr) {
      deadline_passed_ = true;  // cannot bound the wait: do not wait
    }
  }

  void free_timer(pa_time_event*& timer) noexcept {
    if (timer != nullptr) {
      pa_.pa_threaded_mainloop_get_api(loop_)->time_free(timer);
      timer = nullptr;
    }
  }

  // Lock held. Drops whatever the stream holds.
  void discard_readable() noexcept {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_.pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) {
      pa_.pa_stream_drop(stream_);
    }
  }

  // Loop thread. The stream ended without being asked to: report it once and
  // deliver nothing more.
  void lose() noexcept {
    if (!running_) {
      return;
    }
    running_ = false;
    filled_bytes_ = 0;
    free_timer(watchdog_);
    sink_.lost();
  }

  // Loop thread. Copies captured bytes into the period buffer and hands every
  // full period to the sink. `data` null is a hole: silence of that length.
  void consume(const void* data, std::size_t bytes) noexcept {
    auto* period = reinterpret_cast<unsigned char*>(period_.get());
    const auto* source = static_cast<const unsigned char*>(data);
    while (bytes > 0 && running_) {
      const std::size_t take = std::min(bytes, period_bytes_ - filled_bytes_);
      if (source != nullptr) {
        std::memcpy(period + filled_bytes_, source, take);
        source += take;
      } else {
        std::memset(period + filled_bytes_, 0, take);
      }
      filled_bytes_ += take;
      bytes -= take;
      if (filled_bytes_ == period_bytes_) {
        filled_bytes_ = 0;
        sink_.deliver(period_.get(), period_frames_);
      }
    }
  }

  static void on_context_state(pa_context* context, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (!context_good(self.pa_.pa_context_get_state(context))) {
      self.lose();  // the server died or closed the connection
    }
    self.pa_.pa_threaded_mainloop_signal(self.loop_, 0);
  }

  static void on_stream_state(pa_stream* stream, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (!stream_good(self.pa_.pa_stream_get_state(stream))) {
      self.lose();  // killed by the server: its source went away with no other to move to
    }
    self.pa_.pa_threaded_mainloop_signal(self.loop_, 0);
  }

  // A suspended source delivers nothing until resumed, which for dictation is
  // a broken recording: the device has stopped. A stream moved to another
  // source is not suspended and goes on.
  static void on_suspended(pa_stream* stream, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (self.pa_.pa_stream_is_suspended(stream) > 0) {
      self.lose();
    }
  }

  static void on_read(pa_stream* stream, std::size_t /*readable*/, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    const void* data = nullptr;
    std::size_t bytes = 0;
    for (;;) {
      if (self.pa_.pa_stream_peek(stream, &data, &bytes) < 0) {
        self.lose();
        return;
      }
      if (bytes == 0) {
        return;  // nothing left (data null, length 0: nothing to drop)
      }
      if (self.running_) {
        self.last_data_ = self.pa_.pa_rtclock_now();
        self.consume(data, bytes);
      }
      self.pa_.pa_stream_drop(stream);
    }
  }

  static void on_cork_done(pa_stream* /*stream*/, int success, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    self.cork_result_ = success != 0 ? 1 : 0;
    self.pa_.pa_threaded_mainloop_signal(self.loop_, 0);
  }

  static void on_deadline(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                          const struct timeval* /*when*/, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    self.deadline_passed_ = true;
    self.pa_.pa_threaded_mainloop_signal(self.loop_, 0);
  }

  static void on_watchdog(pa_mainloop_api* /*api*/, pa_time_event* event,
                          const struct timeval* /*when*/, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (!self.running_) {
      return;
    }
    const pa_usec_t now = self.pa_.pa_rtclock_now();
    if (now - self.last_data_ >= kNoDataTimeout) {
      self.lose();
      return;
    }
    self.pa_.pa_context_rttime_restart(self.context_, event, now + kWatchdogInterval);
  }

  const PulseApi& pa_;
  CaptureSink& sink_;
  pa_threaded_mainloop* loop_ = nullptr;
  bool loop_started_ = false;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* deadline_ = nullptr;
  pa_time_event* watchdog_ = nullptr;

  // Below: touched only with the loop's lock held.
  bool deadline_passed_ = false;
  int cork_result_ = -1;  // -1 pending, 0 refused, 1 done
  bool running_ = false;  // delivering; false once stopped or lost
  pa_usec_t last_data_ = 0;
  ma_uint32 bytes_per_frame_ = 0;
  ma_uint32 period_frames_ = 0;
  std::size_t period_bytes_ = 0;
  std::size_t filled_bytes_ = 0;
  std::unique_ptr<float[]> period_;  // allocated once at open: the audio thread never allocates
};

}  // namespace

ma_result open_pulse_capture(const CaptureParams& params, CaptureSink& sink,
                             std::unique_ptr<CaptureBackend>& out) {
  out.reset();
  const PulseApi* pa = pulse_api();
  if (pa == nullptr) {
    return MA_NO_BACKEND;
  }
  if (params.channels == 0 || params.channels > PA_CHANNELS_MAX || params.sample_rate == 0 ||
      params.sample_rate > PA_RATE_MAX || params.period_frames == 0) {
    return MA_INVALID_ARGS;
  }
  std::unique_ptr<PulseCapture> capture(new (std::nothrow) PulseCapture(*pa, sink));
  if (capture == nullptr) {
    return MA_OUT_OF_MEMORY;
  }
  const ma_result result = capture->open(params);
  if (result != MA_SUCCESS) {
    return result;  // the destructor closes whatever was opened
  }
  out = std::move(capture);
  return MA_SUCCESS;
}

}  // namespace plovern::audio
