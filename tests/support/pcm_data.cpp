/*
 * Decodes base64 text into 16-bit samples and compares samples with a noise stream. decode_pcm
 * builds on decode_base64, and both throw on malformed input. noise_value depends on seed and
 * index alone, so noise_signal can produce the stream and stream_mismatches can recompute it from
 * any index with no shared state.
 */
#include "support/pcm_data.h"

#include <stdexcept>

namespace plovern::test {
namespace {

// Written without an alphabet table, so that a wrong entry in the encoder's
// table cannot cancel itself out in a round trip.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<unsigned char> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) {
    throw std::invalid_argument("base64 length is not a multiple of 4: " + text);
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the final group; an "=" elsewhere reaches
      // sextet, gets -1 and throws.
      if (c == '=' && last && j >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const int value = sextet(c);
      if (value < 0 || padding > 0) {
        throw std::invalid_argument("bad base64 character at " + std::to_string(i + j));
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // These low bits yield no output byte, so they must be zero. "QQ==" gives the group 0x410000
    // and passes; "QR==" gives 0x411000 and throws.
    const std::uint32_t unused = padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u;
    if ((group & unused) != 0) {
      throw std::invalid_argument("base64 pad bits are not zero");
    }
    bytes.push_back(static_cast<unsigned char>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<unsigned char>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<unsigned char>(group));
  }
  return bytes;
}

std::vector<std::int16_t> decode_pcm(const std::string& text) {
  const std::vector<unsigned char> bytes = decode_base64(text);
  if (bytes.size() % 2 != 0) {
    throw std::invalid_argument("PCM data has an odd number of bytes");
  }
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1.
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::int16_t noise_value(std::uint64_t seed, std::uint64_t index) {
  // The remainder 0..65533 shifts to -32767..32766, and 0 then becomes 32767, so silence never
  // equals a noise value.
  const auto value = static_cast<int>(mix((seed << 32) + index) % 65534) - 32767;
  return static_cast<std::int16_t>(value == 0 ? 32767 : value);
}

float as_sample(std::int16_t value) {
  return static_cast<float>(value) / 32767.0f;
}

std::function<float(std::uint64_t)> noise_signal(std::uint64_t seed) {
  return [seed](std::uint64_t index) { return as_sample(noise_value(seed, index)); };
}

std::size_t stream_mismatches(const std::vector<std::int16_t>& samples, std::uint64_t seed,
                              bool padded, std::uint64_t first) {
  std::size_t mismatches = 0;
  std::uint64_t next = first;
  for (const std::int16_t sample : samples) {
    if (!padded) {
      mismatches += sample != noise_value(seed, next++) ? 1u : 0u;
      continue;
    }
    // A zero is padding and leaves the expected index where it was.
    if (sample == 0) {
      continue;
    }
    std::uint64_t skip = 0;
    // Tries the expected index, then up to 125 lost cycles of 128 samples. A match moves the
    // expected index just past it; otherwise one mismatch is counted and the index advances by
    // one.
    while (skip <= 16000 && sample != noise_value(seed, next + skip)) {
      skip += 128;
    }
    if (skip > 16000) {
      ++mismatches;
      ++next;
    } else {
      next += skip + 1;
    }
  }
  return mismatches;
}

}  // namespace plovern::test
