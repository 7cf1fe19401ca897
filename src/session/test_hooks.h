// Points where a test build of the helper can act at a moment a test could
// not otherwise reach. Null (and never called) in the shipped helper, which
// sets none; a test build sets them in its main, before any thread starts.
#pragma once

namespace plovern::session_test_hooks {

// Called by a session's worker right after its final event has been written,
// before the controller counts the session as ended.
inline void (*after_final_event)() = nullptr;

}  // namespace plovern::session_test_hooks
