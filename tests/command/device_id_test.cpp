// The `deviceId` member of `start`, as the command loop checks it: a present
// member that is not a string refuses the start with its own message, after
// the sessionId checks that come before it, and starts nothing.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/helper_process.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;

constexpr const char* kDeviceIdError =
    R"({"code":"invalid_command","message":"Command field \"deviceId\" must be a string.","type":"error"})";

TEST(StartDeviceId, AnythingButAStringIsRefusedAndStartsNothing) {
  HelperProcess helper;
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {R"({"type":"start","sessionId":"a","deviceId":5})", kDeviceIdError},
      {R"({"type":"start","sessionId":"a","deviceId":null})", kDeviceIdError},
      {R"({"type":"start","sessionId":"a","deviceId":false})", kDeviceIdError},
      {R"({"type":"start","sessionId":"a","deviceId":["mic"]})", kDeviceIdError},
      {R"({"type":"start","sessionId":"a","deviceId":{"id":"mic"}})", kDeviceIdError},
      // sessionId is checked first, its type and then (in the controller)
      // its emptiness, which comes after every type check.
      {R"({"type":"start","deviceId":5})",
       R"({"code":"invalid_command","message":"Command field \"sessionId\" must be a string.","type":"error"})"},
      {R"({"type":"start","sessionId":"","deviceId":5})", kDeviceIdError},
      {R"({"type":"start","sessionId":"","deviceId":"mic"})",
       R"({"code":"invalid_command","message":"Start requires sessionId.","type":"error"})"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.line);
    test::expect_only_reply(helper, test_case.line, test_case.reply);
  }
}

// A refused deviceId leaves a running session alone: it is no
// `session_active` refusal and does not touch the session.
TEST(StartDeviceId, CheckedBeforeTheActiveSession) {
  HelperProcess helper;
  ASSERT_EQ(test::start_session(helper, "run"),
            json::parse(R"({"sessionId":"run","type":"recording"})"));
  ASSERT_TRUE(helper.write_line(R"({"type":"start","sessionId":"other","deviceId":1})"));
  EXPECT_EQ(helper.read_line(), kDeviceIdError);
  ASSERT_TRUE(helper.write_line(R"({"type":"stop","sessionId":"run"})"));
  EXPECT_EQ(helper.read_line(), R"({"sessionId":"run","type":"stopped"})");
}

// A string, empty or not, starts the session; a stub session never opens a
// device, so any name does.
TEST(StartDeviceId, StringsAreAcceptedInStubMode) {
  HelperProcess helper;
  for (const char* device : {"", "mic", "no-such-device"}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(test::start_session_with(
                  helper, {{"type", "start"}, {"sessionId", "s"}, {"deviceId", device}}),
              json::parse(R"({"sessionId":"s","type":"recording"})"));
    ASSERT_TRUE(helper.send({{"type", "stop"}, {"sessionId", "s"}}));
    EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
  }
}

}  // namespace
}  // namespace plovern
