#include "wire/pcm_encoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plovern {
namespace {

// Samples converted per pass of encode_pcm_into: a multiple of 3, so that
// every pass but the last ends on a whole base64 group.
constexpr std::size_t kBlockSamples = 96;
constexpr std::size_t kRunSamples = 8;

// The conversion of pcm_sample without a branch, so that the compiler can
// convert a whole block of samples at once. NaN is replaced by 0 first, which
// keeps every later step defined and gives the 0 that NaN must give; clamping
// to +-1 gives the +-32767 of the out-of-range cases through the same
// arithmetic (32767 * 1 + 0.5 truncates to 32767).
inline std::int32_t convert(float x) noexcept {
  const float defined = x == x ? x : 0.0f;
  const float clamped = defined > 1.0f ? 1.0f : (defined < -1.0f ? -1.0f : defined);
  // Each step is rounded to float on purpose: the rounding of the product and
  // of the sum is part of the conversion (it decides ties near 0.5). -0 takes
  // +0.5 like +0; either way it gives 0.
  const float scaled = 32767.0f * clamped;
  const float biased = scaled + (clamped >= 0.0f ? 0.5f : -0.5f);
  return static_cast<std::int32_t>(biased);  // within +-32767
}

// The two alphabet characters of every 12-bit value: a 24-bit group is two
// look-ups instead of four (8 KiB, built at compile time).
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable make_pair_table() {
  PairTable table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table.pairs[v][0] = kBase64Alphabet[v >> 6];
    table.pairs[v][1] = kBase64Alphabet[v & 0x3F];
  }
  return table;
}

constexpr PairTable kPairs = make_pair_table();

// Appends the four alphabet characters of a 24-bit group.
char* put_group(char* out, std::uint32_t group) noexcept {
  std::memcpy(out, kPairs.pairs[(group >> 12) & 0xFFF], 2);
  std::memcpy(out + 2, kPairs.pairs[group & 0xFFF], 2);
  return out + 4;
}

// The 16 bits of a converted sample, two's complement.
std::uint32_t bits(std::int32_t value) noexcept {
  return static_cast<std::uint32_t>(value) & 0xFFFF;
}

}  // namespace

std::int16_t pcm_sample(float x) noexcept {
  return static_cast<std::int16_t>(convert(x));
}

void pcm_samples(const float* samples, std::size_t count, std::int32_t* out) noexcept {
  std::size_t i = 0;
  // Runs of a fixed length, kept at 32 bits, as in encode_pcm_into: what the
  // compiler vectorises.
  for (; i + kRunSamples <= count; i += kRunSamples) {
    for (std::size_t k = 0; k < kRunSamples; ++k) {
      out[i + k] = convert(samples[i + k]);
    }
  }
  for (; i < count; ++i) {
    out[i] = convert(samples[i]);
  }
}

std::size_t encoded_pcm_size(std::size_t count) noexcept {
  return 4 * ((2 * count + 2) / 3);
}

// Converts a block of samples, then encodes it: three samples are six
// little-endian bytes, exactly two base64 groups. The conversion loop is the
// one the compiler vectorises; the encoding reads the converted values.
char* encode_pcm_into(char* out, const float* samples, std::size_t count) noexcept {
  // Kept at 32 bits: narrowing each value to 16 would cost more than it saves.
  std::int32_t values[kBlockSamples];
  while (count > 0) {
    const std::size_t n = count < kBlockSamples ? count : kBlockSamples;
    pcm_samples(samples, n, values);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const std::uint32_t a = bits(values[i]);
      const std::uint32_t b = bits(values[i + 1]);
      const std::uint32_t c = bits(values[i + 2]);
      out = put_group(out, (a & 0xFF) << 16 | (a >> 8) << 8 | (b & 0xFF));
      out = put_group(out, (b >> 8) << 16 | (c & 0xFF) << 8 | (c >> 8));
    }
    // Only the last block can leave one or two samples over.
    if (n - i == 1) {  // two bytes left: one "="
      const std::uint32_t a = bits(values[i]);
      out = put_group(out, (a & 0xFF) << 16 | (a >> 8) << 8);
      out[-1] = '=';
    } else if (n - i == 2) {  // four bytes left: a whole group, then one byte and "=="
      const std::uint32_t a = bits(values[i]);
      const std::uint32_t b = bits(values[i + 1]);
      out = put_group(out, (a & 0xFF) << 16 | (a >> 8) << 8 | (b & 0xFF));
      out = put_group(out, (b >> 8) << 16);
      out[-2] = '=';
      out[-1] = '=';
    }
    samples += n;
    count -= n;
  }
  return out;
}

std::string encode_pcm(const float* samples, std::size_t count) {
  std::string text(encoded_pcm_size(count), '\0');
  encode_pcm_into(text.data(), samples, count);
  return text;
}

std::string_view PcmLine::build(const std::string& session_id, const float* samples,
                                std::size_t count, std::string_view after) {
  // Byte for byte what `emit` writes for {"data","sessionId","type"}: only the
  // id needs the JSON serialiser (escaping and the UTF-8 check); base64 never
  // needs escaping.
  constexpr std::string_view kHead = R"({"data":")";
  constexpr std::string_view kMiddle = R"(","sessionId":)";
  constexpr std::string_view kTail = ",\"type\":\"pcm\"}\n";
  if (id_json_.empty() || session_id != id_) {
    using nlohmann::json;
    // Serialised before anything is kept, so an id that throws leaves the
    // last good one in place.
    std::string serialised = json(session_id).dump(-1, ' ', false, json::error_handler_t::strict);
    id_ = session_id;
    id_json_ = std::move(serialised);
  }
  line_.resize(kHead.size() + encoded_pcm_size(count) + kMiddle.size() + id_json_.size() +
               kTail.size() + after.size());
  char* out = std::copy(kHead.begin(), kHead.end(), line_.data());
  out = encode_pcm_into(out, samples, count);
  out = std::copy(kMiddle.begin(), kMiddle.end(), out);
  out = std::copy(id_json_.begin(), id_json_.end(), out);
  out = std::copy(kTail.begin(), kTail.end(), out);
  std::copy(after.begin(), after.end(), out);
  return line_;
}

}  // namespace plovern
