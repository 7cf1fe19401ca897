#include "voice/voice_model.h"

namespace plovern {

VoiceActivityModel::VoiceActivityModel() {
  reset();
}

void VoiceActivityModel::reset() noexcept {}

float VoiceActivityModel::probability(std::span<const float, kFrameSamples> frame) noexcept {
  (void)frame;
  return 0.0f;
}

}  // namespace plovern
