// Arbitrary bytes as float samples (native byte order, trailing bytes that do
// not make a whole float are ignored). The base64 text of encode_pcm is decoded
// independently and every 16-bit value is compared with a reference conversion
// written from the rule rather than from the encoder; the `pcm` event that
// emit_pcm writes for the same block must carry exactly that text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/written_events.h"
#include "wire/pcm_encoder.h"

namespace {

using plovern::fuzz::fail;

// The rule: clamp beyond +-1.0 to +-32767; otherwise 32767*x rounded to float,
// then +-0.5 (by the sign of x) rounded to float, then truncated toward zero;
// NaN gives 0. Done in double, where both the product and the sum are exact,
// with an explicit rounding to float after each, so it does not depend on how
// the compiler evaluates float expressions.
int reference_sample(float x) {
  if (std::isnan(x)) {
    return 0;
  }
  if (x > 1.0f) {
    return 32767;
  }
  if (x < -1.0f) {
    return -32767;
  }
  const auto product = static_cast<float>(32767.0 * static_cast<double>(x));
  const double half = x >= 0.0f ? 0.5 : -0.5;  // -0.0 counts as non-negative
  const auto biased = static_cast<float>(static_cast<double>(product) + half);
  return static_cast<int>(std::trunc(static_cast<double>(biased)));
}

int decode_symbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict RFC 4648 decoding: whole groups of four, padding only at the end,
// and the unused bits of the last symbol must be zero (canonical encoding).
std::vector<std::uint8_t> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) {
    fail("base64 length is not a multiple of 4", text);
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      int value = 0;
      if (k >= 4 - pad) {
        if (c != '=') fail("bad base64 padding", text);
      } else {
        value = decode_symbol(c);
        if (value < 0) fail("character outside the base64 alphabet", text);
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    if ((pad == 1 && (group & 0xFFu) != 0) || (pad == 2 && (group & 0xFFFFu) != 0)) {
      fail("non-canonical base64 padding bits", text);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t count = size / sizeof(float);
  if (count == 0) {
    return 0;  // the encoder's contract starts at one sample
  }
  std::vector<float> samples(count);
  std::memcpy(samples.data(), data, count * sizeof(float));

  const std::string text = plovern::encode_pcm(samples.data(), count);
  if (text.size() != 4 * ((2 * count + 2) / 3)) {
    fail("base64 text has the wrong length", std::to_string(text.size()));
  }
  const std::vector<std::uint8_t> bytes = decode_base64(text);
  if (bytes.size() != 2 * count) {
    fail("decoded PCM has the wrong size", std::to_string(bytes.size()));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    const int expected = reference_sample(samples[i]);
    if (value == -32768 || value != expected || plovern::pcm_sample(samples[i]) != expected) {
      char detail[128];
      std::snprintf(detail, sizeof detail, "sample %zu = %a: got %d, expected %d", i,
                    static_cast<double>(samples[i]), value, expected);
      fail("PCM value differs from the reference conversion", detail);
    }
  }

  plovern::test::WrittenEvents written;
  written.writer().emit_pcm("fuzz", samples.data(), count);
  const std::vector<std::string> lines = plovern::fuzz::event_lines(written.text());
  const std::string expected_line = R"({"data":")" + text + R"(","sessionId":"fuzz","type":"pcm"})";
  if (lines.size() != 1 || lines[0] != expected_line) {
    fail("emit_pcm did not write exactly the encoded block", lines.empty() ? "" : lines[0]);
  }
  plovern::fuzz::parse_event_line(lines[0]);
  return 0;
}
