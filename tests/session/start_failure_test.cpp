// Failures of the machinery around a session, provoked for real by lowering
// the running helper's address-space limit (prlimit) at the right moment:
// first so that the worker thread's stack cannot be mapped, then so that the
// worker starts but cannot allocate anything.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "support/hello.h"
#include "support/helper_process.h"
#include "support/sanitized.h"

namespace plovern {
namespace {

using nlohmann::json;
using test::HelperProcess;
using test::kHelloLine;

using test::kSanitized;

constexpr const char* kHello = R"({"type":"hello"})";
constexpr rlim_t kPage = 4096;

// The process's current address-space size in bytes.
rlim_t address_space(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      rlim_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  ADD_FAILURE() << "no VmSize for " << pid;
  return 0;
}

// Lowers a process's RLIMIT_AS for its lifetime and restores it on destruction.
class AddressSpaceLimit {
 public:
  AddressSpaceLimit(pid_t pid, rlim_t bytes) : pid_(pid) {
    if (prlimit(pid_, RLIMIT_AS, nullptr, &old_) != 0) {
      throw std::system_error(errno, std::generic_category(), "prlimit");
    }
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    if (prlimit(pid_, RLIMIT_AS, &lowered, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "prlimit");
    }
  }
  ~AddressSpaceLimit() { restore(); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  void restore() {
    if (!restored_) {
      prlimit(pid_, RLIMIT_AS, &old_, nullptr);
      restored_ = true;
    }
  }

 private:
  pid_t pid_;
  rlimit old_{};
  bool restored_ = false;
};

std::string command(const char* type, const std::string& session_id) {
  return json{{"type", type}, {"sessionId", session_id}}.dump();
}

TEST(StartFailure, RefusedThreadIsReportedAndLaterStartsWork) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators do not fail softly";
  HelperProcess helper;
  ASSERT_TRUE(helper.write_line(kHello));
  ASSERT_EQ(helper.read_line(), kHelloLine);
  // The helper is idle in its read, so its size is stable: no room is left
  // for the worker's stack. The start itself was fine: its session failed,
  // with the session's runtime_error.
  const auto failed = [](const char* id) {
    return json{{"type", "error"},
                {"code", "runtime_error"},
                {"message", std::generic_category().message(EAGAIN)},
                {"sessionId", id}}
        .dump();
  };
  {
    AddressSpaceLimit limit(helper.pid(), address_space(helper.pid()));
    ASSERT_TRUE(helper.write_line(command("start", "a")));
    EXPECT_EQ(helper.read_line(), failed("a"));
    // The failed start must not have left "a" recorded as the active session.
    ASSERT_TRUE(helper.write_line(command("start", "b")));
    EXPECT_EQ(helper.read_line(), failed("b"));
  }
  ASSERT_TRUE(helper.write_line(command("start", "a")));
  EXPECT_EQ(helper.read_line(), R"({"sessionId":"a","type":"recording"})");
  ASSERT_TRUE(helper.write_line(command("stop", "a")));
  EXPECT_EQ(helper.read_line(), R"({"sessionId":"a","type":"stopped"})");
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0);
  EXPECT_EQ(helper.read_rest(), "");
}

TEST(StartFailure, ExceptionInsideTheWorkerEndsOnlyThatSession) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators do not fail softly";
  HelperProcess helper;
  ASSERT_TRUE(helper.write_line(kHello));
  ASSERT_EQ(helper.read_line(), kHelloLine);
  rlimit stack{};
  ASSERT_EQ(prlimit(helper.pid(), RLIMIT_STACK, nullptr, &stack), 0);
  if (stack.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "thread stack size unknown";
  // Room for exactly one thread stack and its guard page: the worker starts,
  // but its first allocation (a new malloc arena) fails with std::bad_alloc.
  const rlim_t stack_bytes = (stack.rlim_cur + kPage - 1) / kPage * kPage;
  AddressSpaceLimit limit(helper.pid(), address_space(helper.pid()) + stack_bytes + kPage);

  const auto events_until_hello = [&] {
    std::vector<json> events;
    for (;;) {
      const auto line = helper.read_line();
      if (!line || *line == kHelloLine) {
        EXPECT_TRUE(line.has_value()) << "the helper went away";
        return events;
      }
      events.push_back(json::parse(*line));
    }
  };
  ASSERT_TRUE(helper.write_line(command("start", "a")));
  ASSERT_TRUE(helper.write_line(kHello));
  std::vector<json> seen = events_until_hello();
  // Keep the limit until the failed worker has finished: a start is refused
  // while session "a" is still active and accepted once it has ended.
  bool accepted = false;
  for (int attempt = 0; attempt < 1000 && !accepted; ++attempt) {
    const std::string probe = "probe" + std::to_string(attempt);
    ASSERT_TRUE(helper.write_line(command("start", probe)));
    ASSERT_TRUE(helper.write_line(kHello));
    accepted = true;
    for (const json& event : events_until_hello()) {
      if (event.value("code", "") == "session_active" && event.value("sessionId", "") == probe) {
        accepted = false;
      } else {
        seen.push_back(event);
      }
    }
  }
  ASSERT_TRUE(accepted) << "session a never ended";
  limit.restore();
  ASSERT_TRUE(helper.write_line(command("cancel", "")));
  ASSERT_TRUE(helper.write_line(kHello));
  for (const json& event : events_until_hello()) {
    seen.push_back(event);
  }

  // Whether its report got out depends on the allocations it needs, but the
  // failed session never recorded and never reported anything but the failure.
  for (const json& event : seen) {
    const std::string id = event.value("sessionId", "");
    if (id == "a") {
      EXPECT_EQ(event, (json{{"type", "error"},
                             {"code", "runtime_error"},
                             {"message", "std::bad_alloc"},
                             {"sessionId", "a"}}));
    } else {
      EXPECT_EQ(id.rfind("probe", 0), 0u) << event.dump();
    }
  }
  // The controller is usable again: the failed worker still finished its session.
  std::string after;
  for (int attempt = 0; attempt < 1000 && after.empty(); ++attempt) {
    ASSERT_TRUE(helper.write_line(command("start", "after")));
    for (;;) {
      const json event = helper.read_event();
      ASSERT_TRUE(event.is_object());
      if (event.value("sessionId", "") == "after") {
        if (event.value("code", "") != "session_active") after = event.dump();
        break;
      }
    }
  }
  EXPECT_EQ(after, R"({"sessionId":"after","type":"recording"})");
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(), 0) << "the helper died";
  EXPECT_EQ(helper.stderr_text(), "");
}

}  // namespace
}  // namespace plovern
