// A connection to a PulseAudio server (or the pulse server of a PipeWire
// desktop) on a threaded main loop of its own, whose thread is the audio
// thread of whatever streams the connection carries.
//
// Every libpulse callback runs on the loop thread with the loop's lock held,
// and every call from another thread takes the same lock (Lock), so the state
// of a connection and of its streams needs no other synchronisation. The loop
// thread holds the lock only while it dispatches, never while it polls, so a
// thread that takes the lock waits for a callback in progress, never for
// audio. Every wait (wait_until) is bounded by a deadline and ends as soon as
// the connection breaks, or the open's Cancellation is cancelled, so no wait
// outlives a server or the owner's patience.
#pragma once

#include <chrono>

#include "audio/audio.h"
#include "audio/cancellation.h"
#include "audio/pulse/pulse_api.h"

namespace plovern::audio {

class PulseConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit PulseConnection(const PulseApi& pa) noexcept : pa_(pa) {}
  // Disconnects, joins the loop thread and frees everything. Streams must be
  // disconnected and released first.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects (never starting a server) and waits, until `deadline`, for the
  // server to take the connection. MA_SUCCESS; MA_FAILED_TO_INIT_BACKEND when
  // there is no server to talk to (nothing listens, the server refused);
  // MA_TIMEOUT when a server took the connection and then did not answer;
  // MA_CANCELLED once `cancellation` (null: none) is cancelled, which from
  // then on also ends every wait_until on this connection.
  ma_result connect(const char* application_name, Deadline deadline,
                    Cancellation* cancellation = nullptr) noexcept;

  // Called on the loop thread, lock held, when the connection breaks (the
  // server died or closed it). Set before connect.
  void on_broken(void (*callback)(void*), void* user_data) noexcept {
    broken_callback_ = callback;
    broken_user_data_ = user_data;
  }

  class Lock {
   public:
    explicit Lock(PulseConnection& connection) noexcept : connection_(connection) {
      connection_.pa_.pa_threaded_mainloop_lock(connection_.loop_);
    }
    ~Lock() { connection_.pa_.pa_threaded_mainloop_unlock(connection_.loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseConnection& connection_;
  };

  // Lock held. Waits until `done()` holds, `deadline` passes, the
  // connection breaks or the connection's cancellation is cancelled,
  // whichever comes first. A caller's callbacks that change what `done` looks
  // at must call signal(). Returns false if `done()` still does not hold.
  template <typename Done>
  bool wait_until(Done done, Deadline deadline) noexcept {
    arm_deadline(deadline);
    // The cancelling thread cannot take the loop's lock (this thread holds it
    // but while it waits), so it pokes the loop thread, which signals.
    const Cancellation::Watch watch(cancellation_, &PulseConnection::poke, this);
    while (!done() && !deadline_passed_ && good() && !cancelled()) {
      pa_.pa_threaded_mainloop_wait(loop_);
    }
    free_timer(deadline_);
    return done();
  }

  // The open's cancellation has been cancelled: every wait ends at once.
  bool cancelled() const noexcept { return is_cancelled(cancellation_); }

  // Lock held (or on the loop thread): wakes wait_until to look again.
  void signal() noexcept { pa_.pa_threaded_mainloop_signal(loop_, 0); }

  // Lock held: the context is connected or still connecting.
  bool good() const noexcept;

  // Lock held. A timer on the loop thread at `at` (pa_rtclock_now() time);
  // null if none can be had.
  pa_time_event* new_timer(pa_usec_t at, pa_time_event_cb_t callback, void* user_data) noexcept;
  void restart_timer(pa_time_event* timer, pa_usec_t at) noexcept;
  void free_timer(pa_time_event*& timer) noexcept;

  const PulseApi& api() const noexcept { return pa_; }
  pa_context* context() const noexcept { return context_; }

 private:
  void arm_deadline(Deadline deadline) noexcept;
  // Any thread: wakes the loop thread, which then signals the waiter.
  static void poke(void* self_pointer) noexcept;
  static void on_poked(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags,
                       void* self_pointer);
  static void on_context_state(pa_context* context, void* self_pointer);
  static void on_deadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                          void* self_pointer);

  const PulseApi& pa_;
  pa_threaded_mainloop* loop_ = nullptr;
  bool loop_started_ = false;
  pa_context* context_ = nullptr;
  void (*broken_callback_)(void*) = nullptr;
  void* broken_user_data_ = nullptr;
  // Lock held.
  pa_time_event* deadline_ = nullptr;
  bool deadline_passed_ = false;
  Cancellation* cancellation_ = nullptr;
  int poke_fd_ = -1;  // an eventfd the loop thread watches, while there is a cancellation
  pa_io_event* poked_ = nullptr;
};

}  // namespace plovern::audio
