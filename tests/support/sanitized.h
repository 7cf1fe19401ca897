#pragma once

namespace plovern::test {

// Built with the address or thread sanitizer: their allocators abort instead of
// failing softly, memory figures are theirs, and everything runs slower.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace plovern::test
