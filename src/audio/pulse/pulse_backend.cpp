// Capture through the PulseAudio client library (which also reaches PipeWire
// desktops through their pulse server), loaded at run time: one record stream
// on a connection of its own (pulse_connection.h), whose loop thread is the
// audio thread. All state below is touched with the loop's lock held.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "audio/backend.h"
#include "audio/pulse/pulse_api.h"
#include "audio/pulse/pulse_connection.h"
#include "audio/pulse/pulse_devices.h"
#include "audio/pulse/pulse_source_mute.h"
#include "audio/test_hooks.h"

namespace plovern::audio {
namespace {

// How long a start waits for the server to uncork the stream.
constexpr auto kStartTimeout = std::chrono::seconds(2);
// A running stream that delivers nothing at all for this long has stopped:
// some servers keep a stream alive, silent, after its source vanished. Real
// sources always deliver, silence included.
constexpr pa_usec_t kNoDataTimeout = 3 * PA_USEC_PER_SEC;
constexpr pa_usec_t kWatchdogInterval = 250 * PA_USEC_PER_MSEC;
// While audio is gathered in batches the stream is idle, and a check every
// second (a loss then shows within 4 s) spares most of the loop's wake-ups
// between batches.
constexpr pa_usec_t kBatchedWatchdogInterval = PA_USEC_PER_SEC;
// The longest fragment asked of the server while batching; a longer batch is
// gathered by the loop itself. A larger fragment saves the server little
// more, and leaves more audio in the source's own buffer (a hardware
// source's is often no larger) at the switch back, where it must be counted.
constexpr ma_uint32 kLongestFragmentMs = 200;
// How long the switch back waits for the server to say what it holds: one
// round trip, which an answering server makes in well under a millisecond.
constexpr auto kTimingTimeout = std::chrono::milliseconds(100);
// A source latency above this is no figure to trust (a server that reports a
// negative delay sends it as a huge unsigned one).
constexpr pa_usec_t kLongestSourceLatency = 2 * PA_USEC_PER_SEC;

// What a desktop shows for the stream in its microphone-in-use indicator and
// volume control. No media.role: a role such as "phone" makes policy modules
// cork or duck other audio, which dictation must not do.
constexpr const char* kApplicationName = "plovern-speech-helper";
constexpr const char* kApplicationId = "plovern-speech-helper";
constexpr const char* kStreamName = "Dictation";

class PulseCapture final : public CaptureBackend {
 public:
  PulseCapture(const PulseApi& pa, CaptureSink& sink) noexcept
      : pa_(pa), sink_(sink), connection_(pa), mute_(connection_, &PulseCapture::on_mute, this) {}
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  ~PulseCapture() override {
    if (stream_ == nullptr) {
      return;  // the connection cleans up after itself
    }
    PulseConnection::Lock lock(connection_);
    running_ = false;
    connection_.free_timer(watchdog_);
    forget_source_query();
    mute_.forget();
    // Callbacks go first, so that the disconnect (and anything still queued
    // in the loop) calls nothing of ours.
    pa_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_.pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_.pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_.pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_.pa_stream_disconnect(stream_);
    pa_.pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  ma_result open(const CaptureParams& params) noexcept {
    bytes_per_frame_ = params.channels * static_cast<ma_uint32>(sizeof(float));
    sample_rate_ = params.sample_rate;
    // Native-endian floats, as everywhere else in the layer.
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = params.sample_rate;
    spec.channels = static_cast<std::uint8_t>(params.channels);

    connection_.on_broken(&PulseCapture::on_broken, this);
    const ma_result connected =
        connection_.connect(kApplicationName, params.deadline, params.cancellation);
    if (connected != MA_SUCCESS) {
      return connected;
    }

    PulseConnection::Lock lock(connection_);
    // A chosen name is opened only when the listing would offer it: the
    // server itself would also record a monitor, or whatever a special
    // name stands for.
    const char* source = params.device.pulse[0] != '\0' ? params.device.pulse : nullptr;
    if (source != nullptr) {
      const ma_result checked = check_pulse_capture_source(connection_, source, params.deadline);
      if (checked != MA_SUCCESS) {
        return checked;
      }
    }
    pa_proplist* properties = pa_.pa_proplist_new();
    if (properties == nullptr) {
      return MA_OUT_OF_MEMORY;
    }
    pa_.pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_.pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, kApplicationId);
    pa_.pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, kStreamName);
    stream_ = pa_.pa_stream_new_with_proplist(connection_.context(), kStreamName, &spec, nullptr,
                                              properties);
    pa_.pa_proplist_free(properties);
    if (stream_ == nullptr) {
      return MA_FORMAT_NOT_SUPPORTED;
    }
    pa_.pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_.pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
    pa_.pa_stream_set_suspended_callback(stream_, &PulseCapture::on_suspended, this);
    if (source == nullptr) {
      pa_.pa_stream_set_moved_callback(stream_, &PulseCapture::on_moved, this);
    }

