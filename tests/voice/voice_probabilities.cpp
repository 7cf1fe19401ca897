// Prints the voice model's probability for every whole 32 ms frame of a
// stream of float32 samples (16 kHz mono, native byte order) read from the
// file named by the argument, one per line, with the state carried from frame
// to frame. The equality test compares them with the reference runtime's.
#include <cstdio>
#include <fstream>
#include <vector>

#include "voice/voice_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SAMPLES.f32\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<float> frame(plovern::VoiceActivityModel::kFrameSamples);
  plovern::VoiceActivityModel model;
  const auto bytes = static_cast<std::streamsize>(frame.size() * sizeof(float));
  while (file.read(reinterpret_cast<char*>(frame.data()), bytes)) {
    const auto samples = std::span<const float, plovern::VoiceActivityModel::kFrameSamples>(
        frame.data(), frame.size());
    std::printf("%.9g\n", static_cast<double>(model.probability(samples)));
  }
  if (!file.eof()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
