#include "capture/device_watch.h"

#include "capture/devices_event.h"

namespace plovern {

DeviceWatcher::~DeviceWatcher() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void DeviceWatcher::watch() {
  // Listed and written here, like listDevices, so that the answer comes in
  // command order.
  nlohmann::json list = devices_event();
  {
    const std::lock_guard lock(written_mutex_);
    events_.emit(list);
    written_ = std::move(list);
    writing_ = true;
    ++answers_;
  }
  {
    const std::lock_guard lock(mutex_);
    watching_ = true;
  }
  if (!thread_.joinable()) {
    thread_ = std::thread(&DeviceWatcher::run, this);
  }
  wake_.notify_one();
}

void DeviceWatcher::unwatch() {
  {
    const std::lock_guard lock(written_mutex_);
    writing_ = false;
  }
  {
    const std::lock_guard lock(mutex_);
    watching_ = false;
    unwatched_at_ = Clock::now();
  }
  wake_.notify_one();
}

void DeviceWatcher::device_list_may_have_changed() noexcept {
  const auto now = Clock::now();
  {
    const std::lock_guard lock(mutex_);
    if (!changed_) {
      changed_ = true;
      first_word_ = now;
    }
    last_word_ = now;
  }
  wake_.notify_one();
}

void DeviceWatcher::run() {
  std::unique_ptr<audio::DeviceChangeWatch> source;
  bool following = false;  // acted on the last watch (`source` may have failed)
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (following != watching_) {
      const auto linger_end = unwatched_at_ + kLinger;
      if (following && Clock::now() < linger_end) {
        wake_.wait_until(lock, linger_end);
        continue;
      }
      following = watching_;
      lock.unlock();
      if (following) {
        try {
          source = audio::watch_device_changes(*this);
        } catch (...) {
          // No descriptor or thread to be had: the answers still come, the
          // changes cannot; the next watch tries again.
        }
      } else {
        source.reset();
      }
      lock.lock();
      continue;
    }
    if (!following || !changed_) {
      wake_.wait(lock);
      continue;
    }
    const auto due = std::min(last_word_ + kQuiet, first_word_ + kMostDelay);
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    changed_ = false;  // word that comes during the listing asks for another
    lock.unlock();
    list_and_write();
    lock.lock();
  }
  lock.unlock();
  source.reset();
}

void DeviceWatcher::list_and_write() noexcept {
  for (;;) {
    unsigned answers = 0;
    {
      const std::lock_guard lock(written_mutex_);
      if (!writing_) {
        return;
      }
      answers = answers_;
    }
    try {
      nlohmann::json list = devices_event();
      const std::lock_guard lock(written_mutex_);
      if (!writing_) {
        return;
      }
      if (answers != answers_) {
        continue;  // a watch answered meanwhile, perhaps with an older list: list again
      }
      if (list != written_) {
        events_.emit(list);
        written_ = std::move(list);
      }
      return;
    } catch (...) {
      return;  // out of memory: the next word lists again
    }
  }
}

}  // namespace plovern
