/*
 * Checks, on hand-built values and without opening a port, how port listings, board identities and
 * serial failures are judged. A PortInfo goes through candidate, which either rejects it or yields
 * a Board; mac_of and compatible then decide whether two boards may be the same one. The last test
 * maps a SerialFailure, together with whether the port is still listed, to the error kind a user
 * is told. Most tests are tables, so a new rule usually means a new row.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "rudix/device/board.h"
#include "rudix/device/serial.h"

namespace rudix::device {
namespace {

using error::ErrorKind;

// Fills in a product name and serial number as well, so a test that needs one missing must reset
// it, as LabelFallsBackToPortId does.
PortInfo usb_port(std::string name, std::uint16_t vid, std::uint16_t pid) {
  PortInfo p;
  p.name = std::move(name);
  p.usb = true;
  p.vid = vid;
  p.pid = pid;
  p.product = "Orvena";
  p.serial_number = "AA:BB:CC:DD:EE:01";
  return p;
}

TEST(Candidate, AcceptsOnlyOurIdsOnCallOutNodes) {
  struct Case {
    PortInfo port;
    std::optional<Mode> mode;
  } cases[] = {
      {usb_port("/dev/cu.usbmodem1101", 0x303A, 0x1001), Mode::Bootloader},
      {usb_port("/dev/ttyACM0", 0x303A, 0x841F), Mode::Running},
      {usb_port("/dev/cu.usbmodem1", 0x303A, 0x0002), std::nullopt},  // other Espressif device
      {usb_port("/dev/cu.usbmodem1", 0x1234, 0x1001), std::nullopt},  // other maker
      {usb_port("/dev/tty.usbmodem1101", 0x303A, 0x1001), std::nullopt},  // macOS dial-in twin
      {PortInfo{"/dev/ttyS0", false, 0x303A, 0x1001, {}, {}}, std::nullopt},  // not USB
  };
  // The ASSERT_EQ leaves the test on a mismatch, so *c.mode is only read when the row has a mode.
  for (const Case& c : cases) {
    auto board = candidate(c.port);
    ASSERT_EQ(board.has_value(), c.mode.has_value()) << c.port.name << " pid " << c.port.pid;
    if (board) {
      EXPECT_EQ(board->mode, *c.mode);
      EXPECT_EQ(board->port_id, c.port.name);
      EXPECT_EQ(board->pid, c.port.pid);
      EXPECT_EQ(board->label, "Orvena");
    }
  }
}

TEST(Candidate, LabelFallsBackToPortId) {
  PortInfo port = usb_port("/dev/ttyACM3", 0x303A, 0x841F);
  port.product.reset();
  EXPECT_EQ(candidate(port)->label, "/dev/ttyACM3");
}

// A MAC is exactly twelve hex digits once colons or dashes are dropped and case is lowered; other
// input gives nullopt rather than a partial address.
TEST(BoardMac, NormalisesSeparatorsAndCase) {
  struct Case {
    const char* serial;
    std::optional<std::string> mac;
  } cases[] = {
      {"A0:B1:C2:D3:E4:F5", "a0b1c2d3e4f5"},
      {"a0b1c2d3e4f5", "a0b1c2d3e4f5"},
      {"A0-B1-C2-D3-E4-F5", "a0b1c2d3e4f5"},
      {"a0b1c2d3e4f", std::nullopt},    // 11 digits
      {"a0b1c2d3e4f5a", std::nullopt},  // 13 digits
      {"g0b1c2d3e4f5", std::nullopt},   // not hex
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mac_of(c.serial), c.mac) << c.serial;
}

// Only two complete, differing MACs rule a pair out. An 11-digit serial counts as no MAC, so
// short_serial matches both a and other although those two do not match each other: the relation
// is not transitive.
TEST(Compatible, SameMacOrNoMacAtAll) {
  Board a{"/dev/a", "x", "A0:B1:C2:D3:E4:F5"};
  Board same{"/dev/b", "x", "a0b1c2d3e4f5", kEspressifVid, kBootloaderPid, Mode::Bootloader};
  Board other{"/dev/c", "x", "a0b1c2d3e4f6"};
  Board short_serial{"/dev/d", "x", "a0b1c2d3e4f"};
  Board no_serial{"/dev/e", "x", std::nullopt};
  EXPECT_TRUE(compatible(a, same));
  EXPECT_FALSE(compatible(a, other));
  EXPECT_TRUE(compatible(a, short_serial));
  EXPECT_TRUE(compatible(short_serial, other));
  EXPECT_TRUE(compatible(no_serial, a));
}

TEST(Board, EqualityIncludesSerialButJsonLeavesItOut) {
  Board a{"/dev/cu.usbmodem1101", "Orvena", "a0b1c2d3e4f5", 0x303A, 0x1001, Mode::Bootloader};
  Board b = a;
  b.serial_number = "a0b1c2d3e4f6";
  EXPECT_NE(a, b);
  // The ids are written as decimal numbers: 0x303A is 12346 and 0x1001 is 4097.
  EXPECT_EQ(to_json_value(a).dump(),
            R"({"portId":"/dev/cu.usbmodem1101","label":"Orvena","vid":12346,"pid":4097,"mode":"bootloader"})");
}

// The listed flag decides the NoDevice rows: with the same ENOENT, a port still listed is busy,
// while one no longer listed is a cable problem.
TEST(SerialError, KindsFollowTheFailure) {
  using Code = SerialFailure::Code;
  struct Case {
    SerialFailure failure;
    bool listed;
    ErrorKind kind;
  } cases[] = {
      {{Code::Io, ENOENT, "m"}, false, ErrorKind::CableOrDisconnect},
      {{Code::Io, EPIPE, "m"}, false, ErrorKind::CableOrDisconnect},
      {{Code::Io, ETIMEDOUT, "m"}, true, ErrorKind::CableOrDisconnect},
      {{Code::Io, EIO, "m"}, true, ErrorKind::CableOrDisconnect},
      // Kept out by the device node's permissions: not another program's doing.
      {{Code::Io, EACCES, "m"}, true, ErrorKind::PortPermission},
      {{Code::Io, EPERM, "m"}, true, ErrorKind::PortPermission},
      {{Code::Io, EAGAIN, "m"}, false, ErrorKind::PortBusy},
      {{Code::Io, EBUSY, "m"}, false, ErrorKind::PortBusy},
      {{Code::Io, ENOSPC, "m"}, false, ErrorKind::FlashFailed},
      {{Code::NoDevice, ENOENT, "m"}, true, ErrorKind::PortBusy},
      {{Code::NoDevice, ENOENT, "m"}, false, ErrorKind::CableOrDisconnect},
      {{Code::InvalidInput, EINVAL, "m"}, true, ErrorKind::FlashFailed},
      {{Code::Unknown, 0, "m"}, false, ErrorKind::FlashFailed},
  };
  for (const Case& c : cases) {
    auto err = serial_error(c.failure, c.listed);
    EXPECT_EQ(err.kind, c.kind) << c.failure.os_error << " listed " << c.listed;
    EXPECT_EQ(err.detail, "m");
  }
}

}  // namespace
}  // namespace rudix::device
