// Stub sessions driven through the real binary: the controller's accepting,
// matching and ending of sessions, seen as the parent sees it.
#include <gtest/gtest.h>

#include <string>

#include "support/hello.h"
#include "support/helper_process.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;
using test::kHelloLine;
using test::start_session;

constexpr const char* kHello = R"({"type":"hello"})";

std::string command(const char* type, const std::string& session_id) {
  return json{{"type", type}, {"sessionId", session_id}}.dump();
}
std::string event_line(const char* type, const std::string& session_id) {
  return json{{"type", type}, {"sessionId", session_id}}.dump();
}

TEST(StubSession, StopAndCancelEachEndASessionWithStopped) {
  for (const char* ending : {"stop", "cancel"}) {
    HelperProcess helper;
    EXPECT_EQ(start_session(helper, "s1"), json::parse(event_line("recording", "s1")));
    ASSERT_TRUE(helper.write_line(command(ending, "s1")));
    EXPECT_EQ(helper.read_line(), event_line("stopped", "s1")) << ending;
    // The same id can be used again once the session has ended.
    EXPECT_EQ(start_session(helper, "s1"), json::parse(event_line("recording", "s1")));
    ASSERT_TRUE(helper.write_line(command(ending, "s1")));
    EXPECT_EQ(helper.read_line(), event_line("stopped", "s1")) << ending;
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(), 0);
    EXPECT_EQ(helper.read_rest(), "");
  }
}

TEST(StubSession, AnyValueOfTheVariableMeansStub) {
  for (const char* value : {"", "a transcript"}) {
    HelperProcess::Options options;
    options.env["PLOVERN_SPEECH_STUB_TRANSCRIPT"] = value;
    HelperProcess helper(options);
    EXPECT_EQ(start_session(helper, "v"), json::parse(event_line("recording", "v")));
  }
}

TEST(StubSession, IdsComeBackByteForByteWithNonAsciiRaw) {
  HelperProcess helper;
  // Sent with escapes; echoed unescaped, with only the escapes JSON requires.
  ASSERT_TRUE(
      helper.write_line(R"({"type":"start","sessionId":"\u00e9t\u00e9 \"q\"\n\ud83c\udf99"})"));
  EXPECT_EQ(
      helper.read_line(),
      "{\"sessionId\":\"\xc3\xa9t\xc3\xa9 \\\"q\\\"\\n\xf0\x9f\x8e\x99\",\"type\":\"recording\"}");
  ASSERT_TRUE(
      helper.write_line("{\"type\":\"stop\",\"sessionId\":\"\xc3\xa9t\xc3\xa9 \\\"q\\\"\\n"
                        "\xf0\x9f\x8e\x99\"}"));
  EXPECT_EQ(
      helper.read_line(),
      "{\"sessionId\":\"\xc3\xa9t\xc3\xa9 \\\"q\\\"\\n\xf0\x9f\x8e\x99\",\"type\":\"stopped\"}");
}

TEST(StubSession, RequestsForOtherIdsAreIgnoredWithoutAnEvent) {
  HelperProcess helper;
  EXPECT_EQ(start_session(helper, "run"), json::parse(event_line("recording", "run")));
  for (const auto& line :
       {command("stop", "other"), command("cancel", "other"), command("stop", "RUN"),
        command("cancel", "run "), command("stop", std::string("run\0", 4))}) {
    ASSERT_TRUE(helper.write_line(line));
  }
  // Nothing was written for the five requests, and the session still runs:
  // every start is refused for as long as it does. (A wrongly matched stop
  // would end it within a few of these round trips.)
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloLine);
  for (int i = 0; i < 100; ++i) {
    const std::string probe = "probe" + std::to_string(i);
    ASSERT_TRUE(helper.write_line(command("start", probe)));
    ASSERT_EQ(helper.read_event(), (json{{"type", "error"},
                                         {"code", "session_active"},
                                         {"message", "A dictation session is already active."},
                                         {"sessionId", probe}}));
  }
  ASSERT_TRUE(helper.write_line(command("stop", "run")));
  EXPECT_EQ(helper.read_line(), event_line("stopped", "run"));
}

TEST(StubSession, RequestsWithoutAnActiveSessionAreIgnored) {
  HelperProcess helper;
  ASSERT_TRUE(helper.write_line(command("stop", "")));
  ASSERT_TRUE(helper.write_line(command("cancel", "x")));
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloLine);
  // ...and left nothing behind that would end the next session early.
  EXPECT_EQ(start_session(helper, "x"), json::parse(event_line("recording", "x")));
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloLine);
}

