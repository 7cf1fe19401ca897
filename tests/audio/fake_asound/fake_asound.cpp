// The scripted stand-in for libasound (see fake_asound.h). Defines exactly the
// libasound functions that the ALSA backend binds, with libasound's
// signatures (checked against its header).
#include "fake_asound.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Plays one mono float capture device from memory: a test queues samples, forces states and
// scripts results, and the snd_pcm functions answer from them. Both sides share the globals below
// under one mutex, so a test can drive the device while another thread reads it. Pushed samples
// wait in a queue until a read takes them in the RUNNING state or a prepare discards them. Pushes,
// reads that take samples and state changes call update_signal, which turns state, queue length
// and avail_min into a pollable eventfd. An opened device can be started at once; after a drop or
// an overrun it needs a prepare first.
struct _snd_pcm {
  int fd = -1;  // an eventfd, readable while a read has something to report
  snd_pcm_state_t state = SND_PCM_STATE_PREPARED;
  snd_pcm_uframes_t avail_min = 1;
};
struct _snd_pcm_hw_params {
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};
struct _snd_pcm_sw_params {
  snd_pcm_uframes_t avail_min = 0;
};

namespace {

// Guards the globals below and the open device's state and avail_min. It is not recursive, so code
// that already holds it must not call a function that locks it.
std::mutex mutex;
_snd_pcm* current = nullptr;
// Belongs to no particular device: open and close leave it alone, so samples pushed before an open
// can still be read after the start.
std::deque<float> data;
std::vector<int> resume_results{-EAGAIN};
std::size_t resume_next = 0;
int recover_result = 0;
// 0 means no cap on the buffer size.
snd_pcm_uframes_t max_buffer = 0;
bool signal_held = false;
fake_asound::Counts tally{};
std::string last_name;
struct StoredHint {
  std::optional<std::string> name, description, ioid;
};
std::vector<StoredHint> hint_script;

// With the lock held: keeps the descriptor readable exactly while a read
// would not return -EAGAIN.
void update_signal() {
  // While held, the descriptor keeps whatever readiness it had; hold_signal(false) works it out
  // afresh.
  if (current == nullptr || signal_held) {
    return;
  }
  // Running, it wakes once avail_min frames are there (mono: one float each).
  const bool ready = current->state == SND_PCM_STATE_RUNNING
                         ? data.size() >= std::max<snd_pcm_uframes_t>(current->avail_min, 1)
                         : current->state != SND_PCM_STATE_PREPARED;
  std::uint64_t value = 0;
  if (ready) {
    value = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(current->fd, &value, sizeof value);
  } else {
    // One read resets the eventfd's counter to zero, however many writes had added to it. The
    // descriptor is non-blocking, so draining one that is already at zero returns instead of
    // hanging with the lock held.
    [[maybe_unused]] const ssize_t ignored = ::read(current->fd, &value, sizeof value);
  }
}

// Needs the lock held. Shared by snd_pcm_prepare and snd_pcm_recover, which could not call each
// other without locking twice. A disconnected device stays so, and the failed attempt is not
// counted.
int prepare_locked(snd_pcm_t* pcm) {
  if (pcm->state == SND_PCM_STATE_DISCONNECTED) {
    return -ENODEV;
  }
  ++tally.prepares;
  pcm->state = SND_PCM_STATE_PREPARED;
  data.clear();
  update_signal();
  return 0;
}

}  // namespace

