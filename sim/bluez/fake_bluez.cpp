/*
 * Plays the part of the BlueZ daemon on a D-Bus connection, so that a client can scan for, connect
 * to and exchange frames with a simulated board without a radio. Device and GATT objects appear
 * with the first StartDiscovery, and Connect then opens a link on the board. Written values pass
 * through onWrite into an inbox, from which one worker thread hands them to the board; frames
 * coming back go through toCli, either into an acquired socket or out as Value property changes.
 * Connection state is shared between threads under mu_, while notifyMu_ serialises outgoing frames
 * and is taken before mu_ wherever both are held.
 */
#include "fake_bluez.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "tapline/carrier/scan.h"

namespace sim::bluez {

namespace {

constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kService1 = "org.bluez.GattService1";
constexpr const char* kChar1 = "org.bluez.GattCharacteristic1";
// ATT's longest attribute value, whatever the MTU (a long write carries up to this).
constexpr size_t kMaxValue = 512;
// A CLI that stops reading notifications does not hold the board up for longer.
constexpr int kNotifySendLimitSec = 10;

using tapline::carrier::kAttHeader;

// Thrown inside a method handler, the error makes sdbus-c++ answer the call with this D-Bus error
// name and text. Unwinding also releases any lock guard the handler holds.
[[noreturn]] void fail(const char* name, const std::string& text) {
  throw sdbus::Error(name, text);
}

std::string addressOf(const tapline::proto::BoardId& id) {
  std::vector<std::string> parts;
  for (uint8_t b : id) parts.push_back(base::hexEncode(std::string(1, static_cast<char>(b))));
  // Only the first two characters of each part are kept, in upper case: a byte 0xa1 gives "A1",
  // and the bytes 0xa1 0xb2 join to "A1:B2".
  for (auto& p : parts)
    p = std::string(1, static_cast<char>(std::toupper(p[0]))) +
        static_cast<char>(std::toupper(p[1]));
  return base::join(parts, ":");
}

// D-Bus object paths allow only letters, digits, underscores and slashes, so an address part
// "A1:B2" becomes "dev_A1_B2".
std::string devicePathOf(const std::string& address) {
  std::string p = "/org/bluez/hci0/dev_" + address;
  for (auto& c : p) {
    if (c == ':') c = '_';
  }
  return p;
}

}  // namespace

FakeBluez::FakeBluez(sdbus::IConnection& conn, Settings settings, board::Board& board,
                     std::string name)
    : conn_(conn),
      settings_(settings),
      board_(board),
      name_(std::move(name)),
      devicePath_(devicePathOf(addressOf(board.id()))),
      servicePath_(devicePath_ + "/service0010"),
      writePath_(servicePath_ + "/char0011"),
      notifyPath_(servicePath_ + "/char0012"),
      fastPath_(servicePath_ + "/char0013"),
      rssi_(settings.rssi) {
  exportRoot();
  // Without an adapter object no StartDiscovery can be called, so the device and its GATT objects
  // never appear either.
  if (settings_.adapter != Adapter::none) exportAdapter();
  // Started last, because work() uses the other members as soon as it runs.
  worker_ = std::thread([this] { work(); });
}

// The worker is joined before the final disconnect, since it may be inside disconnect() or handing
// a frame to the board itself. Frames still queued at this point are dropped: work() checks
// stopping_ before it looks at the inbox.
FakeBluez::~FakeBluez() {
  {
    // Setting the flag under mu_ keeps the worker from testing its wait condition, missing the
    // change and then sleeping through the notify.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  inboxCv_.notify_all();
  worker_.join();
  disconnect();
}

void FakeBluez::exportRoot() {
  // sd-bus answers GetManagedObjects from the objects registered below "/".
  root_ = sdbus::createObject(conn_, "/");
  root_->addObjectManager();
}

void FakeBluez::exportAdapter() {
  adapter_ = sdbus::createObject(conn_, adapterPath_);
  adapter_->registerProperty("Powered").onInterface(kAdapter1).withGetter(
      [this] { return settings_.adapter == Adapter::on; });
  adapter_->registerProperty("Discovering").onInterface(kAdapter1).withGetter([this] {
    std::lock_guard lk(mu_);
    return discovering_;
  });
  // For tests: how many connections the board accepted.
  adapter_->registerProperty("Connections").onInterface(kAdapter1).withGetter([this] {
    return static_cast<uint32_t>(connections_.load());
  });
  adapter_->registerMethod("SetDiscoveryFilter")
      .onInterface(kAdapter1)
      .implementedAs([](const Props& filter) {
        // Only the key names are checked. One unknown key rejects the call; the values are not
        // looked at and no filter is stored, so scans behave the same with any accepted filter.
        for (auto& [key, v] : filter) {
          if (key != "UUIDs" && key != "Transport" && key != "DuplicateData" && key != "RSSI" &&
              key != "Pathloss" && key != "Discoverable" && key != "Pattern") {
            fail("org.bluez.Error.InvalidArguments", "Invalid Arguments in method call");
          }
        }
      });
  adapter_->registerMethod("StartDiscovery").onInterface(kAdapter1).implementedAs([this] {
    startDiscovery();
  });
  adapter_->registerMethod("StopDiscovery").onInterface(kAdapter1).implementedAs([this] {
    std::lock_guard lk(mu_);
    discovering_ = false;
  });
  adapter_->finishRegistration();
}

// Runs once, from the first startDiscovery. The getters that read changing state do so at the time
// of the request, so later scans and connections need only emit a change signal, not register
// anything again.
void FakeBluez::exportDevice() {
  device_ = sdbus::createObject(conn_, devicePath_);
  const std::string address = addressOf(board_.id());
  device_->registerProperty("Address").onInterface(kDevice1).withGetter(
      [address] { return address; });
  for (const char* name : {"Name", "Alias"}) {
    device_->registerProperty(name).onInterface(kDevice1).withGetter([this] { return name_; });
  }
  device_->registerProperty("Adapter").onInterface(kDevice1).withGetter(
      [this] { return sdbus::ObjectPath(adapterPath_); });
  device_->registerProperty("RSSI").onInterface(kDevice1).withGetter([this] {
    std::lock_guard lk(mu_);
    return rssi_;
  });
  // Both names read connected_, so services count as resolved from the same moment the connection
  // is up.
  for (const char* name : {"Connected", "ServicesResolved"}) {
    device_->registerProperty(name).onInterface(kDevice1).withGetter([this] {
      std::lock_guard lk(mu_);
      return connected_;
    });
  }
  // BlueZ's cache: every service UUID it has seen for the device, whatever the board
  // offers now.
  device_->registerProperty("UUIDs").onInterface(kDevice1).withGetter([] {
    return std::vector<std::string>{tapline::carrier::kCliService, tapline::carrier::kAppService};
  });
  // The last advertisement's service data: one entry per service the board offers now.
  device_->registerProperty("ServiceData").onInterface(kDevice1).withGetter([this] {
    std::lock_guard lk(mu_);
    return serviceData(offer_);
  });
  device_->registerMethod("Connect").onInterface(kDevice1).implementedAs([this] { connect(); });
  device_->registerMethod("Disconnect").onInterface(kDevice1).implementedAs([this] {
    disconnect();
  });
  device_->finishRegistration();
}

// Puts three characteristics below one service: acknowledged writes, writes without response, and
// notifications. The helper lambdas capture their arguments by value, because the handlers they
// register outlive this call.
void FakeBluez::exportGatt() {
  service_ = sdbus::createObject(conn_, servicePath_);
  service_->registerProperty("UUID").onInterface(kService1).withGetter(
      [] { return std::string(tapline::carrier::kCliService); });
  service_->registerProperty("Device").onInterface(kService1).withGetter(
      [this] { return sdbus::ObjectPath(devicePath_); });
  service_->registerProperty("Primary").onInterface(kService1).withGetter([] { return true; });
  service_->finishRegistration();

  auto common = [this](sdbus::IObject& o, const char* uuid, const char* flag) {
    o.registerProperty("UUID").onInterface(kChar1).withGetter([uuid] { return std::string(uuid); });
    o.registerProperty("Flags").onInterface(kChar1).withGetter(
        [flag] { return std::vector<std::string>{flag}; });
    o.registerProperty("Service").onInterface(kChar1).withGetter(
        [this] { return sdbus::ObjectPath(servicePath_); });
    o.registerProperty("MTU").onInterface(kChar1).withGetter([this] { return settings_.mtu; });
  };
  auto writer = [this](sdbus::IObject& o, const std::string& which, size_t limit) {
    o.registerMethod("WriteValue")
        .onInterface(kChar1)
        .implementedAs([this, which, limit](const std::vector<uint8_t>& value, const Props&) {
          {
            // This guard ends before onWrite, which locks mu_ for itself and checks the connection
            // again.
            std::lock_guard lk(mu_);
            if (!connected_) fail("org.bluez.Error.NotConnected", "Not Connected");
          }
          if (value.size() > limit) fail("org.bluez.Error.InvalidValueLength", "Invalid Length");
          (void)onWrite(
              which, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        });
  };

  write_ = sdbus::createObject(conn_, writePath_);
  common(*write_, tapline::carrier::kWriteChar, "write");
  writer(*write_, "write", kMaxValue);
  write_->finishRegistration();

  fast_ = sdbus::createObject(conn_, fastPath_);
  common(*fast_, tapline::carrier::kFastWriteChar, "write-without-response");
  // A write without response must fit in a single packet, so its limit follows the MTU rather than
  // the longest attribute value.
  writer(*fast_, "fast", settings_.mtu - kAttHeader);
  fast_->registerMethod("AcquireWrite").onInterface(kChar1).implementedAs([this](const Props&) {
    return acquire(false);
  });
  fast_->finishRegistration();

  notify_ = sdbus::createObject(conn_, notifyPath_);
  common(*notify_, tapline::carrier::kNotifyChar, "notify");
  notify_->registerProperty("Value").onInterface(kChar1).withGetter([this] {
    std::lock_guard lk(mu_);
    return value_;
  });
  notify_->registerProperty("Notifying").onInterface(kChar1).withGetter([this] {
    std::lock_guard lk(mu_);
    // True for either way of listening: after StartNotify, or while a descriptor from
    // AcquireNotify is open.
    return notifying_ || notifyFd_ >= 0;
  });
  notify_->registerMethod("AcquireNotify").onInterface(kChar1).implementedAs([this](const Props&) {
    return acquire(true);
  });
  notify_->registerMethod("StartNotify").onInterface(kChar1).implementedAs([this] {
    std::lock_guard lk(mu_);
    if (!connected_) fail("org.bluez.Error.NotConnected", "Not Connected");
    notifying_ = true;
  });
  notify_->registerMethod("StopNotify").onInterface(kChar1).implementedAs([this] {
    std::lock_guard lk(mu_);
    notifying_ = false;
  });
  notify_->finishRegistration();
}

void FakeBluez::startDiscovery() {
  if (settings_.adapter == Adapter::off) fail("org.bluez.Error.NotReady", "Resource Not Ready");
  bool first;
  {
    std::lock_guard lk(mu_);
    discovering_ = true;
    first = !deviceShown_;
    deviceShown_ = true;
    if (!settings_.offers.empty()) {
      // Successive scans step through the configured offers and then stay on the last one: with
      // two offers, a count of 0 picks the first, and 1, 2 and beyond pick the second. An empty
      // list leaves offer_ as it was.
      offer_ = settings_.offers[std::min(discoveries_, settings_.offers.size() - 1)];
    }
    discoveries_++;
    // Each scan hears the board a little differently.
    rssi_ = static_cast<int16_t>(first ? settings_.rssi
                                       : (rssi_ == settings_.rssi ? rssi_ - 1 : settings_.rssi));
  }
  // From here on mu_ is released, because building the signals reads properties through getters
  // that lock it.
  if (first) {
    // BlueZ makes a device object when it first hears the device.
    exportDevice();
    exportGatt();
    for (auto* o : {device_.get(), service_.get(), write_.get(), notify_.get(), fast_.get()}) {
      o->emitInterfacesAddedSignal();
    }
  } else {
    // With DuplicateData BlueZ replaces the service data with each advertisement.
    device_->emitPropertiesChangedSignal(kDevice1, std::vector<std::string>{"RSSI", "ServiceData"});
  }
}

std::map<std::string, sdbus::Variant> FakeBluez::serviceData(Offer offer) {
  // One byte each: the board says what it offers by the keys alone.
  std::map<std::string, sdbus::Variant> data;
  data[tapline::carrier::kAppService] = sdbus::Variant(std::vector<uint8_t>{1});
  if (offer == Offer::cliAndApp) {
    data[tapline::carrier::kCliService] = sdbus::Variant(std::vector<uint8_t>{1});
  }
  return data;
}

// Connecting twice succeeds without opening a second link or raising the connection count.
void FakeBluez::connect() {
  if (settings_.refuseConnect) {
    fail("org.bluez.Error.Failed", "le-connection-abort-by-local");
  }
  {
    std::lock_guard lk(mu_);
    if (connected_) return;
    // Both slots held: the board answers no connection request, and BlueZ gives up
    // on its own.
    if (offer_ == Offer::appOnly) fail("org.bluez.Error.Failed", "le-connection-abort-by-local");
  }
  // Called without mu_, which the callback takes in toCli. A frame the board sends before
  // connected_ is set below gets "not connected" back.
  auto link = board_.addLink([this](std::string_view f) { return toCli(f); });
  {
    std::lock_guard lk(mu_);
    connected_ = true;
    link_ = link;
    // The count restarts here, so dropAfter applies to each connection separately.
    framesIn_ = 0;
  }
  connections_++;
  device_->emitPropertiesChangedSignal(kDevice1,
                                       std::vector<std::string>{"Connected", "ServicesResolved"});
}

// The first caller to find connected_ set takes the descriptors and threads out of the shared
// state under mu_ and does the teardown; a concurrent second caller returns at once. The blocking
// steps follow with mu_ released, since readers need it to finish.
void FakeBluez::disconnect() {
  board::Board::LinkId link;
  std::vector<std::thread> readers;
  std::vector<int> fds;
  {
    std::lock_guard lk(mu_);
    if (!connected_) return;
    connected_ = false;
    link = link_;
    link_ = -1;
    notifying_ = false;
    readers = std::move(readers_);
    fds = std::move(writeFds_);
    readers_.clear();
    writeFds_.clear();
    inbox_.clear();
  }
  board_.removeLink(link);
  {
    // Holding notifyMu_ waits for a frame being sent in toCli, so the descriptor is not closed,
    // and its number reused, in the middle of a send.
    std::lock_guard nlk(notifyMu_);
    std::lock_guard lk(mu_);
    if (notifyFd_ >= 0) ::close(notifyFd_);  // the CLI's reader sees the end
    notifyFd_ = -1;
  }
  // Shutdown wakes readers blocked in recv, which then return. Closing waits until after the join
  // loop, so that a joined reader never calls recv on a number that has been given to another
  // file.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a drop fault found on that reader: it ends by itself
    } else {
      t.join();
    }
  }
  for (int fd : fds) ::close(fd);
  device_->emitPropertiesChangedSignal(kDevice1,
                                       std::vector<std::string>{"Connected", "ServicesResolved"});
}

// Queues one value for the worker and returns without waiting for the board. False means the
// connection is gone, which tells readWrites to end its thread.
bool FakeBluez::onWrite(const std::string& which, std::string_view value) {
  std::lock_guard lk(mu_);
  if (!connected_) return false;
  // The board takes one frame per write and has no way to join pieces of a longer
  // one: a value starting with a piece marker is a frame of a type it does not know.
  if (!value.empty() && (static_cast<uint8_t>(value[0]) == tapline::carrier::kMorePiece ||
                         static_cast<uint8_t>(value[0]) == tapline::carrier::kLastPiece)) {
    std::fprintf(stderr, "fake-bluez: %s write of %zu bytes is a piece, not a frame: ignored\n",
                 which.c_str(), value.size());
  }
  // The link is stored with the frame so that work() can recognise one that belongs to an earlier
  // connection.
  inbox_.emplace_back(link_, std::string(value));
  inboxCv_.notify_one();
  return true;
}

// As the single consumer of the inbox, this passes frames to the board one at a time in arrival
// order, whichever characteristic they came through.
void FakeBluez::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    inboxCv_.wait(lk, [this] { return stopping_ || !inbox_.empty(); });
    if (stopping_) return;
    auto [link, frame] = std::move(inbox_.front());
    inbox_.pop_front();
    if (link != link_ || !connected_) continue;  // left over from an ended connection
    // With dropAfter at 3, the first two frames of a connection reach the board and the third ends
    // the connection without being handled. At 0 nothing is counted.
    bool drop = settings_.dropAfter > 0 && ++framesIn_ == settings_.dropAfter;
    // Handling a frame can lead back into toCli or disconnect, and both lock mu_.
    lk.unlock();
    if (drop) {
      disconnect();
    } else {
      handle(link, frame);
    }
    lk.lock();
  }
}

