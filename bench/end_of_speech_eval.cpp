// The end-of-speech evaluation's engine (bench/end_of_speech_eval.py drives
// it): for each recording named on standard input (raw float32 mono 16 kHz),
// one line of JSON on standard output with where the session's rule ended
// it, the voice changes it decided, and where the model alone, through the
// same silence rule without the near-talker level, the hysteresis run or the
// input gain, would have ended it.
//
// The rule runs exactly as in a session: VoiceWatch fed in the chunks the
// session delivers (100 ms); its decisions depend on the samples alone, not on
// when they arrive, so this gives what a session playing the recording in
// real time decides, without the wait.
//
//   plovern_bench_end_of_speech [--end-on-silence-ms MS] [--threshold DBFS] < list
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/speech_rule.h"
#include "capture/voice_watch.h"
#include "voice/voice_model.h"
#include "wire/pcm_format.h"

namespace {

std::vector<float> read_samples(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The model's own output through the plain silence rule: speech while the
// probability has not fallen below the off level since it rose to the on
// level, and the end once speech was heard and `end_frames` went by without.
std::optional<std::uint64_t> plain_model_end(const std::vector<float>& samples,
                                             std::uint64_t end_frames) {
  plovern::VoiceActivityModel model;
  constexpr std::size_t kFrame = plovern::VoiceActivityModel::kFrameSamples;
  bool voice = false;
  bool heard = false;
  std::uint64_t quiet = 0;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    const float probability =
        model.probability(std::span<const float, kFrame>(samples.data() + at, kFrame));
    voice =
        probability >= (voice ? plovern::SpeechRule::kSpeechOff : plovern::SpeechRule::kSpeechOn);
    heard = heard || voice;
    quiet = voice ? 0 : quiet + 1;
    if (heard && quiet >= end_frames) {
      return at + kFrame;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned end_after_ms = 1500;
  std::optional<double> threshold;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--end-on-silence-ms") == 0) {
      end_after_ms = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--threshold") == 0) {
      threshold = std::strtod(argv[i + 1], nullptr);
    } else {
      std::cerr << "usage: plovern_bench_end_of_speech [--end-on-silence-ms MS] [--threshold DBFS]"
                   " < list of raw float32 16 kHz files\n";
      return 2;
    }
  }
  const std::uint64_t end_frames =
      (end_after_ms + plovern::SpeechRule::kFrameMs - 1) / plovern::SpeechRule::kFrameMs;
  std::string path;
  while (std::getline(std::cin, path)) {
    const std::vector<float> samples = read_samples(path);
    plovern::VoiceWatch watch(end_after_ms, threshold);
    std::string changes;
    for (std::size_t at = 0; at < samples.size() && !watch.ended(); at += plovern::kChunkFrames) {
      watch.feed(samples.data() + at,
                 std::min<std::size_t>(plovern::kChunkFrames, samples.size() - at));
      for (const plovern::VoiceWatch::Change& change : watch.changes()) {
        changes += (changes.empty() ? "" : ",") + std::string("[") +
                   (change.speaking ? "true" : "false") + "," + std::to_string(change.sample) + "]";
      }
    }
    const std::optional<std::uint64_t> plain = plain_model_end(samples, end_frames);
    std::cout << "{\"file\":\"" << path << "\",\"samples\":" << samples.size()
              << ",\"end\":" << (watch.ended() ? std::to_string(watch.end_sample()) : "null")
              << ",\"plain_end\":" << (plain ? std::to_string(*plain) : "null") << ",\"changes\":["
              << changes << "]}" << std::endl;
  }
  return 0;
}
