#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace plovern {

class Helper;

inline constexpr const char* kHelperVersion = "0.3.0";
inline constexpr int kProtocolVersion = 3;
// The pre-roll an `arm` without preRollMs keeps.
inline constexpr unsigned kDefaultPreRollMs = 500;

// The command's member `name` as a string, or std::invalid_argument.
std::string required_string(const nlohmann::json& command, const char* name);

// Parses, validates and carries out one command line (without its '\n'),
// writing at most the events the protocol allows for it, through the
// controller's event writer. Never throws for anything the line contains.
void handle_line(Helper& helper, const std::string& line);

// Reads commands from `input_fd` until end of input, writing every event to
// `output`, then cancels and joins any session; returns 0. It also ends when a
// signal can be read from `signal_fd` (a signalfd; -1 for none): the running
// session is cancelled and joined as at end of input, an unfinished last line
// is dropped, and the status is 128 + the signal's number.
int run_command_loop(int input_fd, int signal_fd, std::ostream& output);

// The whole program: argument check, then --version or the command loop.
int run_main(int argc, const char* const* argv);

}  // namespace plovern
