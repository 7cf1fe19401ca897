#include "wire/event_writer.h"

namespace plovern {

void EventWriter::emit(const json& event) {
  // Serialise completely before writing, so a string that fails the strict
  // UTF-8 check leaves no partial line behind.
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::strict);
  line.push_back('\n');
  emit_line(line);
}

void EventWriter::emit_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_locked(line);
}

void EventWriter::write_locked(std::string_view line) {
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

void EventWriter::emit_error(const std::string& code, const std::string& message,
                             const std::string& session_id) {
  json event = {{"type", "error"}, {"code", code}, {"message", message}};
  if (!session_id.empty()) {
    event["sessionId"] = session_id;
  }
  emit(event);
}

void EventWriter::emit_pcm(const std::string& session_id, const float* samples, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_locked(pcm_line_.build(session_id, samples, count));
}

}  // namespace plovern
