// Linked into the portable helper only (cmake/portable.cmake), which is built
// against glibc 2.31 but links Debian 12's libstdc++.a, compiled against
// glibc 2.36. That archive refers to a few C-library symbols that glibc 2.31
// lacks; defined here, the program carries them itself and runs on either.
// On a newer glibc the definitions here are still the ones the C++ runtime
// uses, so each must be right on its own, not just a placeholder.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32 sets this to nonzero while the process has only one thread, and
// the C++ runtime then skips atomic instructions in reference counts. Nothing
// here can follow thread creation, so it stays 0, "maybe threads": always
// correct, and what the runtime assumed before the flag existed.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
char __libc_single_threaded = 0;

// glibc 2.36's cryptographic random numbers, wanted by std::random_device's
// default source. From the kernel's generator like glibc's own, and, also
// like glibc's, a process without any source of randomness aborts rather
// than return predictable numbers.
std::uint32_t arc4random() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == ENOSYS) {
      break;  // a kernel older than 3.17: read the device instead
    } else if (got < 0 && errno != EINTR) {
      std::abort();
    }
  }
  if (filled < sizeof value) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    while (filled < sizeof value) {
      const ssize_t got = read(fd, bytes + filled, sizeof value - filled);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      } else if (got == 0 || errno != EINTR) {
        std::abort();
      }
    }
    close(fd);
  }
  return value;
}

}  // extern "C"
