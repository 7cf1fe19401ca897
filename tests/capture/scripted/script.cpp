/*
 * Plays the sound system for the capture session, all through the single AudioScript that
 * audio_script() returns. The scripted ma_device_* functions record the session's device and
 * configuration there, and the deliver and stop methods then invoke the callbacks found in that
 * configuration. The ring buffer functions pass on to the real ones, adding counts, hooks and
 * chosen failures. device_mutex guards the device state and is held while a callback runs, whereas
 * hooks run without it. Broken call orders are mostly recorded as violations for the test to read
 * later, not thrown.
 */
#include "script.h"

#include <algorithm>

#include "audio/device_changes.h"
#include "capture/capture_context.h"

// The real ring buffer, compiled under these names (real_ring_buffer.cpp).
ma_result real_ma_pcm_rb_init_ex(ma_format format, ma_uint32 channels,
                                 ma_uint32 subbufferSizeInFrames, ma_uint32 subbufferCount,
                                 ma_uint32 subbufferStrideInFrames,
                                 void* pOptionalPreallocatedBuffer,
                                 const ma_allocation_callbacks* pAllocationCallbacks,
                                 ma_pcm_rb* pRB);
void real_ma_pcm_rb_uninit(ma_pcm_rb* pRB);
ma_result real_ma_pcm_rb_acquire_write(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames,
                                       void** ppBufferOut);
ma_result real_ma_pcm_rb_commit_write(ma_pcm_rb* pRB, ma_uint32 sizeInFrames);
ma_result real_ma_pcm_rb_acquire_read(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut);
ma_result real_ma_pcm_rb_commit_read(ma_pcm_rb* pRB, ma_uint32 sizeInFrames);

namespace {

using plovern::CaptureContext;
using plovern::test::AudioScript;

using Lock = std::lock_guard<std::mutex>;

// Raises a notification; the caller holds device_mutex.
void notify(AudioScript& script, ma_device_notification_type type) {
  // Passes script.device on to the callback, so it has to run while that pointer is still set.
  const ma_device_notification notification{script.device, type};
  script.config.notificationCallback(&notification);
}

// A stop that the session issues must come after it set `stopping`, or the
// notification would read as the microphone stopping by itself.
void check_stopping(AudioScript& script, const char* call) {
  // Relies on the session having put its CaptureContext in pUserData of the configuration that
  // ma_device_init copied.
  const auto* context = static_cast<const CaptureContext*>(script.config.pUserData);
  if (!context->stopping.load()) {
    script.violation(std::string(call) + " stopped the device without `stopping` set");
  }
}

}  // namespace

