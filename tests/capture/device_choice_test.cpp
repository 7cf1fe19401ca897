// Choosing the microphone, through the helper binary: listDevices against a
// private sound server with a second source (a "Headset"), sessions that
// record exactly the chosen source (or the default), a chosen source that
// does not exist or goes away, listing while a session runs and in stub
// mode, and the answers without a sound system.
//
// The server-backed tests run on PulseAudio and on PipeWire's pulse server.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hello.h"
#include "support/helper_process.h"
#include "support/mute_socket.h"
#include "support/paths.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"
#include "support/sanitized.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kNotAvailable = "The selected microphone is not available.";

std::string error_line(const std::string& message, const std::string& session_id) {
  return json{
      {"type", "error"}, {"code", "runtime_error"}, {"message", message}, {"sessionId", session_id}}
      .dump();
}

// What one session sent: its samples, and its other events in order.
struct SessionEvents {
  std::vector<std::int16_t> samples;
  std::vector<std::string> others;
  bool ended = false;
};

// Reads events into `events` until `done` holds or a final event came. False
// if the time-out came first.
bool read_until(HelperProcess& helper, SessionEvents& events, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = kDefaultTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (events.ended || left.count() <= 0) {
      return false;
    }
    const std::optional<std::string> line = helper.read_line(left);
    if (!line) {
      return false;
    }
    const json event = json::parse(*line);
    const std::string type = event.value("type", "");
    if (type == "pcm") {
      const auto chunk = decode_pcm(event["data"].get<std::string>());
      events.samples.insert(events.samples.end(), chunk.begin(), chunk.end());
      continue;
    }
    events.others.push_back(*line);
    events.ended = type == "stopped" || (type == "error" && event.contains("sessionId"));
  }
  return true;
}

class DeviceChoice : public ::testing::TestWithParam<ServerKind> {
 protected:
  // A fresh server per test: a FIFO that was fed while nobody recorded it
  // would hand its stale audio to the next capture.
  void SetUp() override {
    server_ = std::make_unique<PulseServer>(GetParam());
    second_module_ = server_->pactl({"load-module", "module-pipe-source", "source_name=second",
                                     "file=" + second_fifo(), "format=float32le", "rate=16000",
                                     "channels=1", "source_properties=device.description=Headset"});
    while (!second_module_.empty() && second_module_.back() == '\n') {
      second_module_.pop_back();
    }
  }

  // The helper records from the private server only: an ALSA configuration
  // without devices keeps it off the machine's own sound hardware.
  HelperProcess::Options options(bool stub = false) const {
    HelperProcess::Options options = stub ? HelperProcess::stub() : HelperProcess::capture();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    return options;
  }

  std::string second_fifo() const { return server_->dir() + "/second.fifo"; }

  // The list as the helper answers it, after checking the event's shape.
  static json list(HelperProcess& helper) {
    EXPECT_TRUE(helper.send({{"type", "listDevices"}}));
    const json event = helper.read_event();
    EXPECT_EQ(event.size(), 2u) << event;
    EXPECT_EQ(event.value("type", ""), "devices") << event;
    return event.value("devices", json::array());
  }

  bool pipewire() const { return GetParam() == ServerKind::kPipeWire; }

  std::unique_ptr<PulseServer> server_;
  std::string second_module_;
};

