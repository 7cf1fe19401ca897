#include "command/command_loop.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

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

}  // namespace

void handle_line(Helper& helper, const std::string& line) {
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
      emit({{"type", "hello"},
            {"protocolVersion", kProtocolVersion},
            {"helperVersion", kHelperVersion}});
    } else if (type == "start") {
      std::string session_id = required_string(command, "sessionId");
      helper.start_session(session_id, optional_string(command, "deviceId"));
    } else if (type == "stop") {
      helper.request(kStop, required_string(command, "sessionId"));
    } else if (type == "cancel") {
      helper.request(kCancel, required_string(command, "sessionId"));
    } else if (type == "listDevices") {
      // On this thread, like every other answer, so that replies keep the
      // order of the commands. The listing is bounded (about 2 s against a
      // hung server), which is as long as a stop or cancel behind it waits.
      emit(devices_event());
    } else {
      emit_error("unsupported_command", "The native helper does not support this command.", "");
    }
  } catch (const std::exception& error) {
    // Parse errors quote the bytes read last, which may not be UTF-8; the
    // event must still go out, so such bytes become U+FFFD.
    emit_error("invalid_command", to_valid_utf8(error.what()), "");
  }
}

int run_command_loop(std::istream& input) {
  Helper helper;
  std::string line;
  while (std::getline(input, line)) {
    helper.reap_worker();
    handle_line(helper, line);
  }
  helper.shut_down();
  return 0;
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
      return run_command_loop(std::cin);
    }
  }
  std::cerr << "usage: plovern-speech-helper --version|--stdio\n" << std::flush;
  return 2;
}

}  // namespace plovern
