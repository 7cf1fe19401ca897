#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/device_changes.h"
#include "wire/event_writer.h"

namespace plovern {

// The `watchDevices` watch: after the answer, a `devices` event with the
// whole list each time what the list shows changes. Word from the sound
// system (audio/device_changes.h) that it may have changed is gathered until
// it has been quiet for kQuiet (at most kMostDelay after the first word), so a
// burst of changes gives one listing; a listing equal to the last list
// written gives no event.
//
// Threads: watch() and unwatch() are the command loop's, and only list and
// write (as listDevices does) or flip a flag, so the loop never waits for the
// watch. A thread of the watcher's own, started by the first watch() and
// joined by the destructor, owns the sound system's watch (started and ended
// as watching starts and ends), waits out the bursts, lists and writes.
// Locks: mutex_ guards what the thread is asked to do and is held for
// nothing slow; written_mutex_ guards what was written and is held while a
// `devices` event is written (the writer's lock inside it), so that nothing
// unsolicited is written once unwatch() has returned. Never both at once; no
// lock is held while listing or joining.
class DeviceWatcher final : private audio::DeviceChangeListener {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kQuiet{250};
  static constexpr std::chrono::milliseconds kMostDelay{700};
  // How long the sound system's watch outlives an unwatch: a parent that
  // turns the watch off and on again keeps one connection, rather than
  // tearing each one down in its first moments (where libpulse can lose a
  // shared-memory descriptor of the handshake).
  static constexpr std::chrono::milliseconds kLinger{2000};

  explicit DeviceWatcher(EventWriter& events) : events_(events) {}
  // Ends a watch and joins the thread: as long as a listing in progress
  // takes (bounded like listDevices).
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Command loop: writes the current list (the `devices` answer, as
  // listDevices) and watches from then on; while watching, answers again and
  // goes on. Throws only what devices_event() and starting a thread throw.
  void watch();
  // Command loop: no answer, and no `devices` event from the watch after it.
  void unwatch();

 private:
  void run();
  // Lists and writes the list unless it is the one written last.
  void list_and_write() noexcept;
  void device_list_may_have_changed() noexcept override;

  EventWriter& events_;
  std::thread thread_;  // the command loop's

  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool watching_ = false;  // the thread is to keep a sound-system watch
  bool changed_ = false;   // word of a change since the last listing began
  Clock::time_point unwatched_at_;
  Clock::time_point first_word_, last_word_;

  std::mutex written_mutex_;
  bool writing_ = false;    // unsolicited events may be written
  unsigned answers_ = 0;    // watch() answers so far: a listing begun before one is stale
  nlohmann::json written_;  // the last list written
};

}  // namespace plovern
