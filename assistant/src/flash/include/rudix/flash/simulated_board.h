#pragma once
// A board made of two simulators for end-to-end runs of the whole program: a ROM
// loader on one pseudo-terminal that, once the flasher has reset it, comes back as the
// running firmware's console on another. Everything else (the serial flasher, the
// console dialogue, re-enumeration) is the product's own code. Never used for a real
// board: the product builds its flash service with FlashService::create.

#include <memory>
#include <string>

#include "rudix/flash/flash_service.h"

namespace rudix::flash {

struct SimulatedBoardPorts {
  std::string loader;   // the ROM loader simulator's port
  std::string console;  // the firmware console simulator's port
};

// "LOADER,CONSOLE" → the two ports; nothing when either part is missing.
std::optional<SimulatedBoardPorts> parse_simulated_board(std::string_view text);

std::unique_ptr<FlashService> simulated_board_service(const SimulatedBoardPorts& ports);

}  // namespace rudix::flash
