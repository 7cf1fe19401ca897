// Randomised command streams against capture sessions over the scripted audio
// layer, in-process: the test thread carries out start, stop, cancel, hello,
// malformed lines and end of input through the command loop's own line
// handler, while a microphone thread delivers numbered frames whenever the
// device runs, now and then stops by itself or overflows the buffer with one
// huge burst, and some sessions meet a failing ring buffer, device init,
// device start, read or release. This reaches the interleavings that a real
// server's steady 10 ms periods rarely produce.
//
// Every line is held to the session grammar (EventChecker), and the audio to
// the frames themselves: each session's samples are exactly the frames that
// the data callback stored during its device run, in order, from the first one
// on; a session ended by stop alone has all of them. Devices and buffers are
// released exactly once. A watchdog turns a hang into a failure with the seed.
//
// PLOVERN_CHAOS_SEED=<seed> replays a run's choices (thread timing still
// varies); PLOVERN_RELIABILITY_SCALE multiplies the session count and time cap.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/capture_context.h"
#include "capture/device_watch.h"
#include "capture/microphone.h"
#include "command/command_loop.h"
#include "event_checker.h"
#include "event_log.h"
#include "reliability_env.h"
#include "script.h"
#include "session/helper.h"
#include "support/pcm_data.h"
#include "wire/event_writer.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kEndBound = 5000ms;       // a stop or cancel ends its session within this
constexpr auto kStallLimit = 120s;       // no step may take this long
constexpr std::uint64_t kCycle = 65534;  // frame k carries the value k % kCycle - 32767
// More than the session's 5 s buffer can take in one callback: a certain overflow.
constexpr ma_uint32 kBurstFrames = CaptureContext::kCapacityFrames + 1000;

std::int16_t frame_value(std::uint64_t k) {
  return static_cast<std::int16_t>(static_cast<int>(k % kCycle) - 32767);
}

// The audio thread: delivers frames numbered across the whole run, so that
// every sample a session writes tells which frame it was.
class Microphone {
 public:
  // The frames of one device run that the data callback stored: `stored`
  // frames from frame `first` on, one unbroken stretch unless a batch did not
  // fit and a later one did (an overflow, which fails the session).
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t stored = 0;
    bool spliced = false;
  };

  explicit Microphone(std::uint64_t seed) : rng_(seed), thread_([this] { loop(); }) {}
  ~Microphone() { stop(); }
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  void stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // After stop().
  const std::map<int, Run>& runs() const { return runs_; }
  std::uint64_t frames() const { return next_; }
  std::uint64_t stored() const { return stored_; }
  std::size_t bursts() const { return bursts_; }
  std::size_t short_batches() const { return short_batches_; }
  std::size_t stops_by_itself() const { return stops_; }

 private:
  void loop() {
    AudioScript& script = audio_script();
    std::vector<float> buffer(kBurstFrames);
    while (!done_.load()) {
      const unsigned roll = pick(1000);
      if (roll == 0) {
        if (script.stop_by_itself()) ++stops_;
      } else {
        const ma_uint32 count = roll == 1 ? kBurstFrames : 1 + pick(320);
        for (ma_uint32 i = 0; i < count; ++i) {
          buffer[i] = static_cast<float>(frame_value(next_ + i)) / 32767.0f;
        }
        const AudioScript::Delivery delivery = script.deliver_in_run(buffer.data(), count);
        if (delivery.run != 0) {
          taken(delivery, count);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pick(1000)));
    }
  }

  void taken(const AudioScript::Delivery& delivery, ma_uint32 count) {
    Run& run = runs_[delivery.run];
    if (delivery.stored > 0) {
      if (run.stored == 0) {
        run.first = next_;
      } else if (run.first + run.stored != next_) {
        run.spliced = true;
      }
      run.stored += delivery.stored;
    }
    // Frames the callback dropped (after a stop was seen, or that did not
    // fit) are gone from the device all the same.
    next_ += count;
    stored_ += delivery.stored;
    if (count == kBurstFrames) {
      ++bursts_;
    } else if (delivery.stored < count) {
      // A batch that was not stored whole: dropped after a stop was seen, or
      // a worker held up long enough (on a loaded machine) to let the buffer
      // fill. Either way a possible cause of an overflow.
      ++short_batches_;
    }
  }

  unsigned pick(unsigned bound) {
    return std::uniform_int_distribution<unsigned>(0, bound - 1)(rng_);
  }

  std::mt19937_64 rng_;
  std::atomic<bool> done_{false};
  std::map<int, Run> runs_;
  std::uint64_t next_ = 0;
  std::uint64_t stored_ = 0;
  std::size_t bursts_ = 0;
  std::size_t short_batches_ = 0;
  std::size_t stops_ = 0;
  std::thread thread_;
};

