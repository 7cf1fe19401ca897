// The members that `arm` and `start` gained, as the command loop checks them
// (in stub mode, where no device opens): each bad value refused with its own
// text, in the documented order, starting and arming nothing; and `arm`,
// `disarm` answered in command order, `arm` refused while a session runs.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;

std::string invalid(const std::string& member, const std::string& rule) {
  return json{{"type", "error"},
              {"code", "invalid_command"},
              {"message", "Command field \"" + member + "\" must be " + rule + "."}}
      .dump();
}

const std::string kPreRoll = invalid("preRollMs", "a whole number from 0 to 3000");
const std::string kEndOnSilence = invalid("endOnSilenceMs", "a whole number from 300 to 30000");
const std::string kThreshold = invalid("silenceThresholdDbfs", "a number from -90 to -10");
const std::string kDeviceId = invalid("deviceId", "a string");
const std::string kLevelInterval = invalid("levelIntervalMs", "a whole number from 20 to 1000");
const std::string kWatchInput = invalid("watchInput", "a boolean");
const std::string kWatchVoice = invalid("watchVoice", "a boolean");

TEST(NewMembers, BadValuesAreRefusedInOrderAndDoNothing) {
  HelperProcess helper;
  const struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {R"({"type":"arm","preRollMs":-1})", kPreRoll},
      {R"({"type":"arm","preRollMs":3001})", kPreRoll},
      {R"({"type":"arm","preRollMs":2.5})", kPreRoll},
      {R"({"type":"arm","preRollMs":"500"})", kPreRoll},
      {R"({"type":"arm","preRollMs":null})", kPreRoll},
      {R"({"type":"arm","preRollMs":true})", kPreRoll},
      {R"({"type":"arm","deviceId":5})", kDeviceId},
      {R"({"type":"arm","deviceId":null,"preRollMs":-1})", kDeviceId},  // deviceId first
      {R"({"type":"start","sessionId":"s","endOnSilenceMs":299})", kEndOnSilence},
      {R"({"type":"start","sessionId":"s","endOnSilenceMs":30001})", kEndOnSilence},
      {R"({"type":"start","sessionId":"s","endOnSilenceMs":1000.5})", kEndOnSilence},
      {R"({"type":"start","sessionId":"s","endOnSilenceMs":"1000"})", kEndOnSilence},
      {R"({"type":"start","sessionId":"s","silenceThresholdDbfs":-90.5})", kThreshold},
      {R"({"type":"start","sessionId":"s","silenceThresholdDbfs":-9})", kThreshold},
      {R"({"type":"start","sessionId":"s","silenceThresholdDbfs":[-40]})", kThreshold},
      // deviceId, then endOnSilenceMs, then silenceThresholdDbfs; every type
      // check before the empty sessionId.
      {R"({"type":"start","sessionId":"s","deviceId":1,"endOnSilenceMs":1})", kDeviceId},
      {R"({"type":"start","sessionId":"s","endOnSilenceMs":1,"silenceThresholdDbfs":0})",
       kEndOnSilence},
      {R"({"type":"start","sessionId":"","silenceThresholdDbfs":0})", kThreshold},
      {R"({"type":"start","endOnSilenceMs":1})", invalid("sessionId", "a string")},
      // The meter, the input watch and the voice events, on both commands
      // that take them (watchVoice only on start), after the older members.
      {R"({"type":"start","sessionId":"s","levelIntervalMs":19})", kLevelInterval},
      {R"({"type":"arm","levelIntervalMs":1001})", kLevelInterval},
      {R"({"type":"start","sessionId":"s","levelIntervalMs":50.5})", kLevelInterval},
      {R"({"type":"arm","levelIntervalMs":null})", kLevelInterval},
      {R"({"type":"start","sessionId":"s","levelIntervalMs":"50"})", kLevelInterval},
      {R"({"type":"arm","levelIntervalMs":true})", kLevelInterval},
      {R"({"type":"start","sessionId":"s","watchInput":1})", kWatchInput},
      {R"({"type":"arm","watchInput":"true"})", kWatchInput},
      {R"({"type":"arm","watchInput":null})", kWatchInput},
      {R"({"type":"start","sessionId":"s","watchVoice":0})", kWatchVoice},
      {R"({"type":"start","sessionId":"s","watchVoice":null})", kWatchVoice},
      {R"({"type":"start","sessionId":"s","silenceThresholdDbfs":0,"levelIntervalMs":1})",
       kThreshold},
      {R"({"type":"arm","preRollMs":-1,"levelIntervalMs":1})", kPreRoll},
      {R"({"type":"start","sessionId":"s","levelIntervalMs":1,"watchInput":1,"watchVoice":1})",
       kLevelInterval},
      {R"({"type":"start","sessionId":"s","watchInput":1,"watchVoice":1})", kWatchInput},
      {R"({"type":"start","sessionId":"","watchVoice":1})", kWatchVoice},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.line);
    test::expect_only_reply(helper, test_case.line, test_case.reply);
  }
}

