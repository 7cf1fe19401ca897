/*
 * Collects what is written to the stream as whole lines that other threads can read or wait for.
 * Characters gather in partial_ until a newline moves them to lines_, and each write wakes the
 * waiters. One mutex guards the lines, the unfinished text and the planned failure.
 */
#include "event_log.h"

#include <stdexcept>

namespace plovern::test {

EventLog::EventLog() = default;

EventLog::~EventLog() = default;

void EventLog::fail_write_containing(std::string marker, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_marker_ = std::move(marker);
  fail_message_ = std::move(message);
}

void EventLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  partial_.clear();
}

std::vector<std::string> EventLog::lines() const {
  return lines_from(0);
}

std::vector<std::string> EventLog::lines_from(std::size_t first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first >= lines_.size()) {
    return {};
  }
  return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
}

bool EventLog::wait_for(const std::function<bool(const std::string&)>& wanted,
                        std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Kept across wake-ups, so a rejected line is not tested twice. Don't call clear() during a
  // wait: after three rejected lines, the next three new ones would be skipped.
  std::size_t next = 0;
  return changed_.wait_for(lock, patience, [&] {
    for (; next < lines_.size(); ++next) {
      if (wanted(lines_[next])) {
        return true;
      }
    }
    return false;
  });
}

std::streamsize EventLog::xsputn(const char* text, std::streamsize count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string written(text, static_cast<std::size_t>(count));
  // The marker must lie within a single write. It is cleared before the throw, so one write fails,
  // and none of its text is stored.
  if (!fail_marker_.empty() && written.find(fail_marker_) != std::string::npos) {
    fail_marker_.clear();
    throw std::runtime_error(fail_message_);
  }
  for (const char c : written) {
    if (c == '\n') {
      lines_.push_back(std::move(partial_));
      partial_.clear();
    } else {
      partial_.push_back(c);
    }
  }
  changed_.notify_all();
  return count;
}

EventLog::int_type EventLog::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
  }
  return traits_type::not_eof(c);
}

}  // namespace plovern::test
