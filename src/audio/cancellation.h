// This layer's own extension of the well-known API: a way to cut short, from
// another thread, an ma_device_init or ma_device_start that waits for a sound
// system (a server that took the connection and then stopped answering, an
// ALSA plugin stuck in its open), instead of letting it run to its deadline.
//
// Threading contract:
//  - The device's owner hands one to ma_device_init through
//    ma_device_config::pCancellation; it must outlive the device, and the
//    device's ma_device_start watches it too.
//  - cancel() may be called from any thread, at any time (before, during or
//    after the open it is meant for), any number of times; it stays
//    cancelled. It takes only this object's own short lock and runs the
//    wake-up that a waiting backend registered, which takes no lock that a
//    waiting thread holds while it waits; it never waits for a sound system.
//  - An ma_device_init that is cancelled returns MA_CANCELLED with nothing
//    left open, and tries no further backend; an ma_device_start returns
//    MA_CANCELLED with the device stopped. Either returns within a few
//    milliseconds of cancel(), whichever wait it was in. What already
//    succeeded is not undone: a device that is open stays open until the
//    owner releases it, and a running one runs on.
//  - Backends (backend.h) watch it on the owner's thread, one wait at a time,
//    with a Cancellation::Watch.
#pragma once

#include <atomic>
#include <mutex>

namespace plovern::audio {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Any thread.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(); }

  // For the length of one wait on the owner's thread: a cancel() meanwhile
  // calls `wake(user_data)` (on the cancelling thread, once). A wait checks
  // cancelled() after it has set up its Watch, so a cancel that came before
  // is seen and one that comes later wakes it. A null cancellation watches
  // nothing.
  class Watch {
   public:
    Watch(Cancellation* cancellation, void (*wake)(void*), void* user_data) noexcept;
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Cancellation* cancellation_;
  };

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards the watch below, and is held while it is woken
  void (*wake_)(void*) = nullptr;
  void* user_data_ = nullptr;
};

// Inline, so that whatever stands in for the layer in tests has it too.
inline void Cancellation::cancel() noexcept {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (wake_ != nullptr) {
    wake_(user_data_);
    wake_ = nullptr;  // once
  }
}

inline Cancellation::Watch::Watch(Cancellation* cancellation, void (*wake)(void*),
                                  void* user_data) noexcept
    : cancellation_(cancellation) {
  if (cancellation_ != nullptr) {
    std::lock_guard<std::mutex> lock(cancellation_->mutex_);
    cancellation_->wake_ = wake;
    cancellation_->user_data_ = user_data;
  }
}

inline Cancellation::Watch::~Watch() {
  if (cancellation_ != nullptr) {
    // Once this has returned, no wake-up of this watch runs or will run.
    std::lock_guard<std::mutex> lock(cancellation_->mutex_);
    cancellation_->wake_ = nullptr;
    cancellation_->user_data_ = nullptr;
  }
}

// Whether `cancellation` (which may be null) has been cancelled.
inline bool is_cancelled(const Cancellation* cancellation) noexcept {
  return cancellation != nullptr && cancellation->cancelled();
}

}  // namespace plovern::audio
