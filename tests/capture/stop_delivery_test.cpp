// A stop through the helper binary sends every frame the microphone gave
// before it, also when the recording ends part-way through the sound layer's
// period: against the private PulseAudio server, a stream of a second and a
// few frames comes back whole.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/device_recorder.h"
#include "support/helper_process.h"
#include "support/pcm_data.h"
#include "support/pulse_server.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The 16-bit value the helper sends for a float sample in [0, 1]: 32767·x
// rounded half away from zero, in single precision.
std::int16_t converted(float x) {
  const auto product = static_cast<float>(32767.0 * static_cast<double>(x));
  return static_cast<std::int16_t>(std::trunc(static_cast<float>(product + 0.5f)));
}

class StopDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<PulseServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // A helper that records from the private server only.
  static std::unique_ptr<HelperProcess> launch_helper() {
    HelperProcess::Options options = HelperProcess::capture();
    for (const std::string& assignment : server_->environment()) {
      const auto equals = assignment.find('=');
      options.env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
    const std::string no_alsa = server_->dir() + "/no-alsa.conf";
    std::ofstream(no_alsa) << "# no devices\n";
    options.env["ALSA_CONFIG_PATH"] = no_alsa;
    return std::make_unique<HelperProcess>(options);
  }

  static std::unique_ptr<PulseServer> server_;
};

std::unique_ptr<PulseServer> StopDelivery::server_;

TEST_F(StopDelivery, StopSendsTheLastPartialPeriod) {
  auto helper = launch_helper();
  for (const std::size_t extra : {100u, 159u, 37u}) {
    SCOPED_TRACE(extra);
    const std::string id = "stop-" + std::to_string(extra);
    ASSERT_EQ(start_session(*helper, id), json({{"type", "recording"}, {"sessionId", id}}));
    const std::size_t frames = kRate + extra;
    ASSERT_TRUE(write_paced(server_->fifo(), frames));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(helper->send({{"type", "stop"}, {"sessionId", id}}));

    std::vector<std::int16_t> audio;
    for (;;) {
      const json event = helper->read_event();
      ASSERT_TRUE(event.is_object());
      if (event.value("type", "") == "pcm") {
        const auto chunk = decode_pcm(event.at("data").get<std::string>());
        audio.insert(audio.end(), chunk.begin(), chunk.end());
        continue;
      }
      ASSERT_EQ(event, json({{"type", "stopped"}, {"sessionId", id}}));
      break;
    }
    std::cout << "[ figures  ] " << frames << " frames written, " << audio.size()
              << " samples sent before `stopped`\n";
    ASSERT_EQ(audio.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(audio[i], converted(counter_sample(i))) << "sample " << i;
    }
  }
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->stderr_text(), "");
}

}  // namespace
}  // namespace plovern::test
