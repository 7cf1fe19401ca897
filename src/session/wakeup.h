#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace plovern {

// A wake-up counter that one thread sleeps on and any thread bumps, the
// audio thread included: wake() takes no lock, allocates nothing and never
// blocks. A sleeper reads `generation` before it looks for work and sleeps
// only while it is unchanged, so no wake-up between the two is lost.
class Wakeup {
 public:
  std::atomic<std::uint64_t> generation{0};

  // Adds 1 to generation and wakes every waiter.
  void wake() noexcept;
  // Sleeps until generation differs from `seen` (returns at once if it does).
  void wait_for_change(std::uint64_t seen) noexcept;
  // The same, but gives up at `deadline` (steady clock); false if it did.
  bool wait_for_change_until(std::uint64_t seen,
                             std::chrono::steady_clock::time_point deadline) noexcept;
};

}  // namespace plovern
