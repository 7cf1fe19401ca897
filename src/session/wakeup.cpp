#include "session/wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <ctime>

namespace plovern {

// The wait and the wake-up use a futex on the counter's low 32 bits rather
// than the standard atomic wait: for a 64-bit atomic that one spins through
// several sched_yield calls before it sleeps, which on a busy machine costs
// the worker a context switch per yield, on every 10 ms period. Comparing only
// the low half is safe: the full value is re-read before and after each sleep,
// and the half cannot come round to the same value while one sleep begins.
namespace {

static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
static_assert(std::endian::native == std::endian::little, "the futex word is the low half");

std::uint32_t* futex_word(std::atomic<std::uint64_t>& counter) noexcept {
  return reinterpret_cast<std::uint32_t*>(&counter);
}

}  // namespace

void Wakeup::wake() noexcept {
  generation.fetch_add(1);
  syscall(SYS_futex, futex_word(generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Wakeup::wait_for_change(std::uint64_t seen) noexcept {
  while (generation.load() == seen) {
    // Returns at once if the low half no longer equals `seen`'s (EAGAIN), on
    // a wake-up, or spuriously (EINTR); the loop tells them apart.
    syscall(SYS_futex, futex_word(generation), FUTEX_WAIT_PRIVATE, static_cast<std::uint32_t>(seen),
            nullptr, nullptr, 0);
  }
}

bool Wakeup::wait_for_change_until(std::uint64_t seen,
                                   std::chrono::steady_clock::time_point deadline) noexcept {
  while (generation.load() == seen) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return false;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
    syscall(SYS_futex, futex_word(generation), FUTEX_WAIT_PRIVATE, static_cast<std::uint32_t>(seen),
            &timeout, nullptr, 0);
  }
  return true;
}

}  // namespace plovern
