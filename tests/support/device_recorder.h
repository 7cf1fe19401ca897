// What a capture device did, for the tests of the device layer: a Recorder
// that keeps the frames, callbacks and notifications it gets from the audio
// thread, and the helpers that open, feed and watch such a device.
//
// Header-only: it calls the ma_* API, which plovern_test_support does not
// link; the audio tests that include it do.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "support/pulse_server.h"

namespace plovern::test {

using Clock = std::chrono::steady_clock;

// The rate every device test captures at: what the helper records.
inline constexpr ma_uint32 kRate = 16000;

// Polls `predicate` until it holds or `timeout` passes; true if it held.
template <typename Predicate>
bool wait_for(Predicate predicate, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() >= deadline) {
      return predicate();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline double to_ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// What the device did, recorded from its callbacks without locks or
// allocation (the data callback runs on the audio thread). Both buffers are
// allocated up front; what does not fit is dropped, never written past.
struct Recorder {
  struct Callback {
    Clock::time_point when;
    ma_uint32 frame_count;
    std::size_t end;  // frames recorded including this callback's
  };

  explicit Recorder(std::size_t max_frames_ = 40 * kRate, std::size_t max_callbacks_ = 20000)
      : max_frames(max_frames_),
        max_callbacks(max_callbacks_),
        samples(std::make_unique<float[]>(max_frames_)),
        callbacks(std::make_unique<Callback[]>(max_callbacks_)) {}

  const std::size_t max_frames;
  const std::size_t max_callbacks;

  std::unique_ptr<float[]> samples;
  std::atomic<std::size_t> frames{0};
  std::unique_ptr<Callback[]> callbacks;
  std::atomic<std::size_t> callback_count{0};
  // Callbacks of another size than `period`, which is set once the device is
  // open (by init_capture).
  std::atomic<ma_uint32> odd_sized_callbacks{0};
  ma_uint32 period = 0;

  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> overruns{0};
  std::atomic<std::thread::id> stopped_thread{};
  // Set by a stopped notification, or by the test once ma_device_stop returns:
  // any data callback from then on is a fault.
  std::atomic<bool> quiet{false};
  std::atomic<int> late_callbacks{0};
  // The data callback holds up the audio thread this long once, after this
  // many frames; a zero `stall` never does.
  std::size_t stall_after = 0;
  Clock::duration stall{};

  static void on_data(ma_device* device, void* /*output*/, const void* input,
                      ma_uint32 frame_count) {
    auto& self = *static_cast<Recorder*>(device->pUserData);
    const auto now = Clock::now();
    if (self.quiet.load()) {
      self.late_callbacks.fetch_add(1);
    }
    if (frame_count != self.period) {
      self.odd_sized_callbacks.fetch_add(1);
    }
    const std::size_t begin = self.frames.load(std::memory_order_relaxed);
    const std::size_t count = std::min<std::size_t>(frame_count, self.max_frames - begin);
    std::memcpy(self.samples.get() + begin, input, count * sizeof(float));
    self.frames.store(begin + count, std::memory_order_release);
    const std::size_t index = self.callback_count.load(std::memory_order_relaxed);
    if (index < self.max_callbacks) {
      self.callbacks[index] = {now, frame_count, begin + count};
      self.callback_count.store(index + 1, std::memory_order_release);
    }
    if (self.stall != Clock::duration{} && begin < self.stall_after &&
        begin + count >= self.stall_after) {
      std::this_thread::sleep_for(self.stall);
    }
  }

  static void on_notification(const ma_device_notification* notification) {
    auto& self = *static_cast<Recorder*>(notification->pDevice->pUserData);
    if (notification->type == ma_device_notification_type_started) {
      self.started.fetch_add(1);
    } else if (notification->type == ma_device_notification_type_overrun) {
      self.overruns.fetch_add(1);
    } else if (notification->type == ma_device_notification_type_stopped) {
      self.quiet.store(true);
      self.stopped_thread.store(std::this_thread::get_id());
      self.stopped.fetch_add(1);
    }
  }

  // When the callback that delivered `frame` ran; the epoch if none on record
  // did.
  Clock::time_point arrival(std::size_t frame) const {
    const Callback* first = callbacks.get();
    const Callback* last = first + callback_count.load();
    const Callback* found = std::upper_bound(
        first, last, frame, [](std::size_t value, const Callback& c) { return value < c.end; });
    return found == last ? Clock::time_point{} : found->when;
  }

  // Frames [from, to) must be the counter signal from `first` on, to the bit.
  ::testing::AssertionResult holds_counter(std::size_t from, std::size_t to,
                                           std::uint64_t first) const {
    std::size_t mismatches = 0;
    std::size_t first_mismatch = 0;
    for (std::size_t i = from; i < to; ++i) {
      const float want = counter_sample(first + i - from);
      if (std::memcmp(&samples[i], &want, sizeof want) != 0 && mismatches++ == 0) {
        first_mismatch = i;
      }
    }
    if (mismatches == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << mismatches << " frames differ; the first, frame " << first_mismatch << ", is "
           << samples[first_mismatch] << " (counter index "
           << counter_index(samples[first_mismatch]) << "), expected index "
           << first + first_mismatch - from;
  }

  // What PipeWire's pipe microphone makes of the counter: zeros where a graph
  // cycle found the FIFO short, and whole cycles dropped when the server
  // missed one (the server's loss: other clients lose the same blocks).
  struct PaddedCounter {
    std::size_t counter_frames = 0;  // counter samples, in order, from index `first`
    std::size_t zeros = 0;
    std::size_t dropped = 0;  // counter samples skipped in runs of whole 128-frame cycles
    std::size_t wrong = 0;    // anything else: a repeat, a partial loss, a foreign value
  };
  PaddedCounter padded_counter(std::size_t from, std::size_t to, std::uint64_t first) const {
    PaddedCounter result;
    std::uint64_t next = first;
    for (std::size_t i = from; i < to; ++i) {
      if (samples[i] == 0.0f) {
        ++result.zeros;
        continue;
      }
      const std::int64_t index = counter_index(samples[i]);
      if (index >= 0 && static_cast<std::uint64_t>(index) > next &&
          (static_cast<std::uint64_t>(index) - next) % 128 == 0) {
        result.dropped += static_cast<std::uint64_t>(index) - next;
        next = static_cast<std::uint64_t>(index);
      }
      if (index < 0 || static_cast<std::uint64_t>(index) != next) {
        ++result.wrong;
      } else {
        ++result.counter_frames;
      }
      ++next;
    }
    return result;
  }
};

// f32 mono at kRate, every callback to `recorder`.
inline ma_device_config capture_config(Recorder& recorder) {
  ma_device_config config = ma_device_config_init(ma_device_type_capture);
  config.sampleRate = kRate;
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.dataCallback = &Recorder::on_data;
  config.notificationCallback = &Recorder::on_notification;
  config.pUserData = &recorder;
  return config;
}

// Opens a capture device on `backend` alone.
inline ma_result init_capture(Recorder& recorder, ma_device& device, ma_backend backend) {
  const ma_backend backends[] = {backend};
  ma_context context{backends, 1};
  const ma_device_config config = capture_config(recorder);
  const ma_result result = ma_device_init(&context, &config, &device);
  if (result == MA_SUCCESS) {
    recorder.period = device.periodSizeInFrames;
  }
  return result;
}

// Opens a capture on `backend` that must fail, and returns how long the
// failure took (printed under `name`). A failed open holds nothing.
inline double time_failing_init(Recorder& recorder, ma_backend backend, const char* name) {
  ma_device device{};
  const auto begin = Clock::now();
  EXPECT_NE(init_capture(recorder, device, backend), MA_SUCCESS);
  const double took = to_ms(Clock::now() - begin);
  std::cout << "[ figures  ] " << name << ": init failed after " << took << " ms\n";
  EXPECT_EQ(device.pCore, nullptr);
  return took;
}

// Writes exactly `frames` samples of `signal` (the counter by default) into
// `fifo`, then `silence` zero samples, paced in real time in chunks of 10 ms
// (the last one shorter), non-blocking; returns false if a write fails or the
// FIFO stays full for a second.
inline bool write_paced(const std::string& fifo, std::size_t frames, std::size_t silence = 0,
                        const std::function<float(std::uint64_t)>& signal = counter_sample) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  constexpr std::size_t kChunk = kRate / 100;
  std::vector<float> chunk(kChunk);
  const auto begin = Clock::now();
  bool ok = true;
  const std::size_t total = frames + silence;
  for (std::size_t done = 0, n = 0; ok && done < total; ++n) {
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(10) * n);
    const std::size_t count = std::min(kChunk, total - done);
    for (std::size_t i = 0; i < count; ++i) {
      chunk[i] = done + i < frames ? signal(done + i) : 0.0f;
    }
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      const ssize_t wrote = ::write(fd, chunk.data(), count * sizeof(float));  // <= PIPE_BUF
      if (wrote == static_cast<ssize_t>(count * sizeof(float))) {
        break;
      }
      if (wrote >= 0 || errno != EAGAIN || Clock::now() > give_up) {
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done += count;
  }
  ::close(fd);
  return ok;
}

// How long the owner's stop and the uninit after it took.
struct Release {
  Clock::duration stop;
  Clock::duration uninit;
};

// Stops `device` and uninits it, timing each, and prints the figures under
// `name`. From the stop's return on, data is a fault.
inline Release stop_and_release(Recorder& recorder, ma_device& device, const char* name) {
  const auto begin = Clock::now();
  EXPECT_EQ(ma_device_stop(&device), MA_SUCCESS);
  const auto stopped = Clock::now();
  recorder.quiet.store(true);
  ma_device_uninit(&device);
  const auto released = Clock::now();
  std::cout << "[ figures  ] " << name << ": stop " << to_ms(stopped - begin) << " ms, uninit "
            << to_ms(released - stopped) << " ms\n";
  return {stopped - begin, released - stopped};
}

// Does `fault` under a running capture and waits up to `timeout` for the
// device to stop by itself; true if it did. The stopped notification must come
// from the audio thread and no sooner than `earliest`; prints how long it took
// under `name`.
inline bool stops_by_itself(Recorder& recorder, const char* name,
                            const std::function<void()>& fault, Clock::duration earliest,
                            Clock::duration timeout) {
  const auto fault_time = Clock::now();
  fault();
  const bool stopped = wait_for([&] { return recorder.stopped.load() > 0; }, timeout);
  const auto noticed = Clock::now() - fault_time;
  std::cout << "[ figures  ] " << name << ": stopped notification after " << to_ms(noticed)
            << " ms\n";
  EXPECT_GE(noticed, earliest);
  EXPECT_NE(recorder.stopped_thread.load(), std::this_thread::get_id())
      << "raised from the audio thread";
  return stopped;
}

// The states a source can be in when its owner stops a running capture.
struct StopCase {
  const char* name;
  bool feed;   // the source keeps delivering
  bool pause;  // SIGSTOP the server while capturing
};

inline constexpr StopCase kStopCases[] = {
    {"source delivering", true, false},
    {"source stalled", false, false},
    {"server hung", true, true},
};

// A fault that ends the stream under a running capture, which the device
// must answer by stopping by itself.
struct StreamEndCase {
  const char* name;
  std::function<void(PulseServer&, FifoWriter&)> fault;
  Clock::duration earliest;  // the stop may not come before this
};

// The ends every backend meets. A source with nothing to deliver is noticed by
// the no-data watchdog, so not before about three seconds.
inline const StreamEndCase kServerKilled{
    "server killed", [](PulseServer& server, FifoWriter&) { server.kill(); }, {}};
inline const StreamEndCase kSourceDeliversNothing{
    "source delivers nothing", [](PulseServer&, FifoWriter& writer) { writer.stop(); },
    std::chrono::milliseconds(2900)};

// A capture device fed the counter signal through the private server's FIFO.
// Destruction uninits the device, so that a failed assertion leaves no audio
// thread behind.
struct FedCapture {
  explicit FedCapture(PulseServer& server) : writer(server.fifo(), counter_sample) {}
  ~FedCapture() { ma_device_uninit(&device); }
  FedCapture(const FedCapture&) = delete;
  FedCapture& operator=(const FedCapture&) = delete;

  // Opens the device on `backend`, starts it and the writer, and waits until
  // the first 100 ms of the signal have arrived: a capture known to run. Call
  // it under ASSERT_NO_FATAL_FAILURE.
  void start(ma_backend backend) {
    ASSERT_EQ(init_capture(recorder, device, backend), MA_SUCCESS);
    ASSERT_EQ(ma_device_start(&device), MA_SUCCESS);
    writer.start();
    ASSERT_TRUE(
        wait_for([&] { return recorder.frames.load() >= kRate / 10; }, std::chrono::seconds(5)));
  }

  // Leaves the source, or the server, as `stop_case` says.
  void arrange(const StopCase& stop_case, PulseServer& server) {
    if (!stop_case.feed) {
      writer.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the source run dry
    }
    if (stop_case.pause) {
      server.pause();
    }
  }

  Release stop_and_release(const char* name) {
    return plovern::test::stop_and_release(recorder, device, name);
  }

  Recorder recorder;
  ma_device device{};
  FifoWriter writer;
};

}  // namespace plovern::test
