#include "command/command_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "capture/capture_session.h"
#include "capture/device_list.h"
#include "session/helper.h"
#include "wire/event_writer.h"
#include "wire/utf8.h"

namespace plovern {

std::string required_string(const nlohmann::json& command, const char* name) {
  if (command.is_object()) {
    const auto member = command.find(name);
    if (member != command.end() && member->is_string()) {
      return member->get<std::string>();
    }
  }
  throw std::invalid_argument(std::string("Command field \"") + name + "\" must be a string.");
}

namespace {

// The command's optional string member `name`: empty when absent, and
// std::invalid_argument, as for a required one, when it is not a string.
std::string optional_string(const nlohmann::json& command, const char* name) {
  return command.contains(name) ? required_string(command, name) : std::string();
}

// The command's optional number member `name`, absent: nullopt. A member
// that is not a number from `low` to `high` (and, with `whole`, without a
// fraction: 500 and 500.0 are the same JSON number) is std::invalid_argument
// with `rule`.
std::optional<double> optional_number(const nlohmann::json& command, const char* name, double low,
                                      double high, bool whole, const char* rule) {
  const auto member = command.find(name);
  if (member == command.end()) {
    return std::nullopt;
  }
  const double value = member->is_number() ? member->get<double>() : std::nan("");
  if (!(value >= low && value <= high) || (whole && value != std::floor(value))) {
    throw std::invalid_argument(std::string("Command field \"") + name + "\" must be " + rule +
                                ".");
  }
  return value;
}

// `start`'s members after sessionId, in the order they are checked.
SessionOptions start_options(const nlohmann::json& command) {
  SessionOptions options;
  options.device_id = optional_string(command, "deviceId");
  options.end_on_silence_ms =
      static_cast<unsigned>(optional_number(command, "endOnSilenceMs", 300, 30000, true,
                                            "a whole number from 300 to 30000")
                                .value_or(0));
  options.silence_threshold_dbfs =
      optional_number(command, "silenceThresholdDbfs", -90, -10, false, "a number from -90 to -10");
  return options;
}

}  // namespace

void handle_line(Helper& helper, const std::string& line) {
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
      std::string device_id = optional_string(command, "deviceId");
      const auto pre_roll_ms = static_cast<unsigned>(
          optional_number(command, "preRollMs", 0, 3000, true, "a whole number from 0 to 3000")
              .value_or(kDefaultPreRollMs));
      helper.arm(device_id, pre_roll_ms);
    } else if (type == "disarm") {
      helper.disarm();
    } else if (type == "listDevices") {
      // On this thread, like every other answer, so that replies keep the
      // order of the commands. The listing is bounded (about 2 s against a
      // hung server), which is as long as a stop or cancel behind it waits.
      events.emit(devices_event());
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

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// SIGINT, SIGTERM and SIGHUP, blocked in every thread and read from a signalfd
// by the command loop, so that nothing happens in a signal handler. Threads
// started later (session workers, the sound library's) inherit the mask.
// A signal ignored by whoever started the helper stays ignored.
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

// The number of the signal pending on `signal_fd`, or 0. Once one has been
// taken, the signals are unblocked on this thread: a second one, while the
// session winds down, ends the helper at once, as pressing Ctrl-C twice means.
int take_signal(int signal_fd) {
  signalfd_siginfo info{};
  const ssize_t got = ::read(signal_fd, &info, sizeof info);
  if (got != static_cast<ssize_t>(sizeof info)) {
    return 0;
  }
  const sigset_t set = ending_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return static_cast<int>(info.ssi_signo);
}

}  // namespace

int run_command_loop(int input_fd, int signal_fd, std::ostream& output) {
  EventWriter events(output);
  Microphone microphone(events);
  Helper helper(events, microphone);
  std::string buffer;
  std::size_t line_start = 0;
  std::size_t scan_from = 0;
  int status = 0;
  char chunk[65536];
  for (;;) {
    // Every complete line read so far, in order.
    for (std::size_t end; (end = buffer.find('\n', scan_from)) != std::string::npos;) {
      helper.reap_worker();
      handle_line(helper, buffer.substr(line_start, end - line_start));
      line_start = end + 1;
      scan_from = line_start;
    }
    buffer.erase(0, line_start);
    line_start = 0;
    scan_from = buffer.size();

    pollfd fds[2] = {{input_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const nfds_t count = signal_fd >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // nothing sensible is left to wait for: end as at end of input
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      // Like end of input, except that an unfinished line is dropped: it
      // was cut off, not ended.
      if (const int signal = take_signal(signal_fd); signal != 0) {
        status = 128 + signal;
        break;
      }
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
        handle_line(helper, buffer);
      }
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  helper.shut_down();
  return status;
}

int run_main(int argc, const char* const* argv) {
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--version") {
      std::cout << "plovern-speech-helper " << kHelperVersion << "\n" << std::flush;
      return 0;
    }
    if (argument == "--stdio") {
      // Own buffering for both streams (each event is still flushed as a
      // whole), and no implicit flush of std::cout from the reading thread,
      // which would race with the session worker's writes.
      std::ios::sync_with_stdio(false);
      std::cin.tie(nullptr);
      const EndingSignals signals;
      return run_command_loop(STDIN_FILENO, signals.fd(), std::cout);
    }
  }
  std::cerr << "usage: plovern-speech-helper --version|--stdio\n" << std::flush;
  return 2;
}

}  // namespace plovern
