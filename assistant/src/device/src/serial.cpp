/*
 * Implements the serial port interface twice, over libserialport and over plain termios, and sorts
 * their failures into error kinds. Both openers follow the same path: open the device, claim it
 * exclusively, hand it to an owning port object, then configure it, so that a failure in the last
 * step is cleaned up by the destructor. Errors travel as SerialFailure values that keep errno, and
 * serial_error() turns them into what the user is told. A port object keeps the claim for its
 * lifetime and gives it up just before closing.
 */
#include "rudix/device/serial.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace rudix::device {

using error::AppError;
using error::ErrorKind;

SerialFailure SerialFailure::io(int err, std::string message) {
  return SerialFailure{Code::Io, err, std::move(message)};
}

SerialFailure SerialFailure::io_from_errno(int err) {
  // These three mean there is no device behind the path; they get their own code because
  // serial_error() then needs to know whether the port is still listed.
  if (err == ENOENT || err == ENODEV || err == ENXIO)
    return SerialFailure{Code::NoDevice, err, base::errnoText(err)};
  if (err == EINVAL) return SerialFailure{Code::InvalidInput, err, base::errnoText(err)};
  return io(err, base::errnoText(err));
}

// still_listed matters only for NoDevice: with true the result is PortBusy, with false
// CableOrDisconnect. Callers that already hold an open port, or have no particular port in mind,
// pass false.
AppError serial_error(const SerialFailure& failure, bool still_listed) {
  ErrorKind kind = ErrorKind::FlashFailed;
  switch (failure.code) {
    case SerialFailure::Code::Io:
      switch (failure.os_error) {
        // Gone, cut off or silent. A tty whose device has vanished answers EIO on
        // Linux and macOS, which is how an unplugged cable shows up mid-transfer.
        case ENOENT:
        case EPIPE:
        case ETIMEDOUT:
        case EIO:
          kind = ErrorKind::CableOrDisconnect;
          break;
        // The device node's permissions keep this user out: nothing another program
        // does, so it gets its own kind and the page says how to get access.
        case EACCES:
        case EPERM:
          kind = ErrorKind::PortPermission;
          break;
        // claim_exclusive() reports a held lock as EWOULDBLOCK, which has the same value as EAGAIN
        // on Linux and macOS and so lands here.
        case EAGAIN:
        case EBUSY:
          kind = ErrorKind::PortBusy;
          break;
        default:
          kind = ErrorKind::FlashFailed;
      }
      break;
    case SerialFailure::Code::NoDevice:
      // Listed but not openable: some other program holds it.
      kind = still_listed ? ErrorKind::PortBusy : ErrorKind::CableOrDisconnect;
      break;
    case SerialFailure::Code::InvalidInput:
    case SerialFailure::Code::Unknown:
      kind = ErrorKind::FlashFailed;
      break;
  }
  return AppError::make(kind, failure.message);
}

namespace {

// Zero and negative timeouts become 1 ms; the termios port uses this too, where a negative value
// would make poll wait forever.
int clamp_ms(Millis timeout) {
  // libserialport reads 0 as "wait forever".
  return static_cast<int>(std::max<Millis::rep>(1, timeout.count()));
}

// The port is ours alone or not at all: a serial monitor reading along would take
// some of the loader's replies and a flash would fail half-way. flock stops programs
// that take the same advisory lock (as the reference flasher does); TIOCEXCL makes
// every later open of the device fail with EBUSY (except for root). A port that is
// already locked is refused at once.
SerialStatus claim_exclusive(int fd) {
  // LOCK_NB makes a held lock fail at once instead of blocking the caller until the other program
  // lets go.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return SerialFailure::io(err, "the port is locked by another program");
    return SerialFailure::io_from_errno(err);
  }
  // If this fails the lock is still held; the caller's close of the descriptor releases it.
  if (::ioctl(fd, TIOCEXCL) != 0) return SerialFailure::io_from_errno(errno);
  return Unit{};
}