namespace plovern::test {

// Built on first use and shared by the whole process, so settings and counts carry over from one
// test to the next until reset() is called.
AudioScript& audio_script() {
  static AudioScript script;
  return script;
}

void AudioScript::reset() {
  rb_init_result = MA_SUCCESS;
  device_init_result = MA_SUCCESS;
  device_start_result = MA_SUCCESS;
  fail_acquire_read_call = 0;
  fail_commit_read_call = 0;
  // An empty hook is skipped, because callers test it before the call.
  on_rb_init = nullptr;
  on_device_init = nullptr;
  on_device_start = nullptr;
  on_device_stop = nullptr;
  while_stopping = nullptr;
  on_acquire_read = nullptr;
  after_acquire_read = nullptr;
  for (auto* counter : {&rb_inits, &rb_uninits, &device_init_calls, &device_inits, &device_uninits,
                        &starts, &stops, &acquire_reads, &commit_reads}) {
    counter->store(0);
  }
  // Kept out of the loop above because these two atomics hold other types than int.
  frames_stored.store(0);
  held_at_switch.store(0);
  // Leftovers are noted under device_mutex but reported only after the old violations are cleared,
  // or the clear would wipe the report. The inner block also releases device_mutex before
  // violations_mutex_ is taken.
  bool alive = false;
  {
    Lock lock(device_mutex);
    alive = device != nullptr || !live_ring_buffers.empty();
    config = ma_device_config{};
    had_context = false;
    runs = 0;
  }
  Lock lock(violations_mutex_);
  violations_.clear();
  if (alive) {
    violations_.push_back("reset while a device or ring buffer is still alive");
  }
}

bool AudioScript::deliver(const float* frames, ma_uint32 count) {
  // True means that the data callback ran, even if it stored none of the frames: runs is at least
  // 1 once a start has set `running`.
  return deliver_in_run(frames, count).run != 0;
}

AudioScript::Delivery AudioScript::deliver_in_run(const float* frames, ma_uint32 count) {
  // Held through the callback, so a stop or uninit on another thread waits for the delivery to
  // finish. The mutex is not recursive, so the callback must not call anything here that locks it.
  Lock lock(device_mutex);
  if (device == nullptr || !running) {
    return {};
  }
  // The callback reports no count, so it is taken from what ma_pcm_rb_commit_write adds meanwhile.
  // With 480 before and 580 after a delivery of 160 frames, `stored` is 100.
  const std::uint64_t before = frames_stored.load();
  config.dataCallback(device, nullptr, frames, count);
  return {runs, static_cast<ma_uint32>(frames_stored.load() - before)};
}

bool AudioScript::deliver(const std::vector<float>& frames) {
  // An empty vector still reaches the data callback of a running device, with a count of 0.
  return deliver(frames.data(), static_cast<ma_uint32>(frames.size()));
}

bool AudioScript::stop_by_itself() {
  Lock lock(device_mutex);
  if (device == nullptr || !running) {
    return false;
  }
  // Cleared before the notification, so a later ma_device_stop finds the device stopped and
  // neither checks `stopping` nor notifies a second time.
  running = false;
  notify(*this, ma_device_notification_type_stopped);
  return true;
}

bool AudioScript::overrun() {
  Lock lock(device_mutex);
  if (device == nullptr || !running) {
    return false;
  }
  // `running` stays set, so deliveries go on afterwards.
  notify(*this, ma_device_notification_type_overrun);
  return true;
}

ScriptCounts AudioScript::counts() const {
  // Filled by position, so the order must match the fields of ScriptCounts. The counters are
  // loaded one by one; while a session runs, the values may belong to slightly different moments.
  return {rb_inits.load(),     rb_uninits.load(),     device_init_calls.load(),
          device_inits.load(), device_uninits.load(), starts.load(),
          stops.load()};
}

bool AudioScript::wait_for_destroyed_contexts(int count, std::chrono::seconds patience) {
  std::unique_lock<std::mutex> lock(device_mutex);
  // ma_pcm_rb_uninit raises the count and notifies under this same mutex, so no wake-up is lost
  // between test and wait. If the count has been reached already, this returns at once.
  return ring_buffer_freed.wait_for(lock, patience, [&] { return rb_uninits.load() >= count; });
}

std::vector<std::string> AudioScript::violations() const {
  Lock lock(violations_mutex_);
  return violations_;
}

ma_device_config AudioScript::last_config() const {
  Lock lock(device_mutex);
  return config;
}

bool AudioScript::last_init_had_context() const {
  Lock lock(device_mutex);
  return had_context;
}

void AudioScript::violation(std::string what) {
  // Often called with device_mutex held, so the lock order is device_mutex first, then this one.
  Lock lock(violations_mutex_);
  violations_.push_back(std::move(what));
}

}  // namespace plovern::test

using plovern::test::audio_script;

ma_device_config ma_device_config_init(ma_device_type deviceType) {
  // Zero-fills the rest, so the callbacks and pUserData are null until the session sets them.
  ma_device_config config{};
  config.deviceType = deviceType;
  return config;
}

