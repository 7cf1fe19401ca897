// What a sound-system backend must provide to the device core (device.cpp),
// and what the core provides to it. The core owns the device state machine,
// the notifications and their once-only rules; a backend only moves audio.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio.h"
#include "audio/cancellation.h"

namespace plovern::audio {

// Called by a backend on its own audio thread, and from the owner's thread
// inside CaptureBackend::stop() while it hands over the last frames; never two
// calls at once, and each call ordered after the one before it.
class CaptureSink {
 public:
  // Captured f32 frames, in capture order: a whole period as soon as one has
  // gathered, and fewer when the sound system has nothing more to give for
  // now (so nothing waits in the backend for a period to fill).
  virtual void deliver(const float* frames, ma_uint32 frame_count) noexcept = 0;
  // Captured frames were lost before the backend could read them (an
  // overrun); capture goes on. Raised once per loss.
  virtual void overrun() noexcept = 0;
  // The stream ended without being asked to (server gone, source removed or
  // suspended, unrecoverable error, no data for 3 s). The backend delivers
  // nothing after this call. The core raises the single `stopped`
  // notification unless a requested stop won the race.
  virtual void lost() noexcept = 0;
  // The sound server's mute switch for the source being recorded, each time
  // it differs from what the sink was last told (which is "not muted" at each
  // start): once the stream has started, and whenever it changes or the
  // stream moves to another source. A backend without such a switch (ALSA)
  // never calls it.
  virtual void source_muted(bool /*muted*/) noexcept {}

 protected:
  ~CaptureSink() = default;
};

// One opened capture stream. All methods are called from the thread that owns
// the ma_device (never from the audio thread), one at a time.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;  // releases everything; no sink call runs after it returns
  // Begin delivering to the sink about once per period.
  virtual ma_result start() = 0;
  // Stop delivering. Frames the sound system had already handed to the
  // backend are delivered first (partial periods too); then, on return, no
  // sink call is running and none will run until the next start(). Never
  // waits for audio to arrive, and never longer than a short bound for a
  // backend thread stuck in its library. Safe after lost().
  virtual void stop() noexcept = 0;
  // How long captured audio may gather before it is delivered (see
  // set_capture_batch in audio.h for what callers are promised). Started or
  // not; it stays until changed. A backend that cannot batch ignores it.
  // Returns, on a change to 0, how many of the frames still to come were
  // captured before the call (what the server holds); else 0.
  virtual ma_uint32 set_batch(ma_uint32 /*milliseconds*/) noexcept { return 0; }
  // Period delivered, in frames.
  virtual ma_uint32 period_frames() const noexcept = 0;
  // What the sound system granted: its own period (the server's fragment) and
  // buffer, in frames.
  virtual ma_uint32 granted_period_frames() const noexcept = 0;
  virtual ma_uint32 granted_buffer_frames() const noexcept = 0;
};

struct CaptureParams {
  ma_uint32 sample_rate;    // e.g. 16000
  ma_uint32 channels;       // 1
  ma_uint32 period_frames;  // requested period
  ma_uint32 periods;        // requested buffering in periods
  // The device to record, NUL-terminated. Empty: the system's default, which
  // the stream follows when the default changes. Named: that device only; the
  // stream never moves elsewhere, and the device going away is lost().
  ma_device_id device;
  // Shared by every backend that ma_device_init tries: the open gives up at
  // this moment (steady clock), whatever it was waiting for.
  std::chrono::steady_clock::time_point deadline;
  // Null, or what cuts the open short sooner: every wait of the open, and of
  // the stream's start(), also ends once it is cancelled (cancellation.h).
  // Outlives the stream.
  Cancellation* cancellation = nullptr;
};

// The backends that ma_device_init and ma_context_enumerate_devices try, in
// order: the context's list, or without a context PulseAudio (which also
// reaches PipeWire desktops) and then ALSA. The caller has checked that a
// context names at least one backend.
std::span<const ma_backend> backend_order(const ma_context* context) noexcept;

// Each returns MA_SUCCESS and a stream bound to `sink`, or a failure code with
// nothing left open, by params.deadline. MA_TIMEOUT means a sound system that
// was reached and then did not answer in time: no other backend is tried
// after it (the time is spent, and ALSA's `default` is often the same server).
// Any failure once params.cancellation is cancelled counts as MA_CANCELLED,
// which also ends the search. So does MA_NO_DEVICE from PulseAudio for the
// default device: the server's default source is a monitor (what a sink
// plays), which is never recorded, and ALSA's `default` is often the pulse
// plugin to that same server.
//
// A default PulseAudio stream follows the server's default source; if the
// server moves it to a monitor, that is lost(). Named streams never move.
ma_result open_pulse_capture(const CaptureParams& params, CaptureSink& sink,
                             std::unique_ptr<CaptureBackend>& out);
ma_result open_alsa_capture(const CaptureParams& params, CaptureSink& sink,
                            std::unique_ptr<CaptureBackend>& out);

// The capture devices of one sound system, in its order (see
// ma_context_enumerate_devices for what is listed). MA_SUCCESS when the system
// answered, with or without devices; a failure code, and `out` empty, when it
// cannot be reached. Bounded in time like an open. Any thread.
ma_result list_pulse_capture_devices(std::vector<ma_device_info>& out);
ma_result list_alsa_capture_devices(std::vector<ma_device_info>& out);

// Whether `name` is a capture PCM that the ALSA device hints list. A PCM name
// can carry a plugin's arguments (a file to write, a command to run), so a
// name that comes from outside is opened only when the system lists it.
bool alsa_capture_pcm_listed(const char* name);

}  // namespace plovern::audio
