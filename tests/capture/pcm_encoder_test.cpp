/*
 * Pins the base64 text of one encoded sample.
 */
#include "capture/pcm_encoder.h"

#include <gtest/gtest.h>

namespace plovern {
namespace {

TEST(PcmEncoder, OneSampleOfOneHalf) {
  const float sample = 0.5f;
  // 0.5 becomes 16384, little-endian bytes 00 40.
  EXPECT_EQ(encode_pcm(&sample, 1), "AEA=");
}

}  // namespace
}  // namespace plovern
