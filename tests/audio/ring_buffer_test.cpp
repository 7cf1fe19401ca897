// The PCM ring buffer: whole capacity usable, contiguous regions that stop at
// the end of the storage or at the other side, refused over-commits, and one
// writer thread plus one reader thread moving frames without loss, reordering
// or tearing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace plovern::test {
namespace {

// Frames carry their sequence number as their bit pattern, so a reader can
// tell which frame it got without caring about float values.
float frame_for(std::uint32_t sequence) {
  float frame;
  std::memcpy(&frame, &sequence, sizeof frame);
  return frame;
}

std::uint32_t sequence_of(float frame) {
  std::uint32_t sequence;
  std::memcpy(&sequence, &frame, sizeof sequence);
  return sequence;
}

class RingBuffer : public ::testing::Test {
 protected:
  void SetUp() override { init(kCapacity); }
  void TearDown() override { ma_pcm_rb_uninit(&rb_); }

  void init(ma_uint32 capacity) {
    ASSERT_EQ(ma_pcm_rb_init_ex(ma_format_f32, 1, capacity, 1, 0, nullptr, nullptr, &rb_),
              MA_SUCCESS);
  }

  // Acquires up to `wanted` frames for writing, fills them with the next
  // sequence numbers and commits them; returns how many were granted.
  ma_uint32 write(ma_uint32 wanted) {
    ma_uint32 frames = wanted;
    void* region = nullptr;
    EXPECT_EQ(ma_pcm_rb_acquire_write(&rb_, &frames, &region), MA_SUCCESS);
    auto* out = static_cast<float*>(region);
    for (ma_uint32 i = 0; i < frames; ++i) {
      out[i] = frame_for(next_write_++);
    }
    EXPECT_EQ(ma_pcm_rb_commit_write(&rb_, frames), MA_SUCCESS);
    return frames;
  }

  // Acquires up to `wanted` frames for reading, checks they continue the
  // sequence and commits them; returns how many were granted.
  ma_uint32 read(ma_uint32 wanted) {
    ma_uint32 frames = wanted;
    void* region = nullptr;
    EXPECT_EQ(ma_pcm_rb_acquire_read(&rb_, &frames, &region), MA_SUCCESS);
    const auto* in = static_cast<const float*>(region);
    for (ma_uint32 i = 0; i < frames; ++i) {
      EXPECT_EQ(sequence_of(in[i]), next_read_++);
    }
    EXPECT_EQ(ma_pcm_rb_commit_read(&rb_, frames), MA_SUCCESS);
    return frames;
  }

  // What an acquire would grant without committing anything.
  ma_uint32 writable(ma_uint32 wanted = 0xFFFFFFFFu) {
    void* region = nullptr;
    EXPECT_EQ(ma_pcm_rb_acquire_write(&rb_, &wanted, &region), MA_SUCCESS);
    return wanted;
  }
  ma_uint32 readable(ma_uint32 wanted = 0xFFFFFFFFu) {
    void* region = nullptr;
    EXPECT_EQ(ma_pcm_rb_acquire_read(&rb_, &wanted, &region), MA_SUCCESS);
    return wanted;
  }

