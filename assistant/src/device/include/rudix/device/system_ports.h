#pragma once
// PortWatcher over the machine's real serial ports, plus the firmware console dialogue.
// Holds no state: every operation enumerates afresh and opens a port only for itself.

#include <memory>
#include <string_view>

#include "rudix/device/port_watcher.h"
#include "rudix/device/serial.h"

namespace rudix::device {

struct ConsoleTiming {
  Millis reply_deadline{3000};  // a console that says nothing useful for this long is gone
  Millis dtr_pulse{100};        // how long DTR stays up in the 1200-baud touch
};

class SystemPorts final : public PortWatcher {
 public:
  // libserialport for enumeration and opening.
  SystemPorts();
  SystemPorts(std::shared_ptr<PortEnumerator> enumerator, std::shared_ptr<PortOpener> opener,
              ConsoleTiming timing = {});

  error::Result<std::vector<Board>> list() override;
  error::Result<Link> hid_mode(const Board& board, std::optional<Link> wanted) override;
  error::Status touch(const Board& board) override;

  // The board's port as enumeration sees it now; "cable_or_disconnect" when it is gone.
  error::Result<PortInfo> usb_info(const Board& board);
  // Maps a failure to open the board's port, counting whether the port is still listed.
  error::AppError open_error(const Board& board, const SerialFailure& failure);
  // usb_info, then open with `settings`; failures mapped as above.
  error::Result<std::unique_ptr<SerialPort>> open(const Board& board, const PortSettings& settings);
  // Whether a port of that name is listed right now (false when enumeration fails).
  bool listed(std::string_view port_id);

 private:
  std::shared_ptr<PortEnumerator> enumerator_;
  std::shared_ptr<PortOpener> opener_;
  ConsoleTiming timing_;
};

// One console exchange: sends `command` and line, returns the rest of the first line
// that starts with "0 ", trailing white space removed; other lines are log output.
error::Result<std::string> reply(SerialPort& port, std::string_view command,
                                 Millis deadline = Millis{3000});

// Reads the link with "status" and, when `wanted` differs and the board is free,
// switches it with "hidmode"; returns the link read before any change.
error::Result<Link> console_hid_mode(SerialPort& port, std::optional<Link> wanted,
                                     Millis deadline = Millis{3000});

}  // namespace rudix::device
