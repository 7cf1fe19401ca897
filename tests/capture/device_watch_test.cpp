// watchDevices and unwatchDevices through the binary, on a private PulseAudio
// and a private PipeWire: the answer, one `devices` event per change (or
// burst of changes) with the list listDevices then gives, the server going
// and coming back, unwatch, and descriptors and memory over many watches.
//
// A watch must say nothing more once a change has been reported, and nothing
// at all where no watch runs; the tests check that by waiting past the
// watch's longest delay and then asking for a `hello`, whose answer must be
// the next line.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hello.h"
#include "support/helper_process.h"
#include "support/pulse_server.h"
#include "support/sanitized.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;
using test::PulseServer;
using test::ServerKind;
using Clock = std::chrono::steady_clock;

// What the watch promises for a change, and for a server that went away.
constexpr auto kChangeDelay = std::chrono::milliseconds(1000);
constexpr auto kGoneDelay = std::chrono::milliseconds(1500);
// From the start of a server's start-up, which takes a few seconds itself.
constexpr auto kBackDelay = std::chrono::milliseconds(10000);
// Past the watch's longest wait for a burst to end, and a listing.
constexpr auto kSettle = std::chrono::milliseconds(1500);
// Sanitizer builds on a busy machine: the delays above are checked with
// room to spare there, and exactly in a release build.
constexpr int kSlack = test::kSanitized ? 4 : 1;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

class DeviceWatch : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { server_ = std::make_unique<PulseServer>(GetParam()); }

  // Stub sessions list as capture ones do; the helper sees the private server
  // only (no ALSA devices).
  std::unique_ptr<HelperProcess> helper() const {
    HelperProcess::Options options = HelperProcess::stub();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    return std::make_unique<HelperProcess>(options);
  }

  // Loads a pipe source (a microphone) and returns its module index.
  std::string add_source(const std::string& name, const std::string& description) const {
    return trimmed(server_->pactl({"load-module", "module-pipe-source", "source_name=" + name,
                                   "file=" + server_->dir() + "/" + name + ".fifo",
                                   "format=float32le", "rate=16000", "channels=1",
                                   "source_properties=device.description=" + description}));
  }

  static json list(HelperProcess& helper) {
    EXPECT_TRUE(helper.send({{"type", "listDevices"}}));
    return helper.read_event();
  }

  // The next event, which must be a `devices` event within `within` (times
  // kSlack) of `since`.
  static json next_devices(HelperProcess& helper, Clock::time_point since,
                           std::chrono::milliseconds within) {
    const json event = helper.read_event();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    EXPECT_EQ(event.value("type", ""), "devices") << event;
    EXPECT_LE(took, within * kSlack) << event;
    return event;
  }

  // Nothing more comes: after the watch's longest delay, a hello's answer is
  // the next line.
  static void expect_quiet(HelperProcess& helper) {
    std::this_thread::sleep_for(kSettle);
    ASSERT_TRUE(helper.send({{"type", "hello"}}));
    EXPECT_EQ(helper.read_line(), test::kHelloLine);
  }

  static bool has(const json& event, const std::string& id) {
    for (const auto& device : event.value("devices", json::array())) {
      if (device.value("id", "") == id) {
        return true;
      }
    }
    return false;
  }

  static std::string default_id(const json& event) {
    for (const auto& device : event.value("devices", json::array())) {
      if (device.value("isDefault", false)) {
        return device.value("id", "");
      }
    }
    return "";
  }

  std::unique_ptr<PulseServer> server_;
};

// Each change gives one event with the whole new list, the one listDevices
// gives right after; a burst of changes gives one.
TEST_P(DeviceWatch, EachChangeGivesOneEventWithTheNewList) {
  auto watcher = helper();
  ASSERT_TRUE(watcher->send({{"type", "watchDevices"}}));
  const json answer = watcher->read_event();
  EXPECT_EQ(answer, list(*watcher)) << "the answer is listDevices' list";
  ASSERT_TRUE(has(answer, "mic")) << answer;

  std::string extra_module;
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<bool(const json&)> shows;
  } cases[] = {
      {"added", [&] { extra_module = add_source("extra", "Extra"); },
       [](const json& event) { return has(event, "extra"); }},
      {"made default",
       [&] {
         server_->pactl({"set-default-source", "extra"});
       },
       [](const json& event) { return default_id(event) == "extra"; }},
      {"removed",
       [&] {
         server_->pactl({"unload-module", extra_module});
       },
       [](const json& event) { return !has(event, "extra") && has(event, "mic"); }},
      {"a burst: two added and one made default",
       [&] {
         add_source("burst1", "Burst1");
         add_source("burst2", "Burst2");
         server_->pactl({"set-default-source", "burst2"});
       },
       [](const json& event) {
         return has(event, "burst1") && has(event, "burst2") && default_id(event) == "burst2";
       }},
  };
  for (const auto& change : cases) {
    SCOPED_TRACE(change.what);
    const auto before = Clock::now();
    change.change();
    // A burst counts from its first change; its commands take their time.
    const json event = next_devices(
        *watcher, before,
        kChangeDelay +
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before));
    EXPECT_TRUE(change.shows(event)) << event;
    expect_quiet(*watcher);
    EXPECT_EQ(list(*watcher), event);
  }
}

// What the list does not show is no change: a volume, a mute.
TEST_P(DeviceWatch, AVolumeOrAMuteIsNoChange) {
  auto watcher = helper();
  ASSERT_TRUE(watcher->send({{"type", "watchDevices"}}));
  watcher->read_event();
  server_->pactl({"set-source-volume", "mic", "50%"});
  server_->pactl({"set-source-mute", "mic", "1"});
  expect_quiet(*watcher);
}

