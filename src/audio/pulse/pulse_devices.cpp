// The capture devices of a PulseAudio (or PipeWire pulse) server: its sources,
// without the monitors of its sinks, the default one marked; and the check
// that a chosen name is one of them.
//
// A listing is one short conversation (connect, two queries, disconnect), so
// it runs a plain main loop on the calling thread rather than a loop thread of
// its own: every wait is a poll with the time left until one deadline, which
// bounds the whole listing against a server that accepts the connection and
// then hangs.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "audio/pulse/pulse_devices.h"

#include "audio/backend.h"
#include "audio/device_names.h"

namespace plovern::audio {
namespace {

constexpr auto kListingTimeout = std::chrono::seconds(2);

struct Source {
  std::string name;
  std::string description;
};

class SourceListing {
 public:
  explicit SourceListing(const PulseApi& pa) noexcept : pa_(pa) {}
  SourceListing(const SourceListing&) = delete;
  SourceListing& operator=(const SourceListing&) = delete;

  ~SourceListing() {
    // Nothing of ours may be called from here on: the main loop runs no more,
    // and the context's callbacks are cleared before it goes.
    for (pa_operation* operation : operations_) {
      pa_.pa_operation_cancel(operation);
      pa_.pa_operation_unref(operation);
    }
    if (context_ != nullptr) {
      pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_.pa_context_disconnect(context_);
      pa_.pa_context_unref(context_);
    }
    if (loop_ != nullptr) {
      pa_.pa_mainloop_free(loop_);
    }
  }

  ma_result run(std::vector<ma_device_info>& out) {
    const auto deadline = std::chrono::steady_clock::now() + kListingTimeout;
    loop_ = pa_.pa_mainloop_new();
    if (loop_ == nullptr) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    context_ = pa_.pa_context_new(pa_.pa_mainloop_get_api(loop_), "plovern-speech-helper");
    if (context_ == nullptr) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    // Never start a server just to ask it for its devices.
    if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    if (!iterate_until(deadline,
                       [this] { return pa_.pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
      return MA_FAILED_TO_INIT_BACKEND;
    }
    // Both queries go out at once; the server answers them in order.
    operations_.reserve(2);
    if (!track(pa_.pa_context_get_server_info(context_, &SourceListing::on_server_info, this)) ||
        !track(
            pa_.pa_context_get_source_info_list(context_, &SourceListing::on_source_info, this))) {
      return MA_ERROR;
    }
    if (!iterate_until(deadline, [this] { return server_done_ && sources_done_; })) {
      return MA_TIMEOUT;
    }
    if (failed_) {
      return MA_ERROR;
    }

    for (const Source& source : sources_) {
      ma_device_info info{};
      // A name that does not fit could not be opened either.
      if (!copy_name(source.name, info.id.pulse)) {
        continue;
      }
      copy_description(source.description.empty() ? source.name : source.description, info.name);
      info.isDefault = source.name == default_source_ ? MA_TRUE : MA_FALSE;
      out.push_back(info);
    }
    return MA_SUCCESS;
  }

 private:
  bool track(pa_operation* operation) {
    if (operation == nullptr) {
      return false;
    }
    operations_.push_back(operation);
    return true;
  }

  // Runs the loop until `done` holds. False when the deadline passes first
  // or the connection fails (a refused or dropped connection never makes
  // `done` true).
  template <typename Done>
  bool iterate_until(std::chrono::steady_clock::time_point deadline, Done done) {
    for (;;) {
      if (done()) {
        return true;
      }
      if (!PA_CONTEXT_IS_GOOD(pa_.pa_context_get_state(context_))) {
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      // poll() sleeps until an event or the time left; prepare also counts
      // the loop's own timers, which can only shorten the sleep.
      if (pa_.pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
          pa_.pa_mainloop_poll(loop_) < 0 || pa_.pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
  }

  // The callbacks run inside pa_mainloop_dispatch, on the calling thread.
  static void on_server_info(pa_context* /*context*/, const pa_server_info* info, void* self) {
    auto& listing = *static_cast<SourceListing*>(self);
    try {
      if (info == nullptr) {
        listing.failed_ = true;  // the query failed
      } else if (info->default_source_name != nullptr) {
        listing.default_source_ = info->default_source_name;
      }
    } catch (...) {
      listing.failed_ = true;
    }
    listing.server_done_ = true;
  }

  static void on_source_info(pa_context* /*context*/, const pa_source_info* info, int eol,
                             void* self) {
    auto& listing = *static_cast<SourceListing*>(self);
    if (eol != 0) {
      listing.failed_ = listing.failed_ || eol < 0;  // the query failed
      listing.sources_done_ = true;
      return;
    }
    if (info == nullptr || !is_pulse_microphone(*info)) {
      return;
    }
    try {
      listing.sources_.push_back(
          {info->name, info->description != nullptr ? info->description : ""});
    } catch (...) {
      listing.failed_ = true;
    }
  }

  const PulseApi& pa_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<pa_operation*> operations_;
  bool server_done_ = false;
  bool sources_done_ = false;
  bool failed_ = false;
  std::string default_source_;
  std::vector<Source> sources_;
};

// What the server answered about one source name.
struct SourceCheck {
  const char* name;
  PulseConnection* connection;
  bool done = false;
  bool listed = false;
};

void on_checked_source(pa_context* /*context*/, const pa_source_info* info, int eol,
                       void* check_pointer) {
  auto& check = *static_cast<SourceCheck*>(check_pointer);
  if (eol == 0 && info != nullptr) {
    // A special name (@DEFAULT_SOURCE@, @DEFAULT_MONITOR@) comes back as the
    // source it stands for, under that source's name: not a listed id.
    check.listed = is_pulse_microphone(*info) && std::strcmp(info->name, check.name) == 0;
    return;
  }
  check.done = true;  // the end of the answer, or no such source (eol < 0)
  check.connection->signal();
}

}  // namespace

bool is_pulse_microphone(const pa_source_info& info) noexcept {
  return info.name != nullptr && info.monitor_of_sink == PA_INVALID_INDEX;
}

ma_result check_pulse_capture_source(PulseConnection& connection, const char* name,
                                     PulseConnection::Deadline deadline) noexcept {
  const PulseApi& pa = connection.api();
  SourceCheck check{name, &connection};
  pa_operation* operation =
      pa.pa_context_get_source_info_by_name(connection.context(), name, &on_checked_source, &check);
  if (operation == nullptr) {
    return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
  }
  const bool answered = connection.wait_until([&check] { return check.done; }, deadline);
  if (!answered) {
    // The answer may still come; its callback must not find `check` gone.
    pa.pa_operation_cancel(operation);
  }
  pa.pa_operation_unref(operation);
  if (!answered) {
    return connection.good() ? MA_TIMEOUT : MA_FAILED_TO_OPEN_BACKEND_DEVICE;
  }
  return check.listed ? MA_SUCCESS : MA_NO_DEVICE;
}

ma_result list_pulse_capture_devices(std::vector<ma_device_info>& out) {
  out.clear();
  const PulseApi* pa = pulse_api();
  if (pa == nullptr) {
    return MA_NO_BACKEND;
  }
  SourceListing listing(*pa);
  const ma_result result = listing.run(out);
  if (result != MA_SUCCESS) {
    out.clear();
  }
  return result;
}

}  // namespace plovern::audio
