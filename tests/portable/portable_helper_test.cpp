// The portable helpers on the oldest system they promise to run on: a Debian 11
// root (scripts/make-root) with its own glibc 2.31 and libpulse0, the x86-64
// binary in a chroot, the arm64 one in a chroot through qemu-user. Each
// answers --version and hello, runs a stub session, lists the devices of the
// test sound server and records from it, the samples exact, through the
// server's socket bound into the root.
//
// The binds live in a mount namespace of the helper's own (unshare), so they
// vanish with it, however the test ends.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: under qemu every instruction is emulated.
constexpr auto kTimeout = 60s;

struct Platform {
  const char* name;  // Node's name for the architecture
  const char* helper;
  const char* root;
  bool emulated;
};

// For gtest's test listing.
void PrintTo(const Platform& platform, std::ostream* out) {
  *out << platform.name;
}

constexpr Platform kPlatforms[] = {
    {"x64", PLOVERN_PORTABLE_HELPER_X64, PLOVERN_PORTABLE_ROOT_X64, false},
    {"arm64", PLOVERN_PORTABLE_HELPER_ARM64, PLOVERN_PORTABLE_ROOT_ARM64, true},
};

// Mounts the helper's folder, the server's folder and, for arm64, the
// emulator into the root, mounts /proc as a system would have it, and runs
// the helper there as its init would: a chroot.
constexpr const char* kLauncher = R"(
root=$1 helper_dir=$2 server_dir=$3 qemu=$4
shift 4
mount --bind "$helper_dir" "$root/opt/plovern" &&
  mount --bind "$server_dir" "$root/run/plovern-pulse" &&
  mount -t proc proc "$root/proc" || exit 125
if [ -n "$qemu" ]; then
  mount --bind "$qemu" "$root/usr/bin/qemu-aarch64-static" || exit 125
  exec chroot "$root" /usr/bin/qemu-aarch64-static /opt/plovern/plovern-speech-helper "$@"
fi
exec chroot "$root" /opt/plovern/plovern-speech-helper "$@"
)";

class PortableHelper : public ::testing::TestWithParam<Platform> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "chroot and mount need root";
    helper_ = GetParam().helper;
    root_ = GetParam().root;
    ASSERT_TRUE(std::filesystem::exists(helper_)) << helper_;
    ASSERT_TRUE(std::filesystem::exists(root_ + "/.plovern-root")) << root_ << " is not made";
  }

  // The helper in the root, with `args`; the environment points it at the
  // test server as the root sees it (and at no ALSA device).
  std::unique_ptr<HelperProcess> launch(std::vector<std::string> args, bool stub = true) {
    HelperProcess::Options options = stub ? HelperProcess::stub() : HelperProcess::capture();
    server_->helper_environment();  // writes no-alsa.conf into the server's folder
    const std::string inside = "/run/plovern-pulse";
    options.env["PULSE_SERVER"] = "unix:" + inside + "/native";
    options.env["PULSE_COOKIE"] = inside + "/cookie";
    options.env["PULSE_CLIENTCONFIG"] = inside + "/client.conf";
    options.env["ALSA_CONFIG_PATH"] = inside + "/no-alsa.conf";
    options.env["HOME"] = inside + "/home";
    options.env["XDG_CONFIG_HOME"] = inside + "/config";
    options.env["XDG_RUNTIME_DIR"] = inside + "/runtime";
    options.program = "/usr/bin/unshare";
    options.args = {"--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    kLauncher,
                    "launcher",
                    root_,
                    std::filesystem::path(helper_).parent_path().string(),
                    server_->dir(),
                    GetParam().emulated ? PLOVERN_QEMU_AARCH64 : ""};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return std::make_unique<HelperProcess>(options);
  }

  // Reads events up to the session's final one; the samples of its pcm
  // events are appended to `samples`.
  static json read_to_end(HelperProcess& helper, std::vector<std::int16_t>& samples) {
    for (;;) {
      const json event = helper.read_event(kTimeout);
      const std::string type = event.value("type", "");
      if (type == "pcm") {
        const auto chunk = decode_pcm(event["data"].get<std::string>());
        samples.insert(samples.end(), chunk.begin(), chunk.end());
      } else if (type != "recording") {
        return event;
      }
    }
  }

  static void expect_clean_exit(HelperProcess& helper) {
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(kTimeout), 0) << helper.stderr_text();
    EXPECT_EQ(helper.stderr_text(), "");
  }

  static std::unique_ptr<PulseServer> server_;
  std::string helper_;
  std::string root_;
};

