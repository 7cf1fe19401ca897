#include "audio/pulse/pulse_connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace plovern::audio {

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) {
    return;
  }
  pa_.pa_threaded_mainloop_lock(loop_);
  free_timer(deadline_);
  if (poked_ != nullptr) {
    pa_.pa_threaded_mainloop_get_api(loop_)->io_free(poked_);
    poked_ = nullptr;
  }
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
  if (poke_fd_ >= 0) {
    ::close(poke_fd_);
  }
}

ma_result PulseConnection::connect(const char* application_name, Deadline deadline,
                                   Cancellation* cancellation) noexcept {
  loop_ = pa_.pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  if (cancellation != nullptr) {
    poke_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poke_fd_ < 0) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    pa_mainloop_api* api = pa_.pa_threaded_mainloop_get_api(loop_);
    poked_ = api->io_new(api, poke_fd_, PA_IO_EVENT_INPUT, &PulseConnection::on_poked, this);
    if (poked_ == nullptr) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    cancellation_ = cancellation;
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
  if (cancelled()) {
    return MA_CANCELLED;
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

void PulseConnection::poke(void* self_pointer) noexcept {
  const std::uint64_t one = 1;
  // Cannot fail short of a counter overflow, which leaves it readable anyway.
  [[maybe_unused]] const ssize_t written =
      ::write(static_cast<PulseConnection*>(self_pointer)->poke_fd_, &one, sizeof one);
}

void PulseConnection::on_poked(pa_mainloop_api* /*api*/, pa_io_event* /*event*/, int fd,
                               pa_io_event_flags_t /*flags*/, void* self_pointer) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
  static_cast<PulseConnection*>(self_pointer)->signal();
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
