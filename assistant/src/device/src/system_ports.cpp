/*
 * Finds boards among the machine's serial ports and talks to their firmware console. An operation
 * on a board looks its port up again by name, opens it, does its work and closes it when the port
 * object goes out of scope. Link switching sits on top of reply(), which picks the one answer line
 * out of the console's log output: status is read first, and the switch is sent only if the link
 * differs and the board is idle. Serial failures are turned into error kinds here, using a fresh
 * listing when an open fails.
 */
#include "rudix/device/system_ports.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/strings.h"

namespace rudix::device {

using error::AppError;
using error::ErrorKind;
using error::fail;

namespace {

constexpr int kTouchBaud = 1200;  // the firmware resets into its ROM loader on this rate
constexpr Millis kTouchTimeout{500};
constexpr int kConsoleBaud = 115200;
// Only the port's default; reply() passes its own timeout to each read and write.
constexpr Millis kConsoleTimeout{200};
constexpr size_t kReadChunk = 256;
// Bounds memory when a device sends data without ever sending a newline.
constexpr size_t kMaxLine = 16384;

std::string trim_right(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' ||
                     s[end - 1] == '\n' || s[end - 1] == '\v' || s[end - 1] == '\f'))
    --end;
  return std::string(s.substr(0, end));
}

}  // namespace

SystemPorts::SystemPorts() : SystemPorts(libserialport_enumerator(), libserialport_opener()) {}

SystemPorts::SystemPorts(std::shared_ptr<PortEnumerator> enumerator,
                         std::shared_ptr<PortOpener> opener, ConsoleTiming timing)
    : enumerator_(std::move(enumerator)), opener_(std::move(opener)), timing_(timing) {}

error::Result<std::vector<Board>> SystemPorts::list() {
  auto ports = enumerator_->ports();
  // No single port is concerned, so there is none that could still be listed.
  if (!ports.ok()) return serial_error(ports.error(), false);
  std::vector<Board> boards;
  for (const PortInfo& port : ports.value()) {
    if (auto board = candidate(port)) boards.push_back(std::move(*board));
  }
  std::sort(boards.begin(), boards.end(),
            [](const Board& a, const Board& b) { return a.port_id < b.port_id; });
  return boards;
}

error::Result<PortInfo> SystemPorts::usb_info(const Board& board) {
  auto ports = enumerator_->ports();
  if (!ports.ok()) return serial_error(ports.error(), false);
  for (const PortInfo& port : ports.value()) {
    if (port.name == board.port_id) return port;
  }
  return fail(ErrorKind::CableOrDisconnect);
}

bool SystemPorts::listed(std::string_view port_id) {
  auto ports = enumerator_->ports();
  if (!ports.ok()) return false;
  return std::any_of(ports.value().begin(), ports.value().end(),
                     [&](const PortInfo& p) { return p.name == port_id; });
}

AppError SystemPorts::open_error(const Board& board, const SerialFailure& failure) {
  // Enumerates again after the failure: a port that vanished since usb_info() is reported as
  // disconnected, one still present as busy.
  return serial_error(failure, listed(board.port_id));
}

error::Result<std::unique_ptr<SerialPort>> SystemPorts::open(const Board& board,
                                                             const PortSettings& settings) {
  TRY(PortInfo info, usb_info(board));
  auto port = opener_->open(info.name, settings);
  if (!port.ok()) return open_error(board, port.error());
  return std::move(port.value());
}

error::Status SystemPorts::touch(const Board& board) {
  // The rate alone is not the whole signal: DTR is raised, held for dtr_pulse and dropped while
  // the port is open at 1200 baud.
  TRY(auto port, open(board, PortSettings{kTouchBaud, kTouchTimeout}));
  auto up = port->set_dtr(true);
  if (!up.ok()) return serial_error(up.error(), false);
  port->hold(timing_.dtr_pulse);
  auto down = port->set_dtr(false);
  if (!down.ok()) return serial_error(down.error(), false);
  return error::ok();
}

