// Points where a test of the layer can act at a moment it could not otherwise
// reach. Null (and never called) outside those tests; set only while no
// device of the layer is open.
#pragma once

namespace plovern::audio::test_hooks {

// Called by the PulseAudio backend's start() on the owner's thread, with the
// main loop locked, just before it asks the server to uncork the stream: the
// server's state can change then while the backend cannot yet see the
// server's messages about it.
inline void (*pulse_before_uncork)() = nullptr;

}  // namespace plovern::audio::test_hooks