void FakeBluez::handle(board::Board::LinkId link, const std::string& frame) {
  // A flood request is five bytes: the type, a frame count and a frame size, both little-endian.
  // Count bytes 2C 01 mean 0x2C + 256 = 300 frames, and size bytes 00 02 mean 512 bytes each. It
  // is answered here and does not reach the board.
  if (settings_.flood && frame.size() == 5 && static_cast<uint8_t>(frame[0]) == kFloodFrame) {
    auto u16 = [&](size_t at) {
      return static_cast<size_t>(static_cast<uint8_t>(frame[at])) |
             static_cast<size_t>(static_cast<uint8_t>(frame[at + 1])) << 8;
    };
    // A requested size of 0 is raised to 1 so that there is a byte to hold the type.
    std::string out(std::max<size_t>(1, u16(3)), '\x55');
    out[0] = static_cast<char>(kFloodFrame);
    for (size_t i = 0, n = u16(1); i < n; i++) {
      if (!toCli(out).ok()) break;
    }
    return;
  }
  // The board ends the connection by returning false.
  if (!board_.onFrame(link, frame)) disconnect();
}

base::Status FakeBluez::toCli(std::string_view frame) {
  // Held for the whole frame, so pieces of two frames never interleave. mu_ is taken only briefly
  // inside, which lets writes and property reads go on during a slow send.
  std::lock_guard nlk(notifyMu_);
  int fd;
  bool notifying;
  {
    std::lock_guard lk(mu_);
    if (!connected_) return base::Error("not connected");
    // The copy stays valid after mu_ is released, because an open notify descriptor is closed only
    // by code that holds notifyMu_.
    fd = notifyFd_;
    notifying = notifying_;
  }
  if (fd < 0 && !notifying) return base::Ok();  // nobody listens: the values go nowhere
  for (auto& piece : tapline::carrier::splitFrame(frame, settings_.mtu - kAttHeader)) {
    if (settings_.notifyDelay.count() > 0) std::this_thread::sleep_for(settings_.notifyDelay);
    // An acquired socket takes precedence: if StartNotify is also active, the pieces go to the
    // socket alone.
    if (fd >= 0) {
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      // A send that times out or fails loses the rest of the frame, and the listener with it,
      // since a receiver could not join what follows to a missing piece.
      if (n != static_cast<ssize_t>(piece.size())) {
        std::lock_guard lk(mu_);
        if (notifyFd_ == fd) {
          ::close(fd);  // the CLI let go of its descriptor: notifications stop
          notifyFd_ = -1;
        }
        return base::Error("notify: " + base::errnoText(errno));
      }
      continue;
    }
    {
      std::lock_guard lk(mu_);
      // The value is stored before the signal, which reads it back through the Value getter.
      value_.assign(piece.begin(), piece.end());
    }
    notify_->emitPropertiesChangedSignal(kChar1, std::vector<std::string>{"Value"});
  }
  return base::Ok();
}

