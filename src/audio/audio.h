// The capture device and PCM ring buffer API that the capture code is written
// against: the ma_* names, values and semantics of the well-known C audio API,
// implemented by this project over the system's own sound libraries (loaded at
// run time, so the helper runs where they are absent).
//
// Only what the helper needs is here: f32 capture from the default or a named
// device, the list of capture devices, the SPSC PCM ring buffer, the
// started/stopped notifications, and notifications of its own (an overrun,
// the source's mute switch).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using ma_uint8 = std::uint8_t;
using ma_uint32 = std::uint32_t;
using ma_uint64 = std::uint64_t;
using ma_bool32 = ma_uint32;
using ma_result = int;

inline constexpr ma_bool32 MA_TRUE = 1;
inline constexpr ma_bool32 MA_FALSE = 0;

inline constexpr ma_result MA_SUCCESS = 0;
inline constexpr ma_result MA_ERROR = -1;
inline constexpr ma_result MA_INVALID_ARGS = -2;
inline constexpr ma_result MA_INVALID_OPERATION = -3;
inline constexpr ma_result MA_OUT_OF_MEMORY = -4;
inline constexpr ma_result MA_TIMEOUT = -34;
inline constexpr ma_result MA_CANCELLED = -51;
inline constexpr ma_result MA_NO_BACKEND = -103;
inline constexpr ma_result MA_NO_DEVICE = -104;
inline constexpr ma_result MA_FORMAT_NOT_SUPPORTED = -200;
inline constexpr ma_result MA_FAILED_TO_INIT_BACKEND = -300;
inline constexpr ma_result MA_FAILED_TO_OPEN_BACKEND_DEVICE = -302;
inline constexpr ma_result MA_FAILED_TO_START_BACKEND_DEVICE = -303;

enum ma_format {
  ma_format_unknown = 0,
  ma_format_u8 = 1,
  ma_format_s16 = 2,
  ma_format_s24 = 3,
  ma_format_s32 = 4,
  ma_format_f32 = 5,
};

enum ma_device_type {
  ma_device_type_playback = 1,
  ma_device_type_capture = 2,
  ma_device_type_duplex = 3,
};

enum ma_device_notification_type {
  ma_device_notification_type_started = 0,
  ma_device_notification_type_stopped = 1,
  ma_device_notification_type_rerouted = 2,
  ma_device_notification_type_interruption_began = 3,
  ma_device_notification_type_interruption_ended = 4,
  ma_device_notification_type_unlocked = 5,
  // This layer's own, kept well clear of the values above: captured frames
  // were lost before the layer could read them (the device overran). Raised
  // from the audio thread while the device runs; the device goes on running.
  ma_device_notification_type_overrun = 0x100,
  // The sound server's mute switch for the recorded source was turned on, or
  // off (also for the source a default-device stream has moved to). Raised
  // from the audio thread while the device runs: muted when the source is
  // muted at the start, then at each change. Only a server has the switch:
  // never on ALSA.
  ma_device_notification_type_muted = 0x101,
  ma_device_notification_type_unmuted = 0x102,
};

enum ma_backend {
  ma_backend_pulseaudio = 0,
  ma_backend_alsa = 1,
};

namespace plovern::audio {
class DeviceCore;
class Cancellation;
}  // namespace plovern::audio

struct ma_device;

struct ma_device_notification {
  ma_device* pDevice;
  ma_device_notification_type type;
};

using ma_device_data_proc = void (*)(ma_device* pDevice, void* pOutput, const void* pInput,
                                     ma_uint32 frameCount);
using ma_device_notification_proc = void (*)(const ma_device_notification* pNotification);

// A device as its sound system names it: a PulseAudio (or PipeWire) source
// name, or an ALSA PCM name from the device hints. Each backend writes and
// reads its own member; the names share their storage. A name that does not
// fit cannot be listed or opened.
union ma_device_id {
  char pulse[256];
  char alsa[256];
  // This layer's own: the same name for code that does not know which
  // backend listed the device (a caller that keeps ids, or passes one back
  // to ma_device_init). GCC and clang define reading it through another
  // member as the same bytes.
  char name[256];
};

// One capture device as ma_context_enumerate_devices reports it.
struct ma_device_info {
  ma_device_id id;
  char name[256];  // the description the desktop shows, UTF-8, cut at a character boundary
  ma_bool32 isDefault;
};

struct ma_device_config {
  ma_device_type deviceType;
  // This layer's own (audio/cancellation.h): null, or what cuts this device's
  // open and starts short from another thread. Must outlive the device.
  plovern::audio::Cancellation* pCancellation;
  ma_uint32 sampleRate;
  ma_uint32 periodSizeInFrames;        // 0: the layer's default
  ma_uint32 periodSizeInMilliseconds;  // 0: the layer's default (10 ms)
  ma_uint32 periods;                   // 0: the layer's default (3)
  ma_device_data_proc dataCallback;
  ma_device_notification_proc notificationCallback;
  void* pUserData;
  struct {
    const ma_device_id* pDeviceID;  // null or an empty name: the default device
    ma_format format;
    ma_uint32 channels;
  } capture;
};

// Optional: lists the backends to try, in order. The capture code never uses
// one; the layer's tests use it to force a backend.
struct ma_context {
  const ma_backend* pBackends;
  ma_uint32 backendCount;
};

