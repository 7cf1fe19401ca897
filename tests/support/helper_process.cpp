/*
 * Runs a program as a child process for a test and talks to it over pipes. The constructor builds
 * the environment and arguments, spawns the child, and leaves the parent's pipe ends non-blocking
 * beside a pidfd that signals the exit. Reads, writes and the wait for exit then all go through
 * one poll round, pump(), which moves output into two string buffers, records the exit status and
 * tells a writer when stdin has room. The callers loop on it with one fixed deadline until their
 * own condition holds. A descriptor of -1 means closed throughout, and the free functions at the
 * end build session exchanges on top.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "support/hello.h"
#include "support/paths.h"

extern char** environ;

namespace plovern::test {
namespace {

// Takes the error from errno, so nothing that may change errno can come between the failed call
// and this one.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    fail("fcntl");
  }
}

// Resetting to -1 makes a second close harmless, which the destructor relies on after
// close_stdin() or an end of file seen by drain().
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads what is available; closes `fd` at end of file.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  // Ends only on EAGAIN or a closed descriptor, so `fd` must be non-blocking: a blocking one would
  // hang here, past the caller's deadline.
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      close_fd(fd);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      close_fd(fd);
    }
  }
}

// An exit with code 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137. Since a child may also
// exit with 137 itself, pump() records the signal case separately.
int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

HelperProcess::Options HelperProcess::stub() {
  Options options;
  options.env["PLOVERN_SPEECH_STUB_TRANSCRIPT"] = "";
  return options;
}

HelperProcess::Options HelperProcess::capture() {
  Options options;
  // Not the same as leaving the entry out: nullopt erases a value inherited from the test process.
  options.env["PLOVERN_SPEECH_STUB_TRANSCRIPT"] = std::nullopt;
  return options;
}

HelperProcess::HelperProcess(Options options) {
  // A child that has exited must make write() fail, not kill the test.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  const std::string program = options.program.empty() ? helper_path() : options.program;

  // Environment: inherited, with the requested changes.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first '=' only, so "A=b=c" sets A to "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : variables) {
    env_strings.push_back(name + "=" + value);
  }
  // The pointers refer into env_strings, so they are taken only once it is complete; growing it
  // later could move the strings. The argv below follows the same order.
  std::vector<char*> envp;
  for (auto& text : env_strings) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{program};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_strings) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. Holding the write end of its
  // own stdin, it would never see end of file after close_stdin(). The dup2 copies made below do
  // not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, options.stdout_fd >= 0 ? options.stdout_fd : out[1],
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : options.default_signals) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // An ignored signal stays ignored across exec, so without this flag the child could not get back
  // the default action of SIGPIPE.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // With the caller owning the child's stdout there is nothing to read here; -1 makes read_line()
  // give nullopt and read_rest() an empty string at once.
  if (options.stdout_fd >= 0) {
    close_fd(stdout_fd_);
  }
  stderr_fd_ = err[0];
  // posix_spawn returns its error number instead of setting errno, so it is copied there for
  // fail().
  if (spawned != 0) {
    pid_ = -1;
    errno = spawned;
    fail("posix_spawn");
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // The destructor does not run when a constructor throws, so the child is killed and reaped by
  // hand. errno is saved first because these calls may overwrite it.
  if (pidfd_ < 0) {
    const int error = errno;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    errno = error;
    fail("pidfd_open");
  }
  set_nonblocking(stdin_fd_);
  if (stdout_fd_ >= 0) {
    set_nonblocking(stdout_fd_);
  }
  set_nonblocking(stderr_fd_);
}

HelperProcess::~HelperProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  // Once the status has been collected the pid may belong to another process, so it must not be
  // signalled.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd_);
}

// True means only that the caller should check its condition again: it is also returned after an
// interrupted poll. A deadline already past gives false without polling.
bool HelperProcess::pump(Clock::time_point deadline, bool want_write, bool* writable) {
  pollfd fds[4];
  nfds_t count = 0;
  int stdout_index = -1, stderr_index = -1, pid_index = -1, stdin_index = -1;
  // Closed descriptors take no slot, so positions vary: with stdout closed, stderr gets slot 0 and
  // stdout_index stays -1.
  const auto add = [&](int fd, short events, int& index) {
    if (fd >= 0) {
      index = static_cast<int>(count);
      fds[count++] = pollfd{fd, events, 0};
    }
  };
  add(stdout_fd_, POLLIN, stdout_index);
  add(stderr_fd_, POLLIN, stderr_index);
  // A pidfd stays readable after the exit, so polling it again would make every later round return
  // at once.
  if (!exit_status_) {
    add(pidfd_, POLLIN, pid_index);
  }
  if (want_write) {
    add(stdin_fd_, POLLOUT, stdin_index);
  }
  if (writable != nullptr) {
    *writable = false;
  }
  if (count == 0) {
    return false;
  }
  // Rounded up, so that 0.4 ms left waits 1 ms rather than counting as expired.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return false;
  }
  const int ready = ::poll(fds, count, static_cast<int>(left));
  if (ready < 0) {
    return errno == EINTR;
  }
  if (ready == 0) {
    return false;
  }
  // Tests for any event, since a closed pipe may report POLLHUP without POLLIN; drain() then reads
  // the end of file and closes the descriptor.
  if (stdout_index >= 0 && fds[stdout_index].revents != 0) {
    drain(stdout_fd_, stdout_);
  }
  if (stderr_index >= 0 && fds[stderr_index].revents != 0) {
    drain(stderr_fd_, stderr_);
  }
  if (pid_index >= 0 && fds[pid_index].revents != 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = decode_status(status);
      killed_by_signal_ = WIFSIGNALED(status);
    }
  }
  if (stdin_index >= 0 && fds[stdin_index].revents != 0 && writable != nullptr) {
    *writable = true;  // POLLERR/POLLHUP too: the write then reports EPIPE
  }
  return true;
}

bool HelperProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (stdin_fd_ < 0) {
      return false;
    }
    bool writable = false;
    if (!pump(deadline, true, &writable)) {
      return false;
    }
    if (!writable) {
      continue;
    }
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      // A non-blocking pipe may accept only part of the bytes; the rest goes out in later rounds
      // under the same deadline.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool HelperProcess::write_line(std::string_view line, std::chrono::milliseconds timeout) {
  std::string text(line);
  text.push_back('\n');
  return write(text, timeout);
}

bool HelperProcess::send(const nlohmann::json& command, std::chrono::milliseconds timeout) {
  return write_line(command.dump(), timeout);
}

std::optional<std::string> HelperProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the descriptor is checked, so lines received before end of
    // file are still handed out. An unterminated tail stays for read_rest().
    const auto newline = stdout_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_.substr(0, newline);
      stdout_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0 || !pump(deadline, false, nullptr)) {
      return std::nullopt;
    }
  }
}

nlohmann::json HelperProcess::read_event(std::chrono::milliseconds timeout) {
  const auto line = read_line(timeout);
  if (!line) {
    ADD_FAILURE() << "no event from the helper within " << timeout.count() << " ms";
    return nullptr;
  }
  // The false argument turns off exceptions; bad input gives a discarded value instead.
  const auto event = nlohmann::json::parse(*line, nullptr, false);
  if (event.is_discarded()) {
    ADD_FAILURE() << "the helper wrote a line that is not JSON: " << *line;
    return nullptr;
  }
  return event;
}

void HelperProcess::close_stdin() {
  close_fd(stdin_fd_);
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exit_status_) {
    if (!pump(deadline, false, nullptr)) {
      return std::nullopt;
    }
  }
  // The pipes hold whatever the child wrote last; collect it up to end of file.
  while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && pump(deadline, false, nullptr)) {
  }
  // Returned even if the deadline cut the draining short, as when a process started by the child
  // still holds a pipe open.
  return exit_status_;
}

std::string HelperProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (stdout_fd_ >= 0 && pump(deadline, false, nullptr)) {
  }
  std::string rest;
  rest.swap(stdout_);
  return rest;
}

nlohmann::json start_session(HelperProcess& helper, const std::string& session_id) {
  return start_session_with(helper, {{"type", "start"}, {"sessionId", session_id}});
}

nlohmann::json start_session_with(HelperProcess& helper, const nlohmann::json& command) {
  if (!helper.send(command)) {
    ADD_FAILURE() << "could not write start for " << command.value("sessionId", "");
    return nullptr;
  }
  return helper.read_event();
}

void expect_only_reply(HelperProcess& helper, const std::string& line, const std::string& reply) {
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(helper.write_line(line));
  ASSERT_TRUE(helper.send({{"type", "hello"}}));
  EXPECT_EQ(helper.read_line(), reply);
  EXPECT_EQ(helper.read_line(), kHelloLine);
}

}  // namespace plovern::test
