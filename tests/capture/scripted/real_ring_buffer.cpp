// The project's own ring buffer under other names, so that the scripted
// ma_pcm_rb_* functions can count and fail calls while keeping its real
// storage, wrap-around and memory ordering.
#define ma_pcm_rb_init_ex real_ma_pcm_rb_init_ex
#define ma_pcm_rb_uninit real_ma_pcm_rb_uninit
#define ma_pcm_rb_acquire_write real_ma_pcm_rb_acquire_write
#define ma_pcm_rb_commit_write real_ma_pcm_rb_commit_write
#define ma_pcm_rb_acquire_read real_ma_pcm_rb_acquire_read
#define ma_pcm_rb_commit_read real_ma_pcm_rb_commit_read

#include "audio/ring_buffer.cpp"
