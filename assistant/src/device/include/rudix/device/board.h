#pragma once
// A plugged-in board as the serial-port layer sees it, and the rules that recognise
// one among the system's serial ports and follow it across a restart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rudix::device {

// Espressif's USB vendor id; the product id tells ROM download mode from our firmware.
inline constexpr std::uint16_t kEspressifVid = 0x303A;
inline constexpr std::uint16_t kBootloaderPid = 0x1001;  // USB-Serial/JTAG in the ROM loader
inline constexpr std::uint16_t kRunningPid = 0x841F;     // the board's firmware

enum class Mode : std::uint8_t { Bootloader = 0, Running = 1 };
std::string_view mode_name(Mode mode);

// The board's keyboard/mouse link towards the phone.
enum class Link : std::uint8_t { Ble, Usb };
std::string_view link_name(Link link);
std::optional<Link> parse_link(std::string_view name);

struct Board {
  std::string port_id;  // the call-out device path
  std::string label;    // USB product string, or the port id when there is none
  std::optional<std::string> serial_number;  // for these boards: the chip's MAC
  std::uint16_t vid = kEspressifVid;
  std::uint16_t pid = kRunningPid;
  Mode mode = Mode::Running;

  bool operator==(const Board&) const = default;
};

// {"portId","label","vid","pid","mode"} in that order; the serial number stays private.
nlohmann::ordered_json to_json_value(const Board& board);

// What enumeration tells about one serial port.
struct PortInfo {
  std::string name;
  bool usb = false;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> product;

  bool operator==(const PortInfo&) const = default;
};

// A recognised board for a port description, or nothing for every other port
// (non-USB, other ids, and the macOS dial-in "/dev/tty." twin of a call-out node).
std::optional<Board> candidate(const PortInfo& port);

// The serial number without ":" and "-", lower-cased, when that is 12 hex digits.
std::optional<std::string> mac_of(std::string_view serial_number);
std::optional<std::string> board_mac(const Board& board);

// Whether `a` may be the same physical board as `b` after a restart: a board without
// a MAC cannot be told apart, so it is compatible with anything.
bool compatible(const Board& a, const Board& b);

}  // namespace rudix::device