  static constexpr ma_uint32 kCapacity = 100;
  ma_pcm_rb rb_{};
  std::uint32_t next_write_ = 0;
  std::uint32_t next_read_ = 0;
};

TEST_F(RingBuffer, EmptyBufferOffersWholeCapacityToWriterAndNothingToReader) {
  EXPECT_EQ(readable(), 0u);
  EXPECT_EQ(writable(), kCapacity);
  EXPECT_EQ(writable(30), 30u);  // a smaller request is granted as asked
}

TEST_F(RingBuffer, WholeCapacityIsUsableAndFullIsNotMistakenForEmpty) {
  EXPECT_EQ(write(kCapacity), kCapacity);
  EXPECT_EQ(writable(), 0u);
  EXPECT_EQ(readable(), kCapacity);
  EXPECT_EQ(read(kCapacity), kCapacity);
  EXPECT_EQ(readable(), 0u);
  EXPECT_EQ(writable(), kCapacity);
}

TEST_F(RingBuffer, WriterStopsAtTheEndOfStorageThenAtTheReader) {
  write(70);
  read(40);
  // Free space straddles the end: 30 frames up to the end, then 40 before
  // the reader.
  EXPECT_EQ(write(50), 30u);
  EXPECT_EQ(write(50), 40u);
  EXPECT_EQ(writable(), 0u);  // exactly full, across the wrap
  EXPECT_EQ(readable(), 60u);
  // Stored frames wrap too: the reader gets them in two pieces, in order.
  EXPECT_EQ(read(kCapacity), 60u);
  EXPECT_EQ(read(kCapacity), 40u);
  EXPECT_EQ(readable(), 0u);
  EXPECT_EQ(next_read_, next_write_);
}

TEST_F(RingBuffer, FlagsStayConsistentOverManyWraps) {
  // Odd sizes make every position and both wrap parities meet each other.
  for (ma_uint32 round = 0; round < 1000; ++round) {
    const ma_uint32 chunk = 1 + (round * 37) % kCapacity;
    ma_uint32 written = 0;
    while (written < chunk) {
      written += write(chunk - written);
    }
    ma_uint32 taken = 0;
    while (taken < chunk) {
      const ma_uint32 got = read(chunk - taken);
      ASSERT_GT(got, 0u);
      taken += got;
    }
    ASSERT_EQ(readable(), 0u);
    // Empty again: the writer may run to the end of the storage.
    ASSERT_EQ(writable(), kCapacity - next_write_ % kCapacity) << "round " << round;
  }
}

TEST_F(RingBuffer, CommitsPastTheEndOfStorageAreRefusedAndChangeNothing) {
  write(90);
  read(20);
  struct Case {
    const char* name;
    ma_result (*commit)(ma_pcm_rb*, ma_uint32);
    ma_uint32 frames;
  };
  const Case cases[] = {
      {"write one past the end", ma_pcm_rb_commit_write, 11},
      {"write more than the capacity", ma_pcm_rb_commit_write, kCapacity + 1},
      {"write that overflows 32 bits", ma_pcm_rb_commit_write, 0xFFFFFFFFu},
      {"read one past the end", ma_pcm_rb_commit_read, 81},
      {"read that overflows 32 bits", ma_pcm_rb_commit_read, 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.commit(&rb_, c.frames), MA_INVALID_ARGS) << c.name;
  }
  EXPECT_EQ(writable(), 10u);
  EXPECT_EQ(readable(), 70u);
  // The state is intact: the remaining frames still come out in order.
  EXPECT_EQ(read(kCapacity), 70u);
  EXPECT_EQ(write(kCapacity), 10u);
  EXPECT_EQ(write(kCapacity), 90u);
  EXPECT_EQ(read(kCapacity), 10u);
  EXPECT_EQ(read(kCapacity), 90u);
}

TEST(RingBufferInit, RefusesLayoutsItCannotServeAndLeavesNothingAllocated) {
  struct Case {
    const char* name;
    ma_format format;
    ma_uint32 channels, frames, count, stride;
  };
  const Case cases[] = {
      {"unknown format", ma_format_unknown, 1, 80000, 1, 0},
      {"no channels", ma_format_f32, 0, 80000, 1, 0},
      {"no frames", ma_format_f32, 1, 0, 1, 0},
      {"frames beyond the offset range", ma_format_f32, 1, 0x80000000u, 1, 0},
      {"several sub-buffers", ma_format_f32, 1, 80000, 2, 0},
  };
  for (const Case& c : cases) {
    ma_pcm_rb rb{};
    EXPECT_EQ(
        ma_pcm_rb_init_ex(c.format, c.channels, c.frames, c.count, c.stride, nullptr, nullptr, &rb),
        MA_INVALID_ARGS)
        << c.name;
    EXPECT_EQ(rb.pBuffer, nullptr) << c.name;
  }
  EXPECT_EQ(ma_pcm_rb_init_ex(ma_format_f32, 1, 80000, 1, 0, nullptr, nullptr, nullptr),
            MA_INVALID_ARGS);
}

// One writer thread and one reader thread, each taking pseudo-random chunk
// sizes so that partial grants, wraps and the full and empty states all occur
// under contention. Every frame carries its sequence number; the reader checks
// each one, so a lost, repeated, reordered or torn frame fails the test.
struct StressCase {
  const char* name;
  ma_uint32 capacity;
  ma_uint32 max_chunk;
  std::uint64_t frames;
};

class RingBufferStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingBufferStress, WriterAndReaderThreadsMoveEveryFrameInOrder) {
  const StressCase& param = GetParam();
  const std::uint64_t total = param.frames;
  ma_pcm_rb rb{};
  ASSERT_EQ(ma_pcm_rb_init_ex(ma_format_f32, 1, param.capacity, 1, 0, nullptr, nullptr, &rb),
            MA_SUCCESS);