// The edges of each range are accepted; so is a whole number written with a
// fraction of zero, which is the same JSON number.
TEST(NewMembers, TheEdgesAreAccepted) {
  HelperProcess helper;
  for (const char* line :
       {R"({"type":"arm","preRollMs":0})", R"({"type":"arm","preRollMs":3000})",
        R"({"type":"arm","preRollMs":500.0,"deviceId":"mic"})", R"({"type":"arm"})",
        R"({"type":"arm","levelIntervalMs":20,"watchInput":false})",
        R"({"type":"arm","levelIntervalMs":1000.0,"watchInput":true})"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(helper.write_line(line));
    EXPECT_EQ(helper.read_line(), R"({"type":"armed"})");
  }
  for (
      const char* line :
      {R"({"type":"start","sessionId":"s","endOnSilenceMs":300,"silenceThresholdDbfs":-90})",
       R"({"type":"start","sessionId":"s","endOnSilenceMs":30000,"silenceThresholdDbfs":-10})",
       R"({"type":"start","sessionId":"s","endOnSilenceMs":1e3,"silenceThresholdDbfs":-42.5})",
       R"({"type":"start","sessionId":"s","levelIntervalMs":20,"watchInput":true,"watchVoice":false})",
       R"({"type":"start","sessionId":"s","levelIntervalMs":1000,"watchInput":false,"watchVoice":true})"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(helper.write_line(line));
    EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"recording"})");
    // Stub sessions ignore end on silence: only the stop ends this one.
    ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
    EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
  }
}

TEST(NewMembers, ArmIsRefusedWhileASessionRunsAndDisarmAlwaysAnswers) {
  HelperProcess helper;
  ASSERT_TRUE(helper.send({{"type", "disarm"}}));  // not armed: answered all the same
  EXPECT_EQ(helper.read_line(), R"({"type":"disarmed"})");
  ASSERT_EQ(test::start_session(helper, "run"),
            json::parse(R"({"sessionId":"run","type":"recording"})"));
  ASSERT_TRUE(helper.send({{"type", "arm"}}));
  EXPECT_EQ(
      helper.read_line(),
      R"({"code":"session_active","message":"A dictation session is already active.","type":"error"})");
  ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "run"}}));
  EXPECT_EQ(helper.read_line(), R"({"sessionId":"run","type":"stopped"})");
  // Once the final event is out, arming is accepted at once.
  ASSERT_TRUE(helper.send({{"type", "arm"}}));
  EXPECT_EQ(helper.read_line(), R"({"type":"armed"})");
  ASSERT_TRUE(helper.send({{"type", "disarm"}}));
  EXPECT_EQ(helper.read_line(), R"({"type":"disarmed"})");
}

}  // namespace
}  // namespace plovern
