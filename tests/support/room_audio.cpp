/*
 * Makes 16 kHz mono float audio for tests and measures, scales and mixes it. Speech, recordings,
 * music and pink noise come from shell commands whose raw output decode reads, while typing
 * computes its samples here. babble shows the usual path: read a recording, bring it to a level,
 * then add it to a sum. Sums and gains are not limited on the way; as_pcm clamps at the end.
 */
#include "support/room_audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace plovern::test {
namespace {

constexpr double kRate = 16000.0;
constexpr const char* kReadings = "/usr/share/pocketsphinx/test/data/";
// The output half of a sox command: raw floats to standard output. The spaces at both ends let
// callers put an input before it and effects after it.
constexpr const char* kToF32 = " -t f32 -r 16000 -c 1 - ";

// Makes one shell word of the text. A quote inside closes the word, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Levels in dB of whole 10 ms frames (160 samples); a shorter tail is dropped. The 1e-12 floor
// makes digital silence -120 dB instead of the logarithm of zero.
std::vector<double> frame_levels(const Audio& audio) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + 160 <= audio.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + 160; ++i) {
      sum += static_cast<double>(audio[i]) * static_cast<double>(audio[i]);
    }
    levels.push_back(10 * std::log10(std::max(sum / 160, 1e-12)));
  }
  return levels;
}

}  // namespace

Audio decode(const std::string& command) {
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) {
    throw std::runtime_error("cannot run: " + command);
  }
  Audio audio;
  std::array<float, 4096> block{};
  for (std::size_t got;
       (got = std::fread(block.data(), sizeof(float), block.size(), pipe.get())) > 0;) {
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // popen succeeds once the shell starts, so a missing program shows up here, as empty output.
  if (audio.empty()) {
    throw std::runtime_error("no audio from: " + command);
  }
  return audio;
}

Audio spoken(const std::string& text, const std::string& voice, unsigned words_per_minute) {
  return decode("espeak-ng -v " + quoted(voice) + " -s " + std::to_string(words_per_minute) +
                " --stdout " + quoted(text) + " | sox -t wav -" + kToF32);
}

Audio reading(const std::string& name) {
  const std::string path = kReadings + name;
  // Raw files have no header, so sox must be told their format.
  const std::string input =
      name.ends_with(".raw") ? "-t s16 -r 16000 -c 1 " + quoted(path) : quoted(path);
  return decode("sox " + input + kToF32);
}

Audio music(double seconds, double offset_s) {
  return decode("sox -V1 /usr/share/games/asc/music/frontiers.mp3" + std::string(kToF32) + "trim " +
                std::to_string(offset_s) + " " + std::to_string(seconds));
}

Audio pink_noise(double seconds) {
  // -R gives sox a fixed random seed, so repeated runs yield the same noise.
  return decode(std::string("sox -R -n") + kToF32 + "synth " + std::to_string(seconds) +
                " pinknoise");
}

Audio typing(double seconds, std::uint32_t seed) {
  Audio out(static_cast<std::size_t>(seconds * kRate));
  // The same seed gives the same typing. Each sample of a click also draws a number, so changing a
  // click's length alters everything after it.
  std::uint32_t state = seed * 2654435761u + 1;
  const auto uniform = [&](double low, double high) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so only the upper 24 are used, giving a
    // fraction from 0 to just under 1.
    return low + (high - low) * static_cast<double>(state >> 8) / 16777216.0;
  };
  std::size_t at = static_cast<std::size_t>(uniform(0, 0.3) * kRate);
  while (at < out.size()) {
    // A burst has 3 to 12 keys, cut short at the end of the buffer.
    for (int key = static_cast<int>(uniform(3, 13)); key > 0 && at < out.size(); --key) {
      const auto length = static_cast<std::size_t>(uniform(0.004, 0.012) * kRate);
      const double strength = uniform(0.5, 1.0);
      const double body = uniform(150, 400);
      for (std::size_t t = 0; t < length && at + t < out.size(); ++t) {
        const double time = static_cast<double>(t) / kRate;
        const double click = uniform(-1.7, 1.7) * std::exp(-time / 0.0015);
        const double thump = 0.5 * std::sin(2 * M_PI * body * time) * std::exp(-time / 0.004);
        out[at + t] += static_cast<float>(strength * (click + thump));
      }
      // Keys start at least 20 ms apart and last at most 12 ms, so they do not overlap.
      at += static_cast<std::size_t>(uniform(0.020, 0.060) * kRate);
    }
    at += static_cast<std::size_t>(uniform(0.2, 0.9) * kRate);
  }
  return out;
}

