#include "audio/pulse/pulse_connection.h"

#include <algorithm>

namespace plovern::audio {

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) {
    return;
  }
  pa_.pa_threaded_mainloop_lock(loop_);
  free_timer(deadline_);
  if (context_ != nullptr) {
    // Nothing of ours may run once the disconnect below has begun.
    pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_.pa_context_disconnect(context_);
  }
  pa_.pa_threaded_mainloop_unlock(loop_);
  if (loop_started_) {
    pa_.pa_threaded_mainloop_stop(loop_);  // joins the loop thread
  }
  if (context_ != nullptr) {
    pa_.pa_context_unref(context_);
  }
  pa_.pa_threaded_mainloop_free(loop_);
}

ma_result PulseConnection::connect(const char* application_name, Deadline deadline) noexcept {
  loop_ = pa_.pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  context_ = pa_.pa_context_new(pa_.pa_threaded_mainloop_get_api(loop_), application_name);
  if (context_ == nullptr) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  pa_.pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
  // Never start a server: with none running the open fails and the next
  // backend gets its turn.
  if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  if (pa_.pa_threaded_mainloop_start(loop_) < 0) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  loop_started_ = true;

  Lock lock(*this);
  if (wait_until([this] { return pa_.pa_context_get_state(context_) == PA_CONTEXT_READY; },
                 deadline)) {
    return MA_SUCCESS;
  }
  // Still on its way when time ran out: something took the connection and
  // then stopped answering.
  return good() ? MA_TIMEOUT : MA_FAILED_TO_INIT_BACKEND;
}

bool PulseConnection::good() const noexcept {
  return context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_.pa_context_get_state(context_));
}

pa_time_event* PulseConnection::new_timer(pa_usec_t at, pa_time_event_cb_t callback,
                                          void* user_data) noexcept {
  return pa_.pa_context_rttime_new(context_, at, callback, user_data);
}

void PulseConnection::restart_timer(pa_time_event* timer, pa_usec_t at) noexcept {
  pa_.pa_context_rttime_restart(context_, timer, at);
}

void PulseConnection::free_timer(pa_time_event*& timer) noexcept {
  if (timer != nullptr) {
    pa_.pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    timer = nullptr;
  }
}

void PulseConnection::arm_deadline(Deadline deadline) noexcept {
  free_timer(deadline_);
  deadline_passed_ = false;
  // libpulse's real-time clock and the steady clock are both CLOCK_MONOTONIC.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    deadline_passed_ = true;
    return;
  }
  deadline_ = new_timer(pa_.pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
                        &PulseConnection::on_deadline, this);
  if (deadline_ == nullptr) {
    deadline_passed_ = true;  // cannot bound the wait: do not wait
  }
}

void PulseConnection::on_context_state(pa_context* context, void* self_pointer) {
  auto& self = *static_cast<PulseConnection*>(self_pointer);
  if (!PA_CONTEXT_IS_GOOD(self.pa_.pa_context_get_state(context)) &&
      self.broken_callback_ != nullptr) {
    self.broken_callback_(self.broken_user_data_);
  }
  self.signal();
}

void PulseConnection::on_deadline(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                                  const struct timeval* /*when*/, void* self_pointer) {
  auto& self = *static_cast<PulseConnection*>(self_pointer);
  self.deadline_passed_ = true;
  self.signal();
}

}  // namespace plovern::audio