TEST_P(DeviceChoice, ListsTheSourcesWithoutMonitorsAndMarksTheDefault) {
  ASSERT_NE(server_->pactl({"list", "short", "sources"}).find("null.monitor"), std::string::npos)
      << "the server should have a monitor source to leave out";
  HelperProcess helper(options());
  ASSERT_TRUE(helper.send({{"type", "listDevices"}}));
  const std::optional<std::string> line = helper.read_line();
  ASSERT_TRUE(line);
  // Members sorted by name, as in every event.
  EXPECT_EQ(line->rfind(R"({"devices":[{"id":"mic","isDefault":true,"name":")", 0), 0u) << *line;
  const json devices = json::parse(*line)["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[0]["id"], "mic");
  EXPECT_TRUE(devices[0]["name"].is_string());
  EXPECT_EQ(devices[1], json({{"id", "second"}, {"isDefault", false}, {"name", "Headset"}}));

  // The mark follows the server's current default.
  server_->pactl({"set-default-source", "second"});
  const json after = list(helper);
  ASSERT_EQ(after.size(), 2u) << after;
  EXPECT_EQ(after[0]["isDefault"], false);
  EXPECT_EQ(after[1]["isDefault"], true);
}

// A session records exactly the source it was given, and the default one
// without a deviceId (or with ""), while the other source is fed too.
TEST_P(DeviceChoice, RecordsExactlyTheChosenSourceOrTheDefault) {
  const struct {
    const char* name;
    std::optional<std::string> device_id;
    bool records_second;
  } cases[] = {
      {"chosen second", "second", true},
      {"chosen default by name", "mic", false},
      {"no deviceId", std::nullopt, false},
      {"empty deviceId", "", false},
  };
  bool first = true;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    if (!first) {
      SetUp();  // a fresh server: the other FIFO holds stale audio now
    }
    first = false;
    HelperProcess helper(options());
    json start = {{"type", "start"}, {"sessionId", "s"}};
    if (test_case.device_id) {
      start["deviceId"] = *test_case.device_id;
    }
    ASSERT_EQ(start_session_with(helper, start),
              json::parse(R"({"sessionId":"s","type":"recording"})"));
    // The wanted source gets seed 1, the other seed 2.
    FifoWriter wanted(test_case.records_second ? second_fifo() : server_->fifo(), noise_signal(1));
    FifoWriter other(test_case.records_second ? server_->fifo() : second_fifo(), noise_signal(2));
    wanted.start();
    other.start();

    SessionEvents events;
    ASSERT_TRUE(read_until(helper, events, [&] { return events.samples.size() >= 16000; }))
        << "got " << events.samples.size() << " samples; other events: " << events.others.size();
    ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
    ASSERT_TRUE(read_until(helper, events, [&] { return events.ended; }));
    EXPECT_EQ(events.others, std::vector<std::string>{R"({"sessionId":"s","type":"stopped"})"});

    EXPECT_EQ(stream_mismatches(events.samples, 1, pipewire()), 0u)
        << "of " << events.samples.size() << " samples";
  }
}

// The user changes the default microphone mid-session: a session on the
// default moves with it, one on a chosen device stays where it is.
TEST_P(DeviceChoice, OnlyASessionOnTheDefaultFollowsADefaultChange) {
  if (pipewire()) {
    GTEST_SKIP() << "PipeWire 0.3.65 with WirePlumber leaves a running stream where it is when "
                    "the default source changes (seen here: the session on the default kept "
                    "recording the old one), so there is no move to tell apart";
  }
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "chosen mic" : "default");
    if (!chosen) {
      SetUp();  // a fresh server: the other FIFO holds stale audio now
    }
    HelperProcess helper(options());
    json start = {{"type", "start"}, {"sessionId", "s"}};
    if (chosen) {
      start["deviceId"] = "mic";
    }
    ASSERT_EQ(start_session_with(helper, start),
              json::parse(R"({"sessionId":"s","type":"recording"})"));
    FifoWriter mic(server_->fifo(), noise_signal(1));
    FifoWriter second(second_fifo(), noise_signal(2));
    mic.start();
    second.start();
    SessionEvents events;
    ASSERT_TRUE(read_until(helper, events, [&] { return events.samples.size() >= 8000; }));
    server_->pactl({"set-default-source", "second"});
    ASSERT_TRUE(read_until(helper, events, [&] { return events.samples.size() >= 40000; }));
    ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
    ASSERT_TRUE(read_until(helper, events, [&] { return events.ended; }));

    // The mic's stream from its first sample, then, if the session moved,
    // the second source's from wherever its FIFO had got to: an idle
    // source reads and drops what it is fed.
    const auto& samples = events.samples;
    std::size_t switched = 0;
    while (switched < samples.size() && samples[switched] == noise_value(1, switched)) {
      ++switched;
    }
    std::uint64_t resumed = 0;  // the second stream's index at `switched`
    if (chosen) {
      EXPECT_EQ(switched, samples.size()) << "moved to the new default";
    } else {
      ASSERT_GE(switched, 8000u);
      ASSERT_LE(switched + 16, samples.size()) << "did not follow the default";
      const auto matches_at = [&](std::uint64_t j) {
        for (std::size_t k = 0; k < 16; ++k) {
          if (samples[switched + k] != noise_value(2, j + k)) {
            return false;
          }
        }
        return true;
      };
      while (resumed < second.frames_written() && !matches_at(resumed)) {
        ++resumed;
      }
      ASSERT_LT(resumed, second.frames_written()) << "not the second source's audio";
    }
    std::size_t mismatches = 0;
    for (std::size_t i = switched; i < samples.size(); ++i) {
      mismatches += samples[i] != noise_value(2, resumed + i - switched) ? 1u : 0u;
    }
    EXPECT_EQ(mismatches, 0u) << "of the " << samples.size() - switched << " samples after "
                              << switched;
  }
}

