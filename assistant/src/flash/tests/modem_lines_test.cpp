// The modem-line sequences, recorded on a port whose DTR and RTS drive the simulated
// chip's USB-Serial/JTAG bridge, against the reference flasher's: the reset into the
// ROM loader, the hard reset into the firmware, a reset retried per connect attempt,
// and the 1200-baud touch of a running board.
#include <gtest/gtest.h>

#include "rudix/device/fixed_ports.h"
#include "rudix/device/line_recorder.h"
#include "rudix/flash/flasher.h"
#include "sim/console/pty.h"
#include "sim/romloader/romloader.h"

namespace rudix::flash {
namespace {

using device::testing::FixedPorts;
using device::testing::LineLog;
using device::testing::RecordingOpener;
using error::ErrorKind;
using sim::romloader::LoaderConfig;
using sim::romloader::LoaderSim;
using sim::romloader::Restart;
using States = std::vector<std::pair<bool, bool>>;  // (DTR, RTS)

// The reference flasher's USB-Serial/JTAG reset, line changes only: RTS and DTR
// down, DTR up (download boot asked), RTS up then DTR down (reset, through (1, 1)),
// RTS down (run). 100 ms between the steps.
constexpr const char* kReferenceUsbJtagReset = "R0 D0 W100 D1 W100 R1 D0 W100 R0";
// Its hard reset over USB-Serial/JTAG: an RTS pulse.
constexpr const char* kReferenceHardReset = "R1 W100 R0";

struct LineRig {
  std::unique_ptr<LoaderSim> sim;
  std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
  std::shared_ptr<device::SystemPorts> ports;
  device::Board board;
};

LineRig line_rig(LoaderConfig config, std::uint16_t pid = device::kBootloaderPid) {
  LineRig r;
  auto sim = LoaderSim::start(config);
  EXPECT_TRUE(sim.ok());
  r.sim = std::move(sim.value());
  r.log->on_change = [sim = r.sim.get()](bool dtr, bool rts) { sim->set_lines(dtr, rts); };
  device::PortInfo port{r.sim->path(),         true,
                        device::kEspressifVid, pid,
                        "a0:b1:c2:d3:e4:f5",   "USB JTAG/serial debug unit"};
  r.ports = std::make_shared<device::SystemPorts>(
      std::make_shared<FixedPorts>(std::vector{port}),
      std::make_shared<RecordingOpener>(device::termios_opener(), r.log),
      device::ConsoleTiming{Millis{300}, Millis{100}});
  r.board = *device::candidate(port);
  return r;
}

// Few SYNCs per attempt, each given time enough on a busy machine.
LoaderTimeouts quick_timeouts(int attempts) {
  LoaderTimeouts t;
  t.sync = Millis{500};
  t.syncs_per_attempt = 2;
  t.connect_attempts = attempts;
  return t;
}

TEST(ModemLines, ResetIntoTheLoaderIsTheReferenceSequence) {
  LineRig r = line_rig({.runs_firmware = true});
  auto port = r.ports->open(r.board, device::PortSettings{115200, Millis{500}});
  ASSERT_TRUE(port.ok());
  RomLoader loader(*port.value(), quick_timeouts(1));
  ASSERT_TRUE(loader.reset_into_loader().ok());
  EXPECT_EQ(r.log->changes(), kReferenceUsbJtagReset);
  // From the open state the pair reaches (0, 1) once, from (1, 1) and with download
  // asked: one restart, into the loader, which then answers.
  EXPECT_EQ(r.log->states(), (States{{true, true},
                                     {true, false},
                                     {false, false},
                                     {true, false},
                                     {true, true},
                                     {false, true},
                                     {false, false}}));
  EXPECT_EQ(r.sim->restarts(), std::vector<Restart>{Restart::loader});
  EXPECT_TRUE(loader.sync().ok());
}

TEST(ModemLines, HardResetIsAnRtsPulseIntoTheFirmware) {
  LineRig r = line_rig({});
  auto port = r.ports->open(r.board, device::PortSettings{115200, Millis{500}});
  ASSERT_TRUE(port.ok());
  RomLoader loader(*port.value(), quick_timeouts(1));
  ASSERT_TRUE(loader.reset_into_loader().ok());
  r.log->clear();
  ASSERT_TRUE(loader.hard_reset().ok());
  EXPECT_EQ(r.log->changes(), kReferenceHardReset);
  EXPECT_EQ(r.sim->restarts(), (std::vector<Restart>{Restart::loader, Restart::firmware}));
  EXPECT_TRUE(r.sim->left_loader());
}

// A reset that does not take is retried with the next connect attempt, as the
// reference flasher does; a chip that never comes up fails after every attempt had
// its reset.
TEST(ModemLines, EachConnectAttemptResetsTheChip) {
  for (int missed : {1, 2}) {
    SCOPED_TRACE(missed);
    LineRig r = line_rig({.runs_firmware = true, .missed_resets = missed});
    SerialFlasherOptions options;
    options.target = SerialFlasherOptions::Target::UsbBoard;
    options.timeouts = quick_timeouts(7);
    SerialFlasher flasher(r.ports, options);
    auto session = flasher.connect(r.board);
    ASSERT_TRUE(session.ok()) << error::to_json_text(session.error());
    // The lost resets, then one into the loader that answered (a slow machine may
    // need another attempt before the loader's answer arrives in time).
    auto restarts = r.sim->restarts();
    ASSERT_GT(restarts.size(), static_cast<std::size_t>(missed));
    for (int i = 0; i < missed; ++i) EXPECT_EQ(restarts[i], Restart::firmware) << i;
    EXPECT_EQ(restarts.back(), Restart::loader);
  }
  // A chip that never comes up: every attempt had its reset, then the time-out.
  LineRig r = line_rig({.runs_firmware = true, .missed_resets = 99});
  SerialFlasherOptions options;
  options.target = SerialFlasherOptions::Target::UsbBoard;
  options.timeouts = quick_timeouts(3);
  auto session = SerialFlasher(r.ports, options).connect(r.board);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().kind, ErrorKind::BootloaderTimeout);
  EXPECT_EQ(r.sim->restarts(), std::vector<Restart>(3, Restart::firmware));
}

TEST(ModemLines, TouchPulsesDtrAt1200Baud) {
  LineRig r = line_rig({}, device::kRunningPid);
  ASSERT_TRUE(r.ports->touch(r.board).ok());
  auto events = r.log->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().what, 'O');
  EXPECT_EQ(events.front().value, 1200);
  EXPECT_EQ(r.log->writes(), "D1 W100 D0");
}

}  // namespace
}  // namespace rudix::flash
