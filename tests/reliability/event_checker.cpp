/*
 * Checks a helper's output line by line against the commands a test says it has sent. The test
 * calls a sent_ method for a command before on_line sees the answer, since answers are matched
 * against those counts and session ids. on_line moves a session from sent through recording to
 * ended, or from sent to refused, and violation reports whatever breaks that path. expect_complete
 * closes the books on one helper process once its output has been read to the end. The free
 * functions at the end read process figures from /proc and the scale from the environment.
 */
#include "event_checker.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace plovern::test {
namespace {

using nlohmann::ordered_json;

// Caps the printed messages only; failures_ goes on counting past it.
constexpr std::size_t kMaxReportedFailures = 20;

const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::chrono::milliseconds since(EventChecker::Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(EventChecker::Clock::now() - then);
}

}  // namespace

// Computes the sample count from the text length without decoding it. "AAA=" has 4 characters and
// 1 padding, so 4 / 4 * 3 - 1 = 2 bytes, which is one 16-bit sample. An odd byte count would split
// a sample and is rejected.
std::optional<std::size_t> pcm_samples(const std::string& data) {
  if (data.empty() || data.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // The size is at least 4 here, so looking at the last two characters stays in range. An '='
  // anywhere earlier fails the alphabet check below.
  if (data.back() == '=') padding = data[data.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < data.size() - padding; ++i) {
    if (kBase64.find(data[i]) == std::string::npos) {
      return std::nullopt;
    }
  }
  const std::size_t bytes = data.size() / 4 * 3 - padding;
  if (bytes % 2 != 0 || bytes < 2 || bytes > 3200) {
    return std::nullopt;
  }
  return bytes / 2;
}

EventChecker::EventChecker(bool stub) : stub_(stub) {}

// Records the failure without throwing, so a caller that must not go on has to return by itself.
void EventChecker::violation(const std::string& what, const std::string& line) {
  ++failures_;
  if (failures_ <= kMaxReportedFailures) {
    ADD_FAILURE() << what << "\n  line: " << line;
  }
}

void EventChecker::sent_start(const std::string& id) {
  Session session;
  session.started = Clock::now();
  if (!sessions_.emplace(id, session).second) {
    violation("test error: session id used twice", id);
  }
  start_order_.push_back(id);
}

// An empty id addresses every open session. Repeating the same request keeps the first time, so
// latency counts from the earliest one. With a stop at 0 ms, a cancel at 40 ms and the end at 50
// ms, the session counts as cancelled with a latency of 10 ms.
void EventChecker::sent_request(bool cancel, const std::string& id) {
  const auto now = Clock::now();
  for (auto& [session_id, session] : sessions_) {
    const bool open = session.state == State::kSent || session.state == State::kRecording;
    if (open && (id.empty() || id == session_id)) {
      if (!session.end_requested || (cancel && !session.cancelled)) {
        // A cancel after a stop still has to end the session promptly, so it
        // restarts the clock.
        session.end_requested = now;
      }
      session.cancelled = session.cancelled || cancel;
    }
  }
}

void EventChecker::sent_hello() {
  ++hellos_sent_;
}

void EventChecker::sent_garbage() {
  ++garbage_sent_;
}

void EventChecker::on_line(const std::string& line) {
  ordered_json event;
  try {
    event = ordered_json::parse(line);
  } catch (const std::exception&) {
    violation("not a JSON line", line);
    return;
  }
  // ordered_json keeps the keys in the order they arrived, so dump() gives back the same bytes
  // only for compact input. The contains check comes before std::prev, which needs a non-empty
  // object.
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string() ||
      event.dump() != line || std::prev(event.end()).key() != "type") {
    violation("not a compact event object with `type` last", line);
    return;
  }
  const std::string type = event["type"];
  const std::string id = event.value("sessionId", "");

  if (type == "hello") {
    if (++hellos_seen_ > hellos_sent_) violation("hello answer without a hello", line);
    return;
  }
  const std::string code = event.value("code", "");
  // Handled before the session lookup, because these errors answer a line and not a session, and
  // must carry no id.
  if (type == "error" && (code == "invalid_command" || code == "unsupported_command")) {
    if (event.contains("sessionId")) violation("command error with a sessionId", line);
    if (++garbage_answered_ > garbage_sent_) violation("command error without a bad line", line);
    return;
  }

  const auto found = sessions_.find(id);
  if (id.empty() || found == sessions_.end()) {
    violation("event for a session that was never started", line);
    return;
  }
  Session& session = found->second;
  const bool open = session.state == State::kSent || session.state == State::kRecording;
  if (!open) {
    violation("event after the session's final event or refusal", line);
    return;
  }

  // A refusal closes the session but counts in refused_, not in ended_, and leaves no latency.
  if (type == "error" && code == "session_active") {
    if (session.state != State::kSent) violation("refusal of a session that is running", line);
    session.state = State::kRefused;
    ++refused_;
    return;
  }
  if (type == "recording") {
    if (session.state != State::kSent) violation("second recording event", line);
    session.state = State::kRecording;
    return;
  }
  if (type == "pcm") {
    ++pcm_events_;
    if (stub_) violation("pcm event from a stub session", line);
    if (session.state != State::kRecording) violation("pcm before recording", line);
    const auto samples = pcm_samples(event.value("data", ""));
    if (!samples) violation("pcm data is not base64 of 1 to 1600 samples", line.substr(0, 200));
    ++session.pcm_events;
    // Malformed data adds no samples, and the session stays open for its later events.
    session.samples += samples.value_or(0);
    return;
  }
  const bool final_event = type == "stopped" || (type == "error" && code == "runtime_error");
  if (!final_event) {
    violation("event not in the session grammar", line);
    return;
  }
  if (stub_ && type != "stopped") violation("a stub session failed", line);
  session.state = State::kEnded;
  session.final_type = type;
  session.final_message = event.value("message", "");
  ++ended_;
  ++final_events_[type == "stopped" ? "stopped" : session.final_message];
  ended_since_.push_back(type == "stopped" ? "stopped" : session.final_message);
  // A session that ended without a request has no latency to record. A cancelled one counts
  // towards the cancel maximum even if a stop came first.
  if (session.end_requested) {
    session.end_latency = since(*session.end_requested);
    auto& worst = session.cancelled ? max_cancel_latency_ : max_stop_latency_;
    worst = std::max(worst, session.end_latency);
  }
}