namespace fake_asound {

// Restores the scripts, the queue and the counts but not the device: one that is still open stays
// open, and the next snd_pcm_open gets -EBUSY.
void reset() {
  std::lock_guard lock(mutex);
  data.clear();
  resume_results = {-EAGAIN};
  resume_next = 0;
  recover_result = 0;
  max_buffer = 0;
  signal_held = false;
  tally = {};
  last_name.clear();
  hint_script.clear();
}

void script_max_buffer(snd_pcm_uframes_t frames) {
  std::lock_guard lock(mutex);
  max_buffer = frames;
}

// The threshold in force on the device, 1 after an open until snd_pcm_sw_params applies another,
// and 0 when no device is open.
snd_pcm_uframes_t avail_min() {
  std::lock_guard lock(mutex);
  return current != nullptr ? current->avail_min : 0;
}

void hold_signal(bool hold) {
  std::lock_guard lock(mutex);
  signal_held = hold;
  update_signal();
}

void push(const float* frames, std::size_t count) {
  std::lock_guard lock(mutex);
  data.insert(data.end(), frames, frames + count);
  update_signal();
}

// Forces a state without touching the counts or the queue; does nothing when no device is open.
void enter(snd_pcm_state_t state) {
  std::lock_guard lock(mutex);
  if (current != nullptr) {
    current->state = state;
    update_signal();
  }
}

// Needs at least one result, since snd_pcm_resume repeats the last one once the script runs out.
void script_resume(std::vector<int> results) {
  std::lock_guard lock(mutex);
  resume_results = std::move(results);
  resume_next = 0;
}

void script_recover(int result) {
  std::lock_guard lock(mutex);
  recover_result = result;
}

Counts counts() {
  std::lock_guard lock(mutex);
  return tally;
}

std::string last_open_name() {
  std::lock_guard lock(mutex);
  return last_name;
}

void script_hints(const std::vector<Hint>& hints) {
  // Keeps a null field apart from an empty string, and copies the text so that the caller's
  // strings need not outlive the call.
  const auto text = [](const char* value) {
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  std::lock_guard lock(mutex);
  hint_script.clear();
  for (const Hint& hint : hints) {
    hint_script.push_back({text(hint.name), text(hint.description), text(hint.ioid)});
  }
}

}  // namespace fake_asound

extern "C" {

int snd_lib_error_set_handler(snd_lib_error_handler_t) {
  return 0;
}

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t, int) {
  std::lock_guard lock(mutex);
  // Recorded before the busy check, so a refused open also changes the name, though it is not
  // counted in opens.
  last_name = name;
  if (current != nullptr) {
    return -EBUSY;
  }
  auto* opened = new _snd_pcm;
  opened->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  current = opened;
  ++tally.opens;
  *pcm = opened;
  return 0;
}

int snd_pcm_close(snd_pcm_t* pcm) {
  std::lock_guard lock(mutex);
  ++tally.closes;
  ::close(pcm->fd);
  if (current == pcm) {
    current = nullptr;
  }
  delete pcm;
  return 0;
}

int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t** params) {
  *params = new _snd_pcm_hw_params;
  return 0;
}
void snd_pcm_hw_params_free(snd_pcm_hw_params_t* params) {
  delete params;
}
int snd_pcm_hw_params_any(snd_pcm_t*, snd_pcm_hw_params_t*) {
  return 0;
}
int snd_pcm_hw_params_set_rate_resample(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int) {
  return 0;
}
int snd_pcm_hw_params_set_access(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_access_t access) {
  return access == SND_PCM_ACCESS_RW_INTERLEAVED ? 0 : -EINVAL;
}
// Access, format and channel count are checked because the queue holds one float per frame;
// snd_pcm_readi would miscount any other layout.
int snd_pcm_hw_params_set_format(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_format_t format) {
  return format == SND_PCM_FORMAT_FLOAT ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_channels(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int channels) {
  return channels == 1 ? 0 : -EINVAL;
}
int snd_pcm_hw_params_set_rate(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int, int) {
  return 0;
}
int snd_pcm_hw_params_set_period_size_near(snd_pcm_t*, snd_pcm_hw_params_t* params,
                                           snd_pcm_uframes_t* frames, int*) {
  params->period = *frames;
  return 0;
}
int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t*, snd_pcm_hw_params_t* params,
                                           snd_pcm_uframes_t* frames) {
  std::lock_guard lock(mutex);
  // With a cap of 1000, a request for 1600 frames is granted 1000, and the caller learns it
  // through the same pointer.
  if (max_buffer != 0) {
    *frames = std::min(*frames, max_buffer);
  }
  params->buffer = *frames;
  return 0;
}
int snd_pcm_hw_params(snd_pcm_t*, snd_pcm_hw_params_t*) {
  return 0;
}
int snd_pcm_hw_params_get_period_size(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames,
                                      int* dir) {
  *frames = params->period;
  if (dir != nullptr) {
    *dir = 0;
  }
  return 0;
}
int snd_pcm_hw_params_get_buffer_size(const snd_pcm_hw_params_t* params,
                                      snd_pcm_uframes_t* frames) {
  *frames = params->buffer;
  return 0;
}

int snd_pcm_sw_params_malloc(snd_pcm_sw_params_t** params) {
  *params = new _snd_pcm_sw_params;
  return 0;
}
void snd_pcm_sw_params_free(snd_pcm_sw_params_t* params) {
  delete params;
}
int snd_pcm_sw_params_current(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
  std::lock_guard lock(mutex);
  params->avail_min = pcm->avail_min;
  return 0;
}
int snd_pcm_sw_params_set_avail_min(snd_pcm_t*, snd_pcm_sw_params_t* params,
                                    snd_pcm_uframes_t frames) {
  params->avail_min = frames;
  return 0;
}
int snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
  std::lock_guard lock(mutex);
  // A value set in the container takes effect only here. The signal is worked out again because
  // samples already queued may now reach the threshold, or fall short of it.
  pcm->avail_min = params->avail_min;
  update_signal();
  return 0;
}

