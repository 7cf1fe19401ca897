// The capture session driven through the controller over the scripted audio
// layer: every path from an accepted start to the session's final event, with
// the device and the context released exactly as often as they were acquired.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_context.h"
#include "capture/microphone.h"
#include "event_log.h"
#include "script.h"
#include "session/helper.h"
#include "support/pcm_data.h"
#include "wire/event_writer.h"

namespace plovern::test {
namespace {

using nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(60);

// Frame k of a test recording; its 16-bit value tells where it came from.
std::int16_t frame_pcm(std::size_t k) {
  return static_cast<std::int16_t>(static_cast<int>(k % 65534) - 32767);
}

std::vector<float> frames(std::size_t first, std::size_t count) {
  std::vector<float> result(count);
  for (std::size_t i = 0; i < count; ++i) {
    result[i] = static_cast<float>(frame_pcm(first + i)) / 32767.0f;
  }
  return result;
}

std::vector<std::int16_t> frames_pcm(std::size_t first, std::size_t count) {
  std::vector<std::int16_t> result(count);
  for (std::size_t i = 0; i < count; ++i) {
    result[i] = frame_pcm(first + i);
  }
  return result;
}

std::vector<std::string> repeated(std::size_t count, const std::string& token) {
  return std::vector<std::string>(count, token);
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// What one session wrote: its events in short form ("recording", "pcm:<samples>",
// "stopped", "error:<message>") and the audio of its pcm events in order.
struct Written {
  std::vector<std::string> events;
  std::vector<std::int16_t> audio;
};

class CaptureSession : public ::testing::Test {
 protected:
  CaptureSession() { script_.reset(); }

  void TearDown() override {
    helper_.shut_down();
    expect_released();
  }

  // Starts `id` and returns what it wrote once it has ended.
  Written run(const std::string& id) {
    log_.clear();
    helper_.start_session(id);
    return finish(id);
  }

  bool wait_for_event(const std::string& id, const std::string& type) {
    const std::string tail = "\"sessionId\":" + json(id).dump() + ",\"type\":\"" + type + "\"}";
    return log_.wait_for([&](const std::string& line) {
      return line.size() >= tail.size() &&
             line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    });
  }

  // Waits for the final event of `id`, joins its worker and parses its lines.
  Written finish(const std::string& id) {
    const std::string tag = "\"sessionId\":" + json(id).dump() + ",\"type\":";
    const bool ended = log_.wait_for([&](const std::string& line) {
      return line.find(tag + "\"stopped\"}") != std::string::npos ||
             line.find(tag + "\"error\"}") != std::string::npos;
    });
    EXPECT_TRUE(ended) << "no final event for " << id;
    helper_.shut_down();

    Written written;
    for (const std::string& line : log_.lines()) {
      const json event = json::parse(line);
      const std::string type = event.at("type");
      if (event.value("sessionId", "") != id) {
        written.events.push_back("foreign:" + line);
      } else if (type == "pcm") {
        const std::vector<std::int16_t> samples = decode_pcm(event.at("data"));
        written.events.push_back("pcm:" + std::to_string(samples.size()));
        written.audio.insert(written.audio.end(), samples.begin(), samples.end());
      } else if (type == "error") {
        EXPECT_EQ(event.at("code"), "runtime_error") << line;
        written.events.push_back("error:" + event.at("message").get<std::string>());
      } else {
        EXPECT_EQ(event.size(), 2u) << line;
        written.events.push_back(type);
      }
    }
    return written;
  }

  void expect_released() {
    const ScriptCounts counts = script_.counts();
    EXPECT_EQ(counts.device_uninits, counts.device_inits) << "device released as often as opened";
    EXPECT_EQ(counts.rb_uninits, counts.rb_inits) << "every context destroyed, once";
    EXPECT_EQ(script_.violations(), std::vector<std::string>{});
  }

  // The controller is idle again: a new start is accepted and runs a fresh
  // session (here one cancelled before it opens anything).
  void expect_next_session_accepted() {
    log_.stream().exceptions(std::ios::goodbit);
    log_.stream().clear();
    script_.reset();
    script_.on_rb_init = [this] { helper_.request(kCancel, "next"); };
    EXPECT_EQ(run("next").events, std::vector<std::string>{"stopped"});
    expect_released();
    EXPECT_EQ(script_.counts().rb_inits, 1);
  }

  AudioScript& script_ = audio_script();
  EventLog log_;
  EventWriter events_{log_.stream()};
  Microphone microphone_{events_};
  Helper helper_{events_, microphone_};
};

struct PathCase {
  const char* name;
  std::function<void()> arrange;
  std::vector<std::string> events;
  int contexts;           // ring buffers created
  int device_init_calls;  // successful or not
  int starts;
  int stops;
};

TEST_F(CaptureSession, EveryPathEndsWithOneFinalEventAndReleasesEverything) {
  const std::string fell_behind = "error:Audio processing fell behind microphone capture.";
  const std::string stopped_by_itself = "error:The microphone stopped unexpectedly.";
  auto cancel = [this] { helper_.request(kCancel, "s1"); };
  auto stop = [this] { helper_.request(kStop, "s1"); };
  auto deliver = [this](std::size_t count) { script_.deliver(frames(0, count)); };

  const PathCase cases[] = {
      {"cancel before the context is published",
       [&] { script_.on_rb_init = cancel; },
       {"stopped"},
       1,
       0,
       0,
       0},
      {"cancel while the device is initialised",
       [&] { script_.on_device_init = cancel; },
       {"stopped"},
       1,
       1,
       0,
       0},
      {"stop before the device starts: what was captured meanwhile is sent",
       [&] {
         script_.on_device_init = stop;
         script_.on_device_start = [&] { deliver(480); };
       },
       {"recording", "pcm:480", "stopped"},
       1,
       1,
       1,
       1},
      {"stop: what the device hands over while it stops is sent too",
       [&] {
         script_.on_device_start = [&] {
           deliver(480);
           stop();
         };
         script_.while_stopping = [&] { script_.deliver(frames(480, 37)); };
       },
       {"recording", "pcm:517", "stopped"},
       1,
       1,
       1,
       1},
      {"an overrun of the device is the session falling behind",
       [&] { script_.on_device_start = [&] { script_.overrun(); }; },
       {"recording", fell_behind},
       1,
       1,
       1,
       1},
      {"cancel before the first iteration: nothing is sent",
       [&] {
         script_.on_device_start = [&] {
           cancel();
           deliver(3200);
         };
       },
       {"recording", "stopped"},
       1,
       1,
       1,
       1},
      {"stop after an empty read: the loop ends and teardown stops the device",
       [&] {
         script_.on_acquire_read = [&](int call) {
           if (call == 1) stop();
         };
       },
       {"recording", "stopped"},
       1,
       1,
       1,
       1},
      {"stop after an empty read: frames captured before the device stops are still sent",
       [&] {
         script_.after_acquire_read = [&](int call) {
           if (call == 1) {
             stop();
             deliver(480);
           }
         };
       },
       {"recording", "pcm:480", "stopped"},
       1,
       1,
       1,
       1},
      {"cancel while recording drops the frames read with it",
       [&] {
         script_.on_device_start = [&] { deliver(3200); };
         script_.on_acquire_read = [&](int call) {
           if (call == 2) cancel();
         };
       },
       {"recording", "pcm:1600", "stopped"},
       1,
       1,
       1,
       1},
      {"cancel while draining ends the draining",
       [&] {
         script_.on_device_start = [&] {
           stop();
           deliver(4800);
         };
         script_.on_acquire_read = [&](int call) {
           if (call == 2) cancel();
         };
       },
       {"recording", "pcm:1600", "stopped"},
       1,
       1,
       1,
       1},
      {"ring buffer cannot be created",
       [&] { script_.rb_init_result = MA_OUT_OF_MEMORY; },
       {"error:Failed to initialize the audio buffer."},
       0,
       0,
       0,
       0},
      {"device cannot be initialised",
       [&] { script_.device_init_result = MA_NO_BACKEND; },
       {"error:Failed to initialize the default microphone."},
       1,
       1,
       0,
       0},
      {"device cannot be started",
       [&] { script_.device_start_result = MA_FAILED_TO_START_BACKEND_DEVICE; },
       {"error:Failed to start microphone capture."},
       1,
       1,
       1,
       0},
      {"read fails",
       [&] { script_.fail_acquire_read_call = 1; },
       {"recording", "error:Failed to read captured audio."},
       1,
       1,
       1,
       1},
      {"release of read frames fails",
       [&] {
         script_.on_device_start = [&] { deliver(100); };
         script_.fail_commit_read_call = 1;
       },
       {"recording", "error:Failed to release captured audio."},
       1,
       1,
       1,
       1},
      {"ring buffer overflowed",
       [&] { script_.on_device_start = [&] { deliver(80001); }; },
       {"recording", fell_behind},
       1,
       1,
       1,
       1},
      {"ring buffer overflowed before a stop was handled",
       [&] {
         script_.on_device_start = [&] {
           stop();
           deliver(80001);
         };
       },
       {"recording", fell_behind},
       1,
       1,
       1,
       1},
      {"device stopped by itself",
       [&] { script_.on_device_start = [&] { script_.stop_by_itself(); }; },
       {"recording", stopped_by_itself},
       1,
       1,
       1,
       1},
      {"device stopped by itself just before the session stopped it",
       [&] {
         script_.on_device_start = [&] {
           stop();
           script_.stop_by_itself();
         };
       },
       {"recording", stopped_by_itself},
       1,
       1,
       1,
       1},
      {"overflow and a stopped device: the overflow is reported",
       [&] {
         script_.on_device_start = [&] {
           deliver(80001);
           script_.stop_by_itself();
         };
       },
       {"recording", fell_behind},
       1,
       1,
       1,
       1},
      {"writing an event fails: the failure is reported with its own text",
       [&] {
         log_.stream().exceptions(std::ios::badbit);
         log_.fail_write_containing("\"type\":\"pcm\"", "Output is broken.");
         script_.on_device_start = [&] { deliver(160); };
         // The stream works again by the time the failure is reported.
         script_.on_device_stop = [this] { log_.stream().clear(); };
       },
       {"recording", "error:Output is broken."},
       1,
       1,
       1,
       1},
      {"writing fails for good: nothing more is written, the session still ends",
       [&] {
         log_.stream().exceptions(std::ios::badbit);
         log_.fail_write_containing("\"type\":\"pcm\"", "Output is broken.");
         script_.on_device_start = [&] { deliver(160); };
       },
       {"recording"},
       1,
       1,
       1,
       1},
  };

  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    script_.reset();
    c.arrange();
    log_.clear();
    helper_.start_session("s1");
    if (c.events.back() == "recording") {
      // Nothing final can be written: wait for the session to let go of its
      // context, so that shut_down's cancel cannot change its path.
      EXPECT_TRUE(script_.wait_for_destroyed_contexts(1, kPatience));
      helper_.shut_down();
      const std::vector<std::string> lines = log_.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "{\"sessionId\":\"s1\",\"type\":\"recording\"}");
    } else {
      EXPECT_EQ(finish("s1").events, c.events);
    }
    const ScriptCounts counts = script_.counts();
    EXPECT_EQ(counts.rb_inits, c.contexts);
    EXPECT_EQ(counts.device_init_calls, c.device_init_calls);
    EXPECT_EQ(counts.starts, c.starts);
    EXPECT_EQ(counts.stops, c.stops);
    expect_released();
    expect_next_session_accepted();
  }
}

TEST_F(CaptureSession, StopSendsEverythingCapturedBeforeItInOrder) {
  helper_.start_session("s1");
  ASSERT_TRUE(wait_for_event("s1", "recording"));

  // The test plays the audio thread: 40000 frames are surely stored before the
  // stop; more keep coming while it is handled. Never more than the ring
  // buffer holds, so nothing may be dropped whatever the timing.
  constexpr std::size_t kBatch = 160;
  constexpr std::size_t kBeforeStop = 40000;
  std::atomic<std::size_t> delivered{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::thread audio([&] {
    for (std::size_t k = 0; k < 2 * kBeforeStop; k += kBatch) {
      if (!script_.deliver(frames(k, kBatch))) {
        break;
      }
      delivered.store(k + kBatch);
      if (k + kBatch == kBeforeStop) {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
      }
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return delivered.load() >= kBeforeStop; }));
  }
  const std::size_t before_stop = delivered.load();
  helper_.request(kStop, "s1");
  audio.join();

  const Written written = finish("s1");
  ASSERT_GE(written.events.size(), 2u);
  EXPECT_EQ(written.events.front(), "recording");
  EXPECT_EQ(written.events.back(), "stopped");
  for (std::size_t i = 1; i + 1 < written.events.size(); ++i) {
    const std::string& event = written.events[i];
    ASSERT_EQ(event.rfind("pcm:", 0), 0u) << event;
    EXPECT_LE(std::stoul(event.substr(4)), 1600u);
  }
  // Everything stored before the stop, then possibly some of what followed.
  EXPECT_GE(written.audio.size(), before_stop);
  EXPECT_LE(written.audio.size(), delivered.load());
  EXPECT_EQ(written.audio, frames_pcm(0, written.audio.size()));

  const ma_device_config config = script_.last_config();
  EXPECT_FALSE(script_.last_init_had_context());
  EXPECT_EQ(config.deviceType, ma_device_type_capture);
  EXPECT_EQ(config.sampleRate, 16000u);
  EXPECT_EQ(config.capture.format, ma_format_f32);
  EXPECT_EQ(config.capture.channels, 1u);
  EXPECT_EQ(config.capture.pDeviceID, nullptr);
  EXPECT_EQ(config.periodSizeInFrames, 0u);
  EXPECT_EQ(config.periodSizeInMilliseconds, 0u);
  EXPECT_EQ(config.periods, 0u);
  EXPECT_EQ(config.dataCallback, &capture_callback);
  EXPECT_EQ(config.notificationCallback, &notification_callback);
  EXPECT_NE(config.pUserData, nullptr);
}

TEST_F(CaptureSession, AReadAtTheEndOfStorageLeavesTheRestForTheNext) {
  // 79200 frames, read as 49 regions of 1600 and one of 800; then 1600 more
  // that wrap around the end of the 80000-frame storage come out as 800 + 800.
  script_.on_device_start = [this] { script_.deliver(frames(0, 79200)); };
  script_.on_acquire_read = [this](int call) {
    if (call == 51) {
      script_.deliver(frames(79200, 1600));
      helper_.request(kStop, "s1");
    }
  };
  const Written written = run("s1");
  EXPECT_EQ(written.events, concat({{"recording"},
                                    repeated(49, "pcm:1600"),
                                    {"pcm:800", "pcm:800", "pcm:800", "stopped"}}));
  EXPECT_EQ(written.audio, frames_pcm(0, 80800));
}

// The armed microphone over the scripted layer, where the test decides when
// frames arrive and when the device dies. The pre-roll is the last frames
// before the start with the session's own after them; a loss while idle is
// reported once, as a `disarmed` with the reason; a loss during a session ends it with its
// error and disarms (the next start opens the device afresh).
TEST_F(CaptureSession, ArmedMicrophoneHandsOverItsPreRollAndReportsItsLoss) {
  constexpr const char* kLost =
      R"({"code":"runtime_error","message":"The microphone stopped unexpectedly.","type":"disarmed"})";
  const auto has_line = [this](const std::string& wanted) {
    return log_.wait_for([&](const std::string& line) { return line == wanted; });
  };
  script_.on_device_start = [this] { script_.deliver(frames(0, 160)); };
  helper_.arm({.device_id = "", .pre_roll_ms = 100});  // 1600 frames
  ASSERT_TRUE(has_line(R"({"type":"armed"})"));
  for (std::size_t at = 160; at < 8000; at += 160) {
    ASSERT_TRUE(script_.deliver(frames(at, 160)));
  }
  log_.clear();
  helper_.start_session("s1");
  ASSERT_TRUE(wait_for_event("s1", "recording"));
  ASSERT_TRUE(script_.deliver(frames(8000, 160)));
  helper_.request(kStop, "s1");
  // (finish() would shut the controller down, which disarms.)
  ASSERT_TRUE(wait_for_event("s1", "stopped"));
  Written first;
  for (const std::string& line : log_.lines()) {
    const json event = json::parse(line);
    if (event.at("type") == "pcm") {
      const std::vector<std::int16_t> samples = decode_pcm(event.at("data"));
      first.audio.insert(first.audio.end(), samples.begin(), samples.end());
    }
  }
  // At least the 1600 frames asked for; more only by what the keeper had not
  // yet taken when the session took over (here, where 50 deliveries come in
  // a burst, that can be several; from a device, one period at most, see
  // pre_roll_test). One stretch, up to the frames delivered during the session.
  ASSERT_GE(first.audio.size(), 1600u + 160u);
  const std::size_t begin = 8160 - first.audio.size();
  EXPECT_LE(begin, 8000u - 1600u);
  EXPECT_EQ(first.audio, frames_pcm(begin, first.audio.size()));
  EXPECT_EQ(script_.counts().device_inits, 1) << "the session used the armed device";

  // Still armed: the device dies while idle, and that is said once.
  log_.clear();
  helper_.reap_worker();
  ASSERT_TRUE(script_.stop_by_itself());
  ASSERT_TRUE(has_line(kLost));
  helper_.disarm();
  ASSERT_TRUE(has_line(R"({"type":"disarmed"})"));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kLost, R"({"type":"disarmed"})"}));
  EXPECT_EQ(script_.counts().device_uninits, 1) << "released when lost";

  // Armed again; now it dies under a session.
  helper_.arm({.device_id = "", .pre_roll_ms = 100});
  log_.clear();
  helper_.start_session("s2");
  ASSERT_TRUE(wait_for_event("s2", "recording"));
  ASSERT_TRUE(script_.stop_by_itself());
  EXPECT_EQ(finish("s2").events.back(), "error:The microphone stopped unexpectedly.");
  EXPECT_EQ(script_.counts().device_inits, 2);
  EXPECT_EQ(script_.counts().device_uninits, 2) << "released before the final event";
  // Disarmed: a start opens the device afresh.
  script_.on_device_start = [this] { helper_.request(kStop, "s3"); };
  EXPECT_EQ(run("s3").events, (std::vector<std::string>{"recording", "stopped"}));
  EXPECT_EQ(script_.counts().device_inits, 3);
}