Audio babble(double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  Audio out(n);
  const char* talkers[] = {"librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                           "librivox/sense_and_sensibility_01_austen_64kb-0920.wav", "numbers.raw",
                           "cards/002.wav"};
  std::size_t offset = 0;
  for (const char* name : talkers) {
    const Audio talker = at_level(reading(name), -30, true);
    // Each talker starts at a different accumulated offset, and the modulo loops recordings
    // shorter than the result. decode rejects empty audio, so the divisor is not zero.
    offset += talker.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] += talker[(offset + i) % talker.size()];
    }
  }
  return out;
}

double level_dbfs(const Audio& audio) {
  double sum = 0;
  for (const float sample : audio) {
    sum += static_cast<double>(sample) * static_cast<double>(sample);
  }
  return 10 * std::log10(std::max(sum / static_cast<double>(audio.size()), 1e-12));
}

// Averages the power of frames within 30 dB of the loudest, so pauses do not lower the result:
// half the frames at -20 dB and half silent give -20, where level_dbfs gives about -23. Needs at
// least one whole frame of 160 samples.
double speech_level_dbfs(const Audio& audio) {
  const std::vector<double> levels = frame_levels(audio);
  const double loudest = *std::max_element(levels.begin(), levels.end());
  double sum = 0;
  std::size_t count = 0;
  for (const double level : levels) {
    if (level > loudest - 30) {
      sum += std::pow(10.0, level / 10);
      ++count;
    }
  }
  return 10 * std::log10(sum / static_cast<double>(count));
}

Audio at_level(const Audio& audio, double dbfs, bool speech) {
  const double level = speech ? speech_level_dbfs(audio) : level_dbfs(audio);
  // Decibels of amplitude, hence 20: going from -40 to -20 multiplies samples by 10.
  const auto gain = static_cast<float>(std::pow(10.0, (dbfs - level) / 20));
  Audio out(audio);
  for (float& sample : out) {
    sample *= gain;
  }
  return out;
}

Audio at_peak(const Audio& audio, double dbfs) {
  float peak = 0;
  for (const float sample : audio) {
    peak = std::max(peak, std::fabs(sample));
  }
  // Needs a nonzero sample, since the gain divides by the peak.
  const auto gain = static_cast<float>(std::pow(10.0, dbfs / 20)) / peak;
  Audio out(audio);
  for (float& sample : out) {
    sample *= gain;
  }
  return out;
}

// Returns the first loud index and one past the last: 0, 0.5, 0.2, 0 with floor 0.1 gives {1, 3}.
// With nothing loud it gives {size, 0}, so first exceeds second.
std::pair<std::size_t, std::size_t> extent(const Audio& audio, float floor) {
  const auto loud = [floor](float sample) { return std::fabs(sample) > floor; };
  const auto first = std::find_if(audio.begin(), audio.end(), loud);
  const auto last = std::find_if(audio.rbegin(), audio.rend(), loud);
  return {static_cast<std::size_t>(first - audio.begin()),
          static_cast<std::size_t>(audio.rend() - last)};
}

Audio mixed(Audio over, const Audio& audio, std::size_t at) {
  // Grows the result when the addition runs past its end; a gap between the two is filled with
  // zeros.
  over.resize(std::max(over.size(), at + audio.size()));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    over[at + i] += audio[i];
  }
  return over;
}

std::vector<std::int16_t> as_pcm(const Audio& audio) {
  std::vector<std::int16_t> out;
  out.reserve(audio.size());
  for (const float sample : audio) {
    // Clamping first keeps the rounded value within 16 bits. The factor 32767 undoes as_sample, so
    // noise values survive the round trip exactly.
    out.push_back(static_cast<std::int16_t>(
        std::lround(std::clamp(static_cast<double>(sample), -1.0, 1.0) * 32767.0)));
  }
  return out;
}

}  // namespace plovern::test
