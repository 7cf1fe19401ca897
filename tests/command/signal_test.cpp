// Signals in command mode, through the real binary: SIGINT, SIGTERM and
// SIGHUP end the helper as end of input does (the running session gets its
// one final event), but with status 128 + the signal's number; also when the
// parent has stopped reading, and never when the starter ignored them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/helper_process.h"
#include "support/paths.h"
#include "support/stdout_pipe.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;
using test::start_session;
using namespace std::chrono_literals;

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

TEST(Signals, EndAHelperWhoseParentStoppedReading) {
  // The replies to a few thousand hellos fill the stdout pipe: the main
  // thread blocks writing one, and then a stub session's final event cannot
  // be written either. The signal still ends the helper, with its status.
  for (const SignalCase& signal : kSignals) {
    test::StdoutPipe out;
    HelperProcess::Options options = HelperProcess::stub();
    options.stdout_fd = out.write_fd();
    HelperProcess helper(options);
    out.close_write_end();
    ASSERT_TRUE(helper.write_line(R"({"type":"start","sessionId":"s"})"));
    ASSERT_EQ(out.read_line(test::kDefaultTimeout), R"({"sessionId":"s","type":"recording"})");
    std::string hellos;
    for (int i = 0; i < 3000; ++i) {
      hellos += "{\"type\":\"hello\"}\n";
    }
    ASSERT_TRUE(helper.write(hellos));
    ASSERT_TRUE(test::wait_for_blocked_pipe_writer(helper.pid(), test::kDefaultTimeout));
    ASSERT_EQ(::kill(helper.pid(), signal.number), 0);
    EXPECT_EQ(helper.wait_exit(10s), 128 + signal.number) << signal.name;
    EXPECT_FALSE(helper.killed_by_signal()) << signal.name;
  }
}

TEST(Signals, IgnoredByTheStarterStayIgnored) {
  // As `nohup` leaves SIGHUP, or a parent that wants Ctrl-C for itself
  // leaves SIGINT and SIGTERM: ignored before the helper runs.
  const struct {
    const char* ignored;
    std::vector<SignalCase> sent;
    int ends_with;  // 0: none of them ends the helper
  } cases[] = {
      {"HUP INT TERM", {kSignals[0], kSignals[1], kSignals[2]}, 0},
      {"HUP", {{SIGHUP, "SIGHUP"}, {SIGTERM, "SIGTERM"}}, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignored);
    HelperProcess::Options options = HelperProcess::stub();
    options.program = "/bin/sh";
    options.args = {"-c", std::string("trap '' ") + c.ignored + "; exec \"$0\" --stdio",
                    test::helper_path()};
    HelperProcess helper(options);
    EXPECT_EQ(start_session(helper, "s"), json::parse(R"({"sessionId":"s","type":"recording"})"));
    for (const SignalCase& signal : c.sent) {
      ASSERT_EQ(::kill(helper.pid(), signal.number), 0);
    }
    if (c.ends_with != 0) {
      EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
      EXPECT_EQ(helper.wait_exit(), 128 + c.ends_with);
      continue;
    }
    // The session records on and the helper answers: the first line after
    // the signals is the hello reply, not a final event.
    ASSERT_TRUE(helper.write_line(R"({"type":"hello"})"));
    EXPECT_EQ(helper.read_event().value("type", ""), "hello");
    helper.close_stdin();
    EXPECT_EQ(helper.read_line(), R"({"sessionId":"s","type":"stopped"})");
    EXPECT_EQ(helper.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace plovern
