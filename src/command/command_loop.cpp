#include "command/command_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "capture/device_watch.h"
#include "capture/devices_event.h"
#include "capture/microphone.h"
#include "command/command_members.h"
#include "session/helper.h"
#include "wire/event_writer.h"
#include "wire/utf8.h"

namespace plovern {

void handle_line(Helper& helper, DeviceWatcher& devices, const std::string& line) {
  EventWriter& events = helper.events();
  try {
    const json command = json::parse(line);
    // The parser takes a NUL byte for the end of its input, so "{...}\0junk"
    // would pass as the object before the NUL. A NUL can only get here after
    // the value (inside it the parser rejects it), where it is trailing text.
    if (const auto nul = line.find('\0'); nul != std::string::npos) {
      throw json::parse_error::create(
          101, nlohmann::detail::position_t{nul + 1, nul + 1, 0},
          "syntax error while parsing value - unexpected NUL byte; expected end of input", nullptr);
    }
    if (!command.is_object()) {
      throw std::invalid_argument("Command must be a JSON object.");
    }
    const std::string type = required_string(command, "type");
    if (type == "hello") {
      events.emit({{"type", "hello"},
                   {"protocolVersion", kProtocolVersion},
                   {"helperVersion", kHelperVersion}});
    } else if (type == "start") {
      std::string session_id = required_string(command, "sessionId");
      helper.start_session(session_id, start_options(command));
    } else if (type == "stop") {
      helper.request(kStop, required_string(command, "sessionId"));
    } else if (type == "cancel") {
      helper.request(kCancel, required_string(command, "sessionId"));
    } else if (type == "arm") {
      // On this thread like listDevices, and bounded like it (the open's
      // deadline), so that `armed` comes in command order.
      helper.arm(arm_options(command));
    } else if (type == "disarm") {
      helper.disarm();
    } else if (type == "listDevices") {
      // On this thread, like every other answer, so that replies keep the
      // order of the commands. The listing is bounded (about 2 s against a
      // hung server), which is as long as a stop or cancel behind it waits.
      events.emit(devices_event());
    } else if (type == "watchDevices") {
      devices.watch();  // answered here like listDevices; the changes from the watch's thread
    } else if (type == "unwatchDevices") {
      devices.unwatch();
    } else {
      events.emit_error("unsupported_command", "The native helper does not support this command.",
                        "");
    }
  } catch (const std::exception& error) {
    // Parse errors quote the bytes read last, which may not be UTF-8; the
    // event must still go out, so such bytes become U+FFFD.
    events.emit_error("invalid_command", to_valid_utf8(error.what()), "");
  }
}

namespace {

// The signals that end the helper, less those its starter set to be ignored
// (`nohup` ignores SIGHUP; a parent may ignore SIGINT for its child): a
// blocked signal is queued even when its action is to ignore it, so the
// signalfd would read it.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&set, signal);
  }
  return set;
}

// The ending signals, blocked in every thread and read from a signalfd by the
// SignalWatch, so that nothing happens in a signal handler. Threads started
// later (session workers, the sound library's) inherit the mask.
class EndingSignals {
 public:
  EndingSignals() {
    const sigset_t set = ending_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
      return;
    }
    fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd_ < 0) {
      // Without a way to read them, default handling beats not ending at all.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }
  ~EndingSignals() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// An eventfd that makes a poll return: the main loop's, set when it must end.
class Wake {
 public:
  Wake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
  }
  ~Wake() { ::close(fd_); }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  int fd() const { return fd_; }
  // Async-signal-safe and lock-free: any thread, any time.
  void wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// How long the orderly end after a signal may take (the session cancelled,
// its final event written, every thread joined) before the helper exits
// regardless: a parent that stopped reading, or a sound server that hangs,
// must not keep it alive.
constexpr std::chrono::milliseconds kSignalGrace{900};
// Of that, how long the exit waits for a line being written to be complete.
constexpr std::chrono::milliseconds kLastLinePatience{100};

// Reads the signalfd on a thread of its own, so that a signal is seen
// whatever the main thread is doing (writing to a full pipe, listing devices
// on a hung server, joining a worker that is stuck the same way). The first
// signal wakes the main loop for the orderly end; if that has not finished
// within kSignalGrace, or a second signal comes, the process exits with
// 128 + the first signal's number. It also watches the output for its reader
// going away, which the main loop cannot see while it opens a microphone for
// `arm`. Either end calls `on_end` once, for what the main thread may be
// waiting on (it cuts an arm's open short). Takes no lock but the writer's,
// and that only to exit, and what `on_end` takes.
class SignalWatch {
 public:
  // `signal_fd` or `output_fd` may be -1: not watched.
  SignalWatch(int signal_fd, int output_fd, const Wake& loop, EventWriter& events,
              std::function<void()> on_end)
      : signal_fd_(signal_fd),
        output_fd_(output_fd),
        loop_(loop),
        events_(events),
        on_end_(std::move(on_end)),
        thread_(&SignalWatch::run, this) {}
  ~SignalWatch() {
    stop_.wake();
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The number of the signal taken, or 0.
  int signal() const noexcept { return signal_.load(); }
  // The output's reader has gone.
  bool parent_gone() const noexcept { return parent_gone_.load(); }

 private:
  enum class Waited { kSignal, kStopped, kTimedOut, kParentGone };

  // Waits for a signal (its number into `taken`) until `deadline`; none:
  // until stopped.
  Waited wait_for_signal(std::optional<std::chrono::steady_clock::time_point> deadline,
                         int& taken) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return Waited::kTimedOut;
        }
        timeout = static_cast<int>(left.count());
      }
      // The output is polled for its errors alone (a pipe whose reader has
      // gone reports POLLERR), and only until they have been seen once.
      pollfd fds[3] = {{signal_fd_, POLLIN, 0},
                       {stop_.fd(), POLLIN, 0},
                       {parent_gone_.load() ? -1 : output_fd_, 0, 0}};
      if (::poll(fds, 3, timeout) <= 0) {
        continue;  // EINTR, or the time-out the next round reports
      }
      if (fds[1].revents != 0) {
        return Waited::kStopped;
      }
      if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return Waited::kParentGone;
      }
      if (fds[0].revents == 0) {
        continue;
      }
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        taken = static_cast<int>(info.ssi_signo);
        return Waited::kSignal;
      }
    }
  }

  void run() {
    int first = 0;
    for (;;) {
      const Waited waited = wait_for_signal(std::nullopt, first);
      if (waited == Waited::kSignal) {
        break;
      }
      if (waited != Waited::kParentGone) {
        return;
      }
      // The loop ends as at end of input; a signal may still come meanwhile.
      parent_gone_.store(true);
      loop_.wake();
      end();
    }
    signal_.store(first);
    loop_.wake();
    end();
    int second = 0;
    if (wait_for_signal(std::chrono::steady_clock::now() + kSignalGrace, second) ==
        Waited::kStopped) {
      return;  // the orderly end finished in time
    }
    events_.close_for_exit(kLastLinePatience);
    ::_exit(128 + first);
  }

  void end() {
    if (!ended_) {
      ended_ = true;
      on_end_();
    }
  }

  int signal_fd_;
  int output_fd_;
  const Wake& loop_;
  EventWriter& events_;
  std::function<void()> on_end_;
  bool ended_ = false;  // this thread's
  Wake stop_;
  std::atomic<int> signal_{0};
  std::atomic<bool> parent_gone_{false};
  std::thread thread_;  // last: it runs on everything above
};

