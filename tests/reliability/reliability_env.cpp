/*
 * Builds the environment a helper process runs in, with either one given sound server or no sound
 * at all, and supplies the seed and bad input lines for randomised runs. Both option builders
 * start from the capture options and point ALSA at the same device-less file.
 */
#include "reliability_env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace plovern::test {
namespace {

// An ALSA configuration that defines no PCM at all: opening "default" fails
// at once instead of reaching the machine's devices or the pulse plugin.
std::string empty_alsa_config() {
  // Written once per process, on the first call; later calls reuse the path.
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/plovern-reliability-no-alsa.conf";
    std::ofstream(file) << "# no devices\n";
    return file;
  }();
  return path;
}

}  // namespace

HelperProcess::Options capture_options(const PulseServer& server) {
  HelperProcess::Options options = HelperProcess::capture();
  for (const std::string& assignment : server.environment()) {
    // Splits at the first '=', so a value may contain more: "A=b=c" sets A to "b=c".
    const auto equals = assignment.find('=');
    if (equals == std::string::npos) {
      throw std::logic_error("bad environment entry: " + assignment);
    }
    options.env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
  }
  // Set after the loop, so it overrides any entry of that name from the server.
  options.env["ALSA_CONFIG_PATH"] = empty_alsa_config();
  return options;
}

HelperProcess::Options no_sound_options() {
  HelperProcess::Options options = HelperProcess::capture();
  options.env["PULSE_SERVER"] = "unix:/nonexistent/plovern-no-server";
  options.env["PULSE_CLIENTCONFIG"] = "/dev/null";
  options.env["ALSA_CONFIG_PATH"] = empty_alsa_config();
  return options;
}

std::uint64_t chaos_seed() {
  if (const char* text = std::getenv("PLOVERN_CHAOS_SEED")) {
    // Text that does not start with a number gives seed 0.
    return std::strtoull(text, nullptr, 10);
  }
  // The multiplication copies one 32-bit draw into both halves and the second draw then alters the
  // low half: draws 1 and 3 give 0x100000002.
  return std::random_device{}() * 0x100000001ull ^ std::random_device{}();
}

const std::vector<std::string>& malformed_command_lines() {
  static const std::vector<std::string> lines = {
      "",
      "   \t",
      "{",
      "[]",
      "\"start\"",
      "{}",
      "{\"type\":7}",
      "{\"type\":\"Start\",\"sessionId\":\"x\"}",
      "{\"type\":\"start\",\"sessionId\":\"\"}",
      "{\"type\":\"start\",\"sessionId\":7}",
      "{\"type\":\"stop\"}",
      "{\"type\":\"cancel\",\"sessionId\":null}",
      "{\"type\":\"hello\"} {\"type\":\"hello\"}",
      "{\"type\":\"hello\"} // comment",
      "\xff\xfe{\"type\":\"hello\"}",
      "{\"type\":\"st\xc3(rt\",\"sessionId\":\"a\"}",
      "{\"type\":\"transcribe\",\"sessionId\":\"a\"}",
  };
  return lines;
}

}  // namespace plovern::test
