// The helper with each session's worker held back for 300 ms after its final
// event, before the controller counts the session as ended: the window in
// which a start used to be refused although the parent had read `stopped`.
// A test build of the binary, so that the shipped one has no such seam.
#include <chrono>
#include <csignal>
#include <thread>

#include "command/command_loop.h"
#include "session/test_hooks.h"

int main(int argc, char** argv) {
  std::signal(SIGCHLD, SIG_IGN);  // as the shipped helper's main
  plovern::session_test_hooks::after_final_event = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  return plovern::run_main(argc, argv);
}