std::unique_ptr<PulseServer> PortableHelper::server_;

TEST_P(PortableHelper, AnswersVersionAndHelloAndRunsAStubSession) {
  auto version = launch({"--version"});
  ASSERT_EQ(version->wait_exit(kTimeout), 0) << version->stderr_text();
  EXPECT_NE(version->read_rest().find(PLOVERN_VERSION), std::string::npos);

  auto helper = launch({"--stdio"});
  ASSERT_TRUE(helper->send({{"type", "hello"}}));
  const json hello = helper->read_event(kTimeout);
  EXPECT_EQ(hello.value("type", ""), "hello") << hello;
  EXPECT_EQ(hello.value("protocolVersion", 0), 3) << hello;
  EXPECT_EQ(hello.value("helperVersion", ""), PLOVERN_VERSION) << hello;

  ASSERT_TRUE(helper->send({{"type", "start"}, {"sessionId", "stub"}}));
  std::vector<std::int16_t> samples;
  const json recording = helper->read_event(kTimeout);
  EXPECT_EQ(recording.value("type", ""), "recording") << recording;
  ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", "stub"}}));
  const json end = read_to_end(*helper, samples);
  EXPECT_EQ(end.value("type", ""), "stopped") << end;
  EXPECT_EQ(end.value("sessionId", ""), "stub") << end;
  expect_clean_exit(*helper);
}

TEST_P(PortableHelper, ListsTheServersMicrophone) {
  auto helper = launch({"--stdio"}, false);
  ASSERT_TRUE(helper->send({{"type", "listDevices"}}));
  const json devices = helper->read_event(kTimeout);
  ASSERT_EQ(devices.value("type", ""), "devices") << devices;
  bool found = false;
  for (const json& device : devices["devices"]) {
    found = found || device.value("id", "").find("mic") != std::string::npos;
  }
  EXPECT_TRUE(found) << "the test server's microphone is missing: " << devices;
  expect_clean_exit(*helper);
}

TEST_P(PortableHelper, RecordsTheServersMicrophoneExactly) {
  constexpr std::uint64_t kSeed = 18;
  constexpr std::size_t kWanted = 16000;  // a second
  auto helper = launch({"--stdio"}, false);
  ASSERT_TRUE(helper->send({{"type", "start"}, {"sessionId", "real"}}));
  const json recording = helper->read_event(kTimeout);
  ASSERT_EQ(recording.value("type", ""), "recording") << recording << helper->stderr_text();

  FifoWriter writer(server_->fifo(),
                    [](std::uint64_t i) { return as_sample(noise_value(kSeed, i)); });
  writer.start();
  std::vector<std::int16_t> samples;
  while (samples.size() < kWanted) {
    const json event = helper->read_event(kTimeout);
    ASSERT_EQ(event.value("type", ""), "pcm") << event << helper->stderr_text();
    const auto chunk = decode_pcm(event["data"].get<std::string>());
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", "real"}}));
  const json end = read_to_end(*helper, samples);
  writer.stop();
  EXPECT_EQ(end.value("type", ""), "stopped") << end;

  // PulseAudio's pipe source delivers what was written, nothing else: the
  // recording is the signal from its first sample, every value exact.
  ASSERT_LE(samples.size(), writer.frames_written());
  std::size_t mismatches = 0;
  std::size_t first = samples.size();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != noise_value(kSeed, i)) {
      ++mismatches;
      first = std::min(first, i);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << samples.size() << " samples; the first at " << first;
  std::printf("[portable %s] %zu samples recorded exactly\n", GetParam().name,
              samples.size() - mismatches);
  expect_clean_exit(*helper);
}

struct PlatformName {
  std::string operator()(const ::testing::TestParamInfo<Platform>& param) const {
    return param.param.name;
  }
};

INSTANTIATE_TEST_SUITE_P(Root, PortableHelper, ::testing::ValuesIn(kPlatforms), PlatformName());

}  // namespace
}  // namespace plovern::test
