/*
 * Picks the transport from the environment: the simulator, or else Bluetooth.
 */
#include <cstdlib>

#include "ble/ble.h"
#include "ble/sim.h"

namespace tapline::ble {

std::shared_ptr<Transport> Default() {
  const char* sim = std::getenv("TAPLINE_SIM");
  // TAPLINE_SIM set but empty counts as unset.
  if (sim && *sim) {
    auto t = std::make_shared<Sim>();
    t->Bin = sim;
    if (const char* screen = std::getenv("TAPLINE_SIM_SCREEN")) t->Screen = screen;
    return t;
  }
  return std::make_shared<BLE>();
}

}  // namespace tapline::ble