  const auto started = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::uint32_t lcg = 12345;
    std::uint64_t sent = 0;
    std::uint32_t sequence = 0;
    while (sent < total) {
      lcg = lcg * 1664525u + 1013904223u;
      ma_uint32 frames = 1 + (lcg >> 8) % param.max_chunk;
      if (frames > total - sent) {
        frames = static_cast<ma_uint32>(total - sent);
      }
      void* region = nullptr;
      if (ma_pcm_rb_acquire_write(&rb, &frames, &region) != MA_SUCCESS) {
        ADD_FAILURE() << "acquire_write failed";
        return;
      }
      if (frames == 0) {
        std::this_thread::yield();  // full: the machine's cores are shared
        continue;
      }
      auto* out = static_cast<float*>(region);
      for (ma_uint32 i = 0; i < frames; ++i) {
        out[i] = frame_for(sequence++);
      }
      if (ma_pcm_rb_commit_write(&rb, frames) != MA_SUCCESS) {
        ADD_FAILURE() << "commit_write failed";
        return;
      }
      sent += frames;
    }
  });

  std::uint32_t lcg = 777;
  std::uint64_t received = 0;
  std::uint32_t expected = 0;
  bool in_order = true;
  while (received < total && in_order) {
    lcg = lcg * 1664525u + 1013904223u;
    ma_uint32 frames = 1 + (lcg >> 8) % param.max_chunk;
    void* region = nullptr;
    ASSERT_EQ(ma_pcm_rb_acquire_read(&rb, &frames, &region), MA_SUCCESS);
    if (frames == 0) {
      std::this_thread::yield();
      continue;
    }
    const auto* in = static_cast<const float*>(region);
    for (ma_uint32 i = 0; i < frames; ++i) {
      if (sequence_of(in[i]) != expected) {
        ADD_FAILURE() << "frame " << received + i << " carries " << sequence_of(in[i])
                      << ", expected " << expected;
        in_order = false;
        break;
      }
      ++expected;
    }
    ASSERT_EQ(ma_pcm_rb_commit_read(&rb, frames), MA_SUCCESS);
    received += frames;
  }
  if (!in_order) {
    // Let the writer finish by draining whatever it still sends.
    while (received < total) {
      ma_uint32 frames = param.max_chunk;
      void* region = nullptr;
      ma_pcm_rb_acquire_read(&rb, &frames, &region);
      ma_pcm_rb_commit_read(&rb, frames);
      received += frames;
    }
  }
  writer.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("[ figures  ] %s: %llu frames in %.2f s (%.1f Mframes/s)\n", param.name,
              static_cast<unsigned long long>(total), took.count(),
              static_cast<double>(total) / took.count() / 1e6);

  EXPECT_EQ(received, total);
  ma_uint32 left = 0xFFFFFFFFu;
  void* region = nullptr;
  ASSERT_EQ(ma_pcm_rb_acquire_read(&rb, &left, &region), MA_SUCCESS);
  EXPECT_EQ(left, 0u);
  ma_pcm_rb_uninit(&rb);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingBufferStress,
                         ::testing::Values(
                             // The capture code's layout and a period-sized chunk.
                             StressCase{"capture_sized", 80000, 1600, 100'000'000},
                             // Chunks larger than the storage: the full and empty states dominate.
                             StressCase{"tiny", 61, 97, 5'000'000}),
                         [](const ::testing::TestParamInfo<StressCase>& test) {
                           return test.param.name;
                         });

}  // namespace
}  // namespace plovern::test
