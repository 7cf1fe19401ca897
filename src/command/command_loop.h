#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "plovern_version.h"

namespace plovern {

class DeviceWatcher;
class Helper;

inline constexpr int kProtocolVersion = 3;
// Parses, validates and carries out one command line (without its '\n'),
// writing at most the events the protocol allows for it, through the
// controller's event writer. Never throws for anything the line contains.
// `devices` carries out watchDevices and unwatchDevices.
void handle_line(Helper& helper, DeviceWatcher& devices, const std::string& line);

// Reads commands from `input_fd` until end of input, writing every event to
// `output_fd` with write(2), then cancels and joins any session; returns 0.
// It ends the same way, dropping the lines not yet handled, as soon as
//  - the parent is gone: a write to `output_fd` fails, or its reader has
//    closed it. Nothing more is written; the status is 0;
//  - a signal can be read from `signal_fd` (a signalfd; -1 for none),
//    also before the next of several lines already read. The status is
//    128 + the signal's number, and a thread of its own makes sure of it:
//    if the orderly end has not finished within about a second (a parent
//    that stopped reading, a sound server that hangs), or a second signal
//    comes, the process exits at once (_exit) with that status.
// SIGPIPE must be ignored.
int run_command_loop(int input_fd, int signal_fd, int output_fd);
// The same with events written to `output` (tests): a failing stream does not
// end the loop.
int run_command_loop(int input_fd, int signal_fd, std::ostream& output);

// The whole program: argument check, then --version or the command loop.
int run_main(int argc, const char* const* argv);

}  // namespace plovern
