#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plovern::test {

// Generous bound for anything a test waits for: sanitizer builds on a busy
// two-core machine can be slow, and a correct run never comes near it.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// The built helper binary running as a child process, with pipes on its
// stdin, stdout and stderr. Every wait is bounded by a deadline and woken by
// poll(2); nothing sleeps for a fixed time.
//
// Writes never deadlock against a child that is busy writing: while the
// child's stdin is full, its stdout and stderr are drained into buffers that
// later reads consume. Writing to a child that has gone away fails softly
// (write() returns false; SIGPIPE is ignored in the test process).
//
// The destructor kills a child that is still running (SIGKILL) and reaps it,
// so a failed assertion never leaves a process behind.
class HelperProcess {
 public:
  struct Options {
    // Arguments after the program name.
    std::vector<std::string> args{"--stdio"};
    // Changes to the test process's environment: a value sets the variable,
    // std::nullopt removes it. Everything else is inherited.
    std::map<std::string, std::optional<std::string>> env;
    // Path of the program to run; empty means helper_path().
    std::string program;
    // The child's stdout, when the test wants it for itself (a pipe it stops
    // reading or closes): dup'ed into the child; the caller keeps and closes
    // its own descriptor. -1: a pipe that read_line reads.
    int stdout_fd = -1;
    // Signals whose action is reset to the default in the child; the others
    // keep the test process's (SIGPIPE is ignored there).
    std::vector<int> default_signals;
  };

  // Options for command mode with stub sessions (PLOVERN_SPEECH_STUB_TRANSCRIPT set).
  static Options stub();
  // Options for command mode with capture sessions (the stub variable removed).
  static Options capture();

  explicit HelperProcess(Options options = stub());
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes raw bytes to the child's stdin. False if the child closed its
  // stdin (exited) or the deadline passed before everything was written.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Writes `line` followed by '\n'.
  bool write_line(std::string_view line, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Writes `command.dump()` followed by '\n'.
  bool send(const nlohmann::json& command, std::chrono::milliseconds timeout = kDefaultTimeout);

  // The next stdout line without its '\n', or nullopt at end of output or
  // when the deadline passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next stdout line parsed as JSON; a missing line or invalid JSON is a
  // test failure (ADD_FAILURE) and yields a null value.
  nlohmann::json read_event(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Closes the child's stdin (end of input for the command loop).
  void close_stdin();

  // Waits for the child to exit, draining its output meanwhile. Returns the
  // exit code, 128 + the signal number if a signal ended it, or nullopt if
  // the deadline passed. The result is remembered; later calls return it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // After wait_exit: whether a signal ended the child (then wait_exit gave
  // 128 + its number) rather than the child exiting by itself.
  bool killed_by_signal() const { return killed_by_signal_; }

  // Everything on stdout that no read_line has consumed yet, up to end of
  // output (waits for it within the deadline). Meant for after wait_exit.
  std::string read_rest(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Everything the child has written to stderr so far (complete after wait_exit).
  const std::string& stderr_text() const { return stderr_; }

 private:
  using Clock = std::chrono::steady_clock;

  // One poll round: drains readable stdout/stderr, reaps the child if its
  // pidfd fired, and, if `want_write` is set, reports whether stdin is
  // writable. False when the deadline passed with nothing to do.
  bool pump(Clock::time_point deadline, bool want_write, bool* writable);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exit_status_;
  bool killed_by_signal_ = false;
};

// Sends a `start` for `session_id` and returns the first event after it. A
// start sent once the previous session's final event has been read is
// accepted, so a `session_active` refusal comes back as the failure it is.
nlohmann::json start_session(HelperProcess& helper, const std::string& session_id);
// The same for a whole `start` command (with a deviceId, say).
nlohmann::json start_session_with(HelperProcess& helper, const nlohmann::json& command);

// Writes `line`, then a hello, and expects `reply` and the hello's answer as
// the next two lines: whatever else the line had started would come between.
void expect_only_reply(HelperProcess& helper, const std::string& line, const std::string& reply);

}  // namespace plovern::test
