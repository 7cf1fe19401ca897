#include <csignal>

#include "command/command_loop.h"

int main(int argc, char** argv) {
  // The helper never starts a child process, and the sound servers' client
  // library refuses to start a server for a process that ignores SIGCHLD (it
  // could not wait for it). That holds for every connection in the process,
  // the ALSA pulse plugin's and its configuration hook's included, whatever
  // the user's client.conf, its drop-ins or the X11 root window say about
  // autospawn, and it leaves the rest of the user's client settings alone.
  std::signal(SIGCHLD, SIG_IGN);
  return plovern::run_main(argc, argv);
}
