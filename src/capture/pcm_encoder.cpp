#include "capture/pcm_encoder.h"

#include <memory>
#include <utility>

#include "command/event_writer.h"

namespace plovern {

std::int16_t pcm_sample(float x) noexcept {
  if (x > 1.0f) {
    return 32767;
  }
  if (x < -1.0f) {
    return -32767;
  }
  // Each step is rounded to float on purpose: the rounding of the product and
  // of the sum is part of the conversion (it decides ties near 0.5).
  const float scaled = 32767.0f * x;
  if (x >= 0.0f) {
    const float biased = scaled + 0.5f;
    return static_cast<std::int16_t>(biased);
  }
  // NaN lands here too; the product stays NaN and is mapped to 0 explicitly,
  // since converting NaN to an integer is undefined.
  const float biased = scaled - 0.5f;
  if (biased != biased) {
    return 0;
  }
  return static_cast<std::int16_t>(biased);
}

std::string encode_pcm(const float* samples, std::size_t count) {
  const std::size_t byte_count = 2 * count;
  const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(byte_count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint16_t>(pcm_sample(samples[i]));
    bytes[2 * i] = static_cast<unsigned char>(value & 0xFFu);
    bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
  }

  std::string text;
  text.reserve(4 * ((byte_count + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= byte_count; i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
    text.push_back(kBase64Alphabet[group & 0x3F]);
  }
  const std::size_t left = byte_count - i;
  if (left == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    text.append("==");
  } else if (left == 2) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
    text.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
    text.push_back('=');
  }
  return text;
}

void emit_pcm(const std::string& session_id, const float* samples, std::size_t count) {
  json event = {{"type", "pcm"}, {"sessionId", session_id}};
  event["data"] = encode_pcm(samples, count);
  emit(event);
}

}  // namespace plovern
