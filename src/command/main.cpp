#include "command/command_loop.h"

int main(int argc, char** argv) {
  return plovern::run_main(argc, argv);
}
