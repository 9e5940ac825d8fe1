#pragma once
// The D-Bus side of the BlueZ transport: one connection to the bus that BlueZ is on,
// served by its own thread, and method calls that always end: each one is bounded
// by its own limit and by the caller's context, and is abandoned (not waited for)
// when either runs out.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "bluez_message.h"

namespace tapline::carrier::bluez {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

// Tests point the transport at a private bus with this variable; unset means the
// system bus, where BlueZ lives.
inline constexpr const char* kBusEnv = "TAPLINE_BLUEZ_BUS";

// Limit of calls that only read or change local state in BlueZ.
inline constexpr auto kQuickCall = std::chrono::seconds(5);

class Bus {
 public:
  // Loads libsystemd (see sd_bus_library.h) and connects.
  static base::Result<std::shared_ptr<Bus>> open();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Fills a method call's arguments.
  using Args = std::function<base::Status(Message&)>;
  // Calls method on a BlueZ object. An error reply comes back as its D-Bus message
  // (with the error name in errorName when asked); the limit passing gives
  // timeoutText, the context ending gives the context's error.
  base::Result<Message> call(const base::Context& ctx, const std::string& path,
                             const std::string& iface, const std::string& method, const Args& args,
                             base::Duration limit, const std::string& timeoutText,
                             std::string* errorName = nullptr);

  base::Result<Objects> managedObjects(const base::Context& ctx, std::string* errorName = nullptr);
  base::Result<Variant> property(const base::Context& ctx, const std::string& path,
                                 const std::string& iface, const std::string& name);

  using Handler = std::function<void(Message&)>;
  // Delivers signals matching rule on the bus thread until the returned watch is
  // dropped. Handlers must not block.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : bus_(o.bus_), slot_(o.slot_) { o.slot_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        release();
        bus_ = o.bus_;
        slot_ = o.slot_;
        o.slot_ = nullptr;
      }
      return *this;
    }
    ~Watch() { release(); }

   private:
    friend class Bus;
    void release();
    Bus* bus_ = nullptr;  // outlives the watch: whoever holds a watch holds the bus
    sd_bus_slot* slot_ = nullptr;
  };
  base::Result<Watch> watch(const std::string& rule, Handler handler);
  // Signal subscriptions held now: a leak shows up here.
  int watches() const { return watches_.load(); }

 private:
  explicit Bus(const SdBusApi* api) : api_(api) {}
  base::Status connect();
  void serve();  // the bus thread
  void wake();   // makes the bus thread look again at what the bus waits for

  const SdBusApi* const api_;
  // Guards bus_ and every message and slot of it: sd-bus is not thread-safe.
  // Recursive because signal handlers run under it, on the bus thread.
  std::recursive_mutex mu_;
  sd_bus* bus_ = nullptr;  // guarded by mu_
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<int> watches_{0};
};

// Match rule for PropertiesChanged from BlueZ on path (or, with below, on every
// object under it).
std::string propertiesRule(const std::string& path, bool below = false);

}  // namespace tapline::carrier::bluez
