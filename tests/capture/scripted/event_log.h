// The output of a controller that a test runs in-process: the lines that the
// command loop and the session worker write, kept so that the test thread can
// read and wait for them while the worker still writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace plovern::test {

// Hand stream() to the event writer. It can also make one write fail, as a
// stream whose exceptions are enabled reports a broken output.
class EventLog final : public std::streambuf {
 public:
  EventLog();
  ~EventLog() override;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The next write that contains `marker` throws std::runtime_error(`message`).
  void fail_write_containing(std::string marker, std::string message);

  std::ostream& stream() { return stream_; }

  void clear();
  std::vector<std::string> lines() const;
  // The complete lines from index `first` on (indices count from the last clear).
  std::vector<std::string> lines_from(std::size_t first) const;

  // Waits until some line satisfies `wanted`; false once `patience` has passed.
  bool wait_for(const std::function<bool(const std::string&)>& wanted,
                std::chrono::milliseconds patience = std::chrono::seconds(60));

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string fail_marker_;
  std::string fail_message_;
  std::ostream stream_{this};
};

}  // namespace plovern::test
