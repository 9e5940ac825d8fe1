// Our ROM-loader client against the simulated ESP32-S3 loader on a pseudo-terminal.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "rudix/device/fixed_ports.h"
#include "rudix/flash/flasher.h"
#include "sim/romloader/romloader.h"

namespace rudix::flash {
namespace {

using device::testing::FixedPorts;
using error::ErrorKind;
using sim::romloader::LoaderConfig;
using sim::romloader::LoaderSim;

constexpr std::size_t kEightMiB = 8u << 20;

// The fixed seed makes an image repeatable, and another seed gives another image. The size must be
// at least 12288 bytes, because the fills below write up to there whatever the size is.
std::vector<std::uint8_t> random_image(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> image(size);
  std::mt19937 rng(seed);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  // Runs of 0xC0/0xDB and of one value exercise escaping and compression.
  std::fill(image.begin() + 4096, image.begin() + 8192, 0xC0);
  std::fill(image.begin() + 8192, image.begin() + 12288, 0xDB);
  return image;
}

// Members are destroyed from the last to the first, so the flasher goes before the ports and the
// simulator it talks to.
struct LoaderRig {
  std::unique_ptr<LoaderSim> sim;
  std::shared_ptr<device::SystemPorts> ports;
  device::Board board;
  std::unique_ptr<SerialFlasher> flasher;
};

// Starts a simulated loader and a flasher that finds it as the one listed port.
LoaderRig rig(LoaderConfig config, bool compress = true, LoaderTimeouts timeouts = {}) {
  LoaderRig r;
  auto sim = LoaderSim::start(config);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be used
  // in a function that returns a rig.
  EXPECT_TRUE(sim.ok());
  r.sim = std::move(sim.value());
  device::PortInfo port{r.sim->path(),         true,
                        device::kEspressifVid, device::kBootloaderPid,
                        "a0:b1:c2:d3:e4:f5",   "USB JTAG/serial debug unit"};
  r.ports = std::make_shared<device::SystemPorts>(std::make_shared<FixedPorts>(std::vector{port}),
                                                  device::termios_opener());
  r.board = *device::candidate(port);
  SerialFlasherOptions options;
  options.target = SerialFlasherOptions::Target::SimulatedPort;  // a pty has no modem lines
  options.compress = compress;
  options.timeouts = timeouts;
  // Set after the copy above, so a caller's own connect_attempts has no effect here.
  options.timeouts.connect_attempts = 2;
  r.flasher = std::make_unique<SerialFlasher>(r.ports, options);
  return r;
}

// Runs the whole path of connect, write, verify and reset once deflated and once plain, with a
// different image each time. The order of the checks matters: those on the requests come before
// reset(), while the last request is still the MD5.
TEST(SerialFlasher, WritesAnEightMebibyteImageExactly) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "deflated" : "plain");
    LoaderRig r = rig({}, compress);
    auto image = random_image(kEightMiB, compress ? 1 : 2);
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok()) << error::to_json_text(session.error());
    EXPECT_EQ((*session)->capacity(), std::optional<std::uint64_t>(kEightMiB));
    // Connecting includes the switch to the faster rate, and the simulator has followed it.
    EXPECT_EQ(r.sim->baud(), 921600u);

    std::vector<int> progress;
    auto written = (*session)->write(image, [&](int p) { progress.push_back(p); });
    ASSERT_TRUE(written.ok()) << error::to_json_text(written.error());
    // At least one report between the 0 and the 100; repeated values are allowed, falling ones are
    // not.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The MD5 is asked while the loader still listens: no _END went before it.
    auto verified = (*session)->verify(image);
    EXPECT_TRUE(verified.ok()) << error::to_json_text(verified.error());
    EXPECT_FALSE(r.sim->left_loader());
    auto ops = r.sim->requests();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), op::kFlashEnd), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), op::kFlashDeflEnd), 0);
    EXPECT_EQ(ops.back(), op::kSpiFlashMd5);
    EXPECT_TRUE((*session)->reset().ok());
    EXPECT_TRUE(r.sim->flash() == image);
    // at() throws if the register was not written, so this checks the write itself as well as its
    // value.
    EXPECT_EQ(r.sim->written_registers().at(kRtcOption1Reg), 0u);
  }
}

