// The console utility's entry point.
#include <cstdio>

#include "oskel/tl/command/utility_main.h"

int main(int argc, char** argv) {
  oskel::tl::utility_main(argc, argv);
  std::fflush(stdout);
  return 0;
}
