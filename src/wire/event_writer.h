#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/pcm_encoder.h"

namespace plovern {

using json = nlohmann::json;

// Every event line the helper writes goes through the one writer that the
// command loop owns: the command loop, the session worker and the controller
// share it. Lines from different threads never interleave: each is written
// and flushed whole under the writer's lock, which is always the innermost
// lock (nothing is locked while it is held).
class EventWriter {
 public:
  // Writes to `out`, which must outlive the writer. A failure of `out` shows
  // as the stream reports it: an exception if its exception mask asks for
  // one, otherwise its state.
  explicit EventWriter(std::ostream& out) : out_(out) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Writes one event as one compact line (members in byte order) and flushes
  // it. Throws json::type_error (316) without writing anything when a string
  // in the event is not valid UTF-8.
  void emit(const json& event);

  // Writes an `error` event; an empty session id leaves `sessionId` out.
  void emit_error(const std::string& code, const std::string& message,
                  const std::string& session_id);

  // Writes one `pcm` event for `count` (>= 1) samples, byte for byte what
  // `emit` would write for it (see wire/pcm_encoder.h). The line is built in a
  // buffer the writer keeps, so a steady stream of them allocates nothing.
  void emit_pcm(const std::string& session_id, const float* samples, std::size_t count);

  // Writes a line already serialised exactly as `emit` would (compact,
  // members in byte order, '\n' at the end).
  void emit_line(std::string_view line);

 private:
  // Writes one whole line, with the lock held: one write and one flush, so a
  // line reaches the parent in one system call.
  void write_locked(std::string_view line);

  std::mutex mutex_;
  std::ostream& out_;
  PcmLine pcm_line_;  // guarded by mutex_
};

}  // namespace plovern