// The loader answers one SYNC eight times. If the seven extra replies stayed unread, they would be
// there to be mistaken for answers to the commands that follow.
TEST(SerialFlasher, SyncTakesAllEightRepliesOnce) {
  LoaderRig r = rig({});
  auto session = r.flasher->connect(r.board);
  ASSERT_TRUE(session.ok()) << error::to_json_text(session.error());
  auto ops = r.sim->requests();
  ASSERT_GE(ops.size(), 2u);
  // One SYNC was enough, and its seven extra replies were not taken for later answers.
  EXPECT_EQ(ops[0], op::kSync);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), op::kSync), 1);
  EXPECT_EQ(ops[1], op::kGetSecurityInfo);
}

// A test firmware image: a varied head, then erased flash, as board images are.
std::vector<std::uint8_t> sparse_image(std::size_t head, std::size_t size = kEightMiB) {
  // The extra 16 KiB keep the size above the 12288 bytes that random_image() needs, even for a
  // head of 0. With a head of 64 KiB and a size of 2 MiB, 80 KiB are varied and the other 1968 KiB
  // are 0xFF.
  auto image = random_image(16 * 1024 + head, 9);
  image.resize(size, 0xFF);
  return image;
}

// A small deflated block can stand for a lot of flash. At 1 s per MiB, one that inflates to 512
// KiB keeps the chip busy for about 500 ms, longer than the 400 ms command time-out, so the wait
// has to grow with the inflated size.
TEST(SerialFlasher, SparseBlocksGetTheTimeTheChipNeedsToWriteThem) {
  // The chip takes 1 s per MiB it writes; the plain command time-out is well below.
  LoaderConfig slow_chip{.write_time_per_mib = Millis{1000}};
  LoaderTimeouts timeouts;
  timeouts.command = Millis{400};
  auto image = sparse_image(64 * 1024, 2u << 20);

  LoaderRig r = rig(slow_chip, true, timeouts);
  auto session = r.flasher->connect(r.board);
  ASSERT_TRUE(session.ok()) << error::to_json_text(session.error());
  auto written = (*session)->write(image, {});
  ASSERT_TRUE(written.ok()) << error::to_json_text(written.error());
  ASSERT_TRUE((*session)->verify(image).ok());
  auto flash = r.sim->flash();
  // Compares the image's 2 MiB only, as the simulated flash is larger.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));

  // The same chip with a write allowance far below its pace: the first block that
  // inflates to a lot of erased space is not answered in time.
  timeouts.write_per_mib = Millis{10};
  // With a single attempt the time-out ends the write and is not hidden by a resend.
  timeouts.block_attempts = 1;
  // The flasher got its time-outs when it was built, so the changed ones need a new rig.
  LoaderRig hurried = rig(slow_chip, true, timeouts);
  auto again = hurried.flasher->connect(hurried.board);
  ASSERT_TRUE(again.ok());
  auto failed = (*again)->write(image, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::CableOrDisconnect);
  EXPECT_NE(failed.error().detail.find("timed out"), std::string::npos) << failed.error().detail;
}

TEST(SerialFlasher, InflatedBlockSizesAddUpToTheImage) {
  auto image = sparse_image(8 * 1024);
  // The worst-case size at first; compress2() replaces it with the real length, to which the
  // buffer is then cut.
  uLongf bound = compressBound(image.size());
  std::vector<std::uint8_t> deflated(bound);
  ASSERT_EQ(compress2(deflated.data(), &bound, image.data(), image.size(), Z_BEST_COMPRESSION),
            Z_OK);
  deflated.resize(bound);
  auto sizes = inflated_block_sizes(deflated, kFlashBlockSize);
  // Division rounded up, since the last block may be short: with blocks of 1024 bytes, 2500
  // deflated bytes make (2500 + 1023) / 1024 = 3 blocks.
  ASSERT_EQ(sizes.size(), (deflated.size() + kFlashBlockSize - 1) / kFlashBlockSize);
  // Each byte of the image is counted for one block and none is lost. The std::size_t start value
  // keeps the sum from being added up in an int.
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), image.size());
  // Erased space packs so well that some block stands for the best part of a MiB.
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 512u * 1024);
}

