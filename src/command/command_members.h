// The members that `start` and `arm` take besides their type and id: what
// each accepts, and the text that refuses anything else. Each is checked in
// the order a parent reads in the protocol guide, so the first bad member is
// the one refused.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "session/session_control.h"

namespace plovern {

// The pre-roll an `arm` without preRollMs keeps.
inline constexpr unsigned kDefaultPreRollMs = 500;

// The command's member `name` as a string, or std::invalid_argument.
std::string required_string(const nlohmann::json& command, const char* name);

// `start`'s members after sessionId; std::invalid_argument with the refusal's
// text for the first one that is out of its range.
SessionOptions start_options(const nlohmann::json& command);
// `arm`'s members, likewise.
ArmOptions arm_options(const nlohmann::json& command);

}  // namespace plovern
