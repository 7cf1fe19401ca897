#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

extern char** environ;

namespace plovern::test {
namespace {

using Clock = std::chrono::steady_clock;

struct ProcessResult {
  int status = -1;     // exit status, or -1 if it did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with `extra_env` added to this process's
// environment; collects its output. No shell, so no quoting to get wrong.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('=') + 1);
    bool overridden = false;
    for (const auto& extra : extra_env) {
      overridden = overridden || extra.rfind(name, 0) == 0;
    }
    if (!overridden) {
      env_strings.push_back(text);
    }
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& entry : env_strings) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) {
    argp.push_back(arg.data());
  }
  argp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The child starts with default signal dispositions and mask, whatever the
  // test process has set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int spawn_error =
      posix_spawnp(&child, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);
  if (spawn_error != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawn_error));
  }
  ProcessResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// True while `pid` exists and is not a zombie (the server is not our child:
// the script's exit hands it to init, which reaps it when it can).
bool process_running(int pid) {
  if (pid <= 0) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         line[close_paren + 2] != 'Z' && line[close_paren + 2] != 'X';
}

void wait_until_gone(int pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (process_running(pid)) {
    if (Clock::now() > deadline) {
      throw std::runtime_error("sound server " + std::to_string(pid) + " did not exit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

const char* server_name(ServerKind kind) noexcept {
  return kind == ServerKind::kPipeWire ? "PipeWire" : "PulseAudio";
}

PulseServer::PulseServer(ServerKind kind) : kind_(kind) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      (kind == ServerKind::kPipeWire ? "/plovern-pw-XXXXXX" : "/plovern-pulse-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
  script_ = source_dir() + (kind == ServerKind::kPipeWire ? "/tests/support/pipewire-server"
                                                          : "/tests/support/pulse-server");
  try {
    start();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

PulseServer::~PulseServer() {
  try {
    stop();
  } catch (...) {
    // A server that refuses to die must not turn a test failure into a crash
    // of the test binary; the watcher started with it kills it at exit.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void PulseServer::start() {
  stop();
  started_ = true;  // a failed start may leave processes for stop() to end
  const auto result = run_process({script_, "start", dir_, std::to_string(getpid())});
  if (result.status != 0) {
    throw std::runtime_error("cannot start the test sound server: " + result.output);
  }
  environment_.clear();
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const auto name = line.substr(0, equals);
    const auto value = line.substr(equals + 1);
    if (name == "PULSE_PID") {
      pid_ = std::stoi(value);
    } else if (name == "PULSE_FIFO") {
      fifo_ = value;
    } else {
      if (name == "PULSE_SERVER") {
        server_ = value;
      }
      environment_.push_back(line);
    }
  }
  if (pid_ <= 0 || fifo_.empty() || server_.empty()) {
    throw std::runtime_error("unexpected output from pulse-server start: " + result.output);
  }
}

void PulseServer::stop() {
  // Also after kill(): PipeWire's daemon and session manager still run.
  if (!started_) {
    return;
  }
  const auto result = run_process({script_, "stop", dir_});
  if (result.status != 0) {
    throw std::runtime_error("cannot stop the test sound server: " + result.output);
  }
  started_ = false;
  pid_ = -1;
}

void PulseServer::kill() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGKILL);
  wait_until_gone(pid_);
  // Leave the folder as a crash leaves it (socket and FIFO in place); stop()
  // and start() end whatever else of the server is left.
  pid_ = -1;
}

void PulseServer::pause() {
  if (pid_ > 0) {
    ::kill(pid_, SIGSTOP);
  }
}

void PulseServer::resume() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
  }
}

std::vector<std::string> PulseServer::environment() const {
  return environment_;
}

void PulseServer::export_environment() const {
  for (const auto& entry : environment_) {
    const auto equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

std::map<std::string, std::string> PulseServer::helper_environment() const {
  std::map<std::string, std::string> variables;
  for (const auto& entry : environment_) {
    const auto equals = entry.find('=');
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  const std::string no_alsa = dir_ + "/no-alsa.conf";
  std::ofstream(no_alsa) << "# no devices\n";
  variables["ALSA_CONFIG_PATH"] = no_alsa;
  return variables;
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = environment_;
  env.push_back("HOME=" + dir_ + "/home");
  env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
  env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/runtime");
  const auto result = run_process(argv, env);
  if (result.status != 0) {
    std::string command;
    for (const auto& arg : argv) {
      command += arg + " ";
    }
    // A server that crashed takes its clients' connections down with it, so
    // pactl fails as the process ends: a crash has happened by the time the
    // process is seen gone, or soon after.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (process_running(pid_) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0 && !process_running(pid_)) {
      throw ServerCrashed(command + "failed: the sound server died during it: " + result.output);
    }
    throw std::runtime_error(command + "failed: " + result.output);
  }
  return result.output;
}

void PulseServer::suspend_source(bool suspend) const {
  pactl({"suspend-source", "mic", suspend ? "1" : "0"});
}

void PulseServer::unload_pipe_source() const {
  unload_module("module-pipe-source");
}

void PulseServer::unload_null_sink() const {
  unload_module("module-null-sink");
}

void PulseServer::unload_module(const std::string& name) const {
  // "pactl unload-module NAME" unloads every instance of it.
  pactl({"unload-module", name});
}

void retry_on_server_crash(const std::string& what, const std::function<void(int)>& attempt,
                           const std::function<void()>& recover) {
  for (int number = 1;; ++number) {
    try {
      attempt(number);
      return;
    } catch (const ServerCrashed& crash) {
      if (number == kServerCrashAttempts) {
        throw;
      }
      std::cout << "[ retried  ] " << what << " (attempt " << number << " of "
                << kServerCrashAttempts << "): " << crash.what() << std::endl;
    }
    recover();
  }
}

float counter_sample(std::uint64_t index) noexcept {
  constexpr std::uint64_t kPeriod = (1u << 24) - 1;
  return std::ldexp(static_cast<float>(index % kPeriod + 1), -24);
}

std::int64_t counter_index(float value) noexcept {
  const float scaled = std::ldexp(value, 24);
  if (!(scaled >= 1.0f && scaled < 16777216.0f) || scaled != std::floor(scaled)) {
    return -1;
  }
  return static_cast<std::int64_t>(scaled) - 1;
}

FifoWriter::FifoWriter(std::string path, Signal signal, unsigned rate, unsigned chunk_frames,
                       std::chrono::seconds capacity)
    : path_(std::move(path)),
      signal_(std::move(signal)),
      rate_(rate),
      chunk_frames_(chunk_frames),
      chunk_capacity_(static_cast<std::size_t>(capacity.count()) * rate / chunk_frames + 1) {
  chunk_times_ = std::make_unique<std::atomic<std::int64_t>[]>(chunk_capacity_);
}

FifoWriter::~FifoWriter() {
  stop();
}

void FifoWriter::start() {
  if (thread_.joinable()) {
    return;
  }
  // Non-blocking: an open never waits for a reader (the server keeps the FIFO
  // open for reading itself) and a write never waits for room.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
  }
  quit_.store(false);
  failed_.store(false);
  thread_ = std::thread([this] { run(); });
}

void FifoWriter::stop() {
  quit_.store(true);
  if (thread_.joinable()) {
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::chrono::steady_clock::time_point FifoWriter::written_at(std::uint64_t index) const noexcept {
  const auto chunk = static_cast<std::size_t>(index / chunk_frames_);
  if (chunk >= chunk_capacity_) {
    return {};
  }
  return Clock::time_point(Clock::duration(chunk_times_[chunk].load(std::memory_order_relaxed)));
}

void FifoWriter::run() noexcept {
  // A write to a pipe without a reader raises SIGPIPE for this thread; blocked
  // here, the write fails with EPIPE instead of killing the test.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::vector<float> chunk(chunk_frames_);
  const auto chunk_bytes = chunk.size() * sizeof(float);  // <= PIPE_BUF: all or nothing
  const auto chunk_duration = std::chrono::nanoseconds(1'000'000'000LL * chunk_frames_ / rate_);
  const auto begin = Clock::now();
  std::uint64_t index = 0;
  std::size_t chunk_number = 0;
  while (!quit_.load() && chunk_number < chunk_capacity_) {
    const auto due = begin + chunk_duration * static_cast<std::int64_t>(chunk_number);
    if (Clock::now() < due) {
      std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(5)));
      continue;
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = signal_(index + i);
    }
    const ssize_t wrote = ::write(fd_, chunk.data(), chunk_bytes);
    if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (wrote != static_cast<ssize_t>(chunk_bytes)) {
      failed_.store(true);
      break;
    }
    chunk_times_[chunk_number].store(Clock::now().time_since_epoch().count(),
                                     std::memory_order_relaxed);
    index += chunk_frames_;
    ++chunk_number;
    written_.store(index, std::memory_order_release);
  }
  // Let the process-wide SIGPIPE (if one is pending for this thread) die with it.
  timespec zero{};
  siginfo_t info;
  while (sigtimedwait(&pipe_signal, &info, &zero) > 0) {
  }
}

}  // namespace plovern::test
