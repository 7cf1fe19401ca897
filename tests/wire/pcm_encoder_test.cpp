#include "wire/pcm_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pcm_data.h"
#include "support/written_events.h"

namespace plovern::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reference conversion computed in double precision with each single-precision
// rounding made explicit. A float times 32767 is exact in double, so rounding
// it to float gives the correctly rounded product; the same holds for the sum.
std::int16_t reference_sample(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) return 32767;
  if (x < -1.0f) return -32767;
  const auto product = static_cast<float>(32767.0 * static_cast<double>(x));
  const double half = x >= 0.0f ? 0.5 : -0.5;
  const auto biased = static_cast<float>(static_cast<double>(product) + half);
  return static_cast<std::int16_t>(std::trunc(static_cast<double>(biased)));
}

struct WorkedCase {
  const char* name;
  std::vector<float> samples;
  std::vector<unsigned char> bytes;
  const char* text;
};

TEST(PcmEncoder, WorkedValues) {
  const float nearest_to_tie = static_cast<float>(0.5 / 32767.0);
  // Exact arithmetic would give 0 for this sample; single precision gives 1.
  ASSERT_LT(32767.0 * static_cast<double>(nearest_to_tie), 0.5);

  const std::vector<WorkedCase> cases = {
      {"one half", {0.5f}, {0x00, 0x40}, "AEA="},
      {"full scale both ways", {1.0f, -1.0f}, {0xFF, 0x7F, 0x01, 0x80}, "/38BgA=="},
      {"three samples, no padding",
       {0.25f, -0.5f, 0.0f},
       {0x00, 0x20, 0x00, 0xC0, 0x00, 0x00},
       "ACAAwAAA"},
      {"clamps",
       {2.0f, kInf, -2.0f, -kInf},
       {0xFF, 0x7F, 0xFF, 0x7F, 0x01, 0x80, 0x01, 0x80},
       "/3//fwGAAYA="},
      {"zeros and NaN", {0.0f, -0.0f, kNaN}, {0, 0, 0, 0, 0, 0}, "AAAAAAAA"},
      {"one quarter", {0.25f}, {0x00, 0x20}, "ACA="},
      {"minus one half", {-0.5f}, {0x00, 0xC0}, "AMA="},
      {"float nearest to the first tie", {nearest_to_tie}, {0x01, 0x00}, "AQA="},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = encode_pcm(c.samples.data(), c.samples.size());
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(decode_base64(text), c.bytes);
  }
}

TEST(PcmEncoder, LengthAndPaddingFollowTheSampleCount) {
  std::vector<float> samples(1600);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::sin(static_cast<float>(i) * 0.01f);
  }
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 1598u, 1599u, 1600u}) {
    SCOPED_TRACE(n);
    const std::string text = encode_pcm(samples.data(), n);
    EXPECT_EQ(text.size(), 4 * ((2 * n + 2) / 3));
    const std::size_t padding = n % 3 == 0 ? 0 : n % 3 == 1 ? 1 : 2;
    EXPECT_EQ(text.find('='), padding == 0 ? std::string::npos : text.size() - padding);
    EXPECT_EQ(decode_pcm(text).size(), n);
  }
  const std::string full = encode_pcm(samples.data(), 1600);
  EXPECT_EQ(full.size(), 4268u);
  EXPECT_EQ(full.find('='), full.size() - 1);
}

// Encodes `samples` in chunks of 1600 and checks every decoded value against
// the reference conversion.
void expect_matches_reference(const std::vector<float>& samples) {
  for (std::size_t begin = 0; begin < samples.size(); begin += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, samples.size() - begin);
    const std::vector<std::int16_t> values = decode_pcm(encode_pcm(samples.data() + begin, n));
    ASSERT_EQ(values.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float x = samples[begin + i];
      ASSERT_EQ(values[i], reference_sample(x)) << "sample " << x;
      ASSERT_NE(values[i], -32768) << "sample " << x;
      if (std::isfinite(x) && std::fabs(x) <= 1.0f) {
        // Round half away from zero, give or take the float rounding of 32767 x.
        ASSERT_LE(std::fabs(values[i] - 32767.0 * static_cast<double>(x)), 0.5 + 1e-3)
            << "sample " << x;
      }
    }
  }
}

