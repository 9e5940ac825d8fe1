#include <csignal>
#include <string>
#include <vector>

#include "tapline/app/app.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tapline::app::Main(args);
}
