// The device core: configuration defaults, backend choice, and the state
// machine that turns what a backend reports into the started/stopped
// notifications with their once-only rules. Backends only move audio
// (backend.h); everything a caller can observe about states is decided here.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "audio/audio.h"
#include "audio/backend.h"

namespace plovern::audio {
namespace {

constexpr ma_uint32 kDefaultSampleRate = 16000;
constexpr ma_uint32 kDefaultPeriodMilliseconds = 10;
constexpr ma_uint32 kDefaultPeriods = 3;
constexpr ma_uint32 kMaxChannels = 32;
// One limit for the whole open, however many backends it tries: a sound
// server that accepts the connection and then hangs fails the open after
// this, not after each backend's own wait in turn.
constexpr auto kOpenTimeout = std::chrono::seconds(2);

}  // namespace

class DeviceCore final : public CaptureSink {
 public:
  DeviceCore(ma_device* device, const ma_device_config& config) noexcept
      : device_(device),
        data_callback_(config.dataCallback),
        notification_callback_(config.notificationCallback),
        cancellation_(config.pCancellation) {}

  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;

  // Owner thread. Releases the backend; no sink call runs after this.
  ~DeviceCore() { backend_.reset(); }

  void attach(std::unique_ptr<CaptureBackend> backend) noexcept { backend_ = std::move(backend); }
  const CaptureBackend& backend() const noexcept { return *backend_; }

  ma_result start() noexcept {
    State state = state_.load();
    if (state == State::kStarted) {
      return MA_INVALID_OPERATION;
    }
    if (state == State::kLost) {
      // Stopped by itself and not yet stopped by the owner: settle that first
      // (its one notification is already out), then start afresh.
      backend_->stop();
      state_.store(State::kStopped);
    }
    state_.store(State::kStarting);
    ma_result result = MA_FAILED_TO_START_BACKEND_DEVICE;
    try {
      result = backend_->start();
    } catch (...) {
    }
    if (result != MA_SUCCESS) {
      backend_->stop();
      state_.store(State::kStopped);
      return is_cancelled(cancellation_) ? MA_CANCELLED : result;
    }
    notify(ma_device_notification_type_started);
    state = State::kStarting;
    if (!state_.compare_exchange_strong(state, State::kStarted)) {
      // The stream died while it was being started, before the started
      // notification was out. Its stop is raised here, after the start, on the
      // owner thread: a stopped notification that overtook the started one
      // would read as a start that never ended.
      state_.store(State::kLost);
      notify(ma_device_notification_type_stopped);
    }
    return MA_SUCCESS;
  }

  ma_result stop() noexcept {
    if (state_.load() == State::kStopped) {
      return MA_SUCCESS;
    }
    // After this no sink call runs, so a lost() racing with this stop has
    // either finished (and raised its notification) or will never happen.
    backend_->stop();
    if (state_.exchange(State::kStopped) == State::kStarted) {
      notify(ma_device_notification_type_stopped);
    }
    return MA_SUCCESS;
  }

  ma_uint32 set_batch(ma_uint32 milliseconds) noexcept { return backend_->set_batch(milliseconds); }

  // Audio thread, or the owner thread inside backend_->stop() (see backend.h).
  void deliver(const float* frames, ma_uint32 frame_count) noexcept override {
    if (data_callback_ != nullptr && state_.load(std::memory_order_relaxed) != State::kLost) {
      data_callback_(device_, nullptr, frames, frame_count);
    }
  }

  // Audio thread. Only a running device reports it: before the started
  // notification is out it would read as an overrun of no run at all.
  void overrun() noexcept override {
    if (state_.load() == State::kStarted) {
      notify(ma_device_notification_type_overrun);
    }
  }

  // Audio thread. Only while a run is on: a stopped device has no source.
  void source_muted(bool muted) noexcept override {
    const State state = state_.load();
    if (state == State::kStarting || state == State::kStarted) {
      notify(muted ? ma_device_notification_type_muted : ma_device_notification_type_unmuted);
    }
  }

