// The capture PCMs that ALSA's device hints list for the sound cards, and
// `default`.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/alsa/alsa_api.h"
#include "audio/backend.h"
#include "audio/device_names.h"

namespace plovern::audio {
namespace {

struct FreeText {
  void operator()(char* text) const noexcept { std::free(text); }
};
using HintText = std::unique_ptr<char, FreeText>;

// Calls visit(name, description) for each PCM that can capture, in the
// order of the hints, until it returns false. False when there are no hints
// to read.
template <typename Visit>
bool for_each_capture_pcm(const AsoundApi& api, Visit visit) {
  void** hints = nullptr;
  if (api.snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) {
    return false;
  }
  const auto release = [&api](void** list) { api.snd_device_name_free_hint(list); };
  const std::unique_ptr<void*, decltype(release)> owned(hints, release);
  for (void** hint = hints; *hint != nullptr; ++hint) {
    const HintText name(api.snd_device_name_get_hint(*hint, "NAME"));
    // No IOID: both directions. "Output": playback only.
    const HintText direction(api.snd_device_name_get_hint(*hint, "IOID"));
    if (name == nullptr || (direction != nullptr && std::strcmp(direction.get(), "Input") != 0)) {
      continue;
    }
    // The devices of the sound cards (every name with a CARD argument), and
    // `default`. The rest of the hints are plugins: rate converters, mixers
    // and effects that need a device behind them, `null`, and the bridges to
    // sound servers, which are listed through the servers themselves.
    if (std::strcmp(name.get(), "default") != 0 && std::strstr(name.get(), "CARD=") == nullptr) {
      continue;
    }
    const HintText description(api.snd_device_name_get_hint(*hint, "DESC"));
    if (!visit(name.get(), description.get())) {
      break;
    }
  }
  return true;
}

// A hint's description has a line for the card and one for the device; a
// menu shows one line.
std::string one_line(const char* description) {
  std::string text = description != nullptr ? description : "";
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, ", ");
  }
  return text;
}

}  // namespace

ma_result list_alsa_capture_devices(std::vector<ma_device_info>& out) {
  out.clear();
  const AsoundApi* api = asound_api();
  if (api == nullptr) {
    return MA_NO_BACKEND;
  }
  const bool listed = for_each_capture_pcm(*api, [&out](const char* name, const char* description) {
    ma_device_info info{};
    if (copy_name(name, info.id.alsa)) {
      const std::string text = one_line(description);
      copy_description(text.empty() ? std::string_view(name) : std::string_view(text), info.name);
      info.isDefault = std::strcmp(name, "default") == 0 ? MA_TRUE : MA_FALSE;
      out.push_back(info);
    }
    return true;
  });
  return listed ? MA_SUCCESS : MA_NO_DEVICE;
}

bool alsa_capture_pcm_listed(const char* name) {
  const AsoundApi* api = asound_api();
  if (api == nullptr) {
    return false;
  }
  bool found = false;
  try {
    for_each_capture_pcm(*api, [&](const char* listed, const char*) {
      found = std::strcmp(listed, name) == 0;
      return !found;
    });
  } catch (...) {
    return false;
  }
  return found;
}

}  // namespace plovern::audio
