// The device-change watch (device_changes.h) on a PulseAudio (or PipeWire
// pulse) server: one connection subscribed to sources and the server's
// defaults, reconnected after the server goes, on a plain main loop that the
// watch's own thread runs. The loop also polls the inotify descriptor of the
// socket folder and an eventfd that ends it, and its only timer is the next
// connection attempt while no server answers, so a connected watch sleeps in
// poll() until the server has something to say.
//
// Everything but `quit_` and the eventfd is touched by the watch's thread
// only, and by the destructor after that thread has been joined.
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "audio/device_changes.h"
#include "audio/pulse/pulse_api.h"

namespace plovern::audio {
namespace {

using Clock = std::chrono::steady_clock;

// Connection attempts while no server answers: from kFirstRetry, doubling, at
// most kEagerRetry apart for kEagerPeriod after a reason to expect a server
// soon (the watch began, the server went, its socket appeared), then up to
// kLastRetry apart.
constexpr Clock::duration kFirstRetry = std::chrono::milliseconds(100);
constexpr Clock::duration kEagerRetry = std::chrono::seconds(1);
constexpr Clock::duration kEagerPeriod = std::chrono::seconds(5);
constexpr Clock::duration kLastRetry = std::chrono::seconds(30);

// Where libpulse looks for the server: the first local socket that
// PULSE_SERVER names, or the per-user socket in the runtime folder. Empty when
// there is none to watch (a server reached over TCP): then only the attempts
// find a server coming back.
std::string server_socket_path() {
  if (const char* servers = std::getenv("PULSE_SERVER"); servers != nullptr && *servers != '\0') {
    std::istringstream entries(servers);
    for (std::string entry; entries >> entry;) {
      if (entry.front() == '{') {  // "{machine id}address": the address is what counts
        const auto close = entry.find('}');
        entry.erase(0, close == std::string::npos ? entry.size() : close + 1);
      }
      if (entry.rfind("unix:", 0) == 0) {
        return entry.substr(5);
      }
      if (!entry.empty() && entry.front() == '/') {
        return entry;
      }
    }
    return {};
  }
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
      runtime != nullptr && *runtime == '/') {
    return std::string(runtime) + "/native";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::string(runtime) + "/pulse/native";
  }
  return {};
}

// Tells when the server's socket may have appeared: an inotify watch on the
// socket's folder, and on the folder above it while that one is missing (a
// desktop's `pulse` folder is made when its server first starts). Names other
// than the socket's are read and ignored, without a wake-up of the watch's
// logic.
class SocketAppearance {
 public:
  explicit SocketAppearance(const std::string& socket_path) {
    const auto slash = socket_path.rfind('/');
    if (slash == std::string::npos || slash + 1 == socket_path.size()) {
      return;
    }
    folder_ = socket_path.substr(0, std::max<std::size_t>(slash, 1));
    name_ = socket_path.substr(slash + 1);
    const auto parent_slash = folder_.rfind('/');
    if (parent_slash != std::string::npos && folder_ != "/") {
      parent_ = folder_.substr(0, std::max<std::size_t>(parent_slash, 1));
      folder_name_ = folder_.substr(parent_slash + 1);
    }
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
      watch_folder();
    }
  }
  ~SocketAppearance() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SocketAppearance(const SocketAppearance&) = delete;
  SocketAppearance& operator=(const SocketAppearance&) = delete;

  // -1 when nothing can be watched.
  int fd() const noexcept { return fd_; }