// The simulator refuses one block a single time. With three attempts the block is sent again and
// the image arrives whole; with one attempt the refusal ends the write as FlashFailed, not as a
// cable problem, because the loader did answer.
TEST(SerialFlasher, ARefusedBlockIsSentAgain) {
  auto image = random_image(64 * 1024, 6);
  for (int attempts : {3, 1}) {
    SCOPED_TRACE(attempts);
    LoaderTimeouts timeouts;
    timeouts.block_attempts = attempts;
    LoaderRig r = rig({.refuse_block_once = 4}, false, timeouts);
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    auto written = (*session)->write(image, {});
    if (attempts == 1) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().kind, ErrorKind::FlashFailed);
      EXPECT_NE(written.error().detail.find("flash write error"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(written.ok()) << error::to_json_text(written.error());
    ASSERT_TRUE((*session)->verify(image).ok());
    auto ops = r.sim->requests();
    // 64 KiB in blocks of 1 KiB are 64 requests, plus the one sent again. Plain mode is used so
    // that they count as kFlashData.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), op::kFlashData), 64 + 1);
  }
}

TEST(SerialFlasher, WatchdogsAreTamedOnlyOverUsbJtag) {
  using sim::romloader::RegisterWrite;
  const std::uint32_t swd_conf_before = 0x04B00000;  // what the simulated chip starts with
  // Two groups with the same pattern: the key opens the write protection, the setting is changed,
  // and a 0 closes it again. The vectors are compared in order, so a setting written before its
  // key would fail. The auto-feed bit is added to the value the register had, which keeps its
  // other bits.
  const std::vector<RegisterWrite> tamed = {
      {reg::kRtcWdtWriteProtect, reg::kRtcWdtKey, 0xFFFFFFFF},
      {reg::kRtcWdtConfig0, 0, 0xFFFFFFFF},
      {reg::kRtcWdtWriteProtect, 0, 0xFFFFFFFF},
      {reg::kSwdWriteProtect, reg::kSwdKey, 0xFFFFFFFF},
      {reg::kSwdConf, swd_conf_before | reg::kSwdAutoFeed, 0xFFFFFFFF},
      {reg::kSwdWriteProtect, 0, 0xFFFFFFFF},
  };
  struct Case {
    std::uint32_t console;
    bool tames;
  } cases[] = {{sim::romloader::kConsoleUsbJtag, true}, {sim::romloader::kConsoleUsbOtg, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    LoaderRig r = rig({.console = c.console});
    ASSERT_TRUE(r.flasher->connect(r.board).ok());
    std::vector<RegisterWrite> watchdog_writes;
    for (const RegisterWrite& w : r.sim->register_writes()) {
      // A window of 4 KiB that leaves out the other registers written while connecting. It
      // includes 0x60008090, so a write there would show up as an extra entry.
      if (w.address >= 0x60008000 && w.address < 0x60009000) watchdog_writes.push_back(w);
    }
    // 0x60008090 is a power-control register on this chip: never touched.
    EXPECT_EQ(watchdog_writes, c.tames ? tamed : std::vector<RegisterWrite>{});
  }
}

// From 0x12 to 0x1C the code is the power of two: 0x17 is 23, so 8 MiB. From 0x32 to 0x3A it is
// the same after taking off 0x20: 0x39 gives 25, so 32 MiB. 0x20 to 0x22 break the pattern and go
// on from 64 MiB. The neighbours of each range are in the table because they must give no size.
TEST(FlashSize, CapacityCodes) {
  struct Case {
    std::uint8_t code;
    std::optional<std::uint32_t> size;
  } cases[] = {
      {0x11, std::nullopt}, {0x12, 256u << 10},   {0x14, 1u << 20},     {0x17, 8u << 20},
      {0x1A, 64u << 20},    {0x1B, 128u << 20},   {0x1C, 256u << 20},   {0x1D, std::nullopt},
      {0x20, 64u << 20},    {0x21, 128u << 20},   {0x22, 256u << 20},   {0x23, std::nullopt},
      {0x31, std::nullopt}, {0x32, 256u << 10},   {0x37, 8u << 20},     {0x39, 32u << 20},
      {0x3A, 64u << 20},    {0x3B, std::nullopt}, {0x00, std::nullopt}, {0xFF, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // manufacturer 0xC8, memory type 0x40, capacity code
    EXPECT_EQ(flash_size_of(0xC8u | 0x40u << 8 | std::uint32_t{c.code} << 16), c.size);
  }
}

// A code without a known size does not stop the connection; the capacity is left empty, and the
// caller has to deal with that.
TEST(FlashSize, UnknownCodeConnectsWithTheSizeUnknown) {
  struct Case {
    std::uint8_t code;
    std::optional<std::uint64_t> capacity;
  } cases[] = {{0x39, 32u << 20}, {0x21, 128u << 20}, {0x45, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    LoaderRig r = rig({.capacity_code = c.code});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok()) << error::to_json_text(session.error());
    EXPECT_EQ((*session)->capacity(), c.capacity);
  }
}

// In these cases the loader answers SYNC but a later step of connecting fails. That still counts
// as a bootloader time-out, and the detail must say something about the cause.
TEST(SerialFlasher, ConnectFailuresAreBootloaderTimeouts) {
  struct Case {
    LoaderConfig config;
    const char* what;
  } cases[] = {
      {{.refused_ops = {op::kSpiAttach}}, "SPI_ATTACH refused"},
      {{.refused_ops = {op::kSpiSetParams}}, "SPI_SET_PARAMS refused"},
      {{.refused_ops = {op::kChangeBaudrate}}, "CHANGE_BAUDRATE refused"},
      {{.spi_stuck = true}, "SPI command never finishes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoaderRig r = rig(c.config);
    auto session = r.flasher->connect(r.board);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::BootloaderTimeout);
    EXPECT_FALSE(session.error().detail.empty());
  }
}

// Checks the simulator itself, past the flasher: the image is written through a session, then a
// bare RomLoader sends the commands by hand.
TEST(RomLoaderSim, LeavesTheLoaderAfterEndAndReadsFlashSlowly) {
  LoaderRig r = rig({});
  auto image = random_image(16 * 1024, 8);
  auto session = r.flasher->connect(r.board);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->write(image, {}).ok());
  session.value().reset();  // closes the flasher's port

  auto port =
      device::termios_opener()->open(r.sim->path(), device::PortSettings{115200, Millis{500}});
  ASSERT_TRUE(port.ok());
  RomLoader loader(*port.value(), LoaderTimeouts{.command = Millis{300}});
  // READ_FLASH_SLOW answers 64 bytes whatever the length asked, the bytes asked first.
  std::vector<std::uint8_t> where;
  // Address and length, each as four bytes with the lowest first: 100 becomes 64 00 00 00 and 10
  // becomes 0A 00 00 00 in hex.
  for (std::uint32_t v : {100u, 10u}) {
    for (int i = 0; i < 4; ++i) where.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  auto read = loader.command(0x0E, where, 0, Millis{500});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->data.size(), 64u);
  // All 64 bytes are compared, image offsets 100 to 163, and not just the 10 asked for.
  EXPECT_TRUE(std::equal(read->data.begin(), read->data.end(), image.begin() + 100));

  // The number 1 as four bytes, lowest first; on this request the simulator leaves its loader.
  std::vector<std::uint8_t> run_user_code = {1, 0, 0, 0};
  ASSERT_TRUE(loader.command(op::kFlashDeflEnd, run_user_code, 0, Millis{500}).ok());
  EXPECT_TRUE(r.sim->left_loader());
  // Nobody answers any more, so the failure is a time-out and not a refusal.
  auto md5 = loader.flash_md5(0, 1024);
  ASSERT_FALSE(md5.ok());
  EXPECT_NE(md5.error().message.find("timed out"), std::string::npos);
}

TEST(SerialFlasher, PlainWritePadsTheLastBlockWithErasedBytes) {
  LoaderRig r = rig({}, false);
  // The 7 bytes beyond 100 KiB leave the last 1 KiB block with 1017 bytes of padding.
  auto image = random_image(100 * 1024 + 7, 3);
  auto session = r.flasher->connect(r.board);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->write(image, {}).ok());
  ASSERT_TRUE((*session)->verify(image).ok());
  auto flash = r.sim->flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  // Runs to the end of the flash, so it covers the padding and the blocks that were not written.
  EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(image.size()), flash.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(SerialFlasher, FaultsGiveTheirKinds) {
  auto image = random_image(256 * 1024, 4);
  // Same size as image but another seed, so only the contents can make the verification fail.
  auto random_tail = random_image(256 * 1024, 5);

  // Another chip: refused while connecting.
  {
    LoaderRig r = rig({.chip_id = 5});
    auto session = r.flasher->connect(r.board);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::UnsupportedChip);
    EXPECT_NE(session.error().detail.find("chip id 5"), std::string::npos);
  }
  // A 4 MiB flash is reported as such (the service refuses it).
  {
    LoaderRig r = rig({.flash_size = 4u << 20});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ((*session)->capacity(), std::optional<std::uint64_t>(4u << 20));
  }
  // The link drops mid-write.
  {
    // The plain image is 256 blocks of 1 KiB, so a hang-up after 20 comes long before the end.
    LoaderRig r = rig({.hang_up_after_blocks = 20}, false);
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
    LoaderRig r = rig({.corrupt_md5 = true});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE((*session)->write(image, {}).ok());
    auto verified = (*session)->verify(image);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().kind, ErrorKind::FlashFailed);
    // A digest mismatch carries no detail, unlike the lost link above.
    EXPECT_EQ(verified.error().detail, "");
  }
  // Verifying other bytes than those written fails too.
  {
    LoaderRig r = rig({});
    auto session = r.flasher->connect(r.board);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE((*session)->write(image, {}).ok());
    // verify() goes by the image it is given, not by what the session wrote before.
    EXPECT_FALSE((*session)->verify(random_tail).ok());
  }
}