// Ends the exclusive mode before the port is closed; a pseudo-terminal would keep it
// after the close for as long as its other end is open.
void release_exclusive(int fd) {
  (void)::ioctl(fd, TIOCNXCL);
}

// ---------------------------------------------------------------- libserialport

SerialFailure sp_failure(sp_return code) {
  switch (code) {
    case SP_ERR_ARG:
      return SerialFailure{SerialFailure::Code::InvalidInput, 0, "invalid argument"};
    case SP_ERR_FAIL: {
      // Code and text describe the last failed system call, so both are fetched before anything
      // else can overwrite them.
      int err = sp_last_error_code();
      char* text = sp_last_error_message();
      std::string message = text ? text : base::errnoText(err);
      // The library allocated the text, and message already has its own copy.
      sp_free_error_message(text);
      // errno picks the failure code, then the library's wording replaces the generic one.
      SerialFailure f = SerialFailure::io_from_errno(err);
      f.message = message;
      return f;
    }
    case SP_ERR_MEM:
      return SerialFailure{SerialFailure::Code::Unknown, 0, "out of memory"};
    case SP_ERR_SUPP:
      return SerialFailure{SerialFailure::Code::Unknown, 0, "operation not supported"};
    default:
      return SerialFailure{SerialFailure::Code::Unknown, 0, "serial failure"};
  }
}

SerialStatus sp_check(sp_return code) {
  // Only negative codes are errors; some libserialport calls return a byte count as a positive
  // value.
  if (code < 0) return sp_failure(code);
  return Unit{};
}

// Owns an open port that claim_exclusive has claimed.
class LibSerialPort final : public SerialPort {
 public:
  // Takes over the port: the destructor closes and frees it, so the caller must do neither.
  explicit LibSerialPort(sp_port* port) : port_(port) {}
  ~LibSerialPort() override {
    int fd = -1;
    // Has to come before sp_close, after which there is no descriptor left to release.
    if (sp_get_port_handle(port_, &fd) == SP_OK && fd >= 0) release_exclusive(fd);
    sp_close(port_);
    sp_free_port(port_);
  }

  SerialResult<size_t> read(std::span<std::uint8_t> buf, Millis timeout) override {
    // The _next variant returns as soon as some bytes are there. The plain blocking read would
    // wait for the full buffer, so a short reply would cost the whole timeout.
    sp_return n = sp_blocking_read_next(port_, buf.data(), buf.size(), clamp_ms(timeout));
    if (n < 0) return sp_failure(n);
    return static_cast<size_t>(n);
  }
  SerialStatus write(std::span<const std::uint8_t> data, Millis timeout) override {
    sp_return n = sp_blocking_write(port_, data.data(), data.size(), clamp_ms(timeout));
    if (n < 0) return sp_failure(n);
    // The library reports a timeout as a short count, not as an error: 40 of 64 bytes written
    // becomes ETIMEDOUT, which serial_error() maps to CableOrDisconnect.
    if (static_cast<size_t>(n) < data.size()) return SerialFailure::io(ETIMEDOUT, "write timed out");
    return Unit{};
  }
  SerialStatus set_baud(int baud) override { return sp_check(sp_set_baudrate(port_, baud)); }
  SerialStatus set_dtr(bool on) override {
    return sp_check(sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF));
  }
  SerialStatus set_rts(bool on) override {
    return sp_check(sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF));
  }
  SerialStatus discard_input() override { return sp_check(sp_flush(port_, SP_BUF_INPUT)); }

 private:
  sp_port* port_;
};

// Each step runs only if the ones before it succeeded, so the first failure is the one returned.
SerialStatus configure(sp_port* port, const PortSettings& settings) {
  SerialStatus st = sp_check(sp_set_baudrate(port, settings.baud));
  if (st.ok()) st = sp_check(sp_set_bits(port, 8));
  if (st.ok()) st = sp_check(sp_set_parity(port, SP_PARITY_NONE));
  if (st.ok()) st = sp_check(sp_set_stopbits(port, 1));
  if (st.ok()) st = sp_check(sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE));
  return st;
}

