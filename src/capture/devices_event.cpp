#include "capture/devices_event.h"

#include <exception>
#include <string>

#include "audio/audio.h"
#include "wire/utf8.h"

namespace plovern {
namespace {

struct Listing {
  nlohmann::json devices = nlohmann::json::array();
  std::exception_ptr failure;
};

ma_bool32 add_device(ma_context* /*context*/, ma_device_type /*type*/, const ma_device_info* info,
                     void* user_data) {
  auto& listing = *static_cast<Listing*>(user_data);
  try {
    const std::string id = info->id.name;  // whichever backend listed it
    // The parent chooses a device by sending its id back; an id that is not
    // UTF-8 cannot travel in JSON, so such a device cannot be offered.
    if (to_valid_utf8(id) != id) {
      return MA_TRUE;
    }
    listing.devices.push_back({{"id", id},
                               {"name", to_valid_utf8(info->name)},
                               {"isDefault", info->isDefault != MA_FALSE}});
    return MA_TRUE;
  } catch (...) {
    listing.failure = std::current_exception();
    return MA_FALSE;
  }
}

}  // namespace

nlohmann::json devices_event() {
  Listing listing;
  // Without an answering sound system the list is simply empty.
  ma_context_enumerate_devices(nullptr, &add_device, &listing);
  if (listing.failure) {
    std::rethrow_exception(listing.failure);
  }
  return {{"type", "devices"}, {"devices", std::move(listing.devices)}};
}

}  // namespace plovern