// How many sessions were set up to meet each failure of the layer.
struct InjectedFaults {
  std::atomic<std::size_t> buffer{0}, device_init{0}, device_start{0}, read{0}, release{0};
};

// Failures of the layer for some sessions, chosen on the session's worker
// thread as its ring buffer is created, and pauses in the worker's reads: the
// worker is the only thread that reads these settings or the generator, and
// workers run one after the other.
void inject_faults(AudioScript& script, std::uint64_t seed, InjectedFaults& injected) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  script.on_rb_init = [&script, &injected, rng] {
    const unsigned roll = std::uniform_int_distribution<unsigned>(0, 99)(*rng);
    const int ahead = 1 + static_cast<int>(std::uniform_int_distribution<unsigned>(0, 39)(*rng));
    script.rb_init_result = roll == 0 ? MA_OUT_OF_MEMORY : MA_SUCCESS;
    script.device_init_result = roll == 1 ? MA_NO_BACKEND : MA_SUCCESS;
    script.device_start_result = roll == 2 ? MA_FAILED_TO_START_BACKEND_DEVICE : MA_SUCCESS;
    script.fail_acquire_read_call = roll == 3 ? script.acquire_reads.load() + ahead : 0;
    script.fail_commit_read_call = roll == 4 ? script.commit_reads.load() + ahead : 0;
    unsigned kind = 0;
    for (auto* count : {&injected.buffer, &injected.device_init, &injected.device_start,
                        &injected.read, &injected.release}) {
      if (roll == kind++) ++*count;
    }
  };
  // Pauses on the worker right after it took what the buffer held: frames and
  // requests then land between its read and its next look at the request, the
  // window in which a stop can be taken for the end of the audio too early.
  script.after_acquire_read = [rng](int) {
    if (std::uniform_int_distribution<unsigned>(0, 3)(*rng) == 0) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<unsigned>(0, 999)(*rng)));
    }
  };
}

// What a session's pcm events held, checked sample by sample as they come.
struct Audio {
  std::uint64_t first = 0;  // frame number of the first sample, modulo kCycle
  std::uint64_t count = 0;
  bool broken = false;
};

class ScriptedChaos {
 public:
  explicit ScriptedChaos(std::uint64_t seed) : rng_(seed), checker_(/*stub=*/false) {}

  void run(std::size_t target_sessions, std::chrono::seconds cap) {
    const auto begin = Clock::now();
    helper_ = std::make_unique<Helper>(events_, recorder_);
    while (checker_.sessions_ended() < target_sessions && Clock::now() - begin < cap &&
           checker_.failures() == 0) {
      step();
      read_lines();
      progress_.store(Clock::now().time_since_epoch().count());
    }
    end_of_input();
    helper_.reset();
    elapsed_ = Clock::now() - begin;
  }

  // After the microphone has stopped: every session's audio against the
  // frames stored during its device run.
  void check_audio(const Microphone& microphone) {
    const auto& runs = microphone.runs();
    ASSERT_LE(runs.empty() ? 0 : runs.rbegin()->first, static_cast<int>(recording_order_.size()))
        << "frames went to a device run without a recording event";
    for (std::size_t i = 0; i < recording_order_.size(); ++i) {
      const std::string& id = recording_order_[i];
      const auto found = runs.find(static_cast<int>(i + 1));
      const Microphone::Run taken = found == runs.end() ? Microphone::Run{} : found->second;
      const Audio& audio = audio_[id];
      const EventChecker::Session* session = checker_.session(id);
      ASSERT_NE(session, nullptr);
      if (!taken.spliced) {
        EXPECT_FALSE(audio.broken) << id << ": samples out of order, repeated or altered";
      }
      EXPECT_LE(audio.count, taken.stored) << id << ": more samples than were captured";
      if (audio.count > 0) {
        EXPECT_EQ(audio.first, taken.first % kCycle) << id << ": the first frames are missing";
      }
      if (session->final_type == "stopped" && !session->cancelled) {
        EXPECT_EQ(audio.count, taken.stored) << id << ": a stop did not deliver every frame";
        ++stops_checked_;
      }
    }
  }