  // Audio thread: the stream ended without being asked to.
  void lost() noexcept override {
    State state = state_.load();
    for (;;) {
      State next;
      if (state == State::kStarted) {
        next = State::kLost;
      } else if (state == State::kStarting) {
        next = State::kLostWhileStarting;
      } else {
        return;  // a requested stop won the race; it raises the notification
      }
      if (state_.compare_exchange_weak(state, next)) {
        if (next == State::kLost) {
          notify(ma_device_notification_type_stopped);
        }
        return;
      }
    }
  }

 private:
  // kStarted -> kLost (by itself) or kStopped (by request): whichever wins the
  // exchange raises the one stopped notification of that run.
  enum class State { kStopped, kStarting, kStarted, kLostWhileStarting, kLost };

  void notify(ma_device_notification_type type) const noexcept {
    if (notification_callback_ != nullptr) {
      ma_device_notification notification{};
      notification.pDevice = device_;
      notification.type = type;
      notification_callback_(&notification);
    }
  }

  ma_device* device_;
  ma_device_data_proc data_callback_;
  ma_device_notification_proc notification_callback_;
  Cancellation* cancellation_;
  std::unique_ptr<CaptureBackend> backend_;
  std::atomic<State> state_{State::kStopped};
};

std::span<const ma_backend> backend_order(const ma_context* context) noexcept {
  static constexpr ma_backend kDefaultOrder[] = {ma_backend_pulseaudio, ma_backend_alsa};
  if (context == nullptr) {
    return kDefaultOrder;
  }
  return {context->pBackends, context->backendCount};
}

namespace {

ma_result open_backend(ma_backend backend, const CaptureParams& params, CaptureSink& sink,
                       std::unique_ptr<CaptureBackend>& out) noexcept {
  try {
    switch (backend) {
      case ma_backend_pulseaudio:
        return open_pulse_capture(params, sink, out);
      case ma_backend_alsa:
        return open_alsa_capture(params, sink, out);
    }
  } catch (const std::bad_alloc&) {
    out.reset();
    return MA_OUT_OF_MEMORY;
  } catch (...) {
    out.reset();
    return MA_ERROR;
  }
  return MA_INVALID_ARGS;
}

}  // namespace
}  // namespace plovern::audio

using plovern::audio::DeviceCore;

ma_device_config ma_device_config_init(ma_device_type deviceType) {
  ma_device_config config{};
  config.deviceType = deviceType;
  return config;
}

