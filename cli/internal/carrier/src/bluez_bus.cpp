/*
 * Runs a D-Bus connection on a thread of its own, so that other threads can make blocking calls to
 * BlueZ and subscribe to its signals. A caller queues its message under mu_, wakes the thread and
 * sleeps on a Pending; the thread reads the reply inside serve and fills that Pending through
 * onReply. Signals take the same path into their watch's handler. Both callbacks therefore run on
 * the bus thread with mu_ held, and a handler must not make a blocking call here: the thread that
 * would read its reply is the one waiting.
 */
#include "bluez_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>

namespace tapline::carrier::bluez {

namespace {

// Extra time given to the bus's own time-out before we stop waiting ourselves, so
// that the bus normally reports it (the two then say the same thing).
constexpr auto kGrace = std::chrono::milliseconds(200);

std::string busErrnoText(int r) {
  return std::strerror(r < 0 ? -r : r);
}

// One call's outcome, filled on the bus thread.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;             // guarded by mu
  std::optional<Message> reply;  // guarded by mu
  std::string errName, errText;  // guarded by mu
  const SdBusApi* api = nullptr;
  std::recursive_mutex* busMu = nullptr;
};

// What the bus holds as a call's userdata until the slot goes: the call's Pending.
using PendingRef = std::shared_ptr<Pending>;

// An error reply leaves reply empty and records the name and text instead, which is how call tells
// the two outcomes apart.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& st = *static_cast<PendingRef*>(userdata);
  std::lock_guard lk(st->mu);
  if (const sd_bus_error* err = st->api->message_get_error(m)) {
    st->errName = err->name ? err->name : "";
    st->errText = err->message ? err->message : "";
  } else {
    st->reply.emplace(st->api, m, st->busMu);
  }
  st->done = true;
  st->cv.notify_all();
  return 0;
}

// Frees only the bus's share of the Pending; a caller still waiting holds another.
void dropPending(void* userdata) {
  delete static_cast<PendingRef*>(userdata);
}

// What the bus holds as a watch's userdata until the slot goes.
using SignalTarget = std::tuple<const SdBusApi*, std::recursive_mutex*, Bus::Handler>;

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& [api, busMu, handler] = *static_cast<SignalTarget*>(userdata);
  Message msg(api, m, busMu);
  handler(msg);
  return 0;
}

void dropSignalTarget(void* userdata) {
  delete static_cast<SignalTarget*>(userdata);
}

uint64_t monotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// poll's time-out for an sd-bus deadline (CLOCK_MONOTONIC microseconds, or
// UINT64_MAX for none), rounded up so that the deadline has passed on waking.
int pollTimeout(uint64_t until) {
  if (until == UINT64_MAX) return -1;
  uint64_t now = monotonicMicros();
  if (until <= now) return 0;
  // With 1500 microseconds left this gives (1500 + 999) / 1000 = 2 ms; rounding down would wake
  // too early and poll again at once.
  uint64_t ms = (until - now + 999) / 1000;
  // The cap keeps the value within int. Waking before the deadline is harmless, since serve works
  // out a new time-out on each turn.
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

base::Result<std::shared_ptr<Bus>> Bus::open() {
  TRY(auto api, sdBusApi());
  std::shared_ptr<Bus> bus(new Bus(api));
  TRY_STATUS(bus->connect());
  // The thread starts only once connect has set bus_ and wakeFd_, which it does without locking.
  // It gets a raw pointer because a shared one would keep the Bus alive for as long as the thread
  // runs; the destructor joins it instead.
  bus->thread_ = std::thread([raw = bus.get()] { raw->serve(); });
  return bus;
}

// An unset or empty kBusEnv selects the system bus. Each step runs only if the one before
// succeeded, so r holds the first failure.
base::Status Bus::connect() {
  const char* address = std::getenv(kBusEnv);
  bool own = address && *address;
  int r = 0;
  if (own) {
    r = api_->bus_new(&bus_);
    if (r >= 0) r = api_->set_address(bus_, address);
    // A connection opened by address must be told that its peer is a message bus, so that it
    // registers there before other traffic.
    if (r >= 0) r = api_->set_bus_client(bus_, 1);
    if (r >= 0) r = api_->start(bus_);
  } else {
    r = api_->open_system(&bus_);
  }
  if (r >= 0) {
    // Bounds the one call made synchronously: adding a match rule.
    r = api_->set_method_call_timeout(
        bus_, std::chrono::duration_cast<std::chrono::microseconds>(kQuickCall).count());
  }
  if (r >= 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) r = -errno;
  }
  if (r < 0) {
    // close_unref returns null, so the destructor will not release the connection a second time.
    if (bus_) bus_ = api_->close_unref(bus_);
    std::string which =
        own ? std::string("the D-Bus bus at ") + address : std::string("the D-Bus system bus");
    return base::Error("cannot reach " + which + ": " + busErrnoText(r));
  }
  return base::Ok();
}

// stopping_ is set before the wake so that serve sees it on leaving poll, and the thread is joined
// before the connection and wakeFd_ go. This must not run on the bus thread, which cannot join
// itself.
Bus::~Bus() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake();
    thread_.join();
  }
  {
    std::lock_guard lk(mu_);
    if (bus_) bus_ = api_->flush_close_unref(bus_);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Bus::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Bus::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    uint64_t until = UINT64_MAX;
    {
      std::lock_guard lk(mu_);
      int r = 0;
      while ((r = api_->process(bus_, nullptr)) > 0) {
      }
      // A bus that is gone has nothing more to wait for; calls on it fail at once.
      if (r >= 0) {
        fds[1].fd = api_->get_fd(bus_);
        int events = api_->get_events(bus_);
        fds[1].events = static_cast<short>(events > 0 ? events : 0);
        if (api_->get_timeout(bus_, &until) < 0) until = UINT64_MAX;
      }
    }
    // mu_ is free during the wait, so other threads can queue messages; their wake ends the poll,
    // and the next turn picks up the new events and deadline.
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, pollTimeout(until));
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      // Reading resets the counter; left unread, it would make every later poll return
      // immediately.
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
}