  const EventChecker& checker() const { return checker_; }
  const std::atomic<Clock::rep>& progress() const { return progress_; }
  std::size_t starts() const { return starts_; }
  std::size_t recordings() const { return recording_order_.size(); }
  std::size_t stops_checked() const { return stops_checked_; }
  std::size_t helpers() const { return helpers_; }
  std::chrono::duration<double> elapsed() const { return elapsed_; }

 private:
  void step() {
    unsigned roll = pick(100);
    if (roll < 25 && checker_.open_session() && pick(4) != 0) {
      roll = 25 + pick(30);
    }
    if (roll < 25) {
      const std::string id = "s" + std::to_string(++ids_) + (pick(4) == 0 ? "-\xc3\xa9" : "");
      checker_.sent_start(id);
      ++starts_;
      handle_line(*helper_, devices_, nlohmann::json{{"type", "start"}, {"sessionId", id}}.dump());
    } else if (roll < 55) {
      const bool cancel = roll < 40;
      const unsigned target = pick(20);
      const std::string id = target < 12   ? checker_.open_session().value_or("")
                             : target < 17 ? ""
                                           : "nobody";
      checker_.sent_request(cancel, id);
      handle_line(*helper_, devices_,
                  nlohmann::json{{"type", cancel ? "cancel" : "stop"}, {"sessionId", id}}.dump());
    } else if (roll < 62) {
      checker_.sent_hello();
      handle_line(*helper_, devices_, R"({"type":"hello"})");
    } else if (roll < 69) {
      checker_.sent_garbage();
      const auto& lines = malformed_command_lines();
      handle_line(*helper_, devices_, lines[pick(static_cast<unsigned>(lines.size()))]);
    } else if (roll < 99 || pick(8) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(pick(8000)));
    } else {
      end_of_input();
      helper_ = std::make_unique<Helper>(events_, recorder_);
    }
  }

  // What the command loop does at end of input.
  void end_of_input() {
    checker_.sent_request(/*cancel=*/true, "");
    helper_->shut_down();
    ++helpers_;
    read_lines();
    checker_.expect_complete();
  }

  void read_lines() {
    for (const std::string& line : log_.lines_from(consumed_)) {
      ++consumed_;
      checker_.on_line(line);
      track(line);
    }
  }

  void track(const std::string& line) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!event.is_object()) return;
    const std::string type = event.value("type", "");
    if (type == "recording") {
      recording_order_.push_back(event.value("sessionId", ""));
    } else if (type == "pcm") {
      Audio& audio = audio_[event.value("sessionId", "")];
      const std::vector<std::int16_t> samples = decode_pcm(event.value("data", ""));
      if (audio.count == 0 && !samples.empty()) {
        audio.first = static_cast<std::uint64_t>(samples[0] + 32767);
      }
      for (const std::int16_t sample : samples) {
        audio.broken = audio.broken || sample != frame_value(audio.first + audio.count);
        ++audio.count;
      }
    }
  }

  unsigned pick(unsigned bound) {
    return std::uniform_int_distribution<unsigned>(0, bound - 1)(rng_);
  }

  std::mt19937_64 rng_;
  EventLog log_;
  EventWriter events_{log_.stream()};
  plovern::Microphone recorder_{events_};  // the real capture sessions, over the scripted layer
  EventChecker checker_;
  std::unique_ptr<Helper> helper_;
  plovern::DeviceWatcher devices_{events_};  // never asked to watch
  std::size_t consumed_ = 0;
  std::size_t ids_ = 0;
  std::size_t starts_ = 0;
  std::size_t helpers_ = 0;
  std::size_t stops_checked_ = 0;
  std::vector<std::string> recording_order_;  // run n of the device is entry n - 1
  std::map<std::string, Audio> audio_;
  std::atomic<Clock::rep> progress_{Clock::now().time_since_epoch().count()};
  std::chrono::duration<double> elapsed_{};
};