// Opening the port works, but no SYNC is answered. That must be told apart from a port that is
// gone, which is a cable problem.
TEST(SerialFlasher, SilentPortIsABootloaderTimeout) {
  auto pty = sim::console::Pty::open();  // nobody answers on the other side
  ASSERT_TRUE(pty.ok());
  device::PortInfo port{pty.value()->path(), true, device::kEspressifVid, device::kBootloaderPid};
  auto ports = std::make_shared<device::SystemPorts>(
      std::make_shared<FixedPorts>(std::vector{port}), device::termios_opener());
  SerialFlasherOptions options;
  options.target = SerialFlasherOptions::Target::SimulatedPort;
  // Two attempts of two SYNCs each keep the wait for a silent port short.
  options.timeouts.connect_attempts = 2;
  options.timeouts.syncs_per_attempt = 2;
  SerialFlasher flasher(ports, options);
  auto session = flasher.connect(*device::candidate(port));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().kind, ErrorKind::BootloaderTimeout);
}

TEST(SerialFlasher, UnlistedBoardIsACableProblem) {
  // The list of ports is empty, so the board cannot be found by its port id.
  auto ports = std::make_shared<device::SystemPorts>(
      std::make_shared<FixedPorts>(std::vector<device::PortInfo>{}), device::termios_opener());
  SerialFlasher flasher(ports);
  device::Board board{"/dev/h2-gone",         "x",
                      std::nullopt,           device::kEspressifVid,
                      device::kBootloaderPid, device::Mode::Bootloader};
  auto session = flasher.connect(board);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().kind, ErrorKind::CableOrDisconnect);
}