int snd_pcm_poll_descriptors_count(snd_pcm_t*) {
  return 1;
}
int snd_pcm_poll_descriptors(snd_pcm_t* pcm, struct pollfd* fds, unsigned int space) {
  if (space < 1) {
    return 0;
  }
  fds[0] = pollfd{pcm->fd, POLLIN, 0};
  return 1;
}
int snd_pcm_poll_descriptors_revents(snd_pcm_t*, struct pollfd* fds, unsigned int,
                                     unsigned short* revents) {
  *revents = static_cast<unsigned short>(fds[0].revents);
  return 0;
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
  std::lock_guard lock(mutex);
  return prepare_locked(pcm);
}

int snd_pcm_start(snd_pcm_t* pcm) {
  std::lock_guard lock(mutex);
  if (pcm->state != SND_PCM_STATE_PREPARED) {
    return -EBADFD;
  }
  ++tally.starts;
  pcm->state = SND_PCM_STATE_RUNNING;
  // Samples pushed before the start count from here on, so the descriptor may become readable at
  // once.
  update_signal();
  return 0;
}

int snd_pcm_drop(snd_pcm_t* pcm) {
  std::lock_guard lock(mutex);
  ++tally.drops;
  // A disconnection outlasts the drop. Otherwise the device is left in SETUP, where reads and
  // starts give -EBADFD until a prepare.
  if (pcm->state != SND_PCM_STATE_DISCONNECTED) {
    pcm->state = SND_PCM_STATE_SETUP;
  }
  update_signal();
  return 0;
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  std::lock_guard lock(mutex);
  switch (pcm->state) {
    case SND_PCM_STATE_RUNNING:
      break;
    case SND_PCM_STATE_PREPARED:
      return -EAGAIN;
    case SND_PCM_STATE_XRUN:
      return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
      return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
      return -ENODEV;
    default:
      return -EBADFD;
  }
  // A read takes what is there, whatever avail_min says. With 400 samples queued and 160 asked
  // for, it returns 160 and leaves 240; a second leaves 80, which at an avail_min of 160 quiets
  // the descriptor.
  const std::size_t count = std::min<std::size_t>(size, data.size());
  if (count == 0) {
    update_signal();
    return -EAGAIN;
  }
  auto* out = static_cast<float*>(buffer);
  std::copy_n(data.begin(), count, out);
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
  update_signal();
  return static_cast<snd_pcm_sframes_t>(count);
}

int snd_pcm_recover(snd_pcm_t* pcm, int error, int) {
  std::lock_guard lock(mutex);
  ++tally.recovers;
  // Only an overrun is recovered, by a prepare that empties the queue and is counted as one too.
  // Other errors, such as -ESTRPIPE, come back unchanged, unless a scripted failure replaces them.
  if (error != -EPIPE || recover_result != 0) {
    return recover_result != 0 ? recover_result : error;
  }
  return prepare_locked(pcm);
}

int snd_pcm_resume(snd_pcm_t* pcm) {
  std::lock_guard lock(mutex);
  ++tally.resumes;
  // With {-EAGAIN, 0} the first call gets -EAGAIN and each later one 0.
  const int result = resume_results[std::min(resume_next, resume_results.size() - 1)];
  ++resume_next;
  // Unlike a prepare, a resume keeps the queued samples and goes straight back to RUNNING.
  if (result == 0 && pcm->state == SND_PCM_STATE_SUSPENDED) {
    pcm->state = SND_PCM_STATE_RUNNING;
    update_signal();
  }
  return result;
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) {
  std::lock_guard lock(mutex);
  return pcm->state;
}

// The hints are copies of the script, so that a new script cannot pull them
// from under a listing.
int snd_device_name_hint(int, const char*, void*** hints) {
  std::lock_guard lock(mutex);
  // The extra zeroed slot is the null that ends the list, and snd_device_name_free_hint stops at
  // it. An empty script gives a list of just that null.
  auto** list = static_cast<void**>(std::calloc(hint_script.size() + 1, sizeof(void*)));
  if (list == nullptr) {
    return -ENOMEM;
  }
  for (std::size_t i = 0; i < hint_script.size(); ++i) {
    list[i] = new StoredHint(hint_script[i]);
  }
  *hints = list;
  return 0;
}

char* snd_device_name_get_hint(const void* hint, const char* id) {
  const auto& stored = *static_cast<const StoredHint*>(hint);
  const std::string_view field = id;
  // Any id other than NAME and DESC reads the ioid. The result is a strdup copy for the caller to
  // free, or null when the script left the field out.
  const std::optional<std::string>& value = field == "NAME"   ? stored.name
                                            : field == "DESC" ? stored.description
                                                              : stored.ioid;
  return value ? strdup(value->c_str()) : nullptr;
}

int snd_device_name_free_hint(void** hints) {
  for (void** hint = hints; *hint != nullptr; ++hint) {
    delete static_cast<StoredHint*>(*hint);
  }
  // The array came from calloc and its entries from new, so each is released its own way.
  std::free(static_cast<void*>(hints));
  return 0;
}

}  // extern "C"
