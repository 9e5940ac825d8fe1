// The two-simulator board used by end-to-end runs of the whole program: the ROM loader
// is flashed by the real serial flasher, and after its reset the board is found again
// on the console simulator's port, where the link is read over the firmware console.
#include <gtest/gtest.h>

#include "rudix/flash/simulated_board.h"
#include "rudix/manifest/format.h"
#include "sim/console/console.h"
#include "sim/romloader/romloader.h"

namespace rudix::flash {
namespace {

TEST(SimulatedBoard, PortsAreGivenAsLoaderCommaConsole) {
  struct Case {
    const char* text;
    std::optional<SimulatedBoardPorts> want;
  } cases[] = {
      {"/dev/pts/3,/dev/pts/4", SimulatedBoardPorts{"/dev/pts/3", "/dev/pts/4"}},
      {"/dev/pts/3", std::nullopt},
      {",/dev/pts/4", std::nullopt},
      {"/dev/pts/3,", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_simulated_board(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->loader, c.want->loader);
      EXPECT_EQ(got->console, c.want->console);
    }
  }
}

TEST(SimulatedBoard, IsFlashedAndComesBackRunningOnTheConsolePort) {
  auto loader = sim::romloader::LoaderSim::start({});
  ASSERT_TRUE(loader.ok());
  sim::console::ConsoleConfig config;
  config.hidm = "ble";
  auto console = sim::console::ConsoleSim::start(config);
  ASSERT_TRUE(console.ok());
  auto service = simulated_board_service({(*loader)->path(), (*console)->path()});

  auto boards = service->watcher().list();
  ASSERT_TRUE(boards.ok());
  ASSERT_EQ(boards->size(), 1u);
  EXPECT_EQ((*boards)[0].mode, device::Mode::Bootloader);
  EXPECT_EQ((*boards)[0].port_id, (*loader)->path());

  const std::string text = manifest::test_firmware_image("iphone");
  const std::vector<std::uint8_t> image(text.begin(), text.end());
  ASSERT_TRUE(service->auto_select((*loader)->path()).ok());
  auto job = service->reserve((*loader)->path());
  ASSERT_TRUE(job.ok());
  auto done =
      service->run_with_hid(*job, image, sha256_hex(image), device::Link::Ble, [](Stage, int) {});
  ASSERT_TRUE(done.ok()) << error::kind_name(done.error().kind) << ": " << done.error().detail;

  auto written = (*loader)->flash();
  ASSERT_GE(written.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
  auto flashed = service->flashed();
  ASSERT_TRUE(flashed.has_value());
  EXPECT_EQ(flashed->port_id, (*console)->path());
  EXPECT_EQ(flashed->mode, device::Mode::Running);
  // The wanted link was read from the running board's console; it already had it.
  auto commands = (*console)->commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "status"), commands.end());
  EXPECT_EQ((*console)->hidm(), "ble");
}

}  // namespace
}  // namespace rudix::flash