TEST(StubSession, EmptyIdStopsOrCancelsWhateverSessionRuns) {
  HelperProcess helper;
  EXPECT_EQ(start_session(helper, "first"), json::parse(event_line("recording", "first")));
  ASSERT_TRUE(helper.write_line(command("stop", "")));
  EXPECT_EQ(helper.read_line(), event_line("stopped", "first"));
  EXPECT_EQ(start_session(helper, "second"), json::parse(event_line("recording", "second")));
  ASSERT_TRUE(helper.write_line(command("cancel", "")));
  EXPECT_EQ(helper.read_line(), event_line("stopped", "second"));
}

TEST(StubSession, RepeatedAndMixedRequestsEndTheSessionOnce) {
  HelperProcess helper;
  EXPECT_EQ(start_session(helper, "m"), json::parse(event_line("recording", "m")));
  ASSERT_TRUE(helper.write(command("stop", "m") + "\n" + command("cancel", "m") + "\n" +
                           command("stop", "m") + "\n" + command("cancel", "") + "\n"));
  EXPECT_EQ(helper.read_line(), event_line("stopped", "m"));
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloLine);
}

TEST(StubSession, StopSentWithTheStartIsNotLost) {
  // Written together, the stop is usually handled before the worker first
  // looks at the request: recording and stopped must still follow.
  HelperProcess helper;
  int sessions = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "quick-" + std::to_string(i);
    ASSERT_TRUE(helper.write(command("start", id) + "\n" + command("stop", id) + "\n"));
    const json first = helper.read_event();
    if (first.value("code", "") == "session_active" && first.value("sessionId", "") == id) {
      continue;  // the previous session had not quite finished; the stop then matched nothing
    }
    EXPECT_EQ(first, json::parse(event_line("recording", id)));
    EXPECT_EQ(helper.read_line(), event_line("stopped", id));
    ++sessions;
  }
  EXPECT_GT(sessions, 0);
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloLine);
}

TEST(StubSession, EndOfInputStopsTheRunningSession) {
  HelperProcess helper;
  EXPECT_EQ(start_session(helper, "eoi"), json::parse(event_line("recording", "eoi")));
  helper.close_stdin();
  EXPECT_EQ(helper.read_line(), event_line("stopped", "eoi"));
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(), "");
  EXPECT_EQ(helper.stderr_text(), "");
}

TEST(StubSession, StartRightAfterTheFinalEventIsAcceptedAndFollowsIt) {
  // This build holds each worker back after its final event, which is where
  // a start used to be refused although the parent had already read
  // `stopped`.
  HelperProcess::Options options = HelperProcess::stub();
  options.program = PLOVERN_LINGERING_HELPER_PATH;
  HelperProcess helper(options);
  ASSERT_TRUE(helper.write_line(command("start", "first")));
  EXPECT_EQ(helper.read_line(), event_line("recording", "first"));
  std::string running = "first";
  for (const char* ending : {"stop", "cancel"}) {
    const std::string next = std::string("after-") + ending;
    ASSERT_TRUE(helper.write_line(command(ending, running)));
    EXPECT_EQ(helper.read_line(), event_line("stopped", running)) << ending;
    ASSERT_TRUE(helper.write_line(command("start", next)));
    EXPECT_EQ(helper.read_line(), event_line("recording", next)) << ending;
    running = next;
  }
  // A session that really runs still refuses a second start.
  ASSERT_TRUE(helper.write_line(command("start", "refused")));
  EXPECT_EQ(
      helper.read_line(),
      R"({"code":"session_active","message":"A dictation session is already active.","sessionId":"refused","type":"error"})");
  helper.close_stdin();
  EXPECT_EQ(helper.read_line(), event_line("stopped", "after-cancel"));
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(), "");
}

TEST(StubSession, HelloIsAnsweredWhileASessionRuns) {
  HelperProcess helper;
  EXPECT_EQ(start_session(helper, "h"), json::parse(event_line("recording", "h")));
  ASSERT_TRUE(helper.write_line(kHello));
  EXPECT_EQ(helper.read_line(), kHelloLine);
  ASSERT_TRUE(helper.write_line(command("cancel", "h")));
  EXPECT_EQ(helper.read_line(), event_line("stopped", "h"));
}

}  // namespace
}  // namespace plovern
