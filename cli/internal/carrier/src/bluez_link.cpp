#include "bluez_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tapline/carrier/gatt_chunks.h"

namespace tapline::carrier::bluez {

namespace {

constexpr const char* kBufferTimeout =
    "bluetooth: write without response timed out waiting for buffer space";
constexpr const char* kWriteTimeout = "timeout on Write()";
// A notification is at most one ATT value; this leaves room for any MTU.
constexpr size_t kReadBuffer = 65536;

// AcquireWrite and AcquireNotify take an options map; we pass none.
base::Status noOptions(Message& m) {
  return m.appendProps({});
}

// The per-link state both callback paths and the writer share. Its lifetime is the
// chanLink's: the link's write and close functions hold it.
class LinkState {
 public:
  LinkState(std::shared_ptr<Bus> bus, Gatt gatt) : bus_(std::move(bus)), gatt_(std::move(gatt)) {}
  ~LinkState() { closeFds(); }

  base::Status start(const base::Context& ctx, const std::shared_ptr<LinkState>& self,
                     chanLink* link);
  base::Status write(std::string_view frame);
  void shutdown();

 private:
  void setDead();
  void onValue(std::string_view value);  // one notification, on the reader or bus thread
  void readLoop();
  base::Status writeFast(std::string_view value);
  base::Status writeWithResponse(std::string_view value);
  base::Status writeValue(const std::string& path, std::string_view value, const char* type,
                          const std::string& timeoutText);
  void closeFds();

  const std::shared_ptr<Bus> bus_;
  const Gatt gatt_;

  std::mutex linkMu_;
  chanLink* link_ = nullptr;  // guarded by linkMu_; cleared before the link goes away

  PieceJoiner joiner_;  // used by one thread only: the reader, or the bus thread

  int notifyFd_ = -1;       // from AcquireNotify; -1 when notifications come as Value changes
  bool notifying_ = false;  // StartNotify was called
  int wakeFd_ = -1;         // tells the reader to stop
  std::thread reader_;
  Bus::Watch deviceWatch_, valueWatch_;