    // One period per fragment: the server then sends (and the source wakes)
    // about once per period, which keeps the delay near one period. The
    // request is the caller's period, 10 ms by default; a server that cannot
    // do that little grants more. Without ADJUST_LATENCY the server picks its
    // own source latency, seconds on some setups. maxlength stays the
    // server's: a loop thread held up for a moment loses nothing.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = params.period_frames * bytes_per_frame_;
    // Created corked, so that nothing flows until start. A chosen source is
    // kept: the server must not move the stream to another one (the new
    // default, or any other when the chosen one goes away) and record what
    // the user did not pick.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
        (source != nullptr ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    if (pa_.pa_stream_connect_record(stream_, source, &attributes, flags) < 0) {
      return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }
    if (!connection_.wait_until([this] { return stream_state() != PA_STREAM_CREATING; },
                                params.deadline)) {
      return connection_.good() ? MA_TIMEOUT : MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }
    if (stream_state() != PA_STREAM_READY) {
      return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }
    if (source == nullptr) {
      const ma_result checked = check_default_source(params.deadline);
      if (checked != MA_SUCCESS) {
        return checked;
      }
    }
    const pa_buffer_attr* granted = pa_.pa_stream_get_buffer_attr(stream_);
    if (granted == nullptr || granted->fragsize < bytes_per_frame_) {
      return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }
    granted_period_frames_ = granted->fragsize / bytes_per_frame_;
    granted_buffer_frames_ = granted->maxlength / bytes_per_frame_;
    // Its answer comes before the answer to start's uncork.
    mute_.watch(stream_);

    // The period stays the requested one even where the server grants a
    // larger fragment (a FIFO-fed pipe source grants 64 ms for a 10 ms
    // request): the server still posts audio as the source produces it, and
    // holding it back until a whole granted fragment had gathered would add
    // up to that fragment's length of delay to every frame.
    period_frames_ = params.period_frames;
    period_bytes_ = std::size_t{period_frames_} * bytes_per_frame_;
    period_.reset(new (std::nothrow) float[period_bytes_ / sizeof(float)]);
    if (period_ == nullptr) {
      return MA_OUT_OF_MEMORY;
    }
    return MA_SUCCESS;
  }

  ma_result start() override {
    PulseConnection::Lock lock(connection_);
    if (!stream_good() || on_monitor_) {
      return MA_FAILED_TO_START_BACKEND_DEVICE;
    }
    discard_readable();  // leftovers of an earlier run are not this run's audio
    filled_bytes_ = 0;
    last_data_ = pa_.pa_rtclock_now();
    running_ = true;
    reported_muted_ = false;
    // Until the server has answered the uncork, a suspend message is only
    // news of the past: a source suspended for being idle (while the stream
    // was corked) is resumed by this very uncork, and the server's
    // "suspended" may still be on its way when the uncork goes out.
    uncorking_ = true;
    cork_result_ = -1;
    if (test_hooks::pulse_before_uncork != nullptr) {
      test_hooks::pulse_before_uncork();
    }
    pa_operation* operation = pa_.pa_stream_cork(stream_, 0, &PulseCapture::on_cork_done, this);
    if (operation == nullptr) {
      uncorking_ = false;
      running_ = false;
      return MA_FAILED_TO_START_BACKEND_DEVICE;
    }
    connection_.wait_until([this] { return cork_result_ >= 0 || !stream_good(); },
                           std::chrono::steady_clock::now() + kStartTimeout);
    if (cork_result_ < 0) {
      // The reply may still come; its callback must not find us gone.
      pa_.pa_operation_cancel(operation);
    }
    pa_.pa_operation_unref(operation);
    uncorking_ = false;
    // Only a source that is still suspended now that the server has taken
    // the uncork is one that will not deliver.
    if (cork_result_ != 1 || !running_ || pa_.pa_stream_is_suspended(stream_) > 0) {
      running_ = false;
      return MA_FAILED_TO_START_BACKEND_DEVICE;
    }
    watchdog_ = connection_.new_timer(pa_.pa_rtclock_now() + kWatchdogInterval,
                                      &PulseCapture::on_watchdog, this);
    report_mute();
    return MA_SUCCESS;
  }

