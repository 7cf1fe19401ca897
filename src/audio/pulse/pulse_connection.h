// A connection to a PulseAudio server (or the pulse server of a PipeWire
// desktop) on a main loop and thread of its own, whose thread is the audio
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
//
// The loop is libpulse's own (pa_mainloop) on a thread of ours rather than
// its threaded main loop, for one thing that one cannot do: hold (set_hold),
// which lets what the server sends gather for a while and handles it in one
// go, so that a stream nobody listens to closely costs a few wake-ups a
// second even where the server sends every few milliseconds.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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
      connection_.mutex_.lock();
    }
    ~Lock() { connection_.mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseConnection& connection_;
  };

  // Lock held. Waits until `done()` holds, `deadline` passes, the
  // connection breaks or the connection's cancellation is cancelled,
  // whichever comes first. A caller's callbacks that change what `done` looks
  // at must call signal(). Returns false if `done()` still does not hold.
  // A wait never sits behind a hold: the answer it waits for is handled as
  // soon as it comes.
  template <typename Done>
  bool wait_until(Done done, Deadline deadline) noexcept {
    arm_deadline(deadline);
    ++waiters_;
    if (hold_ms_ > 0) {
      end_nap();
    }
    // The cancelling thread cannot take the loop's lock (this thread holds it
    // but while it waits), so it pokes the loop thread, which signals.
    const Cancellation::Watch watch(cancellation_, &PulseConnection::poke, this);
    while (!done() && !deadline_passed_ && good() && !cancelled()) {
      changed_.wait(mutex_);
    }
    --waiters_;
    free_timer(deadline_);
    return done();
  }

  // The open's cancellation has been cancelled: every wait ends at once.
  bool cancelled() const noexcept { return is_cancelled(cancellation_); }

  // Lock held (or on the loop thread): wakes wait_until to look again.
  void signal() noexcept { changed_.notify_all(); }

  // Lock held, not on the loop thread. With `milliseconds` above 0, the loop
  // thread, each time it has handled everything that had arrived, lets what
  // the server sends next gather for up to that long before it looks again
  // (timers still fire on time, and a wait_until ends any such pause). 0,
  // the default, handles everything as it comes; a change to 0 returns once
  // the loop has handled what had arrived by the call (bounded by a short
  // wait), so callbacks have delivered it.
  void set_hold(unsigned milliseconds) noexcept;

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
  void end_nap() noexcept;  // lock held
  void run() noexcept;      // the loop thread
  // libpulse's poll, on the loop thread, entered and left with the lock held.
  static int poll_unlocked(pollfd* fds, unsigned long count, int timeout, void* self_pointer);
  static void on_context_state(pa_context* context, void* self_pointer);
  static void on_deadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                          void* self_pointer);

  const PulseApi& pa_;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;  // the loop's lock (Lock)
  std::condition_variable_any changed_;
  int nap_fd_ = -1;  // an eventfd that ends a hold's pause
  pa_context* context_ = nullptr;
  void (*broken_callback_)(void*) = nullptr;
  void* broken_user_data_ = nullptr;
  // Lock held.
  pa_time_event* deadline_ = nullptr;
  bool deadline_passed_ = false;
  Cancellation* cancellation_ = nullptr;
  int poke_fd_ = -1;  // an eventfd the loop thread watches, while there is a cancellation
  pa_io_event* poked_ = nullptr;
  unsigned hold_ms_ = 0;
  int waiters_ = 0;
  // Each pass of the loop through its poll gets a number; the last one that
  // found nothing left to handle is recorded, so set_hold can tell when the
  // loop has caught up with what had arrived before it asked.
  std::uint64_t polls_ = 0;
  std::uint64_t caught_up_poll_ = 0;
  bool catch_up_wanted_ = false;
};

}  // namespace plovern::audio
