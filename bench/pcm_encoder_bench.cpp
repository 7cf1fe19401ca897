// Cost of turning one 100 ms chunk (1600 samples) into a `pcm` event, and of
// the silence detector's pass over it (sessions that end on silence), beside
// the cost of merely copying its 3200 PCM bytes. The worker does this once per
// chunk while the microphone keeps filling the ring buffer, so the figure to
// watch is the time per chunk against the 100 ms the chunk lasts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "capture/audio_watch.h"
#include "capture/voice_watch.h"
#include "wire/event_writer.h"
#include "wire/pcm_encoder.h"

namespace plovern {
namespace {

constexpr std::size_t kChunk = 1600;
constexpr double kChunkSeconds = 0.1;

// Speech-like test signal: a few tones plus noise, with the odd clipped peak.
std::vector<float> chunk_of_audio() {
  std::vector<float> samples(kChunk);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < kChunk; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    const float t = static_cast<float>(i) / 16000.0f;
    samples[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * t) +
                 0.2f * std::sin(2.0f * 3.14159265f * 1330.0f * t) + 0.1f * noise;
  }
  samples[100] = 1.3f;
  samples[900] = -1.2f;
  return samples;
}

class NullSink final : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

void per_chunk_counters(benchmark::State& state) {
  const auto samples = static_cast<std::int64_t>(kChunk);
  state.SetItemsProcessed(state.iterations() * samples);
  state.SetBytesProcessed(state.iterations() * 2 * samples);
}

void BM_memcpy_3200_bytes(benchmark::State& state) {
  std::vector<std::int16_t> source(kChunk, 0x1234);
  std::vector<std::int16_t> target(kChunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.data());
    std::memcpy(target.data(), source.data(), 2 * kChunk);
    benchmark::ClobberMemory();
  }
  per_chunk_counters(state);
}
BENCHMARK(BM_memcpy_3200_bytes)->Unit(benchmark::kMicrosecond);

void BM_encode_pcm(benchmark::State& state) {
  const std::vector<float> samples = chunk_of_audio();
  for (auto _ : state) {
    benchmark::DoNotOptimize(samples.data());
    std::string text = encode_pcm(samples.data(), samples.size());
    benchmark::DoNotOptimize(text.data());
  }
  per_chunk_counters(state);
}
BENCHMARK(BM_encode_pcm)->Unit(benchmark::kMicrosecond);

void BM_emit_pcm_to_null(benchmark::State& state) {
  const std::vector<float> samples = chunk_of_audio();
  const std::string session_id = "bench-session";
  NullSink sink;
  std::ostream out(&sink);
  EventWriter events(out);
  for (auto _ : state) {
    events.emit_pcm(session_id, samples.data(), samples.size());
  }
  per_chunk_counters(state);
}
BENCHMARK(BM_emit_pcm_to_null)->Unit(benchmark::kMicrosecond);

// A session that ends on silence or watches the voice also runs each chunk
// through the voice-activity model and the end-of-speech rule once it is
// sent: their cost beside the encoder's, per chunk.
void BM_voice_watch(benchmark::State& state) {
  const std::vector<float> samples = chunk_of_audio();
  VoiceWatch watch(0, std::nullopt);
  for (auto _ : state) {
    watch.feed(samples.data(), samples.size());
    benchmark::DoNotOptimize(watch.changes().data());
    benchmark::ClobberMemory();
  }
  per_chunk_counters(state);
}
BENCHMARK(BM_voice_watch)->Unit(benchmark::kMicrosecond);

// A session with levelIntervalMs 50 and watchInput hears each chunk after it
// is encoded: the levels and the input's state of one chunk (two level
// lines), per chunk.
void BM_audio_watch(benchmark::State& state) {
  const std::vector<float> samples = chunk_of_audio();
  AudioWatch watch(50, true, "bench-session");
  for (auto _ : state) {
    watch.check_muted(false);
    watch.hear(samples.data(), samples.size());
    benchmark::DoNotOptimize(watch.lines().data());
    watch.clear_lines();
    benchmark::ClobberMemory();
  }
  per_chunk_counters(state);
}
BENCHMARK(BM_audio_watch)->Unit(benchmark::kMicrosecond);

// Console output as usual, then the figures that matter side by side.
class ChunkReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_repetitions the mean stands for the repetitions.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (!run.error_occurred && (run.run_type == Run::RT_Iteration || mean)) {
        // Every benchmark here reports in microseconds per chunk. CPU time is
        // the steadier figure on a shared machine; wall time is shown beside it.
        times_[run.run_name.function_name] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const auto copy = times_.find("BM_memcpy_3200_bytes");
    if (copy == times_.end()) {
      return;
    }
    std::printf("\nPer 1600-sample chunk (100 ms of audio), CPU time:\n");
    for (const auto& [name, time] : times_) {
      std::printf(
          "  %-22s %9.3f us (wall %9.3f us)  %7.1fx memcpy  %7.4f%% of the chunk's duration\n",
          name.c_str(), time.cpu, time.wall, time.cpu / copy->second.cpu,
          100.0 * time.cpu / (kChunkSeconds * 1e6));
    }
  }

 private:
  struct Time {
    double cpu;
    double wall;
  };
  std::map<std::string, Time> times_;
};

}  // namespace
}  // namespace plovern

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  plovern::ChunkReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