// Makes a socket pair, keeps one end and gives the other to the caller. SOCK_SEQPACKET preserves
// message boundaries, so one send is one notification and one recv is one write.
std::tuple<sdbus::UnixFd, uint16_t> FakeBluez::acquire(bool forNotify) {
  // In this mode clients have to use StartNotify and read the values from property changes.
  if (forNotify && settings_.notify == Notify::value) {
    fail("org.bluez.Error.NotSupported", "Operation is not supported");
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    fail("org.bluez.Error.Failed", "socketpair: " + base::errnoText(errno));
  }
  // The connection check and the storing of the new descriptor share one lock, so a disconnect
  // either comes first and makes this call fail, or finds the descriptor and closes it.
  std::unique_lock lk(mu_);
  if (!connected_) {
    ::close(sv[0]);
    ::close(sv[1]);
    fail("org.bluez.Error.NotConnected", "Not Connected");
  }
  if (forNotify) {
    // Only one notify descriptor can be open at a time, whereas each AcquireWrite adds another
    // socket with its own reader thread.
    if (notifyFd_ >= 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      fail("org.bluez.Error.NotPermitted", "Notify acquired");
    }
    // Bounds how long one send in toCli can block while it holds notifyMu_.
    timeval limit{kNotifySendLimitSec, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    notifyFd_ = sv[0];
  } else {
    int fd = sv[0];
    writeFds_.push_back(fd);
    readers_.emplace_back([this, fd] { readWrites(fd); });
  }
  lk.unlock();
  // adopt_fd passes ownership of the caller's end to the UnixFd, so it is not closed here.
  return {sdbus::UnixFd(sv[1], sdbus::adopt_fd), settings_.mtu};
}

// Runs on its own thread until the client closes its end, disconnect() shuts the socket down, or
// onWrite finds no connection. It leaves fd open, as disconnect() closes it.
void FakeBluez::readWrites(int fd) {
  // Far larger than a permitted write, because recv cuts a longer packet to the buffer size and
  // the length check below needs to see the excess.
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A controller refuses a write without response longer than the MTU allows.
    if (static_cast<size_t>(n) > settings_.mtu - kAttHeader) {
      std::fprintf(stderr, "fake-bluez: write without response of %zd bytes refused (MTU %u)\n", n,
                   settings_.mtu);
      // The oversized value is dropped but the connection stays up, and the client gets no error,
      // as a write without response has no reply.
      continue;
    }
    if (!onWrite("fast", std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace sim::bluez
