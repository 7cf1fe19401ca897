#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plovern::test {

// Strict RFC 4648 base64 (standard alphabet, "=" padding, zero pad bits).
// Throws std::invalid_argument on anything else.
std::vector<unsigned char> decode_base64(const std::string& text);

// The samples of a `pcm` event's data: signed 16-bit little-endian.
std::vector<std::int16_t> decode_pcm(const std::string& text);

// A stream of nonzero 16-bit values that looks like noise and depends on
// `seed`: silence, a server's zero padding and another stream's leftovers
// never match it, and any 16 values in a row tell where they are.
std::int16_t noise_value(std::uint64_t seed, std::uint64_t index);
// The float sample that the helper converts to exactly `value`.
float as_sample(std::int16_t value);
// The signal to feed a microphone FIFO (FifoWriter) so that its samples
// arrive as noise_value(seed, 0), noise_value(seed, 1), ...
std::function<float(std::uint64_t)> noise_signal(std::uint64_t seed);

// Samples of `samples` that are not noise_value(seed, first), (seed, first +
// 1), ... in order. With `padded` (PipeWire), zeros are the server's padding
// and whole 128-sample graph cycles may be missing (the server's loss under
// load, for every client): neither counts.
std::size_t stream_mismatches(const std::vector<std::int16_t>& samples, std::uint64_t seed,
                              bool padded, std::uint64_t first = 0);

}  // namespace plovern::test
