#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace plovern {

using json = nlohmann::json;

// Writes one event as one compact line on standard output and flushes it.
// Lines from different threads never interleave. Throws json::type_error (316)
// without writing anything when a string in the event is not valid UTF-8.
void emit(const json& event);

// Writes an event already serialised exactly as `emit` would (compact, members
// in byte order, '\n' at the end), under the same lock. For the hot `pcm` path,
// which builds its line without an intermediate JSON object.
void emit_line(const std::string& line);

// Writes an `error` event; an empty session id leaves `sessionId` out.
void emit_error(const std::string& code, const std::string& message, const std::string& session_id);

}  // namespace plovern
