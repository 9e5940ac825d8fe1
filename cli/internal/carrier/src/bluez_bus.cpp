#include "bluez_bus.h"

#include <condition_variable>
#include <cstdlib>
#include <optional>

namespace tapline::carrier::bluez {

namespace {

// Extra time given to the bus's own time-out before we stop waiting ourselves, so
// that the bus normally reports it (the two then say the same thing).
constexpr auto kGrace = std::chrono::milliseconds(200);

// One call's outcome, filled on the bus thread.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                        // guarded by mu
  std::optional<sdbus::MethodReply> reply;  // guarded by mu
  std::string errName, errText;             // guarded by mu
};

}  // namespace

base::Result<std::shared_ptr<Bus>> Bus::open() {
  std::shared_ptr<Bus> bus(new Bus());
  const char* address = std::getenv(kBusEnv);
  try {
    if (address && *address) {
      bus->conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    } else {
      bus->conn_ = sdbus::createSystemBusConnection();
    }
    bus->conn_->enterEventLoopAsync();
  } catch (const sdbus::Error& e) {
    std::string which = address && *address ? std::string("the D-Bus bus at ") + address
                                            : std::string("the D-Bus system bus");
    return base::Error("cannot reach " + which + ": " + e.getMessage());
  }
  return bus;
}

Bus::~Bus() {
  if (!conn_) return;
  try {
    conn_->leaveEventLoop();
  } catch (const sdbus::Error&) {
    // Nothing is left to tell: the connection goes away with us.
  }
  std::lock_guard lk(mu_);
  proxies_.clear();
}

sdbus::IProxy& Bus::proxy(const std::string& path) {
  std::lock_guard lk(mu_);
  auto& p = proxies_[path];
  if (!p) p = sdbus::createProxy(*conn_, kBluez, path);
  return *p;
}

base::Result<sdbus::MethodReply> Bus::call(const base::Context& ctx, const std::string& path,
                                           const std::string& iface, const std::string& method,
                                           const Args& args, base::Duration limit,
                                           const std::string& timeoutText, std::string* errorName) {
  if (auto e = ctx.err()) return *e;
  auto until = base::Clock::now() + limit;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  auto busLimit = std::chrono::duration_cast<std::chrono::microseconds>(until - base::Clock::now());
  if (busLimit.count() <= 0) busLimit = std::chrono::microseconds(1);

  auto st = std::make_shared<Pending>();
  sdbus::PendingAsyncCall inFlight;
  try {
    auto& p = proxy(path);
    auto msg = p.createMethodCall(iface, method);
    if (args) args(msg);
    inFlight = p.callMethod(
        msg,
        [st](sdbus::MethodReply& reply, const sdbus::Error* err) {
          std::lock_guard lk(st->mu);
          if (err) {
            st->errName = err->getName();
            st->errText = err->getMessage();
          } else {
            st->reply = reply;
          }
          st->done = true;
          st->cv.notify_all();
        },
        busLimit);
  } catch (const sdbus::Error& e) {
    if (errorName) *errorName = e.getName();
    return base::Error(e.getMessage());
  }

  auto reg = ctx.onDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait_until(lk, until + kGrace, [&] { return st->done || ctx.done(); });
  if (!st->done) {
    lk.unlock();
    inFlight.cancel();  // the reply, should it still come, goes nowhere
    if (auto e = ctx.err(); e && base::Clock::now() < until) return *e;
    return base::Error(timeoutText);
  }
  if (st->reply) return std::move(*st->reply);
  if (errorName) *errorName = st->errName;
  if (st->errName == "org.freedesktop.DBus.Error.NoReply" ||
      st->errName == "org.freedesktop.DBus.Error.Timeout") {
    return base::Error(timeoutText);
  }
  return base::Error(st->errText.empty() ? st->errName : st->errText);
}

base::Result<Objects> Bus::managedObjects(const base::Context& ctx, std::string* errorName) {
  TRY(auto reply, call(ctx, "/", kObjectManagerIface, "GetManagedObjects", nullptr, kQuickCall,
                       "timeout on GetManagedObjects", errorName));
  Objects objects;
  try {
    reply >> objects;
  } catch (const sdbus::Error& e) {
    return base::Error("GetManagedObjects: " + e.getMessage());
  }
  return objects;
}

base::Result<sdbus::Variant> Bus::property(const base::Context& ctx, const std::string& path,
                                           const std::string& iface, const std::string& name) {
  TRY(auto reply,
      call(
          ctx, path, kPropsIface, "Get", [&](sdbus::MethodCall& m) { m << iface << name; },
          kQuickCall, "timeout on Get " + name));
  sdbus::Variant v;
  try {
    reply >> v;
  } catch (const sdbus::Error& e) {
    return base::Error("Get " + name + ": " + e.getMessage());
  }
  return v;
}

void Bus::Watch::release() {
  if (count_ && slot_) count_->fetch_sub(1);
  slot_.reset();
  count_ = nullptr;
}

base::Result<Bus::Watch> Bus::watch(const std::string& rule, Handler handler) {
  Watch w;
  try {
    w.slot_ = conn_->addMatch(rule, [h = std::move(handler)](sdbus::Message& m) {
      try {
        h(m);
      } catch (const sdbus::Error&) {
        // A signal we cannot read is one we do not act on.
      }
    });
  } catch (const sdbus::Error& e) {
    return base::Error("watch BlueZ signals: " + e.getMessage());
  }
  w.count_ = &watches_;
  watches_.fetch_add(1);
  return w;
}

std::string propertiesRule(const std::string& path, bool below) {
  return std::string("type='signal',sender='") + kBluez + "',interface='" + kPropsIface +
         "',member='PropertiesChanged'," + (below ? "path_namespace='" : "path='") + path + "'";
}

}  // namespace tapline::carrier::bluez
