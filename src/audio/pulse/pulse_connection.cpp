#include "audio/pulse/pulse_connection.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace plovern::audio {

namespace {

// How long a change to no hold waits for the loop to catch up: handling what
// gathered during a pause takes well under a millisecond.
constexpr auto kCatchUpTimeout = std::chrono::milliseconds(100);

}  // namespace

PulseConnection::~PulseConnection() {
  if (loop_ != nullptr) {
    {
      Lock lock(*this);
      free_timer(deadline_);
      if (poked_ != nullptr) {
        pa_.pa_mainloop_get_api(loop_)->io_free(poked_);
        poked_ = nullptr;
      }
      if (context_ != nullptr) {
        // Nothing of ours may run once the disconnect below has begun.
        pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_.pa_context_disconnect(context_);
      }
      hold_ms_ = 0;
      pa_.pa_mainloop_quit(loop_, 0);  // wakes the loop's poll
      end_nap();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (context_ != nullptr) {
      pa_.pa_context_unref(context_);
    }
    pa_.pa_mainloop_free(loop_);
  }
  if (nap_fd_ >= 0) {
    ::close(nap_fd_);
  }
  if (poke_fd_ >= 0) {
    ::close(poke_fd_);
  }
}

ma_result PulseConnection::connect(const char* application_name, Deadline deadline,
                                   Cancellation* cancellation) noexcept {
  nap_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop_ = nap_fd_ >= 0 ? pa_.pa_mainloop_new() : nullptr;
  if (loop_ == nullptr) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  pa_.pa_mainloop_set_poll_func(loop_, &PulseConnection::poll_unlocked, this);
  if (cancellation != nullptr) {
    poke_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (poke_fd_ < 0) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    pa_mainloop_api* api = pa_.pa_mainloop_get_api(loop_);
    poked_ = api->io_new(api, poke_fd_, PA_IO_EVENT_INPUT, &PulseConnection::on_poked, this);
    if (poked_ == nullptr) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    cancellation_ = cancellation;
  }
  context_ = pa_.pa_context_new(pa_.pa_mainloop_get_api(loop_), application_name);
  if (context_ == nullptr) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  pa_.pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
  // Never start a server: with none running the open fails and the next
  // backend gets its turn.
  if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return MA_FAILED_TO_INIT_BACKEND;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return MA_FAILED_TO_INIT_BACKEND;
  }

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
    pa_.pa_mainloop_get_api(loop_)->time_free(timer);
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

void PulseConnection::set_hold(unsigned milliseconds) noexcept {
  const bool release = hold_ms_ > 0 && milliseconds == 0;
  hold_ms_ = milliseconds;
  if (!release) {
    return;
  }
  // The loop may be in a pause or in a poll that waits for the server's next
  // (large) fragment: both end now.
  const std::uint64_t asked = polls_;
  catch_up_wanted_ = true;
  end_nap();
  pa_.pa_mainloop_wakeup(loop_);
  wait_until([this, asked] { return caught_up_poll_ > asked; },
             std::chrono::steady_clock::now() + kCatchUpTimeout);
  catch_up_wanted_ = false;
}

void PulseConnection::end_nap() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(nap_fd_, &one, sizeof one);
}

void PulseConnection::run() noexcept {
  pthread_setname_np(pthread_self(), "pulse-loop");  // as per-thread figures show it
  // The poll function lets go of the lock while it polls.
  std::unique_lock lock(mutex_);
  int ignored = 0;
  while (pa_.pa_mainloop_iterate(loop_, 1, &ignored) >= 0) {
  }
}

int PulseConnection::poll_unlocked(pollfd* fds, unsigned long count, int timeout,
                                   void* self_pointer) {
  auto& self = *static_cast<PulseConnection*>(self_pointer);
  const std::uint64_t poll = ++self.polls_;
  const int hold = self.waiters_ == 0 ? static_cast<int>(self.hold_ms_) : 0;
  // Only with nothing due in the loop itself (no timeout of 0) and nothing
  // ready on its descriptors has it handled everything that had arrived.
  const bool look_first = (hold > 0 || self.catch_up_wanted_) && timeout != 0;
  self.mutex_.unlock();
  int ready = 0;
  bool caught_up = false;
  if (look_first) {
    ready = ::poll(fds, count, 0);
    caught_up = ready == 0;
  }
  if (caught_up) {
    // Said now, not once the poll below returns: that may be a while after
    // the last of what had arrived, where the server sends seldom.
    self.mutex_.lock();
    self.caught_up_poll_ = poll;
    self.signal();
    self.mutex_.unlock();
  }
  if (caught_up && hold > 0) {
    const auto began = std::chrono::steady_clock::now();
    pollfd nap{self.nap_fd_, POLLIN, 0};
    if (::poll(&nap, 1, timeout < 0 ? hold : std::min(timeout, hold)) > 0) {
      std::uint64_t value = 0;
      [[maybe_unused]] const auto read = ::read(self.nap_fd_, &value, sizeof value);
    }
    if (timeout > 0) {
      const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      timeout = std::max(0, timeout - static_cast<int>(slept.count()));
    }
  }
  if (ready == 0) {
    ready = ::poll(fds, count, timeout);
  }
  self.mutex_.lock();
  return ready;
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
