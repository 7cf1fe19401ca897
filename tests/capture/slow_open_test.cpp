// A microphone whose open hangs (the sound server is paused: it took the
// connection and answers nothing), through the helper binary: whatever ends
// the session or the helper meanwhile cuts the open short instead of waiting
// out its 2 s deadline. A signal or a cancel ends the session with its
// `stopped`; the parent closing its end of stdout ends the helper at once,
// also while the main thread opens a microphone for `arm`.
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/hello.h"
#include "support/helper_process.h"
#include "support/pulse_server.h"
#include "support/stdout_pipe.h"

namespace plovern::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Well under the open's 2 s deadline, which is what each case took before:
// the end must not wait for it.
constexpr auto kPrompt = 1000ms;
// Long enough that the open is surely under way.
constexpr auto kIntoTheOpen = 300ms;

class SlowOpen : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PulseServer>(GetParam());
    writer_ = std::make_unique<FifoWriter>(server_->fifo(), counter_sample);
    writer_->start();
  }

  void TearDown() override { server_->resume(); }

  HelperProcess::Options options(int stdout_fd = -1) const {
    HelperProcess::Options options = HelperProcess::capture();
    for (const auto& [name, value] : server_->helper_environment()) {
      options.env[name] = value;
    }
    options.stdout_fd = stdout_fd;
    options.default_signals = {SIGTERM};
    return options;
  }

  static long long ms_since(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<FifoWriter> writer_;
};

// A signal or a cancel during the open: the session's `stopped` comes
// promptly, and for the signal the exit with its status.
TEST_P(SlowOpen, ASignalOrACancelEndsTheSessionWithStoppedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(HelperProcess&)> end;
    int status;  // after closing stdin once the session has ended
  };
  const Case cases[] = {
      {"SIGTERM", [](HelperProcess& helper) { ::kill(helper.pid(), SIGTERM); }, 143},
      {"cancel",
       [](HelperProcess& helper) {
         helper.send({{"type", "cancel"}, {"sessionId", "s"}});
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess helper(options());
    ASSERT_TRUE(helper.send({{"type", "hello"}}));  // running, its signals handled
    ASSERT_EQ(helper.read_line(), kHelloLine);
    server_->pause();
    ASSERT_TRUE(helper.send({{"type", "start"}, {"sessionId", "s"}}));
    std::this_thread::sleep_for(kIntoTheOpen);
    const auto ended = Clock::now();
    c.end(helper);
    const std::optional<std::string> line = helper.read_line(10s);
    const long long took = ms_since(ended);
    std::cout << "[ figures  ] " << server_->name() << ", " << c.name
              << " during the open: " << (line ? *line : "nothing") << " after " << took << " ms\n";
    EXPECT_EQ(line, R"({"sessionId":"s","type":"stopped"})");
    EXPECT_LT(took, kPrompt.count());
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit(10s), c.status);
    EXPECT_LT(ms_since(ended), 5000);
    EXPECT_EQ(helper.read_rest(), "");
    EXPECT_EQ(helper.stderr_text(), "");
    server_->resume();
  }
}

// The parent closing its end of stdout while the helper opens a microphone,
// for a session (on the worker) or for `arm` (on the main thread, which then
// reads nothing): the helper exits at once, with status 0.
TEST_P(SlowOpen, AParentThatIsGoneEndsTheHelperAtOnce) {
  for (const char* command : {R"({"type":"start","sessionId":"s"})", R"({"type":"arm"})"}) {
    SCOPED_TRACE(command);
    StdoutPipe out;
    HelperProcess helper(options(out.write_fd()));
    out.close_write_end();
    ASSERT_TRUE(helper.send({{"type", "hello"}}));
    ASSERT_EQ(out.read_line(kDefaultTimeout), kHelloLine);
    server_->pause();
    ASSERT_TRUE(helper.write_line(command));
    std::this_thread::sleep_for(kIntoTheOpen);
    const auto gone = Clock::now();
    out.close_read_end();
    const std::optional<int> status = helper.wait_exit(10s);
    const long long took = ms_since(gone);
    std::cout << "[ figures  ] " << server_->name() << ", " << command << ": the helper exited "
              << took << " ms after its stdout was closed\n";
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, kPrompt.count());
    EXPECT_EQ(helper.stderr_text(), "");
    server_->resume();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SlowOpen, ::testing::ValuesIn(kServerKinds), ServerKindName());

}  // namespace
}  // namespace plovern::test
