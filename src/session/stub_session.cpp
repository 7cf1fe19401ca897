/*
 * Runs a session without audio: writes `recording`, sleeps until a stop or cancel is pending, then
 * writes `stopped` for either.
 */
#include "session/helper.h"

namespace plovern {

void Helper::run_stub_session(const std::string& session_id) {
  events_.emit({{"type", "recording"}, {"sessionId", session_id}});
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return request_.load() != kNone; });
  }
  emit_final({{"type", "stopped"}, {"sessionId", session_id}}, session_id);
}

}  // namespace plovern
