/*
 * Checks which transport Default() picks from the environment, and what BLE and Sim report when
 * the bus or the simulator program is absent. The settings are environment variables shared by the
 * whole process, so the tests unset them at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tapline/carrier/ble.h"
#include "tapline/carrier/sim.h"

namespace tapline::carrier {
namespace {

TEST(Default, SimulatorWhenTaplineSimIsSet) {
  setenv("TAPLINE_SIM", "/opt/sim/tapline-sim", 1);
  setenv("TAPLINE_SIM_SCREEN", "/tmp/phone.h264", 1);
  auto t = Default();
  auto* sim = dynamic_cast<Sim*>(t.get());
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->Bin, "/opt/sim/tapline-sim");
  EXPECT_EQ(sim->Screen, "/tmp/phone.h264");
  // An empty value counts as not set, so the next Default() returns the Bluetooth transport.
  setenv("TAPLINE_SIM", "", 1);
  EXPECT_NE(dynamic_cast<BLE*>(Default().get()), nullptr);
  unsetenv("TAPLINE_SIM");
  unsetenv("TAPLINE_SIM_SCREEN");
}

TEST(Default, BluetoothReportsWhyItIsUnavailableOnEveryUse) {
  // A bus nobody listens on: the same as a machine without a system bus.
  setenv("TAPLINE_BLUEZ_BUS", "unix:path=/nonexistent/bus", 1);
  BLE ble;
  auto ctx = base::Context::background();
  auto scan = ble.Scan(ctx, std::chrono::milliseconds(10));
  ASSERT_FALSE(scan.ok());
  const auto& msg = scan.error().message();
  EXPECT_EQ(msg.rfind("bluetooth unavailable: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" (is Bluetooth on, and allowed for this terminal?)"), std::string::npos);
  auto conn = ble.Connect(ctx, Found{"Tapline 6AD5"});
  ASSERT_FALSE(conn.ok());
  // The board was not scanned either, yet the bus failure is what Connect reports, in the same
  // words as Scan.
  EXPECT_EQ(conn.error().message(), msg);
  unsetenv("TAPLINE_BLUEZ_BUS");
}

TEST(Sim, ScanNeedsTheProgram) {
  Sim sim;
  sim.Bin = "/nonexistent/tapline-sim";
  auto scan = sim.Scan(base::Context::background(), std::chrono::milliseconds(10));
  ASSERT_FALSE(scan.ok());
  // Scan succeeds with a shell as the program and still lists the one simulated board, so a
  // successful scan does not prove that the program is a simulator.
  sim.Bin = "/bin/sh";
  auto found = sim.Scan(base::Context::background(), std::chrono::milliseconds(10));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "Tapline 6AD5");
  EXPECT_EQ((*found)[0].Addr, "sim");
  EXPECT_EQ(Suffix((*found)[0]), "6ad5");
}

TEST(Sim, NvsDefaultsIntoTheCacheFolder) {
  std::string dir = ::testing::TempDir();
  // TempDir() may end in a slash; removing it keeps a double slash out of the path compared below.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  dir += "/ble-cache-test";
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  auto p = defaultSimNvs();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, dir + "/tapline-sim-nvs");
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tapline::carrier