TEST(PcmEncoder, FloatsAroundEveryTieMatchTheReference) {
  // The values halfway between two outputs are where single-precision rounding
  // decides; take the floats around each of them, on both sides of zero.
  std::vector<float> samples;
  samples.reserve(32768 * 2 * 9);
  for (int k = 0; k < 32767; ++k) {
    for (const double sign : {1.0, -1.0}) {
      float x = static_cast<float>(sign * (k + 0.5) / 32767.0);
      for (int step = 0; step < 4; ++step) x = std::nextafter(x, 0.0f);
      for (int step = 0; step < 9; ++step) {
        samples.push_back(x);
        x = std::nextafter(x, static_cast<float>(sign * 2.0));
      }
    }
  }
  expect_matches_reference(samples);
}

TEST(PcmEncoder, SweepAndSpecialValuesMatchTheReference) {
  std::vector<float> samples;
  for (int i = -1'200'000; i <= 1'200'000; ++i) {
    samples.push_back(static_cast<float>(i) / 1'000'000.0f);
  }
  for (const float edge : {1.0f, -1.0f, 0.0f, -0.0f}) {
    float up = edge;
    float down = edge;
    for (int step = 0; step < 64; ++step) {
      samples.push_back(up = std::nextafter(up, kInf));
      samples.push_back(down = std::nextafter(down, -kInf));
    }
  }
  for (const float special :
       {kInf, -kInf, kNaN, -kNaN, std::numeric_limits<float>::max(),
        std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min()}) {
    samples.push_back(special);
  }
  expect_matches_reference(samples);
}

TEST(PcmEncoder, EmitsOneCompactEventWithTheIdAsReceived) {
  const float sample = 0.5f;
  WrittenEvents out;
  out.writer().emit_pcm(
      "s\xC3\xA9"
      "ance-\xF0\x9F\x8E\x99",
      &sample, 1);
  EXPECT_EQ(out.text(),
            "{\"data\":\"AEA=\",\"sessionId\":\"s\xC3\xA9"
            "ance-\xF0\x9F\x8E\x99\",\"type\":\"pcm\"}\n");
}

TEST(PcmEncoder, EventForAFullChunkCarriesItsText) {
  std::vector<float> samples(1600, -0.25f);
  WrittenEvents out;
  out.writer().emit_pcm("abc", samples.data(), samples.size());
  const std::string line = out.text();
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto event = nlohmann::json::parse(line);
  EXPECT_EQ(event.size(), 3u);
  EXPECT_EQ(event.at("data"), encode_pcm(samples.data(), samples.size()));
  EXPECT_EQ(event.at("data").get<std::string>().size(), 4268u);
}

TEST(PcmEncoder, EachLineCarriesItsOwnIdThroughOneWriter) {
  // The writer keeps the last id's serialised form and its line buffer from
  // line to line: a new id, a refused one, a shorter line after a longer one
  // must each still come out exactly.
  const std::vector<float> samples(7, 0.5f);
  const struct {
    std::string id;
    std::size_t count;
    std::string line;  // empty: refused
  } steps[] = {
      {"a", 7, R"({"data":"AEAAQABAAEAAQABAAEA=","sessionId":"a","type":"pcm"})"},
      {"a", 1, R"({"data":"AEA=","sessionId":"a","type":"pcm"})"},
      {"b\"q", 2, R"({"data":"AEAAQA==","sessionId":"b\"q","type":"pcm"})"},
      {"bad\xFF", 1, ""},
      {"b\"q", 1, R"({"data":"AEA=","sessionId":"b\"q","type":"pcm"})"},
      {"", 1, R"({"data":"AEA=","sessionId":"","type":"pcm"})"},
      {"a", 3, R"({"data":"AEAAQABA","sessionId":"a","type":"pcm"})"},
  };
  WrittenEvents out;
  std::string expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.id);
    if (step.line.empty()) {
      EXPECT_THROW(out.writer().emit_pcm(step.id, samples.data(), step.count),
                   nlohmann::json::type_error);
    } else {
      out.writer().emit_pcm(step.id, samples.data(), step.count);
      expected += step.line + "\n";
    }
    EXPECT_EQ(out.text(), expected);
  }
}

TEST(PcmEncoder, AFailedWriteLeavesNothingBehind) {
  // An id that is not valid UTF-8 cannot be serialized: the exception reaches
  // the caller and no partial line is written.
  const float sample = 0.5f;
  WrittenEvents out;
  EXPECT_THROW(out.writer().emit_pcm("bad\xFF", &sample, 1), nlohmann::json::type_error);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace plovern::test
