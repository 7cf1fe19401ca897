// A stand-in for libasound, built as a library whose file and soname are
// libasound.so.2. A test that links it has it loaded before the layer's
// dlopen("libasound.so.2"), which then returns it: the ALSA backend runs
// against a PCM whose data, states and failures the test scripts, so that the
// error paths that a real device rarely offers (overruns reported by the
// driver, suspend and resume, a disconnected card) run deterministically.
//
// One PCM at a time. Its data is what the test pushes; readi returns it in
// the RUNNING state, -EAGAIN when there is none, and the error of the state
// otherwise, as the kernel does: XRUN -EPIPE, SUSPENDED -ESTRPIPE,
// DISCONNECTED -ENODEV, anything else (SETUP, OPEN) -EBADFD. The device hints
// are scripted too.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fake_asound {

struct Counts {
  int opens, closes, prepares, starts, drops, recovers, resumes;
};

// Forgets the previous PCM's script and counts.
void reset();
// Frames the PCM has captured, readable once it runs. An overrun or prepare
// discards what was not read, as ALSA does.
void push(const float* frames, std::size_t count);
// Moves the running PCM into `state`; its next read reports it.
void enter(snd_pcm_state_t state);
// What each snd_pcm_resume returns, in turn; the last one repeats.
// 0 puts the PCM back to RUNNING.
void script_resume(std::vector<int> results);
// What snd_pcm_recover returns (0 by default, and then it prepares).
void script_recover(int result);
Counts counts();
// The name the last snd_pcm_open was given.
std::string last_open_name();

// One device hint; a null field is absent from the hint.
struct Hint {
  const char* name;
  const char* description;
  const char* ioid;
};
// What snd_device_name_hint lists from now on (nothing by default).
void script_hints(const std::vector<Hint>& hints);
// The largest buffer the device offers, in frames; 0 (the default) takes any.
void script_max_buffer(snd_pcm_uframes_t frames);
// The open PCM's wake-up threshold (snd_pcm_sw_params' avail_min); 0 with
// none open.
snd_pcm_uframes_t avail_min();
// While held, pushes leave the descriptor as it was: frames wait in the PCM
// as they do below a device's wake-up threshold.
void hold_signal(bool hold);

}  // namespace fake_asound