// Caller-owned, zero-filled before ma_device_init.
struct ma_device {
  void* pUserData;
  ma_device_type type;
  ma_uint32 sampleRate;
  struct {
    ma_format format;
    ma_uint32 channels;
    // What the sound system granted under the layer: its period (for a
    // server, the fragment it sends) and how many of them it buffers.
    ma_uint32 internalPeriodSizeInFrames;
    ma_uint32 internalPeriods;
  } capture;
  ma_uint32 periodSizeInFrames;  // what the data callback gets per period
  ma_uint32 periods;
  ma_backend backend;  // which backend opened it
  plovern::audio::DeviceCore* pCore;
};

// Called once per device, in the order the sound system lists them; return
// MA_FALSE to stop early. Runs on the enumerating thread, after the sound
// system's own callbacks have returned, so it may do anything but enumerate.
using ma_enum_devices_callback_proc = ma_bool32 (*)(ma_context* pContext, ma_device_type deviceType,
                                                    const ma_device_info* pInfo, void* pUserData);

// Lists the capture devices (only capture: playback is not supported) of the
// first backend, in the context's order (PulseAudio, then ALSA without one),
// whose sound system answers; a backend that answers with no device ends the
// search with an empty list. PulseAudio leaves out the monitors of outputs and
// marks the server's default source; ALSA lists the capture PCMs of its device
// hints that belong to a sound card, and `default`, which it marks.
// MA_NO_BACKEND when no sound system answers. Bounded in time like
// ma_device_init (about 2 s against a server that hangs). Callable from any
// thread, also while devices are open.
ma_result ma_context_enumerate_devices(ma_context* pContext, ma_enum_devices_callback_proc callback,
                                       void* pUserData);

ma_device_config ma_device_config_init(ma_device_type deviceType);
ma_result ma_device_init(ma_context* pContext, const ma_device_config* pConfig, ma_device* pDevice);
ma_result ma_device_start(ma_device* pDevice);
ma_result ma_device_stop(ma_device* pDevice);
void ma_device_uninit(ma_device* pDevice);

namespace plovern::audio {

// This layer's own: how long captured audio may gather before the data
// callback gets it. Called from the device's owner thread (the one that
// starts and stops it, one call at a time with those), started or not; it
// stays until changed. MA_INVALID_ARGS for a device not initialised.
//
// 0, the default: each period as soon as it has been captured. Above 0: the
// sound system is asked to send fragments of about that length (PulseAudio,
// and PipeWire through its pulse server), and the layer itself lets what
// arrives gather for up to that long between looks, so an idle stream costs
// a few wake-ups a second; the callback then gets the gathered audio in
// periods, in order, at once. Nothing is lost or repeated by it, the stopped
// and overrun notifications come as always, and a stream that delivers
// nothing for 3 s is still lost (a loss may then show up to a second
// later). ALSA keeps the period the device granted and raises the PCM's
// wake-up threshold instead, to whole periods, at most the buffer less two
// periods; a plugin that ignores the threshold still wakes per period.
//
// A change back to 0 takes effect at once: before it returns, what the
// sound system had handed to the layer (ALSA: what the PCM holds) has
// reached the data callback (on the audio thread; the wait is bounded,
// about 0.1 s against a server that does not answer or an ALSA plugin stuck
// in a call). What the server itself still gathered comes next, as the
// first of the periods that follow. `pCapturedBefore` (may be null) then
// gets how many of those next frames were captured before the call: the
// server's own count of what it queued for the stream and what its source
// buffered, less what the source captured since the call began, so never
// more than the truth by more than the server's own rounding; 0 where the
// server holds nothing (ALSA, PulseAudio's pipe source) or cannot tell.
ma_result set_capture_batch(ma_device* device, ma_uint32 milliseconds,
                            ma_uint32* pCapturedBefore = nullptr) noexcept;

}  // namespace plovern::audio

struct ma_allocation_callbacks;

// Single-producer single-consumer ring buffer of PCM frames.
struct ma_pcm_rb {
  void* pBuffer;
  ma_uint32 subbufferSizeInFrames;  // capacity in frames
  ma_uint32 bytesPerFrame;
  ma_format format;
  ma_uint32 channels;
  ma_bool32 ownsBuffer;
  // Offsets in frames; the top bit of each is its wrap flag.
  std::atomic<ma_uint32> encodedReadOffset;
  std::atomic<ma_uint32> encodedWriteOffset;
};

ma_result ma_pcm_rb_init_ex(ma_format format, ma_uint32 channels, ma_uint32 subbufferSizeInFrames,
                            ma_uint32 subbufferCount, ma_uint32 subbufferStrideInFrames,
                            void* pOptionalPreallocatedBuffer,
                            const ma_allocation_callbacks* pAllocationCallbacks, ma_pcm_rb* pRB);
void ma_pcm_rb_uninit(ma_pcm_rb* pRB);
ma_result ma_pcm_rb_acquire_write(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut);
ma_result ma_pcm_rb_commit_write(ma_pcm_rb* pRB, ma_uint32 sizeInFrames);
ma_result ma_pcm_rb_acquire_read(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut);
ma_result ma_pcm_rb_commit_read(ma_pcm_rb* pRB, ma_uint32 sizeInFrames);