TEST_P(DeviceChoice, AChosenSourceThatCannotBeOpenedIsTheRuntimeError) {
  HelperProcess helper(options());
  const std::string cases[] = {
      "no-such-source", std::string(300, 'm'),  // longer than any source name can be
      std::string("second\0x", 8),              // a NUL would cut it to another name
  };
  for (const std::string& device_id : cases) {
    SCOPED_TRACE(device_id);
    const json first = start_session_with(
        helper, {{"type", "start"}, {"sessionId", "x"}, {"deviceId", device_id}});
    EXPECT_EQ(first.dump(), error_line(kNotAvailable, "x"));
  }
  // The helper goes on: a session on the default still records.
  EXPECT_EQ(start_session(helper, "after"),
            json::parse(R"({"sessionId":"after","type":"recording"})"));
}

// Only what listDevices offers is opened. The server would take other names
// too: a sink's monitor (recording what the speakers play), and the special
// names that resolve to the default source or monitor.
TEST_P(DeviceChoice, OpensOnlyTheSourcesThatAreListed) {
  HelperProcess helper(options());
  for (const char* device_id :
       {"null.monitor", "@DEFAULT_MONITOR@", "@DEFAULT_SINK@", "@DEFAULT_SOURCE@"}) {
    SCOPED_TRACE(device_id);
    const json first = start_session_with(
        helper, {{"type", "start"}, {"sessionId", "x"}, {"deviceId", device_id}});
    EXPECT_EQ(first.dump(), error_line(kNotAvailable, "x"));
    if (first.value("type", "") == "recording") {
      ASSERT_TRUE(helper.send({{"type", "cancel"}, {"sessionId", "x"}}));
      SessionEvents events;
      ASSERT_TRUE(read_until(helper, events, [&] { return events.ended; }));
    }
  }
  EXPECT_EQ(server_->pactl({"list", "short", "source-outputs"}), "");
}

// The chosen source is unloaded under a running session: the session ends
// as for any lost device rather than moving to the default and recording a
// microphone nobody chose.
TEST_P(DeviceChoice, LosingTheChosenSourceEndsTheSession) {
  // The PipeWire server may crash unloading the pipe source: the case then
  // runs again, from the start, on a fresh server.
  ASSERT_NO_FATAL_FAILURE(retry_on_server_crash(
      "chosen source unloaded",
      [&](int) {
        HelperProcess helper(options());
        ASSERT_EQ(start_session_with(
                      helper, {{"type", "start"}, {"sessionId", "s"}, {"deviceId", "second"}}),
                  json::parse(R"({"sessionId":"s","type":"recording"})"));
        FifoWriter second(second_fifo(), noise_signal(1));
        FifoWriter mic(server_->fifo(), noise_signal(2));
        second.start();
        mic.start();
        SessionEvents events;
        ASSERT_TRUE(read_until(helper, events, [&] { return events.samples.size() >= 1600; }));
        second.stop();
        server_->pactl({"unload-module", second_module_});
        ASSERT_TRUE(read_until(
            helper, events, [&] { return events.ended; }, 10s))
            << "still recording " << events.samples.size() << " samples after the source went away";
        EXPECT_EQ(events.others, std::vector<std::string>{
                                     error_line("The microphone stopped unexpectedly.", "s")});
        EXPECT_EQ(stream_mismatches(events.samples, 1, pipewire()), 0u)
            << "samples that are not the chosen source's, of " << events.samples.size();
      },
      [this] { SetUp(); }));
}

