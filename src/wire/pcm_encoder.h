#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovern {

// RFC 4648 standard alphabet, NUL-terminated.
inline constexpr char kBase64Alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One float sample to 16-bit PCM: clamped to +-32767, scaled by 32767 in
// single precision, rounded half away from zero; NaN gives 0.
std::int16_t pcm_sample(float x) noexcept;
// pcm_sample of each of `count` samples, widened to 32 bits, into `out`: the
// very values a `pcm` event carries for them, a block at a time.
void pcm_samples(const float* samples, std::size_t count, std::int32_t* out) noexcept;

// Length of the base64 text of `count` samples.
std::size_t encoded_pcm_size(std::size_t count) noexcept;

// Writes the base64 text of the little-endian 16-bit PCM of `samples` at
// `out` (encoded_pcm_size(count) characters) and returns its end.
char* encode_pcm_into(char* out, const float* samples, std::size_t count) noexcept;

// Base64 text of the little-endian 16-bit PCM of `samples`.
std::string encode_pcm(const float* samples, std::size_t count);

// Builds whole `pcm` event lines (with their '\n'), byte for byte what
// EventWriter::emit would write for the same event, in one buffer that is
// reused from line to line. A session sends thousands of lines under one id,
// so the id is serialised once and kept: no line allocates once the buffer has
// grown to the longest one. Not thread-safe: one owner, or one lock.
class PcmLine {
 public:
  // The line for `count` (>= 1) samples, followed by `after` (whole lines
  // already serialised), valid until the next call. Throws
  // json::type_error (316) when the session id is not valid UTF-8.
  std::string_view build(const std::string& session_id, const float* samples, std::size_t count,
                         std::string_view after = {});

 private:
  std::string line_;
  std::string id_;       // the session id whose serialised form is kept
  std::string id_json_;  // its serialised form; empty before the first line
};

}  // namespace plovern
