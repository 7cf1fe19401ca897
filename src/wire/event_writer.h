#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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
  explicit EventWriter(std::ostream& out) : out_(&out) {}
  // Writes with write(2) to `fd`, which must stay open while the writer is
  // used. A write that fails (EPIPE: nobody reads any more) makes the writer
  // lost(): it writes nothing more and every later event is dropped at once,
  // so nothing waits on an output that is gone. SIGPIPE must be ignored.
  // `on_lost` runs once, on the thread whose write failed, with no lock of the
  // writer held; it must not write events.
  EventWriter(int fd, std::function<void()> on_lost) : fd_(fd), on_lost_(std::move(on_lost)) {}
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
  // `after`: whole event lines, serialised as `emit` would, written in the
  // same write right behind it (events that these samples complete).
  void emit_pcm(const std::string& session_id, const float* samples, std::size_t count,
                std::string_view after = {});

  // Writes a line already serialised exactly as `emit` would (compact,
  // members in byte order, '\n' at the end), or several such lines at once.
  void emit_line(std::string_view line);

  // A write to the descriptor failed: the parent is gone.
  bool lost() const noexcept { return lost_.load(); }

  // For a process about to _exit: waits up to `patience` for a line being
  // written to be complete, then writes nothing more, so that the output ends
  // on a whole line unless a write was stuck (a full pipe) that long.
  void close_for_exit(std::chrono::milliseconds patience);

 private:
  // Writes one whole line with the lock held: one write(2) (or one stream
  // write and flush), so a line reaches the parent in one system call.
  // Returns true when this very write found the output gone.
  bool write_locked(std::string_view line);
  // A whole line to the descriptor, or false once a write failed.
  bool write_fd(std::string_view line);
  // After a write found the output gone: tells the owner, with no lock held.
  void report_lost(bool lost_now);

  std::mutex mutex_;
  std::ostream* out_ = nullptr;
  int fd_ = -1;
  std::function<void()> on_lost_;
  std::atomic<bool> lost_{false};
  bool closed_ = false;  // under mutex_
  PcmLine pcm_line_;     // under mutex_
};

}  // namespace plovern
