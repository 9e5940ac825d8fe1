/*
 * Picks the transport: a Sim running the program named in TAPLINE_SIM when that is set and not
 * empty, otherwise BLE.
 */
#include <cstdlib>

#include "tapline/carrier/ble.h"
#include "tapline/carrier/sim.h"

namespace tapline::carrier {

std::shared_ptr<Transport> Default() {
  const char* sim = std::getenv("TAPLINE_SIM");
  if (sim && *sim) {
    auto t = std::make_shared<Sim>();
    t->Bin = sim;
    if (const char* screen = std::getenv("TAPLINE_SIM_SCREEN")) t->Screen = screen;
    return t;
  }
  return std::make_shared<BLE>();
}

}  // namespace tapline::carrier