class LibSerialPortOpener final : public PortOpener {
 public:
  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& path,
                                                 const PortSettings& settings) override {
    sp_port* port = nullptr;
    if (sp_return r = sp_get_port_by_name(path.c_str(), &port); r < 0) return sp_failure(r);
    if (sp_return r = sp_open(port, SP_MODE_READ_WRITE); r < 0) {
      SerialFailure f = sp_failure(r);
      // sp_open failed, so there is nothing to close, but the port structure from
      // sp_get_port_by_name still has to be freed.
      sp_free_port(port);
      return f;
    }
    int fd = -1;
    SerialStatus claimed = sp_get_port_handle(port, &fd) == SP_OK
                               ? claim_exclusive(fd)
                               : SerialStatus(SerialFailure{SerialFailure::Code::Unknown, 0,
                                                            "no handle for the open port"});
    // No LibSerialPort owns the port yet, so it is closed by hand. Exclusive mode is left alone,
    // since this open did not obtain it.
    if (!claimed.ok()) {
      sp_close(port);
      sp_free_port(port);
      return claimed.error();
    }
    // From here the destructor cleans up, which is why the failed configure below can simply
    // return.
    auto owned = std::make_unique<LibSerialPort>(port);
    if (auto st = configure(port, settings); !st.ok()) return st.error();
    return std::unique_ptr<SerialPort>(std::move(owned));
  }
};

class LibSerialPortEnumerator final : public PortEnumerator {
 public:
  SerialResult<std::vector<PortInfo>> ports() override {
    sp_port** list = nullptr;
    if (sp_return r = sp_list_ports(&list); r < 0) return sp_failure(r);
    std::vector<PortInfo> out;
    // The list ends with a null pointer. describe() copies the strings, because freeing the list
    // also frees the ports that own them.
    for (sp_port** p = list; *p; ++p) out.push_back(describe(*p));
    sp_free_port_list(list);
    return out;
  }

 private:
  static PortInfo describe(sp_port* port) {
    PortInfo info;
    info.name = sp_get_port_name(port);
    // Other transports have no USB fields to read; info.usb stays unset and candidate() skips the
    // port.
    if (sp_get_port_transport(port) != SP_TRANSPORT_USB) return info;
    info.usb = true;
    int vid = 0, pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
      info.vid = static_cast<std::uint16_t>(vid);
      info.pid = static_cast<std::uint16_t>(pid);
    }
    // A null string means the device gave none, and the optional stays empty.
    if (const char* s = sp_get_port_usb_serial(port)) info.serial_number = s;
    if (const char* s = sp_get_port_usb_product(port)) info.product = s;
    return info;
  }
};

// ---------------------------------------------------------------- termios