ma_result ma_device_init(ma_context* pContext, const ma_device_config* pConfig,
                         ma_device* pDevice) {
  AudioScript& script = audio_script();
  ++script.device_init_calls;
  {
    std::lock_guard<std::mutex> lock(script.device_mutex);
    // Stored before the hook and the scripted failure, so last_config() also shows the
    // configuration of an init that failed.
    script.config = *pConfig;
    script.had_context = pContext != nullptr;
    if (script.device != nullptr) {
      script.violation("a second device was initialised while one is open");
    }
    if (pDevice->pUserData != nullptr || pDevice->pCore != nullptr) {
      script.violation("ma_device_init was given a device that is not zero-filled");
    }
  }
  // The lock is released first, so that the hook may itself call script methods that take it.
  if (script.on_device_init) {
    script.on_device_init();
  }
  if (script.device_init_result != MA_SUCCESS) {
    return script.device_init_result;
  }
  // Only a successful init registers the device; until then deliveries are refused.
  std::lock_guard<std::mutex> lock(script.device_mutex);
  pDevice->pUserData = pConfig->pUserData;
  pDevice->type = pConfig->deviceType;
  pDevice->sampleRate = pConfig->sampleRate;
  script.device = pDevice;
  script.running = false;
  ++script.device_inits;
  return MA_SUCCESS;
}

ma_result ma_device_start(ma_device* pDevice) {
  AudioScript& script = audio_script();
  // Counts attempts, including the ones that fail below.
  ++script.starts;
  {
    std::lock_guard<std::mutex> lock(script.device_mutex);
    if (script.device == nullptr || script.device != pDevice) {
      script.violation("ma_device_start on a device that is not initialised");
      return MA_INVALID_OPERATION;
    }
    // A scripted failure leaves the device stopped, with no notification and no new run number.
    if (script.device_start_result != MA_SUCCESS) {
      return script.device_start_result;
    }
    script.running = true;
    ++script.runs;
    notify(script, ma_device_notification_type_started);
  }
  if (script.on_device_start) {
    script.on_device_start();
  }
  return MA_SUCCESS;
}

ma_result ma_device_stop(ma_device* pDevice) {
  AudioScript& script = audio_script();
  ++script.stops;
  // Runs before the lock is taken and before `running` is cleared, so the hook can still deliver
  // last frames to the session.
  if (script.while_stopping) {
    script.while_stopping();
  }
  {
    std::lock_guard<std::mutex> lock(script.device_mutex);
    if (script.device == nullptr || script.device != pDevice) {
      script.violation("ma_device_stop on a device that is not initialised");
      return MA_INVALID_OPERATION;
    }
    // Stopping a device that is already stopped raises no second notification but still succeeds
    // and runs on_device_stop.
    if (script.running) {
      check_stopping(script, "ma_device_stop");
      script.running = false;
      notify(script, ma_device_notification_type_stopped);
    }
  }
  if (script.on_device_stop) {
    script.on_device_stop();
  }
  return MA_SUCCESS;
}

// Batching changes only how often a real device delivers, never what: the
// script delivers when the test says, whatever the batch. What a server
// would still hold at the change back is the script's to say.
ma_result plovern::audio::set_capture_batch(ma_device* device, ma_uint32 milliseconds,
                                            ma_uint32* pCapturedBefore) noexcept {
  AudioScript& script = audio_script();
  // Written before the device check, so the caller gets a value even when the call fails. Only a
  // switch back to 0 ms reports held frames: with held_at_switch at 320, a batch of 0 gives 320
  // and a batch of 100 gives 0.
  if (pCapturedBefore != nullptr) {
    *pCapturedBefore = milliseconds == 0 ? script.held_at_switch.load() : 0;
  }
  std::lock_guard<std::mutex> lock(script.device_mutex);
  if (script.device == nullptr || script.device != device) {
    script.violation("set_capture_batch on a device that is not initialised");
    return MA_INVALID_OPERATION;
  }
  return MA_SUCCESS;
}

void ma_device_uninit(ma_device* pDevice) {
  AudioScript& script = audio_script();
  ++script.device_uninits;
  std::lock_guard<std::mutex> lock(script.device_mutex);
  if (script.device == nullptr || script.device != pDevice) {
    script.violation("ma_device_uninit on a device that is not initialised");
    return;
  }
  // Uninit of a running device implies a stop, held to the same `stopping` rule as ma_device_stop.
  if (script.running) {
    check_stopping(script, "ma_device_uninit");
    script.running = false;
    notify(script, ma_device_notification_type_stopped);
  }
  // Cleared last, since notify() above still passes this pointer on.
  script.device = nullptr;
}

// The command loop's device watch reaches this; nothing changes in a script.
std::unique_ptr<plovern::audio::DeviceChangeWatch> plovern::audio::watch_device_changes(
    DeviceChangeListener& /*listener*/) {
  return std::make_unique<DeviceChangeWatch>();
}