// listDevices while a session records: answered in command order with the
// hello behind it, between the session's pcm events, which go on.
TEST_P(DeviceChoice, ListingDuringASessionKeepsCommandOrder) {
  HelperProcess helper(options());
  ASSERT_EQ(
      start_session_with(helper, {{"type", "start"}, {"sessionId", "s"}, {"deviceId", "second"}}),
      json::parse(R"({"sessionId":"s","type":"recording"})"));
  FifoWriter second(second_fifo(), noise_signal(1));
  second.start();
  SessionEvents events;
  ASSERT_TRUE(read_until(helper, events, [&] { return !events.samples.empty(); }));
  ASSERT_TRUE(helper.send({{"type", "listDevices"}}));
  ASSERT_TRUE(helper.send({{"type", "hello"}}));
  ASSERT_TRUE(read_until(helper, events, [&] { return events.others.size() == 2; }));
  const json devices = json::parse(events.others[0]);
  EXPECT_EQ(devices.value("type", ""), "devices") << events.others[0];
  EXPECT_EQ(devices["devices"].size(), 2u) << events.others[0];
  EXPECT_EQ(events.others[1], kHelloLine);
  const std::size_t before = events.samples.size();
  ASSERT_TRUE(read_until(helper, events, [&] { return events.samples.size() >= before + 1600; }))
      << "the session stopped delivering";
  ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
  ASSERT_TRUE(read_until(helper, events, [&] { return events.ended; }));
  EXPECT_EQ(events.others.back(), R"({"sessionId":"s","type":"stopped"})");
}

// Stub mode lists the real devices, and never opens one, chosen or not.
TEST_P(DeviceChoice, StubModeListsTheRealDevicesAndOpensNone) {
  HelperProcess helper(options(/*stub=*/true));
  const json devices = list(helper);
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[1]["id"], "second");
  ASSERT_EQ(
      start_session_with(helper, {{"type", "start"}, {"sessionId", "s"}, {"deviceId", "second"}}),
      json::parse(R"({"sessionId":"s","type":"recording"})"));
  EXPECT_EQ(list(helper), devices) << "listing during a stub session";
  EXPECT_EQ(server_->pactl({"list", "short", "source-outputs"}), "") << "a stream was opened";
  ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
  EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
}

// A monitor records what the desktop plays: without a deviceId the helper
// records the default microphone, and never a monitor made the default.
TEST_P(DeviceChoice, AMonitorThatIsTheDefaultIsNeverOpened) {
  server_->pactl({"set-default-source", "null.monitor"});
  HelperProcess helper(options());
  constexpr const char* kDefault = "Failed to initialize the default microphone.";
  EXPECT_EQ(start_session(helper, "s").dump(), error_line(kDefault, "s"));
  ASSERT_TRUE(helper.send({{"type", "arm"}}));
  EXPECT_EQ(helper.read_line(),
            json({{"type", "error"}, {"code", "runtime_error"}, {"message", kDefault}}).dump());
  EXPECT_EQ(server_->pactl({"list", "short", "source-outputs"}), "");
}