  void stop() noexcept override {
    PulseConnection::Lock lock(connection_);
    if (running_ && !checking_source_) {
      // What the server has already sent is handed over before the stop:
      // with the lock held the loop thread cannot be in a sink call, and
      // this reads only what has arrived, never waits for more. A stream
      // that breaks now is stopping anyway: that is not a loss to report.
      // (While its new source is in doubt, what it holds may be a monitor's.)
      read_available();
      flush();
    }
    running_ = false;
    filled_bytes_ = 0;
    connection_.free_timer(watchdog_);
    // Fire and forget: nothing waits for a server that may be gone or hung.
    // Data that still arrives before the cork takes effect is discarded at
    // the next start.
    if (stream_good()) {
      if (pa_operation* operation = pa_.pa_stream_cork(stream_, 1, nullptr, nullptr)) {
        pa_.pa_operation_unref(operation);
      }
    }
  }

  ma_uint32 set_batch(ma_uint32 milliseconds) noexcept override {
    const pa_usec_t called = pa_.pa_rtclock_now();
    PulseConnection::Lock lock(connection_);
    if (milliseconds == batch_ms_) {
      return 0;
    }
    const bool back = batch_ms_ > 0 && milliseconds == 0;
    batch_ms_ = milliseconds;
    if (stream_good()) {
      ask_fragment(milliseconds);
    }
    connection_.set_hold(milliseconds);
    return back && running_ && stream_good() ? held_from_before(called) : 0;
  }

  ma_uint32 period_frames() const noexcept override { return period_frames_; }
  ma_uint32 granted_period_frames() const noexcept override { return granted_period_frames_; }
  ma_uint32 granted_buffer_frames() const noexcept override { return granted_buffer_frames_; }

 private:
  pa_stream_state_t stream_state() const noexcept { return pa_.pa_stream_get_state(stream_); }

  bool stream_good() const noexcept {
    return connection_.good() && stream_ != nullptr && PA_STREAM_IS_GOOD(stream_state());
  }

  // Asks the server for fragments of the period, or of a batch of
  // `milliseconds` (at most kLongestFragmentMs) when that is longer. Its
  // answer is not waited for.
  void ask_fragment(ma_uint32 milliseconds) noexcept {
    const std::size_t batch_bytes = std::size_t{std::min(milliseconds, kLongestFragmentMs)} *
                                    sample_rate_ / 1000 * bytes_per_frame_;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(std::max(period_bytes_, batch_bytes));
    if (pa_operation* operation =
            pa_.pa_stream_set_buffer_attr(stream_, &attributes, nullptr, nullptr)) {
      pa_.pa_operation_unref(operation);
    }
  }

  // Lock held, running, the loop caught up with what had arrived. What the
  // server still holds for the stream comes next: its queue (what it has not
  // sent yet, and what reached the library but not us) and what its source
  // has buffered, from the server's own count, less what the source captured
  // since `since`. It gathered there while the server sent large fragments,
  // and a pre-roll that ends at the switch must count it as audio from
  // before. 0 if the server does not answer in time or cannot tell.
  ma_uint32 held_from_before(pa_usec_t since) noexcept {
    timing_answer_ = -1;
    pa_operation* operation =
        pa_.pa_stream_update_timing_info(stream_, &PulseCapture::on_timing, this);
    if (operation == nullptr) {
      return 0;
    }
    connection_.wait_until([this] { return timing_answer_ >= 0 || !stream_good(); },
                           std::chrono::steady_clock::now() + kTimingTimeout);
    if (timing_answer_ < 0) {
      pa_.pa_operation_cancel(operation);  // its callback must not find us gone
    }
    pa_.pa_operation_unref(operation);
    const pa_timing_info* timing = pa_.pa_stream_get_timing_info(stream_);
    if (timing_answer_ != 1 || timing == nullptr || timing->write_index_corrupt != 0 ||
        timing->read_index_corrupt != 0) {
      return 0;
    }
    const std::int64_t queued_bytes =
        std::max<std::int64_t>(0, timing->write_index - timing->read_index);
    const pa_usec_t buffered =
        timing->source_usec <= kLongestSourceLatency ? timing->source_usec : 0;
    const std::uint64_t held = static_cast<std::uint64_t>(queued_bytes) / bytes_per_frame_ +
                               buffered * sample_rate_ / PA_USEC_PER_SEC;
    // The answer was put together before it reached us: counting up to its
    // arrival takes off at least what was captured after the call.
    const std::uint64_t since_call = (timing_answered_at_ - std::min(since, timing_answered_at_)) *
                                     sample_rate_ / PA_USEC_PER_SEC;
    return static_cast<ma_uint32>(
        std::min<std::uint64_t>(held > since_call ? held - since_call : 0, UINT32_MAX));
  }

