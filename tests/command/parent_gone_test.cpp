// A parent that is gone, through the real binary: once the helper's stdout
// has no reader, the helper ends its session and exits as at end of input,
// also while its stdin is still held open (by a grandchild, say), and it
// never dies of SIGPIPE.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "support/helper_process.h"
#include "support/stdout_pipe.h"

namespace plovern {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;

TEST(ParentGone, TheHelperEndsItsSessionAndExitsWhileStdinStaysOpen) {
  for (const test::SigpipeSetting& c : test::kSigpipeSettings) {
    SCOPED_TRACE(c.name);
    test::StdoutPipe out;
    HelperProcess::Options options = HelperProcess::stub();
    options.stdout_fd = out.write_fd();
    options.default_signals = c.default_signals;
    HelperProcess helper(options);
    out.close_write_end();
    ASSERT_TRUE(helper.write_line(R"({"type":"start","sessionId":"s"})"));
    ASSERT_EQ(out.read_line(test::kDefaultTimeout), R"({"sessionId":"s","type":"recording"})");
    out.close_read_end();
    // Whether the helper notices by itself or at its next write, it is gone
    // without its stdin ending.
    helper.write_line(R"({"type":"hello"})");
    EXPECT_EQ(helper.wait_exit(10s), 0);
    EXPECT_FALSE(helper.killed_by_signal());
    EXPECT_EQ(helper.stderr_text(), "");
  }
}

}  // namespace
}  // namespace plovern
