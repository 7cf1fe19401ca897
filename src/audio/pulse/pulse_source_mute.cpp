/*
 * Follows the mute state of a stream's source by asking again rather than trusting events, which
 * say only that something changed. Watching, a move and a matching change event all end in one
 * query, whose answer is compared with the stored flag and reported if it differs. At most one
 * query is held at a time.
 */
#include "audio/pulse/pulse_source_mute.h"

namespace plovern::audio {

void SourceMuteWatch::watch(pa_stream* stream) noexcept {
  const PulseApi& pa = connection_.api();
  stream_ = stream;
  pa.pa_context_set_subscribe_callback(connection_.context(), &SourceMuteWatch::on_event, this);
  // The connection carries this one stream, so its subscription is ours alone.
  if (pa_operation* operation = pa.pa_context_subscribe(
          connection_.context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
    pa.pa_operation_unref(operation);
  }
  moved();
}

void SourceMuteWatch::moved() noexcept {
  if (stream_ == nullptr) {
    return;
  }
  // Set before the query, because events and answers are matched against this index; those for the
  // previous source then no longer count.
  source_ = connection_.api().pa_stream_get_device_index(stream_);
  query();
}

void SourceMuteWatch::forget() noexcept {
  const PulseApi& pa = connection_.api();
  if (stream_ != nullptr) {
    pa.pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
    stream_ = nullptr;
  }
  if (query_ != nullptr) {
    pa.pa_operation_cancel(query_);
    pa.pa_operation_unref(query_);
    query_ = nullptr;
  }
}

void SourceMuteWatch::query() noexcept {
  const PulseApi& pa = connection_.api();
  if (query_ != nullptr) {
    // An answer still on its way describes the source as it was: the new
    // question's answer replaces it.
    pa.pa_operation_cancel(query_);
    pa.pa_operation_unref(query_);
    query_ = nullptr;
  }
  if (source_ != PA_INVALID_INDEX) {
    query_ = pa.pa_context_get_source_info_by_index(connection_.context(), source_,
                                                    &SourceMuteWatch::on_info, this);
  }
}

void SourceMuteWatch::on_event(pa_context* /*context*/, pa_subscription_event_type_t type,
                               std::uint32_t index, void* self_pointer) {
  auto& self = *static_cast<SourceMuteWatch*>(self_pointer);
  // The type packs facility and kind into one value: 0x11 is source (0x01) plus change (0x10).
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
      (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE &&
      index == self.source_) {
    self.query();
  }
}

void SourceMuteWatch::on_info(pa_context* /*context*/, const pa_source_info* info, int eol,
                              void* self_pointer) {
  auto& self = *static_cast<SourceMuteWatch*>(self_pointer);
  if (eol != 0) {
    // The answer is complete (or the source is gone: nothing to tell).
    if (self.query_ != nullptr) {
      // The source entry arrives first with eol 0, so the operation is released only at this
      // closing call.
      self.connection_.api().pa_operation_unref(self.query_);
      self.query_ = nullptr;
    }
    return;
  }
  if (info == nullptr || info->index != self.source_) {
    return;
  }
  const bool muted = info->mute != 0;
  // A volume change also triggers a query, but an equal mute value ends here unreported. The flag
  // is stored first, so the callback reads the new state.
  if (muted != self.muted_) {
    self.muted_ = muted;
    self.changed_(self.user_data_);
  }
}

}  // namespace plovern::audio
