#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "capture/pcm_encoder.h"
#include "session/helper.h"
#include "wire/event_writer.h"
#include "wire/utf8.h"

namespace plovern {
namespace {

constexpr ma_uint32 kChunkFrames = 1600;  // 100 ms at 16 kHz
constexpr ma_uint32 kSampleRate = 16000;
constexpr const char* kChosenDeviceUnavailable = "The selected microphone is not available.";

void emit_session_event(const char* type, const std::string& session_id) {
  emit({{"type", type}, {"sessionId", session_id}});
}

}  // namespace

void Helper::run_session(const std::string& session_id, const std::string& device_id) {
  try {
    if (std::getenv("PLOVERN_SPEECH_STUB_TRANSCRIPT") != nullptr) {
      run_stub_session(session_id);  // never opens a device, chosen or not
    } else {
      run_capture_session(session_id, device_id);
    }
  } catch (const std::exception& error) {
    // Anything that escapes a session (the stub has no error path of its own,
    // and the capture session's own report can fail) must not take the
    // process down: report it once if that is still possible.
    try {
      emit_error("runtime_error", to_valid_utf8(error.what()), session_id);
    } catch (...) {
    }
  } catch (...) {
    try {
      emit_error("runtime_error", "The dictation session failed.", session_id);
    } catch (...) {
    }
  }
  finish_session(session_id);
}

void Helper::run_capture_session(const std::string& session_id, const std::string& device_id) {
  std::shared_ptr<CaptureContext> context;
  ma_device device{};
  bool device_initialized = false;
  bool device_running = false;
  std::unique_ptr<float[]> chunk;
  try {
    context = std::make_shared<CaptureContext>();
    if (request_.load() == kCancel) {
      emit_session_event("stopped", session_id);
      return;
    }
    publish_capture(context);

    ma_device_config config = ma_device_config_init(ma_device_type_capture);
    config.sampleRate = kSampleRate;
    config.capture.format = ma_format_f32;
    config.capture.channels = 1;
    // The parent names a device by the id that listDevices gave it; one that
    // does not fit an id, or holds a NUL, names no device there is.
    ma_device_id chosen{};
    if (!device_id.empty()) {
      if (device_id.size() >= sizeof chosen.pulse || device_id.find('\0') != std::string::npos) {
        throw std::runtime_error(kChosenDeviceUnavailable);
      }
      std::memcpy(chosen.pulse, device_id.data(), device_id.size());
    }
    config.capture.pDeviceID = device_id.empty() ? nullptr : &chosen;
    config.dataCallback = &Helper::capture_callback;
    config.notificationCallback = &Helper::notification_callback;
    config.pUserData = context.get();
    if (ma_device_init(nullptr, &config, &device) != MA_SUCCESS) {
      throw std::runtime_error(device_id.empty() ? "Failed to initialize the default microphone."
                                                 : kChosenDeviceUnavailable);
    }
    device_initialized = true;

    if (request_.load() == kCancel) {
      context->stopping.store(true);
      ma_device_uninit(&device);
      device_initialized = false;
      withdraw_capture(context);
      emit_session_event("stopped", session_id);
      return;
    }

    if (ma_device_start(&device) != MA_SUCCESS) {
      throw std::runtime_error("Failed to start microphone capture.");
    }
    device_running = true;
    emit_session_event("recording", session_id);

    chunk = std::make_unique<float[]>(kChunkFrames);
    bool request_handled = false;
    for (;;) {
      const std::uint64_t seen_generation = context->generation.load();
      if (!request_handled && request_.load() != kNone) {
        // A cancel wants nothing more; a stop wants what the device hands
        // over while it stops (the last frames it had captured), and no
        // callback runs once the stop has returned.
        const bool cancel = request_.load() == kCancel;
        if (cancel) {
          context->accepting.store(false);
        }
        context->stopping.store(true);
        if (device_running) {
          ma_device_stop(&device);
        }
        context->accepting.store(false);
        device_running = false;
        request_handled = true;
      }
      if (context->overflowed.load()) {
        throw std::runtime_error("Audio processing fell behind microphone capture.");
      }
      if (context->device_stopped.load()) {
        throw std::runtime_error("The microphone stopped unexpectedly.");
      }

      ma_uint32 frames = kChunkFrames;
      void* region = nullptr;
      // A region larger than asked for, or without storage, would overrun
      // `chunk`: treat it as the failed read it is.
      if (ma_pcm_rb_acquire_read(&context->ring_buffer, &frames, &region) != MA_SUCCESS ||
          frames > kChunkFrames || (frames > 0 && region == nullptr)) {
        throw std::runtime_error("Failed to read captured audio.");
      }
      if (frames > 0) {
        std::memcpy(chunk.get(), region, frames * sizeof(float));
        if (ma_pcm_rb_commit_read(&context->ring_buffer, frames) != MA_SUCCESS) {
          throw std::runtime_error("Failed to release captured audio.");
        }
      }

      const SessionRequest pending = request_.load();
      if (pending == kCancel) {
        break;
      }
      if (frames > 0) {
        emit_pcm(session_id, chunk.get(), frames);
        continue;
      }
      if (pending == kStop) {
        // A stop that arrived after this pass's request check has not stopped
        // the device yet: frames it captures until then would be lost by
        // leaving now, so go round once more to stop it and drain.
        if (request_handled) {
          break;
        }
        continue;
      }
      context->wait_for_change(seen_generation);
    }

    if (device_running) {
      context->stopping.store(true);
      ma_device_stop(&device);
      device_running = false;
    }
    ma_device_uninit(&device);
    device_initialized = false;
    withdraw_capture(context);
    emit_session_event("stopped", session_id);
    chunk.reset();
  } catch (const std::exception& error) {
    if (device_running) {
      context->stopping.store(true);
      ma_device_stop(&device);
    }
    if (device_initialized) {
      ma_device_uninit(&device);
    }
    if (context) {
      withdraw_capture(context);
    }
    chunk.reset();
    emit_error("runtime_error", error.what(), session_id);
  }
}

}  // namespace plovern
