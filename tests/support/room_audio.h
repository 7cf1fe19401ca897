// Sounds of everyday rooms for the end-of-speech tests, made from Debian's
// data: a spoken sentence (espeak-ng, digital silence around it, so where the
// speech is is known), recordings of people reading (pocketsphinx-testdata),
// instrumental music (asc-music), pink noise (sox) and synthetic typing.
// 16 kHz mono float; the tools are run through the shell and must be
// installed (scripts/setup installs them). Throws std::runtime_error when
// one fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plovern::test {

using Audio = std::vector<float>;

// Standard output of a shell command that writes raw float32 16 kHz mono.
Audio decode(const std::string& command);

// A sentence spoken by espeak-ng, at `words_per_minute`.
Audio spoken(const std::string& text, const std::string& voice = "en-us",
             unsigned words_per_minute = 175);
// A recording of pocketsphinx-testdata, by its path under the data folder
// (`librivox/...wav`, `numbers.raw`).
Audio reading(const std::string& name);
// `seconds` of one of asc-music's tracks from `offset_s` on.
Audio music(double seconds, double offset_s);
// `seconds` of pink noise (the same each time).
Audio pink_noise(double seconds);
// Keys struck 20-60 ms apart in bursts; `seed` picks the rhythm.
Audio typing(double seconds, std::uint32_t seed);
// Four talkers reading at once, `seconds` long.
Audio babble(double seconds);

// The RMS level in dBFS; of speech, the level of its frames within 30 dB of
// the loudest (the pauses between words left out).
double level_dbfs(const Audio& audio);
double speech_level_dbfs(const Audio& audio);
// `audio` scaled so that its level (speech_level_dbfs for speech) becomes `dbfs`.
Audio at_level(const Audio& audio, double dbfs, bool speech);
// `audio` scaled so that its largest sample is at `dbfs`.
Audio at_peak(const Audio& audio, double dbfs);
// The first and one past the last sample above `floor` in magnitude.
std::pair<std::size_t, std::size_t> extent(const Audio& audio, float floor = 1e-4f);

// `over` with `audio` added from sample `at` on (longer if it must be).
Audio mixed(Audio over, const Audio& audio, std::size_t at);
// As the helper will send it: 16-bit values, which the tests write back as
// their exact float samples.
std::vector<std::int16_t> as_pcm(const Audio& audio);

}  // namespace plovern::test