// What the server still held at the switch back from batches (audio from
// before the start that it sends only after) counts as part of the pre-roll:
// the session begins the pre-roll's length (and at most the server's 10 ms
// rounding more) before the end of what was held, with the held audio next,
// or past its oldest part when more was held than the pre-roll keeps. What
// was held but had not arrived when the session ended is no pre-roll for the
// next one.
TEST_F(CaptureSession, ArmedMicrophoneCountsWhatTheServerHeldAtTheSwitchAsPreRoll) {
  constexpr std::size_t kPreRoll = 1600;  // 100 ms
  constexpr std::size_t kRounding = 160;
  constexpr std::size_t kBefore = 8000;  // delivered before the start
  const auto session_audio = [this](const std::string& id) {
    std::vector<std::int16_t> audio;
    for (const std::string& line : log_.lines()) {
      const json event = json::parse(line);
      if (event.at("type") == "pcm" && event.at("sessionId") == id) {
        const std::vector<std::int16_t> samples = decode_pcm(event.at("data"));
        audio.insert(audio.end(), samples.begin(), samples.end());
      }
    }
    return audio;
  };
  struct Case {
    std::size_t held;
    std::size_t first;  // of the session's audio
  };
  for (const Case& c : {Case{0, kBefore - kPreRoll}, Case{100, kBefore - kPreRoll},
                        Case{960, kBefore + 960 - kPreRoll - kRounding},
                        Case{3000, kBefore + 3000 - kPreRoll - kRounding}}) {
    SCOPED_TRACE(c.held);
    script_.reset();
    script_.on_device_start = [this] { script_.deliver(frames(0, 160)); };
    helper_.arm({.device_id = "", .pre_roll_ms = 100});
    ASSERT_TRUE(
        log_.wait_for([](const std::string& line) { return line == R"({"type":"armed"})"; }));
    for (std::size_t at = 160; at < kBefore; at += 160) {
      ASSERT_TRUE(script_.deliver(frames(at, 160)));
    }
    script_.held_at_switch = static_cast<ma_uint32>(c.held);
    log_.clear();
    helper_.start_session("s");
    ASSERT_TRUE(wait_for_event("s", "recording"));
    ASSERT_TRUE(script_.deliver(frames(kBefore, c.held + 160)));  // the held, then live
    helper_.request(kStop, "s");
    ASSERT_TRUE(wait_for_event("s", "stopped"));
    const std::size_t end = kBefore + c.held + 160;
    EXPECT_EQ(session_audio("s"), frames_pcm(c.first, end - c.first));
    helper_.reap_worker();
    helper_.shut_down();
  }

  // Held, but the session ends (stopped, or cancelled before it reads
  // anything) before any of it arrives: when it comes, the keeper leaves it
  // out, and the next pre-roll is only what came after.
  const auto run_briefly = [this](const std::string& id, SessionRequest request) {
    log_.clear();
    helper_.start_session(id);
    if (request == kStop) {
      EXPECT_TRUE(wait_for_event(id, "recording"));
    }
    helper_.request(request, id);
    EXPECT_TRUE(wait_for_event(id, "stopped"));
    helper_.reap_worker();
  };
  for (const SessionRequest ending : {kStop, kCancel}) {
    SCOPED_TRACE(ending);
    script_.reset();
    script_.on_device_start = [this] { script_.deliver(frames(0, 160)); };
    helper_.arm({.device_id = "", .pre_roll_ms = 100});
    ASSERT_TRUE(
        log_.wait_for([](const std::string& line) { return line == R"({"type":"armed"})"; }));
    script_.held_at_switch = 3000;
    run_briefly("early", ending);
    ASSERT_TRUE(script_.deliver(frames(160, 3000)));  // the held audio, late
    ASSERT_TRUE(script_.deliver(frames(3160, 800)));  // after the session
    script_.held_at_switch = 0;
    log_.clear();
    helper_.start_session("next");
    ASSERT_TRUE(wait_for_event("next", "recording"));
    helper_.request(kStop, "next");
    ASSERT_TRUE(wait_for_event("next", "stopped"));
    EXPECT_EQ(session_audio("next"), frames_pcm(3160, 800));
    helper_.reap_worker();
    helper_.shut_down();
  }
}

}  // namespace
}  // namespace plovern::test
