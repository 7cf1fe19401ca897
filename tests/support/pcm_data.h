#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plovern::test {

// Strict RFC 4648 base64 (standard alphabet, "=" padding, zero pad bits).
// Throws std::invalid_argument on anything else.
std::vector<unsigned char> decode_base64(const std::string& text);

// The samples of a `pcm` event's data: signed 16-bit little-endian.
std::vector<std::int16_t> decode_pcm(const std::string& text);

}  // namespace plovern::test
