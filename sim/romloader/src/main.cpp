// sim-romloader: a simulated ESP32-S3 ROM loader on a pseudo-terminal. Prints the port
// path, serves until standard input closes, then optionally writes the flash and the
// register writes it saw to files.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "sim/romloader/romloader.h"

// Exit status is 2 for an unknown argument, 1 when the simulator can't start and 0 once standard
// input has closed.
int main(int argc, char** argv) {
  sim::romloader::LoaderConfig config;
  std::string dump, registers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Cuts the prefix off, so "--dump=a.bin" gives "a.bin". Each branch must pass the same prefix
    // it has just tested.
    auto value = [&](const char* prefix) { return arg.substr(std::string(prefix).size()); };
    if (arg.rfind("--chip-id=", 0) == 0)
      config.chip_id = static_cast<std::uint32_t>(std::stoul(value("--chip-id=")));
    else if (arg.rfind("--flash-mib=", 0) == 0)
      config.flash_size = static_cast<std::uint32_t>(std::stoul(value("--flash-mib="))) << 20;
    else if (arg.rfind("--hang-up-after=", 0) == 0)
      config.hang_up_after_blocks =
          static_cast<std::uint32_t>(std::stoul(value("--hang-up-after=")));
    else if (arg == "--bad-md5")
      config.corrupt_md5 = true;
    else if (arg.rfind("--write-ms-per-mib=", 0) == 0)
      config.write_time_per_mib =
          std::chrono::milliseconds(std::stol(value("--write-ms-per-mib=")));
    else if (arg.rfind("--console=", 0) == 0)
      config.console = static_cast<std::uint32_t>(std::stoul(value("--console=")));
    else if (arg.rfind("--dump=", 0) == 0)
      dump = value("--dump=");
    else if (arg.rfind("--registers=", 0) == 0)
      registers = value("--registers=");
    else {
      std::cerr << "usage: sim-romloader [--chip-id=N] [--flash-mib=N] [--hang-up-after=BLOCKS] "
                   "[--bad-md5] [--write-ms-per-mib=MS] [--console=3|4] [--dump=FILE] "
                   "[--registers=FILE]\n";
      return 2;
    }
  }
  auto sim = sim::romloader::LoaderSim::start(config);
  if (!sim.ok()) {
    std::cerr << "sim-romloader: " << sim.error().message() << "\n";
    return 1;
  }
  // The flush of std::endl matters: a parent reading this through a pipe needs the path while main
  // blocks below.
  std::cout << sim.value()->path() << std::endl;
  std::string ignored;
  // Requests are served on the simulator's own thread meanwhile. Lines read here are thrown away,
  // and only end of input ends the wait.
  while (std::getline(std::cin, ignored)) {
  }
  if (!dump.empty()) {
    // A copy taken under the simulator's lock, as its thread is still running.
    auto flash = sim.value()->flash();
    std::ofstream(dump, std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
  }
  if (!registers.empty()) {  // one "address value mask" line per WRITE_REG, in hex
    std::ofstream out(registers);
    // Writes come in order of arrival, repeated ones included.
    for (const auto& w : sim.value()->register_writes()) {
      char line[64];
      // Each line takes 33 characters and a terminator, so 64 is enough. The value is what the
      // register held after the masked write, not the raw argument.
      std::snprintf(line, sizeof line, "0x%08x 0x%08x 0x%08x\n", w.address, w.value, w.mask);
      out << line;
    }
  }
  return 0;
}