// Owns an open descriptor that claim_exclusive has claimed.
class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(int fd) : fd_(fd) {}
  ~TermiosPort() override {
    release_exclusive(fd_);
    ::close(fd_);
  }

  SerialResult<size_t> read(std::span<std::uint8_t> buf, Millis timeout) override {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, clamp_ms(timeout));
    // A signal during the wait counts as "nothing arrived", so the caller sees 0 bytes possibly
    // before the timeout is over and decides itself whether to read again.
    if (r < 0) return errno == EINTR ? SerialResult<size_t>(size_t{0}) : SerialFailure::io_from_errno(errno);
    if (r == 0) return size_t{0};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return size_t{0};
      return SerialFailure::io_from_errno(errno);
    }
    // Readable with nothing to read: the other end hung up.
    if (n == 0) return SerialFailure::io(EIO, "unexpected end of file");
    return static_cast<size_t>(n);
  }

  // Writes what the driver accepts, then waits for room. The timeout covers each wait and not the
  // whole call: with 500 ms, a slow port that keeps taking bytes may run longer, while one that
  // takes none for 500 ms fails.
  SerialStatus write(std::span<const std::uint8_t> data, Millis timeout) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // EAGAIN means the output buffer is full on this non-blocking descriptor, and EINTR means a
      // signal; both go on to the wait below.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return SerialFailure::io_from_errno(errno);
      pollfd pfd{fd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, clamp_ms(timeout));
      if (r == 0) return SerialFailure::io(ETIMEDOUT, "write timed out");
      if (r < 0 && errno != EINTR) return SerialFailure::io_from_errno(errno);
    }
    return Unit{};
  }

  SerialStatus set_baud(int baud) override {
    termios tio{};
    // The current settings are read first so that only the speeds change and raw mode stays in
    // place.
    if (tcgetattr(fd_, &tio) != 0) return SerialFailure::io_from_errno(errno);
    speed_t speed = speed_for(baud);
    // speed_for() gives 0 for a rate outside its table. Passing that on would mean B0, which asks
    // the driver to hang up the line.
    if (speed == 0) return SerialFailure{SerialFailure::Code::InvalidInput, EINVAL, "unsupported baud rate"};
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return SerialFailure::io_from_errno(errno);
    return Unit{};
  }
  SerialStatus set_dtr(bool on) override { return modem_line(TIOCM_DTR, on); }
  SerialStatus set_rts(bool on) override { return modem_line(TIOCM_RTS, on); }
  SerialStatus discard_input() override {
    if (tcflush(fd_, TCIFLUSH) != 0) return SerialFailure::io_from_errno(errno);
    return Unit{};
  }

  static speed_t speed_for(int baud) {
    switch (baud) {
      case 1200: return B1200;
      case 9600: return B9600;
      case 115200: return B115200;
      case 230400: return B230400;
      case 460800: return B460800;
      case 921600: return B921600;
      default: return 0;
    }
  }

 private:
  // TIOCMBIS and TIOCMBIC touch just the given bit, so DTR can change while RTS keeps its level,
  // and the reverse.
  SerialStatus modem_line(int bit, bool on) {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return SerialFailure::io_from_errno(errno);
    return Unit{};
  }
  int fd_;
};

class TermiosOpener final : public PortOpener {
 public:
  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& path,
                                                 const PortSettings& settings) override {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps
    // open from waiting for a carrier and write from blocking past its timeout, and O_CLOEXEC
    // keeps child processes from inheriting the port.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return SerialFailure::io_from_errno(errno);
    if (auto st = claim_exclusive(fd); !st.ok()) {
      ::close(fd);
      return st.error();
    }
    // The port object now owns fd, so the early returns below close it.
    auto port = std::make_unique<TermiosPort>(fd);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return SerialFailure::io_from_errno(errno);
    // Raw mode turns off echo, line editing and newline translation, which would corrupt binary
    // data.
    cfmakeraw(&tio);
    // CLOCAL ignores the carrier line, which a board need not drive; CREAD enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    // With both at 0 the driver adds no waiting of its own, leaving the timeout to poll() in
    // read().
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return SerialFailure::io_from_errno(errno);
    // Comes after tcsetattr because set_baud() starts from the settings active on the device.
    if (auto st = port->set_baud(settings.baud); !st.ok()) return st.error();
    return std::unique_ptr<SerialPort>(std::move(port));
  }
};

}  // namespace

std::shared_ptr<PortOpener> libserialport_opener() { return std::make_shared<LibSerialPortOpener>(); }
std::shared_ptr<PortOpener> termios_opener() { return std::make_shared<TermiosOpener>(); }
std::shared_ptr<PortEnumerator> libserialport_enumerator() {
  return std::make_shared<LibSerialPortEnumerator>();
}

}  // namespace rudix::device
