// Single-producer single-consumer PCM ring buffer. Each offset keeps its
// position in the low 31 bits and a wrap flag in the top bit, so a full buffer
// (same position, different flags) is told apart from an empty one without
// sacrificing a slot.
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"

namespace {

constexpr ma_uint32 kWrapFlag = 0x80000000u;
constexpr ma_uint32 kOffsetMask = 0x7FFFFFFFu;

ma_uint32 bytes_per_sample(ma_format format) {
  switch (format) {
    case ma_format_u8:
      return 1;
    case ma_format_s16:
      return 2;
    case ma_format_s24:
      return 3;
    case ma_format_s32:
    case ma_format_f32:
      return 4;
    case ma_format_unknown:
      break;
  }
  return 0;
}

ma_uint32 position(ma_uint32 encoded) {
  return encoded & kOffsetMask;
}
ma_uint32 wrap(ma_uint32 encoded) {
  return encoded & kWrapFlag;
}

// Moves an encoded offset forward by `frames`, wrapping at `capacity`.
ma_result advance(std::atomic<ma_uint32>& offset, ma_uint32 frames, ma_uint32 capacity,
                  std::memory_order order) {
  const ma_uint32 encoded = offset.load(std::memory_order_relaxed);
  const ma_uint32 next = position(encoded) + frames;
  if (frames > capacity || next > capacity) {
    return MA_INVALID_ARGS;
  }
  ma_uint32 flag = wrap(encoded);
  ma_uint32 pos = next;
  if (pos == capacity) {
    pos = 0;
    flag ^= kWrapFlag;
  }
  offset.store(flag | pos, order);
  return MA_SUCCESS;
}

}  // namespace

ma_result ma_pcm_rb_init_ex(ma_format format, ma_uint32 channels, ma_uint32 subbufferSizeInFrames,
                            ma_uint32 subbufferCount, ma_uint32 subbufferStrideInFrames,
                            void* pOptionalPreallocatedBuffer,
                            const ma_allocation_callbacks* /*pAllocationCallbacks*/,
                            ma_pcm_rb* pRB) {
  if (pRB == nullptr) {
    return MA_INVALID_ARGS;
  }
  const ma_uint32 sample_bytes = bytes_per_sample(format);
  // Only the single-sub-buffer layout is used; a stride other than the
  // sub-buffer size would only matter for several of them.
  if (sample_bytes == 0 || channels == 0 || subbufferSizeInFrames == 0 ||
      subbufferSizeInFrames > kOffsetMask || subbufferCount != 1 ||
      (subbufferStrideInFrames != 0 && subbufferStrideInFrames != subbufferSizeInFrames)) {
    return MA_INVALID_ARGS;
  }
  const std::size_t bytes_per_frame = std::size_t{sample_bytes} * channels;
  if (bytes_per_frame > 0xFFFFFFFFu) {
    return MA_INVALID_ARGS;
  }
  void* storage = pOptionalPreallocatedBuffer;
  bool owns = false;
  if (storage == nullptr) {
    storage = std::calloc(subbufferSizeInFrames, bytes_per_frame);
    if (storage == nullptr) {
      return MA_OUT_OF_MEMORY;
    }
    owns = true;
  }
  pRB->pBuffer = storage;
  pRB->subbufferSizeInFrames = subbufferSizeInFrames;
  pRB->bytesPerFrame = static_cast<ma_uint32>(bytes_per_frame);
  pRB->format = format;
  pRB->channels = channels;
  pRB->ownsBuffer = owns ? MA_TRUE : MA_FALSE;
  pRB->encodedReadOffset.store(0, std::memory_order_relaxed);
  pRB->encodedWriteOffset.store(0, std::memory_order_release);
  return MA_SUCCESS;
}

void ma_pcm_rb_uninit(ma_pcm_rb* pRB) {
  if (pRB == nullptr) {
    return;
  }
  if (pRB->ownsBuffer == MA_TRUE) {
    std::free(pRB->pBuffer);
  }
  pRB->pBuffer = nullptr;
  pRB->ownsBuffer = MA_FALSE;
  pRB->subbufferSizeInFrames = 0;
}

ma_result ma_pcm_rb_acquire_write(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut) {
  if (pRB == nullptr || pSizeInFrames == nullptr || ppBufferOut == nullptr ||
      pRB->pBuffer == nullptr) {
    return MA_INVALID_ARGS;
  }
  const ma_uint32 write = pRB->encodedWriteOffset.load(std::memory_order_relaxed);
  // Acquire: the reader's commit must be complete before we reuse its frames.
  const ma_uint32 read = pRB->encodedReadOffset.load(std::memory_order_acquire);
  const ma_uint32 capacity = pRB->subbufferSizeInFrames;
  const ma_uint32 limit =
      wrap(write) == wrap(read) ? capacity : position(read);  // end of storage, or the reader
  const ma_uint32 available = limit - position(write);
  if (*pSizeInFrames > available) {
    *pSizeInFrames = available;
  }
  *ppBufferOut =
      static_cast<unsigned char*>(pRB->pBuffer) + std::size_t{position(write)} * pRB->bytesPerFrame;
  return MA_SUCCESS;
}

ma_result ma_pcm_rb_commit_write(ma_pcm_rb* pRB, ma_uint32 sizeInFrames) {
  if (pRB == nullptr || pRB->pBuffer == nullptr) {
    return MA_INVALID_ARGS;
  }
  // Release: the frames copied in become visible with the new offset.
  return advance(pRB->encodedWriteOffset, sizeInFrames, pRB->subbufferSizeInFrames,
                 std::memory_order_release);
}

ma_result ma_pcm_rb_acquire_read(ma_pcm_rb* pRB, ma_uint32* pSizeInFrames, void** ppBufferOut) {
  if (pRB == nullptr || pSizeInFrames == nullptr || ppBufferOut == nullptr ||
      pRB->pBuffer == nullptr) {
    return MA_INVALID_ARGS;
  }
  const ma_uint32 read = pRB->encodedReadOffset.load(std::memory_order_relaxed);
  const ma_uint32 write = pRB->encodedWriteOffset.load(std::memory_order_acquire);
  const ma_uint32 limit = wrap(write) == wrap(read) ? position(write) : pRB->subbufferSizeInFrames;
  const ma_uint32 available = limit - position(read);
  if (*pSizeInFrames > available) {
    *pSizeInFrames = available;
  }
  *ppBufferOut =
      static_cast<unsigned char*>(pRB->pBuffer) + std::size_t{position(read)} * pRB->bytesPerFrame;
  return MA_SUCCESS;
}

ma_result ma_pcm_rb_commit_read(ma_pcm_rb* pRB, ma_uint32 sizeInFrames) {
  if (pRB == nullptr || pRB->pBuffer == nullptr) {
    return MA_INVALID_ARGS;
  }
  return advance(pRB->encodedReadOffset, sizeInFrames, pRB->subbufferSizeInFrames,
                 std::memory_order_release);
}
