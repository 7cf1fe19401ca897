#include "wire/event_writer.h"

#include <iostream>
#include <mutex>

namespace plovern {
namespace {

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_locked(const std::string& line) {
  std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cout.flush();
}

}  // namespace

void emit(const json& event) {
  std::lock_guard<std::mutex> lock(output_mutex());
  // Serialise completely before writing, so a string that fails the strict
  // UTF-8 check leaves no partial line behind.
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::strict);
  line.push_back('\n');
  write_locked(line);
}

void emit_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex());
  write_locked(line);
}

void emit_error(const std::string& code, const std::string& message,
                const std::string& session_id) {
  json event = {{"type", "error"}, {"code", code}, {"message", message}};
  if (!session_id.empty()) {
    event["sessionId"] = session_id;
  }
  emit(event);
}

}  // namespace plovern
