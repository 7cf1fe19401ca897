// Signals in command mode, through the real binary: SIGINT, SIGTERM and
// SIGHUP end the helper as end of input does (the running session gets its
// one final event), but with status 128 + the signal's number.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/helper_process.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;
using test::start_session;

struct SignalCase {
  int number;
  const char* name;
};
constexpr SignalCase kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

void expect_exit_by_itself(HelperProcess& helper, const SignalCase& signal) {
  EXPECT_EQ(helper.wait_exit(), 128 + signal.number) << signal.name;
  EXPECT_FALSE(helper.killed_by_signal()) << signal.name;
  EXPECT_EQ(helper.read_rest(), "") << signal.name;
  EXPECT_EQ(helper.stderr_text(), "") << signal.name;
}

TEST(Signals, EndTheRunningSessionWithItsFinalEventThenTheHelper) {
  for (const SignalCase& signal : kSignals) {
    HelperProcess helper;
    EXPECT_EQ(start_session(helper, "s"), json::parse(R"({"sessionId":"s","type":"recording"})"));
    ASSERT_EQ(::kill(helper.pid(), signal.number), 0);
    EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})") << signal.name;
    expect_exit_by_itself(helper, signal);
  }
}

TEST(Signals, WhileIdleEndSilentlyAndDropAnUnfinishedLine) {
  for (const SignalCase& signal : kSignals) {
    HelperProcess helper;
    // A complete line first, so the loop is surely reading when the signal
    // comes; the unterminated hello after it is not a command yet.
    ASSERT_TRUE(helper.write_line(R"({"type":"hello"})"));
    ASSERT_TRUE(helper.read_line().has_value());
    ASSERT_TRUE(helper.write(R"({"type":"hello"})"));
    ASSERT_EQ(::kill(helper.pid(), signal.number), 0);
    expect_exit_by_itself(helper, signal);
  }
}

}  // namespace
}  // namespace plovern