  static void on_timing(pa_stream* /*stream*/, int success, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    self.timing_answered_at_ = self.pa_.pa_rtclock_now();
    self.timing_answer_ = success != 0 ? 1 : 0;
    self.connection_.signal();
  }

  // Drops whatever the stream holds.
  void discard_readable() noexcept {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_.pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) {
      pa_.pa_stream_drop(stream_);
    }
  }

  // The stream ended without being asked to: report it once and deliver
  // nothing more.
  void lose() noexcept {
    if (!running_) {
      return;
    }
    running_ = false;
    filled_bytes_ = 0;
    connection_.free_timer(watchdog_);
    sink_.lost();
  }

  // Reads what the stream holds into periods, handing over each whole one:
  // everything, or `limit` bytes when the caller knows that is all there is
  // (a read callback is told), which spares the library call that would only
  // find the stream empty. False if the stream could not be read (it is
  // breaking).
  bool read_available(std::size_t limit = SIZE_MAX) noexcept {
    const void* data = nullptr;
    std::size_t bytes = 0;
    bool got_data = false;
    while (running_ && limit > 0) {
      if (pa_.pa_stream_peek(stream_, &data, &bytes) < 0) {
        return false;
      }
      if (bytes == 0) {
        break;  // nothing left (data null, length 0: nothing to drop)
      }
      got_data = true;
      consume(data, bytes);
      pa_.pa_stream_drop(stream_);
      limit -= std::min(limit, bytes);
    }
    if (got_data) {
      last_data_ = pa_.pa_rtclock_now();
    }
    return true;
  }

