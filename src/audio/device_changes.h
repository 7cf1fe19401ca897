// Word from the sound system that its list of capture devices may have
// changed, for a caller that keeps a list current without polling it. This is
// the layer's own extension of the ma_* API (which only lists on request): it
// says *that* the list may differ from the last listing, never what the list
// is; the caller lists again (ma_context_enumerate_devices) and compares.
//
// A watch keeps one connection of its own to the PulseAudio (or PipeWire
// pulse) server, subscribed to its sources and its default, on a thread of its
// own. It never starts a server. While no server answers it waits for one to
// appear: an inotify watch on the folder of the server's socket wakes it when
// the socket is created, and its own connection attempts back off (from
// 100 ms to 1 s for a few seconds after the server went or the socket
// appeared, then doubling up to 30 s), so an idle watch wakes the process
// less than once a second whether or not a server runs. ALSA has no such
// notifications: without a server nothing is reported until one appears.
#pragma once

#include <memory>

namespace plovern::audio {

class DeviceChangeListener {
 public:
  // The list may have changed: a source was added, removed or changed (a new
  // description among the changes), another source became the default, or a
  // server was reached or lost (the listing now falls back to, or away from,
  // another sound system). Called on the watch's thread, one call at a time,
  // as often as the server reports such things (a burst of them in quick
  // succession is common); never after the watch's destructor has returned.
  // Must return quickly: no waiting, no listing, no call into the watch.
  virtual void device_list_may_have_changed() noexcept = 0;

 protected:
  ~DeviceChangeListener() = default;
};

class DeviceChangeWatch {
 public:
  // Disconnects and joins the watch's thread, which is only ever waiting on
  // a poll that this wakes: quick, whatever the server does. Call it from any
  // thread but the listener's callback.
  virtual ~DeviceChangeWatch() = default;
};

// Starts a watch that reports to `listener` (which must outlive it). Where
// libpulse is not installed the watch reports nothing and runs no thread.
// Throws std::system_error when a thread or descriptor cannot be had.
std::unique_ptr<DeviceChangeWatch> watch_device_changes(DeviceChangeListener& listener);

}  // namespace plovern::audio
