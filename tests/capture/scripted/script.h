// A scripted stand-in for the sound-system layer: the ma_* functions that the
// capture session calls, linked in place of the real layer. A test sets up
// results and hooks before it starts a session, then plays the audio thread
// itself: it delivers frames and raises stops whenever it chooses, so every
// timing-dependent path of the session runs deterministically.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace plovern::test {

struct ScriptCounts {
  int rb_inits = 0;  // successful, i.e. contexts created
  int rb_uninits = 0;
  int device_init_calls = 0;
  int device_inits = 0;  // successful
  int device_uninits = 0;
  int starts = 0;
  int stops = 0;
};

class AudioScript {
 public:
  // Clears results, hooks, counters and the record of violations. Only while
  // no session runs.
  void reset();

  // Set before the session starts; read by the ma_* functions.
  ma_result rb_init_result = MA_SUCCESS;
  ma_result device_init_result = MA_SUCCESS;
  ma_result device_start_result = MA_SUCCESS;
  int fail_acquire_read_call = 0;  // 1-based number of the read that fails; 0: none
  int fail_commit_read_call = 0;
  // Hooks run on the calling thread (the session worker) with no lock held.
  std::function<void()> on_rb_init;       // inside ma_pcm_rb_init_ex, first thing
  std::function<void()> on_device_init;   // inside ma_device_init, before it returns
  std::function<void()> on_device_start;  // inside a successful ma_device_start, device running
  std::function<void()> on_device_stop;   // at the end of ma_device_stop
  // At the start of ma_device_stop, the device still running: the layer
  // hands over there what the sound system had captured.
  std::function<void()> while_stopping;
  std::function<void(int call)> on_acquire_read;     // at entry, with the 1-based call number
  std::function<void(int call)> after_acquire_read;  // once the region has been granted
  // What set_capture_batch(…, 0) says the server still holds from before it.
  std::atomic<ma_uint32> held_at_switch{0};

  // The audio thread's side, callable from any thread. Each returns false and
  // does nothing unless the device is initialised and running; callbacks run
  // under the device lock, so none runs once a stop or uninit has returned.
  bool deliver(const float* frames, ma_uint32 count);
  bool deliver(const std::vector<float>& frames);
  // As deliver, but tells which run of the device took the frames (1 for the
  // first successful start since reset, 2 for the next, ...; 0 if none) and
  // how many of them the data callback stored in the session's ring buffer.
  struct Delivery {
    int run = 0;
    ma_uint32 stored = 0;
  };
  Delivery deliver_in_run(const float* frames, ma_uint32 count);
  bool stop_by_itself();
  // The device lost frames before the layer could read them; it runs on.
  bool overrun();

  ScriptCounts counts() const;
  // Waits until `count` contexts have been destroyed; false after `patience`.
  bool wait_for_destroyed_contexts(int count, std::chrono::seconds patience);
  // Broken layer contracts seen so far (callbacks after uninit, a ring buffer
  // freed twice or while the device is open, a stop without `stopping`, ...).
  std::vector<std::string> violations() const;
  // The configuration of the last ma_device_init and whether it had a context.
  ma_device_config last_config() const;
  bool last_init_had_context() const;

  // Called by the scripted ma_* functions only.
  void violation(std::string what);
  mutable std::mutex device_mutex;
  ma_device* device = nullptr;  // the initialised device, if any
  bool running = false;
  int runs = 0;  // successful starts since reset
  ma_device_config config{};
  bool had_context = false;
  std::vector<const ma_pcm_rb*> live_ring_buffers;  // under device_mutex
  std::condition_variable ring_buffer_freed;        // with device_mutex
  std::atomic<int> rb_inits{0}, rb_uninits{0}, device_init_calls{0}, device_inits{0},
      device_uninits{0}, starts{0}, stops{0}, acquire_reads{0}, commit_reads{0};
  std::atomic<std::uint64_t> frames_stored{0};  // committed writes to any ring buffer

 private:
  mutable std::mutex violations_mutex_;
  std::vector<std::string> violations_;
};

AudioScript& audio_script();

}  // namespace plovern::test
