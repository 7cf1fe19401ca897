/*
 * Turns the JSON members of `start` and `arm` into option structs, refusing bad values by
 * exception. Each builder reads its members one after another through the typed helpers, so the
 * first bad one throws and no partly filled struct gets out. An absent optional member takes a
 * default, while a present one of the wrong type, null included, is refused. Nothing is shared
 * between calls but the constant ranges.
 */
#include "command/command_members.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace plovern {
namespace {

std::invalid_argument refusal(const char* name, const std::string& rule) {
  return std::invalid_argument(std::string("Command field \"") + name + "\" must be " + rule + ".");
}

// A number member's range. Whole numbers may be written with a zero fraction
// (500 and 500.0 are the same JSON number).
struct NumberRange {
  const char* name;
  double low;
  double high;
  bool whole;

  std::string rule() const {
    char text[96];
    // %g prints whole bounds without a fraction, as in "a whole number from 300 to 30000", but
    // keeps six significant digits, so a bound of 1000000 would read 1e+06.
    std::snprintf(text, sizeof text, "%s from %g to %g", whole ? "a whole number" : "a number", low,
                  high);
    return text;
  }
};

constexpr NumberRange kPreRollMs{"preRollMs", 0, 3000, true};
constexpr NumberRange kEndOnSilenceMs{"endOnSilenceMs", 300, 30000, true};
constexpr NumberRange kSilenceThresholdDbfs{"silenceThresholdDbfs", -90, -10, false};
constexpr NumberRange kLevelIntervalMs{"levelIntervalMs", 20, 1000, true};

// The member, absent: nullopt; anything but a number in `range`:
// std::invalid_argument.
std::optional<double> optional_number(const nlohmann::json& command, const NumberRange& range) {
  const auto member = command.find(range.name);
  if (member == command.end()) {
    return std::nullopt;
  }
  const double value = member->is_number() ? member->get<double>() : std::nan("");
  // A non-number became NaN, which fails both comparisons; the negated form therefore refuses it,
  // where `value < low || value > high` would let it through. 500.5 is refused for a whole range
  // because its floor is 500.
  if (!(value >= range.low && value <= range.high) || (range.whole && value != std::floor(value))) {
    throw refusal(range.name, range.rule());
  }
  return value;
}

// `absent` is not checked against the range, so 0 can stand for a missing endOnSilenceMs although
// 300 is its lowest accepted value. The cast needs ranges without negative numbers.
unsigned optional_whole(const nlohmann::json& command, const NumberRange& range, unsigned absent) {
  return static_cast<unsigned>(optional_number(command, range).value_or(absent));
}

bool optional_boolean(const nlohmann::json& command, const char* name) {
  const auto member = command.find(name);
  if (member == command.end()) {
    return false;
  }
  if (!member->is_boolean()) {
    throw refusal(name, "a boolean");
  }
  return member->get<bool>();
}

// Empty when absent, and refused as a required one when it is not a string.
std::string optional_string(const nlohmann::json& command, const char* name) {
  return command.contains(name) ? required_string(command, name) : std::string();
}

}  // namespace

std::string required_string(const nlohmann::json& command, const char* name) {
  if (command.is_object()) {
    const auto member = command.find(name);
    if (member != command.end() && member->is_string()) {
      return member->get<std::string>();
    }
  }
  throw refusal(name, "a string");
}

SessionOptions start_options(const nlohmann::json& command) {
  SessionOptions options;
  options.device_id = optional_string(command, "deviceId");
  options.end_on_silence_ms = optional_whole(command, kEndOnSilenceMs, 0);
  options.silence_threshold_dbfs = optional_number(command, kSilenceThresholdDbfs);
  options.level_interval_ms = optional_whole(command, kLevelIntervalMs, 0);
  options.watch_input = optional_boolean(command, "watchInput");
  options.watch_voice = optional_boolean(command, "watchVoice");
  return options;
}

ArmOptions arm_options(const nlohmann::json& command) {
  ArmOptions options;
  options.device_id = optional_string(command, "deviceId");
  // An explicit 0 is in range and stays 0; only a missing member becomes 500.
  options.pre_roll_ms = optional_whole(command, kPreRollMs, kDefaultPreRollMs);
  options.level_interval_ms = optional_whole(command, kLevelIntervalMs, 0);
  options.watch_input = optional_boolean(command, "watchInput");
  return options;
}

}  // namespace plovern
