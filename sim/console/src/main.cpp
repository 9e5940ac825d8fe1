// sim-console: a simulated board console on a pseudo-terminal. Prints the port path,
// then serves until standard input closes.
#include <iostream>
#include <string>

#include "sim/console/console.h"

int main(int argc, char** argv) {
  sim::console::ConsoleConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--hidm=", 0) == 0) config.hidm = arg.substr(7);
    else if (arg == "--busy") config.busy = 1;
    else if (arg == "--owner-app") config.owner = "app";
    else {
      std::cerr << "usage: sim-console [--hidm=usb|ble] [--busy] [--owner-app]\n";
      return 2;
    }
  }
  auto sim = sim::console::ConsoleSim::start(config);
  if (!sim.ok()) {
    std::cerr << "sim-console: " << sim.error().message() << "\n";
    return 1;
  }
  std::cout << sim.value()->path() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
