/*
 * Decides which serial ports are boards and whether two listed boards could be the same one. A
 * port's USB ids pick it out and also give its mode, while the MAC read from its serial number
 * survives a change of port id. The functions keep no state; the text and JSON forms of a board
 * are built here too.
 */
#include "rudix/device/board.h"

#include <cctype>

#include "base/strings.h"

namespace rudix::device {

std::string_view mode_name(Mode mode) {
  return mode == Mode::Bootloader ? "bootloader" : "running";
}

std::string_view link_name(Link link) { return link == Link::Usb ? "usb" : "ble"; }

std::optional<Link> parse_link(std::string_view name) {
  if (name == "usb") return Link::Usb;
  if (name == "ble") return Link::Ble;
  return std::nullopt;
}

nlohmann::ordered_json to_json_value(const Board& board) {
  nlohmann::ordered_json j;
  j["portId"] = board.port_id;
  j["label"] = board.label;
  j["vid"] = board.vid;
  j["pid"] = board.pid;
  j["mode"] = mode_name(board.mode);
  return j;
}

std::optional<Board> candidate(const PortInfo& port) {
  if (!port.usb || port.vid != kEspressifVid) return std::nullopt;
  if (port.pid != kBootloaderPid && port.pid != kRunningPid) return std::nullopt;
  // macOS lists one device as both tty.* and cu.*; dropping one keeps a board from appearing
  // twice.
  if (base::startsWith(port.name, "/dev/tty.")) return std::nullopt;
  Board board;
  board.port_id = port.name;
  board.label = port.product.value_or(port.name);
  board.serial_number = port.serial_number;
  board.vid = port.vid;
  board.pid = port.pid;
  board.mode = port.pid == kBootloaderPid ? Mode::Bootloader : Mode::Running;
  return board;
}

// "A0:B1:C2:D3:E4:01" and "a0b1c2d3e401" both give "a0b1c2d3e401"; anything but 12 hex digits
// gives nullopt.
std::optional<std::string> mac_of(std::string_view serial_number) {
  std::string mac;
  for (char c : serial_number) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    mac.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (mac.size() != 12) return std::nullopt;
  return mac;
}

std::optional<std::string> board_mac(const Board& board) {
  if (!board.serial_number) return std::nullopt;
  return mac_of(*board.serial_number);
}

bool compatible(const Board& a, const Board& b) {
  auto mac_a = board_mac(a);
  auto mac_b = board_mac(b);
  // An unknown MAC rules nothing out, so true does not prove identity.
  if (!mac_a || !mac_b) return true;
  return *mac_a == *mac_b;
}

}  // namespace rudix::device
