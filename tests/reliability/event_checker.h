// Checks everything a helper writes against what was sent to it, line by line,
// for tests that drive it hard: every session id is used for one start only, so
// each session's events can be held to the grammar
//   (refusal) | recording? pcm* (stopped | runtime_error), nothing after,
// every `hello` and every malformed line gets exactly one answer, and the time
// from a stop or cancel to the session's final event is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plovern::test {

class EventChecker {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State { kSent, kRefused, kRecording, kEnded };

  struct Session {
    State state = State::kSent;
    Clock::time_point started{};
    std::optional<Clock::time_point> end_requested;  // first stop or cancel that reached it
    bool cancelled = false;
    std::size_t pcm_events = 0;
    std::size_t samples = 0;
    std::string final_type;                    // "stopped" or "error"
    std::string final_message;                 // for an error
    std::chrono::milliseconds end_latency{0};  // request to final event
  };

  // `stub`: sessions may write neither pcm nor errors.
  explicit EventChecker(bool stub);

  // What the test sent. `garbage` is any line that must be answered by exactly
  // one command error without a sessionId.
  void sent_start(const std::string& id);
  void sent_request(bool cancel, const std::string& id);
  void sent_hello();
  void sent_garbage();

  // One line the helper wrote. Violations are test failures (ADD_FAILURE).
  void on_line(const std::string& line);

  // After the helper has exited: every accepted session ended, every answer
  // came. Call before the next helper process is checked with this object.
  void expect_complete();

  // The newest session that may be running (its start was not refused and it
  // has not ended), if any.
  std::optional<std::string> open_session() const;
  const Session* session(const std::string& id) const;

  // Figures.
  std::size_t sessions_ended() const { return ended_; }
  std::size_t sessions_refused() const { return refused_; }
  std::size_t pcm_events() const { return pcm_events_; }
  std::chrono::milliseconds max_cancel_latency() const { return max_cancel_latency_; }
  std::chrono::milliseconds max_stop_latency() const { return max_stop_latency_; }
  const std::map<std::string, std::size_t>& final_events() const { return final_events_; }
  // final_events() as report lines: "\n    <count> x <event>" each.
  std::string final_events_text() const;
  // Final events of the sessions that ended since the last call.
  std::vector<std::string> take_ended();
  std::size_t failures() const { return failures_; }

 private:
  void violation(const std::string& what, const std::string& line);

  bool stub_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> start_order_;
  std::vector<std::string> ended_since_;
  std::size_t hellos_sent_ = 0;
  std::size_t hellos_seen_ = 0;
  std::size_t garbage_sent_ = 0;
  std::size_t garbage_answered_ = 0;
  std::size_t ended_ = 0;
  std::size_t refused_ = 0;
  std::size_t pcm_events_ = 0;
  std::size_t failures_ = 0;
  std::chrono::milliseconds max_cancel_latency_{0};
  std::chrono::milliseconds max_stop_latency_{0};
  std::map<std::string, std::size_t> final_events_;
};

// The number of samples in a pcm event's base64 text, or nullopt if the text is
// not canonical base64 of 1 to 1600 samples.
std::optional<std::size_t> pcm_samples(const std::string& data);

// Resident memory (kB) and open descriptors of a process, from /proc.
std::size_t resident_kb(int pid);
std::size_t open_descriptors(int pid);
std::size_t thread_count(int pid);
// The threads of an idle helper: the main thread and the one that watches for
// signals. More mean a session's worker (or the sound library's) still runs.
inline constexpr std::size_t kIdleHelperThreads = 2;

// A factor for the reliability tests' session counts and time caps, from
// PLOVERN_RELIABILITY_SCALE (default 1): the documented long runs use larger ones.
double reliability_scale();

}  // namespace plovern::test
