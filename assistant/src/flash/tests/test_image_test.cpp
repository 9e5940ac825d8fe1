// A build without board firmware packs labelled test images: the flash service writes
// them into a simulated loader, never onto a USB board.
#include <algorithm>

#include <gtest/gtest.h>

#include "rudix/device/fixed_ports.h"
#include "rudix/flash/flash_service.h"
#include "rudix/flash/mock_flasher.h"
#include "rudix/flash/simulated_chip.h"
#include "rudix/manifest/format.h"
#include "sim/romloader/romloader.h"

namespace rudix::flash {
namespace {

using device::Board;
using device::testing::FixedPorts;
using error::ErrorKind;
using sim::romloader::LoaderSim;
using testing::SimulatedBoard;

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(TestImage, IsRecognisedByItsLabel) {
  EXPECT_TRUE(is_test_image(bytes_of(manifest::test_firmware_image("iphone"))));
  EXPECT_TRUE(is_test_image(bytes_of(manifest::test_firmware_image("android"))));
  std::string board_image(4096, '\xE9');  // an application image starts with 0xE9
  EXPECT_FALSE(is_test_image(bytes_of(board_image)));
  std::string label(manifest::kTestImageLabel);
  // One byte short of the label must already fail; a partial match is not enough.
  EXPECT_FALSE(is_test_image(bytes_of(label.substr(0, label.size() - 1))));  // cut short
}

// Both cases use the same image and the same port description and differ only in `options.target`,
// so the outcome can depend on nothing else.
TEST(TestImage, GoesToASimulatedLoaderButNeverToAUsbBoard) {
  const auto image = bytes_of(manifest::test_firmware_image("iphone"));
  struct Case {
    SerialFlasherOptions::Target target;
    std::optional<ErrorKind> refused;
  } cases[] = {
      {SerialFlasherOptions::Target::UsbBoard, ErrorKind::ChecksumMismatch},
      {SerialFlasherOptions::Target::SimulatedPort, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused ? "usb board" : "simulated loader");
    auto sim = LoaderSim::start({});
    ASSERT_TRUE(sim.ok());
    // Even the simulated case carries the USB ids of a board in its bootloader, so the port's
    // looks cannot be what lets the image through.
    device::PortInfo port{sim.value()->path(),   true,
                          device::kEspressifVid, device::kBootloaderPid,
                          "a0:b1:c2:d3:e4:f5",   "USB JTAG/serial debug unit"};
    // The port list is fixed, but opening goes through termios to the simulator's real path, so
    // the flasher talks to it as to a serial device.
    auto ports = std::make_shared<device::SystemPorts>(
        std::make_shared<FixedPorts>(std::vector{port}), device::termios_opener());
    SerialFlasherOptions options;
    options.target = c.target;
    FlashService service(std::make_shared<SimulatedBoard>(*sim.value(), *device::candidate(port)),
                         std::make_shared<SerialFlasher>(ports, options),
                         Timing{std::chrono::milliseconds(10), std::chrono::seconds(2)});

    std::vector<Stage> stages;
    auto job = service.reserve(port.name);
    ASSERT_TRUE(job.ok());
    // The digest is taken from this very image, so a ChecksumMismatch here cannot come from a
    // wrong digest; the check on the detail text below pins it to the test image rule.
    auto done = service.run_with_hid(*job, image, sha256_hex(image), std::nullopt,
                                     [&](Stage s, int) { stages.push_back(s); });
    if (c.refused) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().kind, *c.refused);
      EXPECT_NE(done.error().detail.find("test image"), std::string::npos);
      EXPECT_EQ(stages, std::vector<Stage>{Stage::VerifyImage});  // the board was never touched
      // No request reached the loader, so the refusal comes before any exchange with it, not just
      // before the first write.
      EXPECT_TRUE(sim.value()->requests().empty());
      // 0xFF is erased flash, so a single written byte with another value would show.
      auto flash = sim.value()->flash();
      EXPECT_TRUE(
          std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    } else {
      ASSERT_TRUE(done.ok()) << error::to_json_text(done.error());
      // Compares the whole contents, length included, not just the leading bytes.
      EXPECT_TRUE(sim.value()->flash() == image);
      // Reset must be the last stage reported; the stages before it are left open here.
      EXPECT_EQ(stages.back(), Stage::Reset);
    }
  }
}

TEST(TestImage, MockHardwareTakesIt) {
  auto hardware = std::make_shared<device::MockHardware>("blank");
  // The service and the flasher share one hardware object, so what the flasher changes is what the
  // service sees when it looks at the board again.
  FlashService service(hardware, std::make_shared<MockFlasher>(hardware), Timing::mock());
  const auto image = bytes_of(manifest::test_firmware_image("android"));
  // The id comes from the mock's own list, so the test does not depend on how the mock names its
  // port.
  auto job = service.reserve(hardware->list().value().at(0).port_id);
  ASSERT_TRUE(job.ok());
  auto done = service.run_with_hid(*job, image, sha256_hex(image), std::nullopt, [](Stage, int) {});
  EXPECT_TRUE(done.ok()) << error::to_json_text(done.error());
}

}  // namespace
}  // namespace rudix::flash