// The loop itself, with the writer and the wake-up that the writer may
// trigger. `output_fd` (-1 for none) is watched for its reader going away.
int run_loop(int input_fd, int signal_fd, int output_fd, EventWriter& events, const Wake& wake) {
  Microphone microphone(events);
  Helper helper(events, microphone);
  std::optional<SignalWatch> signals;
  if (signal_fd >= 0 || output_fd >= 0) {
    signals.emplace(signal_fd, output_fd, wake, events, [&microphone] { microphone.cancel_arm(); });
  }
  DeviceWatcher devices(events);  // ends before the signal watch, which covers a slow end
  // A signal, or an output that is gone, ends the loop before the next line:
  // complete lines already read may be many.
  const auto ending = [&] {
    return events.lost() || (signals && (signals->signal() != 0 || signals->parent_gone()));
  };
  std::string buffer;
  std::size_t line_start = 0;
  std::size_t scan_from = 0;
  char chunk[65536];
  while (!ending()) {
    // Every complete line read so far, in order.
    for (std::size_t end; !ending() && (end = buffer.find('\n', scan_from)) != std::string::npos;) {
      helper.reap_worker();
      handle_line(helper, devices, buffer.substr(line_start, end - line_start));
      line_start = end + 1;
      scan_from = line_start;
    }
    if (ending()) {
      break;  // like end of input, except that lines not yet handled are dropped
    }
    buffer.erase(0, line_start);
    line_start = 0;
    scan_from = buffer.size();

    // The output is polled for nothing but its errors: a pipe whose reader
    // has gone reports POLLERR, so a parent that is gone is noticed even while
    // nothing is written.
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}, {output_fd, 0, 0}};
    if (::poll(fds, output_fd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // nothing sensible is left to wait for: end as at end of input
    }
    if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      break;  // the parent is gone: as at end of input, nothing can be written
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const ssize_t got = ::read(input_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      // As std::getline: a last line without its newline is still a line.
      if (!buffer.empty()) {
        helper.reap_worker();
        handle_line(helper, devices, buffer);
      }
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  // The one way out, whatever ended the loop.
  helper.shut_down();
  const int signal = signals ? signals->signal() : 0;
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace

int run_command_loop(int input_fd, int signal_fd, int output_fd) {
  const Wake wake;
  EventWriter events(output_fd, [&wake] { wake.wake(); });
  return run_loop(input_fd, signal_fd, output_fd, events, wake);
}

int run_command_loop(int input_fd, int signal_fd, std::ostream& output) {
  const Wake wake;
  EventWriter events(output);
  return run_loop(input_fd, signal_fd, -1, events, wake);
}

int run_main(int argc, const char* const* argv) {
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--version") {
      std::cout << "plovern-speech-helper " << kHelperVersion << "\n" << std::flush;
      return 0;
    }
    if (argument == "--stdio") {
      // A write to a parent that is gone fails with EPIPE, which the event
      // writer takes as the parent's end; it must not kill the helper first.
      std::signal(SIGPIPE, SIG_IGN);
      const EndingSignals signals;
      return run_command_loop(STDIN_FILENO, signals.fd(), STDOUT_FILENO);
    }
  }
  std::cerr << "usage: plovern-speech-helper --version|--stdio\n" << std::flush;
  return 2;
}

}  // namespace plovern
