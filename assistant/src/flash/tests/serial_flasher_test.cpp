// Our ROM-loader client against the simulated ESP32-S3 loader on a pseudo-terminal.
#include <cerrno>
#include <random>

#include <gtest/gtest.h>

#include "rudix/flash/flasher.h"
#include "sim/romloader/romloader.h"

namespace rudix::flash {
namespace {

using error::ErrorKind;
using sim::romloader::LoaderConfig;
using sim::romloader::LoaderSim;

constexpr std::size_t kEightMiB = 8u << 20;

class FixedPorts final : public device::PortEnumerator {
 public:
  explicit FixedPorts(std::vector<device::PortInfo> ports) : ports_(std::move(ports)) {}
  device::SerialResult<std::vector<device::PortInfo>> ports() override { return ports_; }
  std::vector<device::PortInfo> ports_;
};

std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> image(size);
  std::mt19937 rng(seed);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  // Runs of 0xC0/0xDB and of one value exercise escaping and compression.
  std::fill(image.begin() + 4096, image.begin() + 8192, 0xC0);
  std::fill(image.begin() + 8192, image.begin() + 12288, 0xDB);
  return image;
}

struct Rig {
  std::unique_ptr<LoaderSim> sim;
  std::shared_ptr<device::SystemPorts> ports;
  device::Board board;
  std::unique_ptr<SerialFlasher> flasher;
};

Rig rig(LoaderConfig config, bool compress = true) {
  Rig r;
  auto sim = LoaderSim::start(config);
  EXPECT_TRUE(sim.ok());
  r.sim = std::move(sim.value());
  device::PortInfo port{r.sim->path(), true, device::kEspressifVid, device::kBootloaderPid,
                        "a0:b1:c2:d3:e4:f5", "USB JTAG/serial debug unit"};
  r.ports = std::make_shared<device::SystemPorts>(
      std::make_shared<FixedPorts>(std::vector{port}), device::termios_opener());
  r.board = *device::candidate(port);
  SerialFlasherOptions options;
  options.reset = SerialFlasherOptions::Reset::None;  // a pty has no modem lines
  options.compress = compress;
  options.timeouts.command = Millis{2000};
  options.timeouts.connect_attempts = 2;
  r.flasher = std::make_unique<SerialFlasher>(r.ports, options);
  return r;
}

TEST(SerialFlasher, WritesAnEightMebibyteImageExactly) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "deflated" : "plain");
    Rig r = rig({}, compress);
    auto image = random_image(kEightMiB, compress ? 1 : 2);
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok()) << error::to_json_text(session.error());
    EXPECT_EQ((*session)->capacity(), kEightMiB);
    EXPECT_EQ(r.sim->baud(), 921600u);

    std::vector<int> progress;
    auto written = (*session)->write(image, [&](int p) { progress.push_back(p); });
    ASSERT_TRUE(written.ok()) << error::to_json_text(written.error());
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    EXPECT_TRUE((*session)->verify(image).ok());
    EXPECT_TRUE((*session)->reset().ok());
    EXPECT_TRUE(r.sim->flash() == image);
    EXPECT_EQ(r.sim->written_registers().at(kRtcOption1Reg), 0u);
  }
}

TEST(SerialFlasher, PlainWritePadsTheLastBlockWithErasedBytes) {
  Rig r = rig({}, false);
  auto image = random_image(100 * 1024 + 7, 3);
  auto session = r.flasher->connect(r.board);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->write(image, {}).ok());
  ASSERT_TRUE((*session)->verify(image).ok());
  auto flash = r.sim->flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(image.size()), flash.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(SerialFlasher, FaultsGiveTheirKinds) {
  auto image = random_image(256 * 1024, 4);
  auto random_tail = random_image(256 * 1024, 5);

  // Another chip: refused while connecting.
  {
    Rig r = rig({.chip_id = 5});
    auto session = r.flasher->connect(r.board);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::UnsupportedChip);
    EXPECT_NE(session.error().detail.find("chip id 5"), std::string::npos);
  }
  // A 4 MiB flash is reported as such (the service refuses it).
  {
    Rig r = rig({.flash_size = 4u << 20});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ((*session)->capacity(), 4u << 20);
  }
  // The link drops mid-write.
  {
    Rig r = rig({.hang_up_after_blocks = 20}, false);
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    std::vector<int> progress;
    auto written = (*session)->write(image, [&](int p) { progress.push_back(p); });
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind, ErrorKind::CableOrDisconnect);
    EXPECT_FALSE(written.error().detail.empty());
    EXPECT_LT(progress.back(), 100);
  }
  // The flash reads back with another digest.
  {
    Rig r = rig({.corrupt_md5 = true});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE((*session)->write(image, {}).ok());
    auto verified = (*session)->verify(image);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().kind, ErrorKind::FlashFailed);
    EXPECT_EQ(verified.error().detail, "");
  }
  // Verifying other bytes than those written fails too.
  {
    Rig r = rig({});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE((*session)->write(image, {}).ok());
    EXPECT_FALSE((*session)->verify(random_tail).ok());
  }
}

