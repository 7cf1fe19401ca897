#include "audio/alsa/alsa_api.h"

#include <optional>

#include "audio/dynamic_library.h"

namespace plovern::audio {

namespace {

// libasound reports many failures on stderr as well as by return value; the
// return value is all we need, and the helper stays quiet.
void ignore_library_message(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

const AsoundApi* asound_api() noexcept {
  static const std::optional<AsoundApi> api = []() -> std::optional<AsoundApi> {
    auto library = DynamicLibrary::open("libasound.so.2");
    if (!library) {
      return std::nullopt;
    }
    AsoundApi table{};
    bool complete = true;
#define PLOVERN_ASOUND_BIND(name) complete = library.bind(table.name, #name) && complete;
    PLOVERN_ASOUND_FUNCTIONS(PLOVERN_ASOUND_BIND)
#undef PLOVERN_ASOUND_BIND
    if (!complete) {
      return std::nullopt;
    }
    // Plugins loaded by libasound and a capture thread that may outlive its
    // device (alsa_backend.cpp) still use it: it stays for the life of the
    // process.
    library.keep_loaded();
    table.snd_lib_error_set_handler(ignore_library_message);
    return table;
  }();
  return api ? &*api : nullptr;
}

}  // namespace plovern::audio
