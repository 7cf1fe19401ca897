// Whether the source a record stream reads is muted on the server: the
// desktop's mute switch for that microphone. Kept current through a
// subscription to source changes on the stream's own connection, and a query
// of the stream's source whenever that source changes or the stream moves to
// another one (a default-device stream follows the default).
#pragma once

#include <cstdint>

#include "audio/pulse/pulse_api.h"
#include "audio/pulse/pulse_connection.h"

namespace plovern::audio {

// Every member runs with the connection's lock held, or on its loop thread.
class SourceMuteWatch {
 public:
  // `changed(user_data)` runs on the loop thread, lock held, each time
  // muted() changes.
  SourceMuteWatch(PulseConnection& connection, void (*changed)(void*), void* user_data) noexcept
      : connection_(connection), changed_(changed), user_data_(user_data) {}
  SourceMuteWatch(const SourceMuteWatch&) = delete;
  SourceMuteWatch& operator=(const SourceMuteWatch&) = delete;

  // Starts watching the source of `stream`, which is ready. A server that
  // refuses the subscription or the query leaves muted() false: no flag, as
  // where there is no server.
  void watch(pa_stream* stream) noexcept;
  // The stream now reads another source.
  void moved() noexcept;
  // Stops watching, before the stream goes; nothing of ours is called after it.
  void forget() noexcept;

  bool muted() const noexcept { return muted_; }

 private:
  void query() noexcept;
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self_pointer);
  static void on_info(pa_context* context, const pa_source_info* info, int eol, void* self_pointer);

  PulseConnection& connection_;
  void (*changed_)(void*);
  void* user_data_;
  pa_stream* stream_ = nullptr;
  pa_operation* query_ = nullptr;  // the latest question about the source
  std::uint32_t source_ = PA_INVALID_INDEX;
  bool muted_ = false;
};

}  // namespace plovern::audio