// The server moves a stream on the default to another source: to another
// microphone the session follows it; to a monitor the session ends as for a
// lost microphone, and an armed microphone is reported lost. Here the last
// microphones are unloaded, after which both servers move the stream to the
// null sink's monitor.
TEST_P(DeviceChoice, AStreamMovedToAMonitorIsLostAndOneMovedToAMicrophoneFollowed) {
  const auto stream_index = [this] {
    const std::string outputs = server_->pactl({"list", "short", "source-outputs"});
    return outputs.substr(0, outputs.find_first_of(" \t"));
  };
  for (const bool armed : {false, true}) {
    SCOPED_TRACE(armed ? "armed" : "session");
    if (armed) {
      SetUp();  // both microphones back
    }
    // The PipeWire server may crash unloading the pipe sources: the case
    // then runs again, from the start, on a fresh server.
    ASSERT_NO_FATAL_FAILURE(retry_on_server_crash(
        armed ? "armed, sources unloaded" : "session, sources unloaded",
        [&](int) {
          FifoWriter mic(server_->fifo(), noise_signal(1));
          FifoWriter second(second_fifo(), noise_signal(2));
          mic.start();
          second.start();
          HelperProcess helper(options());
          SessionEvents events;
          if (armed) {
            ASSERT_TRUE(helper.send({{"type", "arm"}}));
            ASSERT_EQ(helper.read_line(), R"({"type":"armed"})");
          } else {
            ASSERT_EQ(start_session(helper, "s"),
                      json::parse(R"({"sessionId":"s","type":"recording"})"));
            ASSERT_TRUE(read_until(helper, events, [&] { return events.samples.size() >= 1600; }));
            server_->pactl({"move-source-output", stream_index(), "second"});
            const std::size_t moved = events.samples.size();
            ASSERT_TRUE(read_until(helper, events, [&] {
              return events.samples.size() >= moved + 16000;
            })) << "the session did not go on on the other microphone";
          }
          mic.stop();
          second.stop();
          server_->pactl({"unload-module", second_module_});
          server_->unload_pipe_source();
          if (armed) {
            EXPECT_EQ(
                helper.read_line(10s),
                R"({"code":"runtime_error","message":"The microphone stopped unexpectedly.","type":"disarmed"})");
          } else {
            ASSERT_TRUE(read_until(
                helper, events, [&] { return events.ended; }, 10s))
                << "still recording " << events.samples.size() << " samples, from the monitor";
            EXPECT_EQ(events.others, std::vector<std::string>{
                                         error_line("The microphone stopped unexpectedly.", "s")});
          }
          EXPECT_EQ(server_->pactl({"list", "short", "source-outputs"}), "");
        },
        [this] { SetUp(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceChoice, ::testing::ValuesIn(kServerKinds),
                         ServerKindName());

// --- without a sound server --------------------------------------------------

class NoSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plovern-nosound-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/empty.conf") << "# no devices\n";
    // What a machine with ALSA but no server lists: `default`, here a null
    // PCM, and no plugin that is not a card's device.
    std::ofstream(dir_ + "/default.conf") << R"(
pcm.!default { type null hint.description "Test default" }
pcm.filter { type plug slave.pcm "default" hint.description "A plugin" }
)";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  HelperProcess::Options options(const std::string& pulse_server, const std::string& alsa_config,
                                 bool stub = false) const {
    HelperProcess::Options options = stub ? HelperProcess::stub() : HelperProcess::capture();
    options.env["PULSE_SERVER"] = pulse_server;
    options.env["PULSE_CLIENTCONFIG"] = "/dev/null";
    options.env["ALSA_CONFIG_PATH"] = dir_ + "/" + alsa_config;
    return options;
  }

  std::string dir_;
};

TEST_F(NoSoundServer, ListsWhatAlsaOffersOrNothing) {
  const struct {
    const char* alsa_config;
    const char* reply;
  } cases[] = {
      {"empty.conf", R"({"devices":[],"type":"devices"})"},
      {"default.conf",
       R"({"devices":[{"id":"default","isDefault":true,"name":"Test default"}],"type":"devices"})"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.alsa_config);
    HelperProcess helper(options("unix:/nonexistent/plovern-no-server", test_case.alsa_config));
    ASSERT_TRUE(helper.send({{"type", "listDevices"}}));
    EXPECT_EQ(helper.read_line(), test_case.reply);
  }
}

// Each failure keeps its own text: the default's, and the chosen device's.
TEST_F(NoSoundServer, StartFailsWithTheDefaultsOrTheChosenDevicesText) {
  HelperProcess helper(options("unix:/nonexistent/plovern-no-server", "empty.conf"));
  EXPECT_EQ(start_session(helper, "d").dump(),
            error_line("Failed to initialize the default microphone.", "d"));
  EXPECT_EQ(start_session_with(helper, {{"type", "start"}, {"sessionId", "c"}, {"deviceId", "mic"}})
                .dump(),
            error_line(kNotAvailable, "c"));
  // An arm gets the same texts, without a sessionId.
  ASSERT_TRUE(helper.send({{"type", "arm"}}));
  EXPECT_EQ(
      helper.read_line(),
      R"({"code":"runtime_error","message":"Failed to initialize the default microphone.","type":"error"})");
  ASSERT_TRUE(helper.send({{"type", "arm"}, {"deviceId", "mic"}}));
  EXPECT_EQ(
      helper.read_line(),
      R"({"code":"runtime_error","message":"The selected microphone is not available.","type":"error"})");
}

// A server that accepts the connection and never answers holds the listing
// for its bound (about 2 s), no longer, and the stop sent behind it is
// handled right after, in order.
TEST_F(NoSoundServer, AHungServerDelaysTheListingOnlyForItsBound) {
  MuteSocket mute;
  HelperProcess helper(options("unix:" + mute.path(), "empty.conf", /*stub=*/true));
  ASSERT_EQ(start_session(helper, "s"), json::parse(R"({"sessionId":"s","type":"recording"})"));
  const auto sent = Clock::now();
  ASSERT_TRUE(helper.send({{"type", "listDevices"}}));
  ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
  EXPECT_EQ(helper.read_line(), R"({"devices":[],"type":"devices"})");
  EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::cout << "[ figures  ] listing against a hung server, then the stop: " << took << " ms\n";
  EXPECT_LT(took, kSanitized ? 6000.0 : 3500.0);
}

// The processes whose environment holds `entry` (NAME=value), as "pid: command
// line". Each is killed: they are what the test must not leave behind.
std::vector<std::string> kill_processes_with(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(process.path() / "environ");
    bool matches = false;
    for (std::string variable; std::getline(environ_file, variable, '\0');) {
      matches = matches || variable == entry;
    }
    if (!matches) continue;
    std::ifstream cmdline_file(process.path() / "cmdline");
    std::string command;
    for (std::string argument; std::getline(cmdline_file, argument, '\0');) {
      command += argument + ' ';
    }
    found.push_back(pid + ": " + command);
    ::kill(std::stoi(pid), SIGKILL);
  }
  return found;
}

// A user whose client configuration allows autospawn, no server running, and
// ALSA's own configuration (whose pulse hook and plugin connect through the
// same client library): neither the listing nor a default start may leave a
// sound server behind. libpulse never autospawns for root, so as root the
// helper runs as `nobody`.
TEST_F(NoSoundServer, NeverStartsASoundServer) {
  if (!std::filesystem::exists("/usr/bin/pulseaudio")) {
    GTEST_SKIP() << "no PulseAudio server installed that could be started";
  }
  const std::string home = dir_ + "/home";
  const std::string runtime = dir_ + "/run";
  std::filesystem::create_directories(home + "/.config/pulse");
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::ofstream(home + "/.config/pulse/client.conf") << "autospawn = yes\n";

  HelperProcess::Options options = HelperProcess::capture();
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    for (const std::string& path : {home, home + "/.config", home + "/.config/pulse",
                                    home + "/.config/pulse/client.conf", runtime}) {
      ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    }
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=" + std::to_string(nobody->pw_uid),
                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", helper_path(),
                    "--stdio"};
  }
  for (const char* name :
       {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE", "PULSE_RUNTIME_PATH",
        "PULSE_CONFIG_PATH", "ALSA_CONFIG_PATH", "XDG_CONFIG_HOME"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HOME"] = home;
  options.env["XDG_RUNTIME_DIR"] = runtime;

  const json commands[] = {{{"type", "listDevices"}}, {{"type", "start"}, {"sessionId", "d"}}};
  for (const json& command : commands) {
    SCOPED_TRACE(command.dump());
    HelperProcess helper(options);
    ASSERT_TRUE(helper.send(command));
    const std::optional<std::string> reply = helper.read_line();
    ASSERT_TRUE(reply) << helper.stderr_text();
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_EQ(kill_processes_with("XDG_RUNTIME_DIR=" + runtime), std::vector<std::string>{})
        << "after the reply " << *reply;
  }
}

}  // namespace
}  // namespace plovern::test