ma_result ma_device_init(ma_context* pContext, const ma_device_config* pConfig,
                         ma_device* pDevice) {
  if (pConfig == nullptr || pDevice == nullptr) {
    return MA_INVALID_ARGS;
  }
  pDevice->pCore = nullptr;
  if (pConfig->deviceType != ma_device_type_capture ||
      pConfig->capture.channels > plovern::audio::kMaxChannels) {
    return MA_INVALID_ARGS;
  }
  if (pConfig->capture.format != ma_format_f32 && pConfig->capture.format != ma_format_unknown) {
    return MA_FORMAT_NOT_SUPPORTED;
  }
  if (pContext != nullptr && (pContext->backendCount == 0 || pContext->pBackends == nullptr)) {
    return MA_INVALID_ARGS;
  }

  plovern::audio::CaptureParams params{};
  params.sample_rate =
      pConfig->sampleRate != 0 ? pConfig->sampleRate : plovern::audio::kDefaultSampleRate;
  params.channels = pConfig->capture.channels != 0 ? pConfig->capture.channels : 1;
  const ma_uint64 period_ms = pConfig->periodSizeInMilliseconds != 0
                                  ? pConfig->periodSizeInMilliseconds
                                  : plovern::audio::kDefaultPeriodMilliseconds;
  const ma_uint64 period_frames = pConfig->periodSizeInFrames != 0
                                      ? pConfig->periodSizeInFrames
                                      : period_ms * params.sample_rate / 1000;
  if (period_frames == 0 || period_frames > params.sample_rate * 10ull) {
    return MA_INVALID_ARGS;
  }
  params.period_frames = static_cast<ma_uint32>(period_frames);
  params.periods = pConfig->periods != 0 ? pConfig->periods : plovern::audio::kDefaultPeriods;
  if (const ma_device_id* id = pConfig->capture.pDeviceID; id != nullptr) {
    if (std::memchr(id->name, '\0', sizeof id->name) == nullptr) {
      return MA_INVALID_ARGS;  // not a name: it would be read past its end
    }
    params.device = *id;
  }
  params.deadline = std::chrono::steady_clock::now() + plovern::audio::kOpenTimeout;
  params.cancellation = pConfig->pCancellation;

  std::unique_ptr<DeviceCore> core(new (std::nothrow) DeviceCore(pDevice, *pConfig));
  if (core == nullptr) {
    return MA_OUT_OF_MEMORY;
  }
  ma_result result = MA_NO_BACKEND;
  for (const ma_backend kind : plovern::audio::backend_order(pContext)) {
    if (plovern::audio::is_cancelled(params.cancellation)) {
      return MA_CANCELLED;
    }
    std::unique_ptr<plovern::audio::CaptureBackend> backend;
    result = plovern::audio::open_backend(kind, params, *core, backend);
    if (result == MA_SUCCESS && backend != nullptr) {
      core->attach(std::move(backend));
      pDevice->pUserData = pConfig->pUserData;
      pDevice->type = ma_device_type_capture;
      pDevice->sampleRate = params.sample_rate;
      pDevice->capture.format = ma_format_f32;
      pDevice->capture.channels = params.channels;
      const auto& opened = core->backend();
      pDevice->capture.internalPeriodSizeInFrames = opened.granted_period_frames();
      pDevice->capture.internalPeriods =
          opened.granted_period_frames() == 0
              ? 0
              : (opened.granted_buffer_frames() + opened.granted_period_frames() - 1) /
                    opened.granted_period_frames();
      pDevice->periodSizeInFrames = opened.period_frames();
      pDevice->periods = params.periods;
      pDevice->backend = kind;
      pDevice->pCore = core.release();
      return MA_SUCCESS;
    }
    if (result == MA_SUCCESS) {
      result = MA_ERROR;
    }
    if (plovern::audio::is_cancelled(params.cancellation)) {
      return MA_CANCELLED;  // whatever the backend made of the wait it was in
    }
    if (result == MA_TIMEOUT) {
      break;  // the server was reached and hung: the shared time is spent
    }
    if (result == MA_NO_DEVICE && kind == ma_backend_pulseaudio && params.device.name[0] == '\0') {
      break;  // the server's default is a monitor, and so would ALSA's `default` be
    }
  }
  return result;
}

ma_result ma_device_start(ma_device* pDevice) {
  if (pDevice == nullptr || pDevice->pCore == nullptr) {
    return MA_INVALID_ARGS;
  }
  return pDevice->pCore->start();
}

ma_result ma_device_stop(ma_device* pDevice) {
  if (pDevice == nullptr || pDevice->pCore == nullptr) {
    return MA_INVALID_ARGS;
  }
  return pDevice->pCore->stop();
}

ma_result plovern::audio::set_capture_batch(ma_device* device, ma_uint32 milliseconds,
                                            ma_uint32* pCapturedBefore) noexcept {
  if (pCapturedBefore != nullptr) {
    *pCapturedBefore = 0;
  }
  if (device == nullptr || device->pCore == nullptr) {
    return MA_INVALID_ARGS;
  }
  const ma_uint32 captured_before = device->pCore->set_batch(milliseconds);
  if (pCapturedBefore != nullptr) {
    *pCapturedBefore = captured_before;
  }
  return MA_SUCCESS;
}

void ma_device_uninit(ma_device* pDevice) {
  if (pDevice == nullptr || pDevice->pCore == nullptr) {
    return;
  }
  pDevice->pCore->stop();
  delete pDevice->pCore;
  pDevice->pCore = nullptr;
}
