#pragma once
// Serial ports: one open port behind a small interface, the failures it can report,
// and the rule that turns those failures into the assistant's error kinds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rudix/device/board.h"
#include "rudix/error/error.h"

namespace rudix::device {

using Millis = std::chrono::milliseconds;

// A failure of the serial layer, kept structured so the caller can classify it.
struct SerialFailure {
  enum class Code : std::uint8_t {
    Io,        // an operating-system failure; `os_error` holds errno
    NoDevice,  // the port does not exist (any more)
    InvalidInput,
    Unknown,
  };
  Code code = Code::Unknown;
  int os_error = 0;
  std::string message;

  static SerialFailure io(int err, std::string message);
  static SerialFailure io_from_errno(int err);  // message is the C library's wording
};

// A value or a SerialFailure.
template <typename T>
using SerialResult = base::Result<T, SerialFailure>;
struct Unit {};
using SerialStatus = SerialResult<Unit>;

// How a port is opened: always 8 data bits, no parity, one stop bit, no flow control.
struct PortSettings {
  int baud = 115200;
  Millis timeout{500};  // default for reads and writes
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Up to buf.size() bytes; 0 when nothing arrived within `timeout`.
  virtual SerialResult<size_t> read(std::span<std::uint8_t> buf, Millis timeout) = 0;
  // All of data, or a failure (a stalled write is a timed-out I/O failure).
  virtual SerialStatus write(std::span<const std::uint8_t> data, Millis timeout) = 0;
  virtual SerialStatus set_baud(int baud) = 0;
  virtual SerialStatus set_dtr(bool on) = 0;
  virtual SerialStatus set_rts(bool on) = 0;
  virtual SerialStatus discard_input() = 0;
  // Keeps the modem lines as they are for `d`: the steps of a reset sequence. A port
  // that records its line changes records this too.
  virtual void hold(Millis d) { std::this_thread::sleep_for(d); }
};

// Opens a port by path. Real USB ports go through libserialport; a port handed over
// by path (a pseudo-terminal of a simulator, which libserialport does not accept)
// goes through plain termios.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual SerialResult<std::unique_ptr<SerialPort>> open(const std::string& path,
                                                         const PortSettings& settings) = 0;
};
std::shared_ptr<PortOpener> libserialport_opener();
std::shared_ptr<PortOpener> termios_opener();

// Lists the system's serial ports with their USB descriptions.
class PortEnumerator {
 public:
  virtual ~PortEnumerator() = default;
  virtual SerialResult<std::vector<PortInfo>> ports() = 0;
};
std::shared_ptr<PortEnumerator> libserialport_enumerator();

// The serial-error rule: kind by failure, detail = the failure's own message.
error::AppError serial_error(const SerialFailure& failure, bool still_listed);

}  // namespace rudix::device