TEST(SerialFlasher, SilentPortIsABootloaderTimeout) {
  auto pty = sim::console::Pty::open();  // nobody answers on the other side
  ASSERT_TRUE(pty.ok());
  device::PortInfo port{pty.value()->path(), true, device::kEspressifVid, device::kBootloaderPid};
  auto ports = std::make_shared<device::SystemPorts>(
      std::make_shared<FixedPorts>(std::vector{port}), device::termios_opener());
  SerialFlasherOptions options;
  options.reset = SerialFlasherOptions::Reset::None;
  options.timeouts.connect_attempts = 2;
  options.timeouts.syncs_per_attempt = 2;
  SerialFlasher flasher(ports, options);
  auto session = flasher.connect(*device::candidate(port));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().kind, ErrorKind::BootloaderTimeout);
}

TEST(SerialFlasher, UnlistedBoardIsACableProblem) {
  auto ports = std::make_shared<device::SystemPorts>(
      std::make_shared<FixedPorts>(std::vector<device::PortInfo>{}), device::termios_opener());
  SerialFlasher flasher(ports);
  device::Board board{"/dev/h2-gone", "x", std::nullopt, device::kEspressifVid,
                      device::kBootloaderPid, device::Mode::Bootloader};
  auto session = flasher.connect(board);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().kind, ErrorKind::CableOrDisconnect);
}

TEST(Classify, LoaderFailuresToKinds) {
  using K = LoaderError::Kind;
  using device::SerialFailure;
  SerialFailure gone{SerialFailure::Code::NoDevice, ENOENT, "gone"};
  SerialFailure busy{SerialFailure::Code::Io, EBUSY, "busy"};
  SerialFailure broken{SerialFailure::Code::Io, EPIPE, "broken pipe"};
  struct Case {
    LoaderError error;
    bool listed;
    ErrorKind kind;
  } cases[] = {
      {{K::ChipDetect, {}, "m"}, false, ErrorKind::UnsupportedChip},
      {{K::ChipMismatch, {}, "m"}, false, ErrorKind::UnsupportedChip},
      {{K::FlashUnsupported, {}, "m"}, false, ErrorKind::UnsupportedChip},
      {{K::Connection, {}, "m"}, false, ErrorKind::BootloaderTimeout},
      {{K::Connection, gone, "m"}, true, ErrorKind::CableOrDisconnect},  // counted as not listed
      {{K::Connection, busy, "m"}, false, ErrorKind::PortBusy},
      {{K::Communication, {}, "m"}, false, ErrorKind::CableOrDisconnect},
      {{K::Communication, broken, "m"}, false, ErrorKind::CableOrDisconnect},
      {{K::Communication, gone, "m"}, true, ErrorKind::PortBusy},
      {{K::Rejected, {}, "m"}, false, ErrorKind::FlashFailed},
  };
  for (const Case& c : cases) {
    auto err = classify(c.error, c.listed);
    EXPECT_EQ(err.kind, c.kind) << static_cast<int>(c.error.kind);
    EXPECT_EQ(err.detail, "m");
  }
}

TEST(Progress, PercentOfBlocks) {
  EXPECT_EQ(percent_of(0, 10), 0);
  EXPECT_EQ(percent_of(5, 10), 50);
  EXPECT_EQ(percent_of(10, 10), 100);
  EXPECT_EQ(percent_of(3, 1), 100);  // capped
  EXPECT_EQ(percent_of(1, 0), 100);  // a total below 2 counts as 1
  EXPECT_EQ(percent_of(2, 3), 66);
}

}  // namespace
}  // namespace rudix::flash
