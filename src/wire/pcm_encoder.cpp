#include "wire/pcm_encoder.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plovern {
namespace {

std::uint32_t pcm_bits(float x) noexcept {
  return static_cast<std::uint16_t>(pcm_sample(x));
}

// Appends the four alphabet characters of a 24-bit group.
char* put_group(char* out, std::uint32_t group) noexcept {
  out[0] = kBase64Alphabet[(group >> 18) & 0x3F];
  out[1] = kBase64Alphabet[(group >> 12) & 0x3F];
  out[2] = kBase64Alphabet[(group >> 6) & 0x3F];
  out[3] = kBase64Alphabet[group & 0x3F];
  return out + 4;
}

}  // namespace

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

std::size_t encoded_pcm_size(std::size_t count) noexcept {
  return 4 * ((2 * count + 2) / 3);
}

// Converts and encodes in one pass, without an intermediate byte buffer:
// three samples are six little-endian bytes, exactly two base64 groups.
char* encode_pcm_into(char* out, const float* samples, std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const std::uint32_t a = pcm_bits(samples[i]);
    const std::uint32_t b = pcm_bits(samples[i + 1]);
    const std::uint32_t c = pcm_bits(samples[i + 2]);
    out = put_group(out, (a & 0xFF) << 16 | (a >> 8) << 8 | (b & 0xFF));
    out = put_group(out, (b >> 8) << 16 | (c & 0xFF) << 8 | (c >> 8));
  }
  if (count - i == 1) {  // two bytes left: one "="
    const std::uint32_t a = pcm_bits(samples[i]);
    out = put_group(out, (a & 0xFF) << 16 | (a >> 8) << 8);
    out[-1] = '=';
  } else if (count - i == 2) {  // four bytes left: a whole group, then one byte and "=="
    const std::uint32_t a = pcm_bits(samples[i]);
    const std::uint32_t b = pcm_bits(samples[i + 1]);
    out = put_group(out, (a & 0xFF) << 16 | (a >> 8) << 8 | (b & 0xFF));
    out = put_group(out, (b >> 8) << 16);
    out[-2] = '=';
    out[-1] = '=';
  }
  return out;
}

std::string encode_pcm(const float* samples, std::size_t count) {
  std::string text(encoded_pcm_size(count), '\0');
  encode_pcm_into(text.data(), samples, count);
  return text;
}

std::string pcm_line(const std::string& session_id, const float* samples, std::size_t count) {
  // The line is built at its final size in one allocation, byte for byte what
  // `emit` would write for {"data","sessionId","type"}: only the id needs the
  // JSON serialiser (escaping and the UTF-8 check); base64 never needs escaping.
  constexpr std::string_view kHead = R"({"data":")";
  constexpr std::string_view kMiddle = R"(","sessionId":)";
  constexpr std::string_view kTail = ",\"type\":\"pcm\"}\n";
  using nlohmann::json;
  const std::string id = json(session_id).dump(-1, ' ', false, json::error_handler_t::strict);
  std::string line(
      kHead.size() + encoded_pcm_size(count) + kMiddle.size() + id.size() + kTail.size(), '\0');
  char* out = std::copy(kHead.begin(), kHead.end(), line.data());
  out = encode_pcm_into(out, samples, count);
  out = std::copy(kMiddle.begin(), kMiddle.end(), out);
  out = std::copy(id.begin(), id.end(), out);
  std::copy(kTail.begin(), kTail.end(), out);
  return line;
}

}  // namespace plovern