// The command loop's listDevices reaches this; the scripted layer has no
// sound system to list.
ma_result ma_context_enumerate_devices(ma_context*, ma_enum_devices_callback_proc, void*) {
  return MA_NO_BACKEND;
}

ma_result ma_pcm_rb_init_ex(ma_format format, ma_uint32 channels, ma_uint32 subbufferSizeInFrames,
                            ma_uint32 subbufferCount, ma_uint32 subbufferStrideInFrames,
                            void* pOptionalPreallocatedBuffer,
                            const ma_allocation_callbacks* pAllocationCallbacks, ma_pcm_rb* pRB) {
  AudioScript& script = audio_script();
  if (script.on_rb_init) {
    script.on_rb_init();
  }
  // The scripted failure returns before the real init, so nothing is allocated, counted or listed
  // as alive.
  if (script.rb_init_result != MA_SUCCESS) {
    return script.rb_init_result;
  }
  const ma_result result = real_ma_pcm_rb_init_ex(
      format, channels, subbufferSizeInFrames, subbufferCount, subbufferStrideInFrames,
      pOptionalPreallocatedBuffer, pAllocationCallbacks, pRB);
  if (result == MA_SUCCESS) {
    ++script.rb_inits;
    std::lock_guard<std::mutex> lock(script.device_mutex);
    script.live_ring_buffers.push_back(pRB);
  }
  return result;
}

void ma_pcm_rb_uninit(ma_pcm_rb* pRB) {
  AudioScript& script = audio_script();
  {
    std::lock_guard<std::mutex> lock(script.device_mutex);
    ++script.rb_uninits;
    script.ring_buffer_freed.notify_all();
    auto& live = script.live_ring_buffers;
    const auto found = std::find(live.begin(), live.end(), pRB);
    // An unknown or already freed buffer returns here and never reaches the real uninit, so a
    // double free becomes a recorded violation instead of corrupting memory.
    if (found == live.end()) {
      script.violation("a ring buffer was freed that is not alive");
      return;
    }
    live.erase(found);
    if (script.device != nullptr) {
      script.violation("a ring buffer was freed while the device is still initialised");
    }
  }
  real_ma_pcm_rb_uninit(pRB);
}

// The write side runs on the audio thread and stays lock-free, as the real one.
ma_result ma_pcm_rb_acquire_write(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut) {
  return real_ma_pcm_rb_acquire_write(pRB, pSizeInFrames, ppBufferOut);
}

ma_result ma_pcm_rb_commit_write(ma_pcm_rb* pRB, ma_uint32 sizeInFrames) {
  const ma_result result = real_ma_pcm_rb_commit_write(pRB, sizeInFrames);
  // Only successful commits count, which is what deliver_in_run() measures.
  if (result == MA_SUCCESS) {
    audio_script().frames_stored += sizeInFrames;
  }
  return result;
}

ma_result ma_pcm_rb_acquire_read(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut) {
  AudioScript& script = audio_script();
  // Numbered from 1, so a fail_acquire_read_call of 0 never matches. With 3, the first two reads
  // go through and the third fails, after on_acquire_read(3) but without after_acquire_read.
  const int call = ++script.acquire_reads;
  if (script.on_acquire_read) {
    script.on_acquire_read(call);
  }
  if (call == script.fail_acquire_read_call) {
    return MA_ERROR;
  }
  const ma_result result = real_ma_pcm_rb_acquire_read(pRB, pSizeInFrames, ppBufferOut);
  if (script.after_acquire_read) {
    script.after_acquire_read(call);
  }
  return result;
}

ma_result ma_pcm_rb_commit_read(ma_pcm_rb* pRB, ma_uint32 sizeInFrames) {
  AudioScript& script = audio_script();
  const int call = ++script.commit_reads;
  // The real commit is skipped, so the read position does not move and the frames stay in the
  // buffer.
  if (call == script.fail_commit_read_call) {
    return MA_ERROR;
  }
  return real_ma_pcm_rb_commit_read(pRB, sizeInFrames);
}