  // Reads what is pending: true when the socket (or a folder holding it) was
  // just created or moved into place.
  bool read_events() noexcept {
    bool appeared = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string_view name = event->len > 0 ? event->name : "";
        if (event->wd == folder_watch_ && (event->mask & IN_IGNORED) != 0) {
          folder_watch_ = -1;  // the folder went: wait for it to come back
          watch_folder();
        } else if (event->wd == folder_watch_ && name == name_) {
          appeared = true;
        } else if (event->wd == parent_watch_ && name == folder_name_) {
          appeared = watch_folder() || appeared;
        }
      }
    }
    return appeared;
  }

 private:
  static constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO;

  // Watches the folder, and the one above it only while the folder is
  // missing (a busy folder like /tmp would wake the watch for nothing).
  // True when the folder is now watched.
  bool watch_folder() noexcept {
    if (folder_watch_ < 0) {
      folder_watch_ = inotify_add_watch(fd_, folder_.c_str(), kMask | IN_ONLYDIR);
    }
    if (folder_watch_ >= 0 && parent_watch_ >= 0) {
      inotify_rm_watch(fd_, parent_watch_);
      parent_watch_ = -1;
    } else if (folder_watch_ < 0 && parent_watch_ < 0 && !parent_.empty()) {
      parent_watch_ = inotify_add_watch(fd_, parent_.c_str(), kMask | IN_ONLYDIR);
      // Made between the two calls: it would never be reported.
      folder_watch_ = inotify_add_watch(fd_, folder_.c_str(), kMask | IN_ONLYDIR);
    }
    return folder_watch_ >= 0;
  }

  std::string folder_, name_, parent_, folder_name_;
  int fd_ = -1;
  int folder_watch_ = -1;
  int parent_watch_ = -1;
};

