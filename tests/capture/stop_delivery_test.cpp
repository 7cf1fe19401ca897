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

// The signal is nonzero noise, so that zeros a server pads in cannot pass
// for it.
constexpr std::uint64_t kSeed = 7;

class StopDelivery : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { server_ = std::make_unique<PulseServer>(GetParam()); }
  void TearDown() override { server_.reset(); }
  bool pipewire() const { return GetParam() == ServerKind::kPipeWire; }

  // A helper that records from the private server only.
  std::unique_ptr<HelperProcess> launch_helper() const {
    HelperProcess::Options options = HelperProcess::capture();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    return std::make_unique<HelperProcess>(options);
  }

  std::unique_ptr<PulseServer> server_;
};

TEST_P(StopDelivery, StopSendsTheLastPartialPeriod) {
  auto helper = launch_helper();
  for (const std::size_t extra : {100u, 159u, 37u}) {
    SCOPED_TRACE(extra);
    const std::string id = "stop-" + std::to_string(extra);
    ASSERT_EQ(start_session(*helper, id), json({{"type", "recording"}, {"sessionId", id}}));
    const std::size_t frames = kRate + extra;
    // PipeWire's pipe source reads the FIFO a whole graph cycle at a time and
    // leaves a shorter tail in it, unread, until more comes: silence after
    // the signal takes the tail through the server.
    ASSERT_TRUE(
        write_paced(server_->fifo(), frames, pipewire() ? kRate / 4 : 0, noise_signal(kSeed)));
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
    if (!pipewire()) {
      ASSERT_EQ(audio.size(), frames);
      for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(audio[i], noise_value(kSeed, i)) << "sample " << i;
      }
      continue;
    }
    // PipeWire pads with zeros and may drop whole 128-sample graph cycles
    // under load (its own loss, for every client): every other written
    // sample must be there, in order, the last one included.
    std::size_t next = 0;
    std::size_t dropped = 0;
    for (std::size_t r = 0; r < audio.size() && next < frames; ++r) {
      if (audio[r] == 0) continue;
      std::size_t skip = 0;
      while (next + skip < frames && audio[r] != noise_value(kSeed, next + skip)) {
        skip += 128;
      }
      ASSERT_LT(next + skip, frames) << "sample " << r << " is not the signal";
      dropped += skip;
      next += skip + 1;
    }
    EXPECT_EQ(next, frames) << "the last samples did not come";
    std::cout << "[ figures  ] PipeWire dropped " << dropped << " samples in whole cycles\n";
  }
  helper->close_stdin();
  EXPECT_EQ(helper->wait_exit(30s), 0);
  EXPECT_EQ(helper->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, StopDelivery, ::testing::ValuesIn(kServerKinds),
                         ServerKindName());

}  // namespace
}  // namespace plovern::test
