// Cost of the voice-activity model per second of audio (31 frames of 32 ms),
// beside the cost of encoding that second as `pcm` events, which every
// session pays: sessions that end on silence or watch the voice run both.
// The budget is 1.5 ms of CPU per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "voice/voice_model.h"
#include "wire/pcm_encoder.h"

namespace plovern {
namespace {

constexpr std::size_t kFrames = 31;
constexpr std::size_t kSamples = kFrames * VoiceActivityModel::kFrameSamples;
constexpr double kSeconds = static_cast<double>(kSamples) / 16000.0;

// Speech-like: a gliding voiced buzz in syllables, with noise between them.
std::vector<float> audio() {
  std::vector<float> samples(kSamples);
  std::uint32_t state = 12345;
  double phase = 0.0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    const double t = static_cast<double>(i) / 16000.0;
    phase +=
        2.0 * std::numbers::pi * (120.0 + 40.0 * std::sin(2.0 * std::numbers::pi * t)) / 16000.0;
    const double syllable = std::max(0.0, std::sin(2.0 * std::numbers::pi * 4.0 * t));
    const double voice =
        std::sin(phase) + 0.5 * std::sin(3.0 * phase) + 0.25 * std::sin(7.0 * phase);
    samples[i] = static_cast<float>(0.2 * syllable * voice + 0.01 * noise);
  }
  return samples;
}

void per_second_counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSamples));
}

void run_frames(VoiceActivityModel& model, const std::vector<float>& samples, std::size_t frame) {
  benchmark::DoNotOptimize(
      model.probability(std::span<const float, VoiceActivityModel::kFrameSamples>(
          &samples[frame * VoiceActivityModel::kFrameSamples], VoiceActivityModel::kFrameSamples)));
}

void BM_voice_model(benchmark::State& state) {
  const std::vector<float> samples = audio();
  VoiceActivityModel model;
  for (auto _ : state) {
    for (std::size_t frame = 0; frame < kFrames; ++frame) run_frames(model, samples, frame);
  }
  per_second_counters(state);
}
BENCHMARK(BM_voice_model)->Unit(benchmark::kMicrosecond);

// In a session the model runs once per 32 ms, between which the rest of the
// process (and the machine) have the caches: the same with its weights
// evicted before every frame (the eviction itself is not timed).
void BM_voice_model_cold_cache(benchmark::State& state) {
  const std::vector<float> samples = audio();
  std::vector<std::uint8_t> other(8u << 20);
  VoiceActivityModel model;
  for (auto _ : state) {
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      state.PauseTiming();
      for (std::size_t i = 0; i < other.size(); i += 64)
        other[i] = static_cast<std::uint8_t>(i + frame);
      benchmark::ClobberMemory();
      state.ResumeTiming();
      run_frames(model, samples, frame);
    }
  }
  per_second_counters(state);
}
BENCHMARK(BM_voice_model_cold_cache)->Unit(benchmark::kMicrosecond);

// The peer: the same second of audio as `pcm` event payloads, in the
// session's 100 ms chunks.
void BM_encode_pcm(benchmark::State& state) {
  const std::vector<float> samples = audio();
  constexpr std::size_t kChunk = 1600;
  for (auto _ : state) {
    for (std::size_t start = 0; start < kSamples; start += kChunk) {
      std::string text = encode_pcm(&samples[start], std::min(kChunk, kSamples - start));
      benchmark::DoNotOptimize(text.data());
    }
  }
  per_second_counters(state);
}
BENCHMARK(BM_encode_pcm)->Unit(benchmark::kMicrosecond);

class SecondReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (!run.error_occurred && (run.run_type == Run::RT_Iteration || mean)) {
        cpu_us_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const auto peer = cpu_us_.find("BM_encode_pcm");
    if (peer == cpu_us_.end()) return;
    std::printf("\nCPU per second of audio (budget for the voice model: 1.5 ms):\n");
    for (const auto& [name, us] : cpu_us_) {
      const double ms_per_second = us / 1000.0 / kSeconds;
      std::printf("  %-26s %7.3f ms  %6.2fx encode_pcm  %7.4f%% of one core\n", name.c_str(),
                  ms_per_second, us / peer->second, ms_per_second / 10.0);
    }
  }

 private:
  std::map<std::string, double> cpu_us_;
};

}  // namespace
}  // namespace plovern

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plovern::SecondReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
