#pragma once
// The D-Bus side of the BlueZ transport: one connection to the bus that BlueZ is on,
// served by its own thread, and method calls that always end: each one is bounded
// by its own limit and by the caller's context, and is abandoned (not waited for)
// when either runs out.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"

namespace tapline::carrier::bluez {

using Props = std::map<std::string, sdbus::Variant>;
using Ifaces = std::map<std::string, Props>;
using Objects = std::map<sdbus::ObjectPath, Ifaces>;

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
  static base::Result<std::shared_ptr<Bus>> open();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  using Args = std::function<void(sdbus::MethodCall&)>;
  // Calls method on a BlueZ object. An error reply comes back as its D-Bus message
  // (with the error name in errorName when asked); the limit passing gives
  // timeoutText, the context ending gives the context's error.
  base::Result<sdbus::MethodReply> call(const base::Context& ctx, const std::string& path,
                                        const std::string& iface, const std::string& method,
                                        const Args& args, base::Duration limit,
                                        const std::string& timeoutText,
                                        std::string* errorName = nullptr);

  base::Result<Objects> managedObjects(const base::Context& ctx, std::string* errorName = nullptr);
  base::Result<sdbus::Variant> property(const base::Context& ctx, const std::string& path,
                                        const std::string& iface, const std::string& name);

  using Handler = std::function<void(sdbus::Message&)>;
  // Delivers signals matching rule on the bus thread until the returned watch is
  // dropped. Handlers must not block.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : slot_(std::move(o.slot_)), count_(o.count_) { o.count_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept {
      release();
      slot_ = std::move(o.slot_);
      count_ = o.count_;
      o.count_ = nullptr;
      return *this;
    }
    ~Watch() { release(); }

   private:
    friend class Bus;
    void release();
    sdbus::Slot slot_;
    std::atomic<int>* count_ = nullptr;
  };
  base::Result<Watch> watch(const std::string& rule, Handler handler);
  // Signal subscriptions held now: a leak shows up here.
  int watches() const { return watches_.load(); }

 private:
  Bus() = default;
  sdbus::IProxy& proxy(const std::string& path);

  std::unique_ptr<sdbus::IConnection> conn_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;  // guarded by mu_
  std::atomic<int> watches_{0};
};

// Match rule for PropertiesChanged from BlueZ on path (or, with below, on every
// object under it).
std::string propertiesRule(const std::string& path, bool below = false);

// Typed reads of a property map; nothing when absent or of another type.
template <typename T>
std::optional<T> get(const Props& props, const std::string& name) {
  auto it = props.find(name);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

}  // namespace tapline::carrier::bluez
