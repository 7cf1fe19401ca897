// A pipe for a helper's stdout that the test reads itself, stops reading (a
// parent that hangs) or closes (a parent that is gone). Pass write_fd() as
// HelperProcess::Options::stdout_fd and call close_write_end() once the child
// runs, so that only the child holds it. Both ends are close-on-exec, so the
// child never holds the read end. Not reading it long enough blocks the
// child's writes: wait_for_blocked_pipe_writer tells when.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plovern::test {

class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~StdoutPipe() {
    close_read_end();
    close_write_end();
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  int write_fd() const { return write_fd_; }
  void close_write_end() { close(write_fd_); }
  void close_read_end() { close(read_fd_); }

  // The next line without its '\n', or nullopt at end of output or after
  // `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{read_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t got = ::read(read_fd_, chunk, sizeof chunk);
      if (got <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  static void close(int& fd) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string buffer_;
};

// The two ways a starter may leave SIGPIPE for the helper, as
// HelperProcess::Options::default_signals: ignored (the test process ignores
// it, and the child inherits that) or at its default action.
struct SigpipeSetting {
  const char* name;
  std::vector<int> default_signals;
};
inline const SigpipeSetting kSigpipeSettings[] = {{"SIGPIPE ignored by the starter", {}},
                                                  {"SIGPIPE at its default", {SIGPIPE}}};

// Waits until a thread of process `pid` is blocked writing to a full pipe
// (its wait channel in /proc is pipe_write, or anon_pipe_write on newer
// kernels); false if none is within
// `timeout`.
inline bool wait_for_blocked_pipe_writer(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::string channel;
      std::ifstream(task.path() / "wchan") >> channel;
      if (channel == "pipe_write" || channel == "anon_pipe_write") {
        return true;
      }
    }
    // A blocked thread has no event to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace plovern::test