error::Result<Link> SystemPorts::hid_mode(const Board& board, std::optional<Link> wanted) {
  if (board.mode == Mode::Bootloader) return fail(ErrorKind::NoDevice);  // no console there
  TRY(auto port, open(board, PortSettings{kConsoleBaud, kConsoleTimeout}));
  // The port stays open for the whole dialogue, so status and hidmode run under one exclusive
  // claim.
  return console_hid_mode(*port, wanted, timing_.reply_deadline);
}

error::Result<std::string> reply(SerialPort& port, std::string_view command, Millis deadline) {
  // Drops earlier output, so that a late answer to a previous command is not taken for this one.
  if (auto st = port.discard_input(); !st.ok()) return serial_error(st.error(), false);
  std::string line_out = std::string(command) + "\n";
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line_out.data()), line_out.size());
  if (!port.write(bytes, deadline).ok()) return fail(ErrorKind::Internal);

  // Starts after the write, which had a deadline of its own. It covers all reads together, so
  // steady log output cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string line;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    // Rounds down to whole milliseconds, so the last fraction counts as expired and read() gets at
    // least 1 ms.
    auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(ErrorKind::CableOrDisconnect);
    auto n = port.read(chunk, left);
    if (!n.ok()) return fail(ErrorKind::CableOrDisconnect);
    // A line may span several chunks and a chunk may hold several lines, so line lives outside the
    // read loop. Whatever follows the answer in its chunk is dropped.
    for (size_t i = 0; i < n.value(); ++i) {
      char c = static_cast<char>(chunk[i]);
      if (c != '\n') {
        line.push_back(c);
        if (line.size() > kMaxLine) return fail(ErrorKind::FlashFailed);
        continue;
      }
      // "0 ok usb, restarting\r" yields "ok usb, restarting"; the prefix goes here and the
      // carriage return in trim_right().
      if (base::startsWith(line, "0 ")) {
        std::string_view answer = std::string_view(line).substr(2);
        if (!base::validUtf8(answer)) return fail(ErrorKind::FlashFailed);
        return trim_right(answer);
      }
      line.clear();  // log output or another status: not our answer
    }
  }
}

error::Result<Link> console_hid_mode(SerialPort& port, std::optional<Link> wanted,
                                     Millis deadline) {
  TRY(std::string status_text, reply(port, "status", deadline));
  auto status = base::parseJson(status_text);
  if (!status) return fail(ErrorKind::FlashFailed);
  // Well-formed JSON of another shape is a console that does not speak our status
  // format (other firmware), not a broken exchange.
  if (!status->is_object()) return fail(ErrorKind::UnsupportedChip);
  auto hidm = status->find("hidm");
  std::optional<Link> current;
  // A missing key, a non-string value or an unknown link name leaves current empty, which is
  // reported as UnsupportedChip.
  if (hidm != status->end() && hidm->is_string()) current = parse_link(hidm->get<std::string>());
  if (!current) return fail(ErrorKind::UnsupportedChip);
  // Returns before the busy check, so reading the link works on a busy board too.
  if (!wanted || *wanted == *current) return *current;

  auto busy = status->find("busy");
  auto owner = status->find("owner");
  bool busy_flag = busy != status->end() && busy->is_number() && busy->get<double>() == 1;
  bool app_owned =
      owner != status->end() && owner->is_string() && owner->get<std::string>() == "app";
  if (busy_flag || app_owned) return fail(ErrorKind::BoardBusy);  // restarting would cut it off

  std::string name(link_name(*wanted));
  TRY(std::string answer, reply(port, "hidmode " + name, deadline));
  // The whole text has to match, so an answer naming the other link counts as a failure.
  if (answer != "ok " + name + ", restarting") return fail(ErrorKind::FlashFailed);
  // The board is restarting now, so the new link is not read back here; a caller that wants proof
  // has to list and ask again.
  return *current;
}

}  // namespace rudix::device