// The server goes: an event with what can still be listed (nothing here).
// It comes back: its list. The helper never starts one.
TEST_P(DeviceWatch, HoldsThroughAServerRestart) {
  auto watcher = helper();
  ASSERT_TRUE(watcher->send({{"type", "watchDevices"}}));
  const json answer = watcher->read_event();
  ASSERT_TRUE(has(answer, "mic")) << answer;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "killed" : "stopped");
    auto gone = Clock::now();
    if (round == 0) {
      server_->kill();
    } else {
      server_->stop();
    }
    EXPECT_EQ(next_devices(*watcher, gone, kGoneDelay),
              json::parse(R"({"devices":[],"type":"devices"})"));
    EXPECT_EQ(server_->pid(), -1);

    // The server answers before its start-up has made the microphone the
    // default: the lists on the way there may come too.
    const auto started = Clock::now();
    server_->start();
    json back;
    while (!HasFailure() &&
           default_id(back = next_devices(*watcher, started, kBackDelay)) != "mic") {
    }
    expect_quiet(*watcher);
  }
}

// watchDevices while watching answers again and goes on; after
// unwatchDevices (no answer) changes write nothing; without any watch they
// never did.
TEST_P(DeviceWatch, WatchAgainUnwatchAndNoWatch) {
  auto watcher = helper();
  add_source("first", "First");
  expect_quiet(*watcher);  // no watch: no event

  ASSERT_TRUE(watcher->send({{"type", "watchDevices"}}));
  const json answer = watcher->read_event();
  ASSERT_TRUE(watcher->send({{"type", "watchDevices"}}));
  EXPECT_EQ(watcher->read_event(), answer);
  const auto before = Clock::now();
  add_source("second", "Second");
  EXPECT_TRUE(has(next_devices(*watcher, before, kChangeDelay), "second"));

  ASSERT_TRUE(watcher->send({{"type", "unwatchDevices"}}));
  add_source("third", "Third");
  expect_quiet(*watcher);
  ASSERT_TRUE(watcher->send({{"type", "unwatchDevices"}}));  // not watching: still no answer
  expect_quiet(*watcher);

  ASSERT_TRUE(watcher->send({{"type", "watchDevices"}}));
  EXPECT_TRUE(has(watcher->read_event(), "third"));
  watcher->close_stdin();
  EXPECT_EQ(watcher->wait_exit(), 0);
  EXPECT_EQ(watcher->read_rest(), "");
}

// The watch runs beside a capture session: its events come between the
// session's, and the session ends as it would without it.
TEST_P(DeviceWatch, RunsAlongsideACaptureSession) {
  HelperProcess::Options options = HelperProcess::capture();
  for (const auto& [name, value] : server_->helper_environment()) {
    options.env[name] = value;
  }
  HelperProcess watcher(options);
  ASSERT_EQ(test::start_session(watcher, "s"),
            json::parse(R"({"sessionId":"s","type":"recording"})"));
  const auto next_not_pcm = [&] {
    json event;
    while (!HasFailure() && (event = watcher.read_event()).value("type", "") == "pcm") {
    }
    return event;
  };
  ASSERT_TRUE(watcher.send({{"type", "watchDevices"}}));
  EXPECT_TRUE(has(next_not_pcm(), "mic"));
  add_source("extra", "Extra");
  EXPECT_TRUE(has(next_not_pcm(), "extra"));
  ASSERT_TRUE(watcher.send({{"type", "stop"}, {"sessionId", "s"}}));
  EXPECT_EQ(next_not_pcm(), json::parse(R"({"sessionId":"s","type":"stopped"})"));
}

std::size_t open_descriptors(int pid) {
  std::size_t count = 0;
  if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(folder) != nullptr) {
      ++count;
    }
    closedir(folder);
  }
  return count;
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Many watches and unwatches leave as many descriptors as one did, and about
// as much memory.
TEST_P(DeviceWatch, ManyCyclesLeaveDescriptorsAndMemoryFlat) {
  auto watcher = helper();
  const auto cycles = [&](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      lines += "{\"type\":\"watchDevices\"}\n{\"type\":\"unwatchDevices\"}\n";
    }
    ASSERT_TRUE(watcher->write(lines));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(watcher->read_event().value("type", ""), "devices");
    }
  };
  // The watch's own thread lets go of its connection a moment after the
  // last unwatch: the count drops back to `want`, or stays where it is.
  const auto settled = [&](std::size_t want) {
    const auto deadline = Clock::now() + test::kDefaultTimeout;
    std::size_t count = open_descriptors(watcher->pid());
    while (count > want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      count = open_descriptors(watcher->pid());
    }
    return count;
  };
  list(*watcher);  // the sound libraries loaded, as the first watch loads them
  const std::size_t before = open_descriptors(watcher->pid());
  cycles(100);
  const std::size_t descriptors = settled(before);
  EXPECT_EQ(descriptors, before) << "descriptors kept after the first watches";
  const long memory = resident_kib(watcher->pid());
  cycles(1000);
  EXPECT_EQ(settled(descriptors), descriptors);
  if (!test::kSanitized) {  // the sanitizers' allocators keep freed memory
    EXPECT_LE(resident_kib(watcher->pid()) - memory, 1024) << "KiB more after 1000 cycles";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceWatch, ::testing::ValuesIn(test::kServerKinds),
                         test::ServerKindName{});

}  // namespace
}  // namespace plovern