// The kind of the loader error decides first; for Connection and Communication the serial failure
// behind it and the port list can change the result.
TEST(Classify, LoaderFailuresToKinds) {
  using K = LoaderError::Kind;
  using device::SerialFailure;
  SerialFailure gone{SerialFailure::Code::NoDevice, ENOENT, "gone"};
  // Has the same code as the broken pipe below, so only errno can tell a held port from a lost
  // one.
  SerialFailure busy{SerialFailure::Code::Io, EBUSY, "busy"};
  SerialFailure broken{SerialFailure::Code::Io, EPIPE, "broken pipe"};
  struct Case {
    LoaderError error;
    // Whether the port is still listed after the failure. It matters for a port reported as gone
    // while communicating: if it is still listed, someone else must hold it, hence PortBusy. While
    // connecting, the same failure is a cable problem in spite of the listing.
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
    // The loader's message is passed on as the detail for each kind.
    EXPECT_EQ(err.detail, "m");
  }
}

TEST(Progress, PercentOfBlocks) {
  EXPECT_EQ(percent_of(0, 10), 0);
  EXPECT_EQ(percent_of(5, 10), 50);
  EXPECT_EQ(percent_of(10, 10), 100);
  EXPECT_EQ(percent_of(3, 1), 100);  // capped
  EXPECT_EQ(percent_of(1, 0), 100);  // a total below 2 counts as 1
  // Rounded down: 200 / 3 is 66, so 100 is not shown before the last block is done.
  EXPECT_EQ(percent_of(2, 3), 66);
}

}  // namespace
}  // namespace rudix::flash
