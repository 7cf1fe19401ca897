// Small shared pieces of the reliability tests: how to run the helper against
// a private sound server, and the scaling of counts and time caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_checker.h"
#include "support/helper_process.h"
#include "support/pulse_server.h"
#include "support/sanitized.h"

namespace plovern::test {

// Capture sessions against `server` only: its environment, and an ALSA
// configuration without any device, so that a session never falls back to
// the machine's own sound hardware when the server is gone.
HelperProcess::Options capture_options(const PulseServer& server);
// Capture sessions with neither a sound server nor an ALSA device.
HelperProcess::Options no_sound_options();

// The seed of a randomised run: PLOVERN_CHAOS_SEED if set (to replay a run's
// command stream), else a fresh one.
std::uint64_t chaos_seed();
// Lines that each must be answered by exactly one command error without a
// sessionId: empty, malformed JSON, wrong shapes, unknown types, bad UTF-8.
const std::vector<std::string>& malformed_command_lines();

// Milliseconds from `then` until now, for the figures the tests print.
inline long long ms_since(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               then)
      .count();
}

inline std::size_t scaled(std::size_t count) {
  return static_cast<std::size_t>(static_cast<double>(count) * reliability_scale());
}
inline std::chrono::seconds scaled(std::chrono::seconds cap) {
  return std::chrono::seconds(
      static_cast<long long>(static_cast<double>(cap.count()) * reliability_scale()));
}

}  // namespace plovern::test
