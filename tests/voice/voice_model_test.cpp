#include "voice/voice_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

// Counts this binary's allocations, to hold probability() to its promise.
namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace plovern {
namespace {

// A vowel-like buzz: what the model's state carries from frame to frame.
std::vector<float> buzz(std::size_t frames) {
  std::vector<float> samples(frames * VoiceActivityModel::kFrameSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 140 * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 700 * t) +
                                    0.05 * std::sin(2 * std::numbers::pi * 1200 * t));
  }
  return samples;
}

std::vector<float> run(VoiceActivityModel& model, const std::vector<float>& samples) {
  std::vector<float> out;
  for (std::size_t start = 0; start < samples.size(); start += VoiceActivityModel::kFrameSamples) {
    out.push_back(model.probability(std::span<const float, VoiceActivityModel::kFrameSamples>(
        &samples[start], VoiceActivityModel::kFrameSamples)));
  }
  return out;
}

// The equality with the reference runtime (model_equality.mjs) covers the
// values; here, that reset() forgets the stream entirely, context included.
TEST(VoiceActivityModel, ResetForgetsStateAndContext) {
  const auto samples = buzz(20);
  VoiceActivityModel fresh;
  const auto first = run(fresh, samples);
  const auto again = run(fresh, samples);
  EXPECT_NE(first, again) << "the state carried over should change the first frames";
  fresh.reset();
  EXPECT_EQ(run(fresh, samples), first);
}

// A NaN or an infinity from the device must not poison the state for the
// rest of the stream: they count as 0 and full scale, as in `pcm` events.
TEST(VoiceActivityModel, NonFiniteSamplesCountAsTheEncoderCountsThem) {
  auto poisoned = buzz(20);
  auto finite = poisoned;
  const std::size_t at = 3 * VoiceActivityModel::kFrameSamples - 10;  // spans into the context
  poisoned[at] = std::nanf("");
  poisoned[at + 1] = std::numeric_limits<float>::infinity();
  poisoned[at + 2] = -std::numeric_limits<float>::infinity();
  finite[at] = 0.0f;
  finite[at + 1] = 1.0f;
  finite[at + 2] = -1.0f;
  VoiceActivityModel a;
  VoiceActivityModel b;
  const auto probabilities = run(a, poisoned);
  EXPECT_EQ(probabilities, run(b, finite));
  for (float p : probabilities) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
}

TEST(VoiceActivityModel, ProbabilityNeverAllocates) {
  const auto samples = buzz(40);
  VoiceActivityModel model;
  const std::size_t before = allocations;
  float sum = 0.0f;
  for (std::size_t start = 0; start < samples.size(); start += VoiceActivityModel::kFrameSamples) {
    sum += model.probability(std::span<const float, VoiceActivityModel::kFrameSamples>(
        &samples[start], VoiceActivityModel::kFrameSamples));
  }
  model.reset();
  EXPECT_EQ(allocations, before);
  EXPECT_GT(sum, 0.0f);
}

}  // namespace
}  // namespace plovern
