#include "audio/pulse/pulse_api.h"

#include <optional>

#include "audio/dynamic_library.h"

namespace plovern::audio {

const PulseApi* pulse_api() noexcept {
  static const std::optional<PulseApi> api = []() -> std::optional<PulseApi> {
    auto library = DynamicLibrary::open("libpulse.so.0");
    if (!library) {
      return std::nullopt;
    }
    PulseApi table{};
    bool complete = true;
#define PLOVERN_PULSE_BIND(name) complete = library.bind(table.name, #name) && complete;
    PLOVERN_PULSE_FUNCTIONS(PLOVERN_PULSE_BIND)
#undef PLOVERN_PULSE_BIND
    if (!complete) {
      return std::nullopt;
    }
    // libpulse starts threads and registers handlers that must outlive any
    // device; it stays loaded for the life of the process.
    library.keep_loaded();
    return table;
  }();
  return api ? &*api : nullptr;
}

}  // namespace plovern::audio
