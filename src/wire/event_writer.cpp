#include "wire/event_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "wire/pcm_encoder.h"

namespace plovern {

void EventWriter::emit(const json& event) {
  // Serialise completely before writing, so a string that fails the strict
  // UTF-8 check leaves no partial line behind.
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::strict);
  line.push_back('\n');
  emit_line(line);
}

void EventWriter::emit_line(std::string_view line) {
  bool lost_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_now = write_locked(line);
  }
  report_lost(lost_now);
}

bool EventWriter::write_locked(std::string_view line) {
  if (closed_ || lost_.load()) {
    return false;
  }
  if (out_ != nullptr) {
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    return false;
  }
  if (write_fd(line)) {
    return false;
  }
  lost_.store(true);
  return true;
}

void EventWriter::report_lost(bool lost_now) {
  if (lost_now && on_lost_) {
    on_lost_();
  }
}

bool EventWriter::write_fd(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The parent may share a non-blocking descriptor with us: wait for
      // room as a blocking write would. A reader that goes away meanwhile
      // shows as POLLERR, and the next write as EPIPE.
      pollfd room{fd_, POLLOUT, 0};
      ::poll(&room, 1, -1);
      continue;
    }
    if (written <= 0) {
      return false;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void EventWriter::close_for_exit(std::chrono::milliseconds patience) {
  // Polled with try_lock rather than a timed lock: this runs once, just
  // before an exit, and the thread sanitizer does not follow timed locks.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (mutex_.try_lock()) {
      closed_ = true;
      mutex_.unlock();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void EventWriter::emit_error(const std::string& code, const std::string& message,
                             const std::string& session_id) {
  json event = {{"type", "error"}, {"code", code}, {"message", message}};
  if (!session_id.empty()) {
    event["sessionId"] = session_id;
  }
  emit(event);
}

void EventWriter::emit_pcm(const std::string& session_id, const float* samples, std::size_t count,
                           std::string_view after) {
  bool lost_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_now = write_locked(pcm_line_.build(session_id, samples, count, after));
  }
  report_lost(lost_now);
}

}  // namespace plovern