// Aborts the test binary, naming the seed, if the run stops making progress:
// a helper that hangs must fail the run, not stall it.
class Watchdog {
 public:
  Watchdog(const std::atomic<Clock::rep>& progress, std::uint64_t seed)
      : thread_([this, &progress, seed] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!done_) {
            changed_.wait_for(lock, 1s);
            const Clock::time_point last{Clock::duration(progress.load())};
            if (!done_ && Clock::now() - last > kStallLimit) {
              std::fprintf(stderr, "scripted chaos run hung (seed %llu)\n",
                           static_cast<unsigned long long>(seed));
              std::abort();
            }
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

TEST(ScriptedChaos, SessionsKeepTheGrammarAndEveryFrameUnderRandomCommandsAndFaults) {
  unsetenv("PLOVERN_SPEECH_STUB_TRANSCRIPT");
  const std::uint64_t seed = chaos_seed();
  AudioScript& script = audio_script();
  script.reset();
  InjectedFaults injected;
  inject_faults(script, seed ^ 0x5eedf417u, injected);

  ScriptedChaos chaos(seed);
  {
    Watchdog watchdog(chaos.progress(), seed);
    Microphone microphone(seed ^ 0x3c1u);
    chaos.run(scaled(3000), scaled(60s));
    microphone.stop();
    chaos.check_audio(microphone);

    const auto& checker = chaos.checker();
    const std::string finals = checker.final_events_text();
    std::printf(
        "[chaos scripted] seed %llu: %zu starts, %zu recorded, %zu ended, %zu refused, "
        "%zu pcm events, %llu frames delivered (%llu stored), %zu stops checked for every frame, "
        "%zu helpers, "
        "%zu layer faults injected, %zu bursts, %zu stops by the microphone, %.1f s; slowest "
        "end after cancel %lld ms, after stop %lld ms; final events:%s\n",
        static_cast<unsigned long long>(seed), chaos.starts(), chaos.recordings(),
        checker.sessions_ended(), checker.sessions_refused(), checker.pcm_events(),
        static_cast<unsigned long long>(microphone.frames()),
        static_cast<unsigned long long>(microphone.stored()), chaos.stops_checked(),
        chaos.helpers(),
        injected.buffer + injected.device_init + injected.device_start + injected.read +
            injected.release,
        microphone.bursts(), microphone.stops_by_itself(), chaos.elapsed().count(),
        static_cast<long long>(checker.max_cancel_latency().count()),
        static_cast<long long>(checker.max_stop_latency().count()), finals.c_str());
    std::fflush(stdout);

    EXPECT_EQ(checker.failures(), 0u) << "seed " << seed;
    EXPECT_LE(checker.max_cancel_latency(), kEndBound) << "seed " << seed;
    EXPECT_LE(checker.max_stop_latency(), kEndBound) << "seed " << seed;
    EXPECT_GE(checker.sessions_ended(), 500u) << "too few sessions ran to mean anything";
    EXPECT_GE(chaos.stops_checked(), 100u) << "too few stops were checked for every frame";

    // A session fails only for a cause the run created, and at most once per cause.
    const std::map<std::string, std::size_t> causes = {
        {"Failed to initialize the audio buffer.", injected.buffer.load()},
        {"Failed to initialize the default microphone.", injected.device_init.load()},
        {"Failed to start microphone capture.", injected.device_start.load()},
        {"Failed to read captured audio.", injected.read.load()},
        {"Failed to release captured audio.", injected.release.load()},
        {"The microphone stopped unexpectedly.", microphone.stops_by_itself()},
        {"Audio processing fell behind microphone capture.",
         microphone.bursts() + microphone.short_batches()},
    };
    for (const auto& [what, count] : checker.final_events()) {
      if (what == "stopped") continue;
      const auto cause = causes.find(what);
      ASSERT_NE(cause, causes.end()) << count << " sessions ended with: " << what;
      EXPECT_LE(count, cause->second)
          << "more sessions ended with \"" << what << "\" than the run caused; seed " << seed;
    }
  }

  const ScriptCounts counts = script.counts();
  EXPECT_EQ(counts.device_uninits, counts.device_inits) << "device released as often as opened";
  EXPECT_EQ(counts.rb_uninits, counts.rb_inits) << "every buffer freed, once";
  EXPECT_EQ(script.violations(), std::vector<std::string>{});
  script.reset();
}

}  // namespace
}  // namespace plovern::test