// Resets the per-process counts and start order so that the next helper starts from zero.
// sessions_ is kept, so ids must stay unique across processes and a late event for an ended
// session is still caught.
void EventChecker::expect_complete() {
  for (const auto& id : start_order_) {
    const Session& session = sessions_.at(id);
    if (session.state == State::kSent || session.state == State::kRecording) {
      violation("session without a final event at end of input", id);
    }
  }
  if (hellos_seen_ != hellos_sent_) {
    violation("hello answers missing",
              std::to_string(hellos_seen_) + " of " + std::to_string(hellos_sent_));
  }
  if (garbage_answered_ != garbage_sent_) {
    violation("command errors missing",
              std::to_string(garbage_answered_) + " of " + std::to_string(garbage_sent_));
  }
  start_order_.clear();
  hellos_sent_ = hellos_seen_ = garbage_sent_ = garbage_answered_ = 0;
}

// Searches from the newest start backwards, as older sessions may already have ended or been
// refused.
std::optional<std::string> EventChecker::open_session() const {
  for (auto it = start_order_.rbegin(); it != start_order_.rend(); ++it) {
    const State state = sessions_.at(*it).state;
    if (state == State::kSent || state == State::kRecording) {
      return *it;
    }
  }
  return std::nullopt;
}

const EventChecker::Session* EventChecker::session(const std::string& id) const {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second;
}

std::string EventChecker::final_events_text() const {
  std::string text;
  for (const auto& [what, count] : final_events_) {
    text += "\n    " + std::to_string(count) + " x " + what;
  }
  return text;
}

// The swap empties the member, so an ended session is handed out once.
std::vector<std::string> EventChecker::take_ended() {
  std::vector<std::string> ended;
  ended.swap(ended_since_);
  return ended;
}

// Returns 0 if the process is gone or its status has no VmRSS line.
std::size_t resident_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stoul skips the blanks after the 6-character label and stops at the unit: "VmRSS:   5120
      // kB" gives 5120.
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

namespace {
std::size_t count_entries(const std::string& path) {
  std::size_t count = 0;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      // Skips "." and "..", which readdir lists too. A directory that cannot be opened counts as
      // 0.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}
}  // namespace

std::size_t open_descriptors(int pid) {
  return count_entries("/proc/" + std::to_string(pid) + "/fd");
}

std::size_t thread_count(int pid) {
  return count_entries("/proc/" + std::to_string(pid) + "/task");
}

double reliability_scale() {
  const char* text = std::getenv("PLOVERN_RELIABILITY_SCALE");
  if (text == nullptr || *text == '\0') {
    return 1.0;
  }
  const double scale = std::strtod(text, nullptr);
  // strtod gives 0 for text that is no number, so that, zero and negative values all fall back to
  // 1.0, while "0.5" halves the load.
  return scale > 0 ? scale : 1.0;
}

}  // namespace plovern::test