class PulseDeviceWatch final : public DeviceChangeWatch {
 public:
  PulseDeviceWatch(const PulseApi& pa, DeviceChangeListener& listener)
      : pa_(pa), listener_(listener), socket_(server_socket_path()) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loop_ = pa_.pa_mainloop_new();
    if (stop_fd_ < 0 || loop_ == nullptr) {
      const int error = errno;
      release();
      throw std::system_error(error, std::generic_category(), "device watch");
    }
    pa_mainloop_api* api = pa_.pa_mainloop_get_api(loop_);
    api->io_new(api, stop_fd_, PA_IO_EVENT_INPUT, &PulseDeviceWatch::on_stop, this);
    if (socket_.fd() >= 0) {
      api->io_new(api, socket_.fd(), PA_IO_EVENT_INPUT, &PulseDeviceWatch::on_socket_folder, this);
    }
    try {
      thread_ = std::thread(&PulseDeviceWatch::run, this);
    } catch (...) {
      release();
      throw;
    }
  }

  ~PulseDeviceWatch() override {
    quit_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    release();
  }

  PulseDeviceWatch(const PulseDeviceWatch&) = delete;
  PulseDeviceWatch& operator=(const PulseDeviceWatch&) = delete;

 private:
  void run() noexcept {
    expect_server(Clock::now());
    connect();
    while (!quit_.load()) {
      int timeout_us = -1;
      if (next_attempt_) {
        const auto left =
            std::chrono::ceil<std::chrono::microseconds>(*next_attempt_ - Clock::now()).count();
        timeout_us = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
      }
      if (pa_.pa_mainloop_prepare(loop_, timeout_us) < 0 || pa_.pa_mainloop_poll(loop_) < 0 ||
          pa_.pa_mainloop_dispatch(loop_) < 0) {
        return;  // the loop itself failed: nothing more can be watched
      }
      const auto now = Clock::now();
      if (broken_) {
        drop_context();
        schedule_attempt(now);
      }
      if (context_ == nullptr && next_attempt_ && now >= *next_attempt_) {
        next_attempt_.reset();
        connect();
      }
    }
  }

  // A fresh context (a failed one cannot connect again), never starting a
  // server. Its failure comes back through on_state.
  void connect() noexcept {
    context_ = pa_.pa_context_new(pa_.pa_mainloop_get_api(loop_), "plovern-speech-helper");
    if (context_ == nullptr) {
      schedule_attempt(Clock::now());
      return;
    }
    pa_.pa_context_set_state_callback(context_, &PulseDeviceWatch::on_state, this);
    pa_.pa_context_set_subscribe_callback(context_, &PulseDeviceWatch::on_event, this);
    if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      unreached();
      drop_context();
      schedule_attempt(Clock::now());
    }
  }

  // No server now. Said once, on the first attempt too: the caller's list
  // came from before the watch began, perhaps from a server gone since.
  void unreached() noexcept {
    if (said_unreached_) {
      return;
    }
    said_unreached_ = true;
    listener_.device_list_may_have_changed();
  }

  void drop_context() noexcept {
    if (context_ != nullptr) {
      // Nothing of ours may run once the disconnect has begun.
      pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_.pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_.pa_context_disconnect(context_);
      pa_.pa_context_unref(context_);
      context_ = nullptr;
    }
    broken_ = false;
    ready_ = false;
  }

  // Something says a server may answer soon: try often for a while.
  void expect_server(Clock::time_point now) noexcept {
    retry_delay_ = kFirstRetry;
    eager_until_ = now + kEagerPeriod;
  }

  void schedule_attempt(Clock::time_point now) noexcept {
    const auto cap = now < eager_until_ ? kEagerRetry : kLastRetry;
    next_attempt_ = now + std::min(retry_delay_, cap);
    retry_delay_ = std::min(retry_delay_ * 2, kLastRetry);
  }

  static void on_state(pa_context* context, void* self_pointer) {
    auto& self = *static_cast<PulseDeviceWatch*>(self_pointer);
    const pa_context_state_t state = self.pa_.pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      self.ready_ = true;
      self.said_unreached_ = false;
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                            PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* operation =
              self.pa_.pa_context_subscribe(context, mask, nullptr, nullptr)) {
        self.pa_.pa_operation_unref(operation);
      }
      // Reached: the listing may now come from this server instead of ALSA.
      self.listener_.device_list_may_have_changed();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      if (self.ready_) {
        self.expect_server(Clock::now());  // a server that restarts is back soon
      }
      self.unreached();
      self.broken_ = true;  // dropped after dispatch, not inside its own callback
      self.ready_ = false;
    }
  }

  static void on_event(pa_context* /*context*/, pa_subscription_event_type_t type,
                       std::uint32_t /*index*/, void* self_pointer) {
    auto& self = *static_cast<PulseDeviceWatch*>(self_pointer);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self.listener_.device_list_may_have_changed();
    }
  }

  static void on_socket_folder(pa_mainloop_api* /*api*/, pa_io_event* /*event*/, int /*fd*/,
                               pa_io_event_flags_t /*flags*/, void* self_pointer) {
    auto& self = *static_cast<PulseDeviceWatch*>(self_pointer);
    if (self.socket_.read_events() && self.context_ == nullptr) {
      const auto now = Clock::now();
      self.expect_server(now);
      self.next_attempt_ = now;  // try at once
    }
  }

  static void on_stop(pa_mainloop_api* /*api*/, pa_io_event* /*event*/, int fd,
                      pa_io_event_flags_t /*flags*/, void* /*self_pointer*/) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(fd, &count, sizeof count);
  }

  // Frees everything; the thread is not running.
  void release() noexcept {
    drop_context();
    if (loop_ != nullptr) {
      pa_.pa_mainloop_free(loop_);  // and its io events with it
      loop_ = nullptr;
    }
    if (stop_fd_ >= 0) {
      ::close(stop_fd_);
      stop_fd_ = -1;
    }
  }

  const PulseApi& pa_;
  DeviceChangeListener& listener_;
  SocketAppearance socket_;
  int stop_fd_ = -1;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;           // the context reached READY
  bool broken_ = false;          // the context failed
  bool said_unreached_ = false;  // told the listener, and reached no server since
  std::optional<Clock::time_point> next_attempt_;
  Clock::duration retry_delay_ = kFirstRetry;
  Clock::time_point eager_until_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Where there is no libpulse: nothing can appear, so nothing is watched.
class NoDeviceWatch final : public DeviceChangeWatch {};

}  // namespace

std::unique_ptr<DeviceChangeWatch> watch_device_changes(DeviceChangeListener& listener) {
  const PulseApi* pa = pulse_api();
  if (pa == nullptr) {
    return std::make_unique<NoDeviceWatch>();
  }
  return std::make_unique<PulseDeviceWatch>(*pa, listener);
}

}  // namespace plovern::audio
