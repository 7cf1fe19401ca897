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
  virtual ~Wakeup() = default;

  std::atomic<std::uint64_t> generation{0};

  // Adds 1 to generation and wakes every waiter.
  void wake() noexcept;
  // For a cancel: wakes as wake() does, and also cuts short whatever else
  // the sleeper may be waiting for meanwhile (a kind of session that waits
  // outside this counter, on a device being opened, says how). Any thread;
  // never blocks for long.
  virtual void interrupt() noexcept { wake(); }
  // Sleeps until generation differs from `seen` (returns at once if it does).
  void wait_for_change(std::uint64_t seen) noexcept;
  // The same, but gives up at `deadline` (steady clock); false if it did.
  bool wait_for_change_until(std::uint64_t seen,
                             std::chrono::steady_clock::time_point deadline) noexcept;
};

}  // namespace plovern