  // Copies captured bytes into the period buffer and hands every full period
  // to the sink. `data` null is a hole: silence of that length.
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
        flush();
      }
    }
  }

  // Hands over what the period buffer holds, whole or not: the period bounds
  // how much one call carries, never how long frames wait.
  void flush() noexcept {
    const auto frames = static_cast<ma_uint32>(filled_bytes_ / bytes_per_frame_);
    filled_bytes_ = 0;
    if (frames > 0 && running_) {
      sink_.deliver(period_.get(), frames);
    }
  }

  // Tells the sink whether the source is muted, while running, when that
  // differs from what it was last told.
  void report_mute() noexcept {
    if (running_ && mute_.muted() != reported_muted_) {
      reported_muted_ = mute_.muted();
      sink_.source_muted(reported_muted_);
    }
  }

  static void on_mute(void* self_pointer) {
    static_cast<PulseCapture*>(self_pointer)->report_mute();
  }

  static void on_broken(void* self_pointer) {
    static_cast<PulseCapture*>(self_pointer)->lose();  // the server died or closed the connection
  }

  static void on_stream_state(pa_stream* stream, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (!PA_STREAM_IS_GOOD(self.pa_.pa_stream_get_state(stream))) {
      self.lose();  // killed by the server: its source went away with no other to move to
    }
    self.connection_.signal();
  }

  // A suspended source delivers nothing until resumed, which for dictation is
  // a broken recording: the device has stopped. A stream moved to another
  // source is not suspended and goes on. While an uncork is on its way,
  // start() decides once the server has answered it.
  static void on_suspended(pa_stream* stream, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (!self.uncorking_ && self.pa_.pa_stream_is_suspended(stream) > 0) {
      self.lose();
    }
  }

  static void on_read(pa_stream* /*stream*/, std::size_t readable, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (!self.running_) {
      self.discard_readable();
      return;
    }
    if (self.checking_source_) {
      return;  // kept in the stream until the new source is known to be a microphone
    }
    if (!self.read_available(readable)) {
      self.lose();
      return;
    }
    self.flush();
  }

  // A stream that follows the default source goes where the server moves
  // it, and that may be a monitor (the last microphone unplugged, or a
  // monitor made the default): what the desktop plays, never to be recorded.
  // Until the server has said what the new source is, nothing is read. The
  // mute flag, too, is now the new source's.
  static void on_moved(pa_stream* /*stream*/, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    self.mute_.moved();
    if (!self.ask_about_source()) {
      self.refuse_source();
    }
  }

  // Lock held: the stream's source is a monitor, or cannot be told apart
  // from one. Nothing more is read from it; a running stream is lost.
  void refuse_source() noexcept {
    on_monitor_ = true;
    discard_readable();
    lose();
  }

  // Lock held. Asks the server about the source the stream records now;
  // on_source_info takes the answer. False if the question cannot be put.
  bool ask_about_source() noexcept {
    forget_source_query();
    const std::uint32_t index = pa_.pa_stream_get_device_index(stream_);
    if (index == PA_INVALID_INDEX) {
      return false;
    }
    source_is_microphone_ = false;
    source_query_ = pa_.pa_context_get_source_info_by_index(connection_.context(), index,
                                                            &PulseCapture::on_source_info, this);
    checking_source_ = source_query_ != nullptr;
    return checking_source_;
  }

  // Lock held: a question about the source still on its way is dropped (its
  // answer must not find us gone).
  void forget_source_query() noexcept {
    if (source_query_ != nullptr) {
      pa_.pa_operation_cancel(source_query_);
      pa_.pa_operation_unref(source_query_);
      source_query_ = nullptr;
    }
    checking_source_ = false;
  }

  static void on_source_info(pa_context* /*context*/, const pa_source_info* info, int eol,
                             void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    if (eol == 0 && info != nullptr) {
      self.source_is_microphone_ = is_pulse_microphone(*info);
      return;
    }
    // The end of the answer, or no such source (eol < 0): gone already.
    self.pa_.pa_operation_unref(self.source_query_);
    self.source_query_ = nullptr;
    self.checking_source_ = false;
    if (!self.source_is_microphone_) {
      self.refuse_source();
    } else if (self.running_) {
      // Another microphone: what waited in the stream meanwhile is its audio.
      if (!self.read_available()) {
        self.lose();
      } else {
        self.flush();
      }
    }
    self.connection_.signal();
  }

  // Lock held, the stream ready on the server's default source: fails with
  // MA_NO_DEVICE when that is a monitor (or nothing the server can name).
  ma_result check_default_source(PulseConnection::Deadline deadline) noexcept {
    if (!ask_about_source()) {
      return MA_NO_DEVICE;
    }
    if (!connection_.wait_until([this] { return !checking_source_; }, deadline)) {
      forget_source_query();
      return connection_.good() ? MA_TIMEOUT : MA_FAILED_TO_OPEN_BACKEND_DEVICE;
    }
    return on_monitor_ ? MA_NO_DEVICE : MA_SUCCESS;
  }

  static void on_cork_done(pa_stream* /*stream*/, int success, void* self_pointer) {
    auto& self = *static_cast<PulseCapture*>(self_pointer);
    self.cork_result_ = success != 0 ? 1 : 0;
    self.connection_.signal();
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
    self.connection_.restart_timer(
        event, now + (self.batch_ms_ > 0 ? kBatchedWatchdogInterval : kWatchdogInterval));
  }

  const PulseApi& pa_;
  CaptureSink& sink_;
  // Declared before the stream's state: destroyed after the stream is gone.
  PulseConnection connection_;
  SourceMuteWatch mute_;
  pa_stream* stream_ = nullptr;
  pa_time_event* watchdog_ = nullptr;

  pa_operation* source_query_ = nullptr;  // what the stream's source is, on its way
  bool checking_source_ = false;          // ... and the stream is read not until it is back
  bool source_is_microphone_ = false;
  bool on_monitor_ = false;  // the stream's source is (or was) no microphone

  int cork_result_ = -1;    // -1 pending, 0 refused, 1 done
  int timing_answer_ = -1;  // the same for a question about the stream's timing
  pa_usec_t timing_answered_at_ = 0;
  ma_uint32 batch_ms_ = 0;
  ma_uint32 sample_rate_ = 0;
  bool uncorking_ = false;       // an uncork is on its way to the server
  bool running_ = false;         // delivering; false once stopped or lost
  bool reported_muted_ = false;  // what the sink was last told of the mute switch
  pa_usec_t last_data_ = 0;
  ma_uint32 bytes_per_frame_ = 0;
  ma_uint32 period_frames_ = 0;
  ma_uint32 granted_period_frames_ = 0;
  ma_uint32 granted_buffer_frames_ = 0;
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