base::Result<Message> Bus::call(const base::Context& ctx, const std::string& path,
                                const std::string& iface, const std::string& method,
                                const Args& args, base::Duration limit,
                                const std::string& timeoutText, std::string* errorName) {
  if (auto e = ctx.err()) return *e;
  auto until = base::Clock::now() + limit;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  auto busLimit = std::chrono::duration_cast<std::chrono::microseconds>(until - base::Clock::now());
  // Zero would make sd-bus apply its default time-out, so a limit already used up becomes the
  // shortest real one.
  if (busLimit.count() <= 0) busLimit = std::chrono::microseconds(1);

  auto st = std::make_shared<Pending>();
  st->api = api_;
  st->busMu = &mu_;
  sd_bus_slot* inFlight = nullptr;
  {
    std::lock_guard lk(mu_);
    sd_bus_message* raw = nullptr;
    int r = api_->message_new_method_call(bus_, &raw, kBluez, path.c_str(), iface.c_str(),
                                          method.c_str());
    if (r < 0) return base::Error(method + ": " + busErrnoText(r));
    Message msg(api_, raw, &mu_);
    api_->message_unref(raw);  // msg holds its own reference
    if (args) TRY_STATUS(args(msg));
    // Ours to delete until call_async succeeds, then the slot's. The reply cannot be handled
    // before the destroy callback is set, because mu_ is held throughout.
    auto* ref = new PendingRef(st);
    r = api_->call_async(bus_, &inFlight, msg.raw(), onReply, ref,
                         static_cast<uint64_t>(busLimit.count()));
    if (r < 0) {
      delete ref;
      return base::Error(method + ": " + busErrnoText(r));
    }
    api_->slot_set_destroy_callback(inFlight, dropPending);
  }
  wake();

  auto reg = ctx.onDone([st] {
    // Taking the lock keeps a cancellation from falling between the wait's test and its sleep,
    // where the notification would be lost.
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait_until(lk, until + kGrace, [&] { return st->done || ctx.done(); });
  bool done = st->done;
  // onReply takes st->mu while the bus thread holds mu_. Taking mu_ here with st->mu still held
  // would reverse that order and could deadlock.
  lk.unlock();
  {
    // Done or not, the slot goes: a reply that still comes goes nowhere.
    std::lock_guard blk(mu_);
    api_->slot_unref(inFlight);
  }
  if (!done) {
    // Only an end before the time limit reports the context's own error. With a 10 s limit and a
    // context deadline 3 s away, until is the 3 s mark, and passing it gives timeoutText.
    if (auto e = ctx.err(); e && base::Clock::now() < until) return *e;
    return base::Error(timeoutText);
  }
  lk.lock();
  if (st->reply) return std::move(*st->reply);
  // Written only when an error reply arrived; a local time-out or a failure to send leaves the
  // caller's string untouched.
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
  auto objects = reply.readObjects();
  if (!objects.ok()) return objects.error().wrap("GetManagedObjects");
  return objects;
}

base::Result<Variant> Bus::property(const base::Context& ctx, const std::string& path,
                                    const std::string& iface, const std::string& name) {
  TRY(auto reply, call(
                      ctx, path, kPropsIface, "Get",
                      [&](Message& m) -> base::Status {
                        TRY_STATUS(m.appendString(iface));
                        return m.appendString(name);
                      },
                      kQuickCall, "timeout on Get " + name));
  auto v = reply.readVariant();
  if (!v.ok()) return v.error().wrap("Get " + name);
  return v;
}

void Bus::Watch::release() {
  if (!slot_) return;
  {
    // serve holds mu_ while handlers run, so once another thread gets past this block the handler
    // is neither running nor able to run again.
    std::lock_guard lk(bus_->mu_);
    bus_->api_->slot_unref(slot_);  // removes the match rule from the bus
  }
  bus_->watches_.fetch_sub(1);
  bus_->wake();
  slot_ = nullptr;
}

// The Watch keeps a plain pointer to this Bus, so it must be released before the Bus is destroyed.
base::Result<Bus::Watch> Bus::watch(const std::string& rule, Handler handler) {
  Watch w;
  {
    std::lock_guard lk(mu_);
    auto* target = new SignalTarget(api_, &mu_, std::move(handler));
    int r = api_->add_match(bus_, &w.slot_, rule.c_str(), onSignal, target);
    if (r < 0) {
      delete target;
      return base::Error("watch BlueZ signals: " + busErrnoText(r));
    }
    api_->slot_set_destroy_callback(w.slot_, dropSignalTarget);
  }
  w.bus_ = this;
  watches_.fetch_add(1);
  // Adding the match waits for its answer and may read other messages into sd-bus's queue
  // meanwhile; poll on the socket would not notice those.
  wake();
  return w;
}

// With below set, the rule matches path itself and every object under it, such as an adapter and
// its devices; otherwise that one object only.
std::string propertiesRule(const std::string& path, bool below) {
  return std::string("type='signal',sender='") + kBluez + "',interface='" + kPropsIface +
         "',member='PropertiesChanged'," + (below ? "path_namespace='" : "path='") + path + "'";
}

}  // namespace tapline::carrier::bluez