  std::mutex writeMu_;                      // serialises writes of this link and keeps their order
  int writeFd_ = -1;                        // guarded by writeMu_; from AcquireWrite, -1 without it
  size_t fastUnit_ = kMinMtu - kAttHeader;  // longest write without response
};

void LinkState::setDead() {
  std::lock_guard lk(linkMu_);
  if (link_) link_->drop();
}

void LinkState::onValue(std::string_view value) {
  if (!joiner_.add(value)) return;
  std::lock_guard lk(linkMu_);
  if (link_) link_->deliver(joiner_.take());
}

base::Status LinkState::start(const base::Context& ctx, const std::shared_ptr<LinkState>& self,
                              chanLink* link) {
  {
    std::lock_guard lk(linkMu_);
    link_ = link;
  }
  // The device's disconnection ends the link.
  TRY(deviceWatch_, bus_->watch(propertiesRule(gatt_.device), [self](Message& m) {
    auto iface = m.readString();
    if (!iface.ok() || *iface != kDeviceIface) return;
    auto changed = m.readProps();
    if (!changed.ok()) return;  // a signal we cannot read is one we do not act on
    if (auto c = get<bool>(*changed, "Connected"); c && !*c) self->setDead();
  }));

  if (gatt_.mtu > kAttHeader) fastUnit_ = gatt_.mtu - kAttHeader;
  if (!gatt_.fastWrite.empty()) {
    std::string errName;
    auto r = bus_->call(ctx, gatt_.fastWrite, kCharIface, "AcquireWrite", noOptions, kQuickCall,
                        "timeout on AcquireWrite", &errName);
    if (r.ok()) {
      auto fd = r->readFd();
      auto mtu = r->readUint16();
      if (fd.ok()) {
        std::lock_guard lk(writeMu_);
        writeFd_ = *fd;
        if (mtu.ok() && *mtu > kAttHeader) fastUnit_ = *mtu - kAttHeader;
      }
    }
    // Without a descriptor each write without response is a WriteValue call.
  }

  auto acquired = bus_->call(ctx, gatt_.notify, kCharIface, "AcquireNotify", noOptions, kQuickCall,
                             "timeout on AcquireNotify");
  if (acquired.ok()) {
    TRY(notifyFd_, acquired->readFd());
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return base::Error("eventfd: " + std::string(std::strerror(errno)));
    reader_ = std::thread([this] { readLoop(); });
  } else {
    // BlueZ before descriptors, or a characteristic that offers none: values arrive
    // as property changes.
    TRY(valueWatch_, bus_->watch(propertiesRule(gatt_.notify), [self](Message& m) {
      auto iface = m.readString();
      if (!iface.ok() || *iface != kCharIface) return;
      auto changed = m.readProps();
      if (!changed.ok()) return;
      if (auto v = get<std::vector<uint8_t>>(*changed, "Value")) {
        self->onValue(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
      }
    }));
    TRY(auto started, bus_->call(ctx, gatt_.notify, kCharIface, "StartNotify", nullptr, kQuickCall,
                                 "timeout on StartNotify"));
    (void)started;
    notifying_ = true;
  }

  // A device that went away while we subscribed sent its signal before we listened.
  TRY(auto connected, bus_->property(ctx, gatt_.device, kDeviceIface, "Connected"));
  if (auto* on = connected.as<bool>(); !on || !*on) {
    return base::Error("the board dropped the link", base::ErrorKind::kLinkDropped);
  }
  return base::Ok();
}

void LinkState::readLoop() {
  std::string buf(kReadBuffer, '\0');
  for (;;) {
    pollfd fds[2] = {{notifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) {
      ssize_t got = ::recv(notifyFd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got > 0) {
        onValue(std::string_view(buf.data(), static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      setDead();  // BlueZ closed the descriptor: the device is gone
      return;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      setDead();
      return;
    }
  }
}

base::Status LinkState::write(std::string_view frame) {
  // The board reads each write as one whole frame and cannot join pieces, so a frame
  // that does not fit one write is refused here rather than lost on the way.
  if (frame.size() > kMaxAttrValue) {
    return base::Error("frame of " + std::to_string(frame.size()) +
                       " bytes does not fit one Bluetooth write (at most " +
                       std::to_string(kMaxAttrValue) + " bytes)");
  }
  std::lock_guard lk(writeMu_);
  if (!gatt_.fastWrite.empty() && frame.size() <= fastUnit_) return writeFast(frame);
  return writeWithResponse(frame);
}

base::Status LinkState::writeFast(std::string_view value) {
  if (writeFd_ < 0) {
    return writeValue(gatt_.fastWrite, value, "command", kBufferTimeout);
  }
  auto until = base::Clock::now() + kWriteLimit;
  for (;;) {
    ssize_t n = ::send(writeFd_, value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(value.size())) return base::Ok();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      if (base::Clock::now() >= until) return base::Error(kBufferTimeout);
      pollfd p{writeFd_, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(kBufferPoll.count()));
      continue;
    }
    return base::Error(std::string("bluetooth: write failed: ") +
                       (n < 0 ? std::strerror(errno) : "short write"));
  }
}

base::Status LinkState::writeWithResponse(std::string_view value) {
  return writeValue(gatt_.write, value, "request", kWriteTimeout);
}

base::Status LinkState::writeValue(const std::string& path, std::string_view value,
                                   const char* type, const std::string& timeoutText) {
  auto r = bus_->call(
      base::Context::background(), path, kCharIface, "WriteValue",
      [&](Message& m) -> base::Status {
        TRY_STATUS(m.appendBytes(value));
        return m.appendProps({{"type", Variant(std::string(type))}});
      },
      kWriteLimit, timeoutText);
  if (!r.ok()) return r.error();
  return base::Ok();
}

void LinkState::closeFds() {
  for (int* fd : {&notifyFd_, &wakeFd_, &writeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void LinkState::shutdown() {
  {
    std::lock_guard lk(linkMu_);
    link_ = nullptr;
  }
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  // Dropping the watches removes their match rules from the bus.
  deviceWatch_ = Bus::Watch();
  valueWatch_ = Bus::Watch();
  if (notifying_) {
    (void)bus_->call(base::Context::background(), gatt_.notify, kCharIface, "StopNotify", nullptr,
                     kQuickCall, "timeout on StopNotify");
  }
  std::lock_guard lk(writeMu_);
  closeFds();
}

}  // namespace

base::Result<std::shared_ptr<chanLink>> openLink(const base::Context& ctx, std::shared_ptr<Bus> bus,
                                                 const Gatt& gatt,
                                                 std::function<void()> closeDevice) {
  auto state = std::make_shared<LinkState>(std::move(bus), gatt);
  auto link =
      std::make_shared<chanLink>([state](std::string_view frame) { return state->write(frame); },
                                 [state, closeDevice = std::move(closeDevice)] {
                                   state->shutdown();
                                   if (closeDevice) closeDevice();
                                 });
  if (auto st = state->start(ctx, state, link.get()); !st.ok()) {
    (void)link->Close();
    return st.error();
  }
  return link;
}

}  // namespace tapline::carrier::bluez
