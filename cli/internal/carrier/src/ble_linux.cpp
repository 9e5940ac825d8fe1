// The Bluetooth transport on Linux: BlueZ over D-Bus. Scanning runs BlueZ discovery
// filtered to the board's services and reads advertisements from the device objects
// BlueZ creates and updates; connecting resolves the board's CLI service and opens a
// GATT link on it.

#include <thread>

#include "bluez_bus.h"
#include "bluez_link.h"
#include "tapline/carrier/ble.h"
#include "tapline/carrier/scan.h"

namespace tapline::carrier {

using namespace bluez;

struct BLE::Platform {
  std::shared_ptr<Bus> bus;
  std::mutex linksMu;
  std::map<std::string, std::weak_ptr<chanLink>> links;  // guarded by linksMu; by device path
};

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kDiscoverLimit = std::chrono::seconds(10);
constexpr auto kResolvedPoll = std::chrono::milliseconds(50);
// Leaving a device's connection is best effort; it must not hold up closing a link.
constexpr auto kDisconnectLimit = std::chrono::seconds(3);

constexpr const char* kNoDevice =
    "the board dropped the link (busy, out of range, or no free Bluetooth slot). If this Mac "
    "lists the board in System Settings > Bluetooth, choose Forget This Device there: macOS may "
    "be holding its slot";

bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

// The adapter BlueZ would use: the first one it lists. Reports why there is none to
// use as the reason of "bluetooth unavailable".
base::Result<std::string> adapterPath(const base::Context& ctx, Bus& bus) {
  std::string errName;
  auto objects = bus.managedObjects(ctx, &errName);
  if (!objects.ok()) {
    if (errName == "org.freedesktop.DBus.Error.AccessDenied") {
      return base::Error("not authorised to use Bluetooth (" + objects.error().message() + ")");
    }
    if (errName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        errName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return base::Error("the Bluetooth service (BlueZ) is not running");
    }
    return objects.error();
  }
  for (auto& [path, ifaces] : *objects) {
    auto it = ifaces.find(kAdapterIface);
    if (it == ifaces.end()) continue;
    if (auto on = get<bool>(it->second, "Powered"); !on || !*on) {
      return base::Error("the Bluetooth adapter is powered off");
    }
    return path;
  }
  return base::Error("no Bluetooth adapter");
}

// What a scan keeps per device object: advertisement fields arrive in pieces.
struct DeviceSeen {
  Advert ad;
  bool heard = false;  // an advertisement arrived during this scan
};

// The services a board offers now are the keys of its advertisement's service data.
// Device1.UUIDs cannot tell: BlueZ only ever adds to it (advertised UUIDs, service
// data UUIDs, then the services resolved over GATT) and keeps it across
// disconnects and restarts, so a board that offered the CLI once would list it
// forever. With DuplicateData BlueZ replaces ServiceData with each advertisement.
std::vector<std::string> serviceDataKeys(const Variant& v) {
  std::vector<std::string> keys;
  if (auto* data = v.dict()) {
    for (auto& [uuid, value] : *data) keys.push_back(uuid);
  }
  return keys;
}

// live: the properties came with a signal during this scan's discovery, so the
// advertisement fields in them are current. What GetManagedObjects returns before
// that is BlueZ's cache, which may be hours old: it gives the address and name only.
void apply(DeviceSeen& d, const Props& props, bool live) {
  if (auto v = get<std::string>(props, "Address")) d.ad.addr = *v;
  if (auto v = get<std::string>(props, "Name")) d.ad.name = *v;
  if (!live) return;
  if (auto v = get<int16_t>(props, "RSSI")) {
    d.ad.rssi = *v;
    d.heard = true;
  }
  if (auto it = props.find("ServiceData"); it != props.end()) {
    d.ad.services = serviceDataKeys(it->second);
    d.heard = true;
  }
}

// One scan's bookkeeping, fed from the bus thread.
struct ScanState {
  std::mutex mu;
  std::string adapter;
  std::map<std::string, DeviceSeen> devices;  // guarded by mu; by object path
  SeenTable table;                            // guarded by mu

  void update(const std::string& path, const Props& props, bool live) {
    if (!under(path, adapter)) return;
    std::lock_guard lk(mu);
    auto& d = devices[path];
    d.ad.services.clear();  // each advertisement says afresh what it offers
    apply(d, props, live);
    if (!d.heard) return;
    // Found.Addr is the device's address, ref the object path Connect needs.
    Advert ad = d.ad;
    ad.id = d.ad.addr.empty() ? path : d.ad.addr;
    ad.addr = path;
    note(table, ad);
  }
};

void disconnect(Bus& bus, const std::string& device) {
  (void)bus.call(base::Context::background(), device, kDeviceIface, "Disconnect", nullptr,
                 kDisconnectLimit, "timeout on Disconnect");
}

// Waits for BlueZ to finish resolving the device's services.
base::Status waitResolved(const base::Context& ctx, Bus& bus, const std::string& device) {
  auto until = base::Clock::now() + kDiscoverLimit;
  for (;;) {
    TRY(auto v, bus.property(ctx, device, kDeviceIface, "ServicesResolved"));
    if (auto* on = v.as<bool>(); on && *on) return base::Ok();
    if (base::Clock::now() >= until) return base::Error("timeout on DiscoverServices");
    if (!ctx.sleep(kResolvedPoll)) return *ctx.err();
  }
}

// Finds the CLI service and its characteristics among BlueZ's objects.
base::Result<Gatt> findGatt(const base::Context& ctx, Bus& bus, const std::string& device) {
  TRY(auto objects, bus.managedObjects(ctx));
  Gatt g;
  g.device = device;
  std::string service;
  for (auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kServiceIface);
    if (it == ifaces.end()) continue;
    auto dev = get<ObjectPath>(it->second, "Device");
    auto uuid = get<std::string>(it->second, "UUID");
    if (dev && dev->value == device && uuid && *uuid == kCliService) service = path;
  }
  if (service.empty()) {
    return base::Error("no cli service (firmware too old?): the board does not offer it");
  }
  for (auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kCharIface);
    if (it == ifaces.end()) continue;
    auto svc = get<ObjectPath>(it->second, "Service");
    auto uuid = get<std::string>(it->second, "UUID");
    if (!svc || svc->value != service || !uuid) continue;
    if (*uuid == kWriteChar) g.write = path;
    if (*uuid == kNotifyChar) g.notify = path;
    if (*uuid == kFastWriteChar) g.fastWrite = path;
    if (auto mtu = get<uint16_t>(it->second, "MTU")) g.mtu = std::max(g.mtu, *mtu);
  }
  if (g.write.empty() || g.notify.empty()) return base::Error("cli characteristics missing");
  return g;
}

}  // namespace

base::Error unavailable(const std::string& reason) {
  return base::Error("bluetooth unavailable: " + reason +
                     " (is Bluetooth on, and allowed for this terminal?)");
}

BLE::BLE() : platform(std::make_shared<Platform>()) {}

BLE::~BLE() = default;

int BLE::busWatches() const {
  return platform->bus ? platform->bus->watches() : 0;
}

base::Status BLE::enable(const base::Context&) {
  std::call_once(once, [this] {
    auto bus = Bus::open();
    if (!bus.ok()) {
      err = bus.error();
      return;
    }
    platform->bus = *bus;
  });
  if (err) return unavailable(err->message());
  return base::Ok();
}

base::Result<std::vector<Found>> BLE::Scan(const base::Context& ctx,
                                           std::chrono::milliseconds duration) {
  TRY_STATUS(enable(ctx));
  std::lock_guard lk(mu);
  auto& bus = *platform->bus;
  auto adapter = adapterPath(ctx, bus);
  if (!adapter.ok()) return unavailable(adapter.error().message());

  auto st = std::make_shared<ScanState>();
  st->adapter = *adapter;
  auto filtered = bus.call(
      ctx, *adapter, kAdapterIface, "SetDiscoveryFilter",
      [](Message& m) {
        return m.appendProps(
            {{"UUIDs", Variant(std::vector<std::string>{kCliService, kAppService})},
             {"Transport", Variant(std::string("le"))},
             {"DuplicateData", Variant(true)}});
      },
      kQuickCall, "timeout on SetDiscoveryFilter");
  if (!filtered.ok()) return filtered.error().wrap("scan");

  TRY(auto added, bus.watch(std::string("type='signal',sender='") + kBluez + "',interface='" +
                                kObjectManagerIface + "',member='InterfacesAdded'",
                            [st](Message& m) {
                              auto path = m.readPath();
                              if (!path.ok()) return;
                              auto ifaces = m.readIfaces();
                              if (!ifaces.ok()) return;
                              if (auto it = ifaces->find(kDeviceIface); it != ifaces->end()) {
                                st->update(path->value, it->second, true);
                              }
                            }));
  TRY(auto changed, bus.watch(propertiesRule(*adapter, true), [st](Message& m) {
    auto iface = m.readString();
    if (!iface.ok() || *iface != kDeviceIface) return;
    auto props = m.readProps();
    if (props.ok()) st->update(m.path(), *props, true);
  }));
  // Devices BlueZ already knows: their addresses and names. Whether they advertise,
  // and what, only this scan's signals tell.
  TRY(auto objects, bus.managedObjects(ctx));
  for (auto& [path, ifaces] : objects) {
    if (auto it = ifaces.find(kDeviceIface); it != ifaces.end()) {
      st->update(path, it->second, false);
    }
  }

  auto started = bus.call(ctx, *adapter, kAdapterIface, "StartDiscovery", nullptr, kQuickCall,
                          "timeout on StartDiscovery");
  if (!started.ok()) return started.error().wrap("scan");
  bool full = ctx.sleep(duration);
  (void)bus.call(base::Context::background(), *adapter, kAdapterIface, "StopDiscovery", nullptr,
                 kQuickCall, "timeout on StopDiscovery");
  if (!full) {
    if (auto e = ctx.err(); e && e->is(base::ErrorKind::kCanceled)) return *e;
  }
  std::lock_guard slk(st->mu);
  return boards(st->table);
}

base::Result<std::shared_ptr<proto::Link>> BLE::Connect(const base::Context& ctx,
                                                        const Found& found) {
  TRY_STATUS(enable(ctx));
  if (found.ref.empty()) return base::Error("board not found: scan again");
  std::lock_guard lk(mu);
  auto bus = platform->bus;
  auto adapter = adapterPath(ctx, *bus);
  if (!adapter.ok()) return unavailable(adapter.error().message());
  auto fail = [&](const std::string& why) {
    return base::Error("connect to " + found.Name + ": " + why);
  };
  const std::string device = found.ref;

  std::string errName;
  auto connected = bus->call(ctx, device, kDeviceIface, "Connect", nullptr, kConnectLimit,
                             "timeout on Connect", &errName);
  if (!connected.ok()) {
    if (errName == "org.freedesktop.DBus.Error.UnknownObject" ||
        errName == "org.freedesktop.DBus.Error.UnknownMethod" ||
        errName == "org.bluez.Error.DoesNotExist") {
      return fail("Connect failed: no peer with address: " + found.Addr);
    }
    disconnect(*bus, device);  // a connection still pending is given up
    return fail(connected.error().message());
  }
  if (auto st = waitResolved(ctx, *bus, device); !st.ok()) {
    disconnect(*bus, device);
    return fail("no cli service (firmware too old?): " + st.error().message());
  }
  auto gatt = findGatt(ctx, *bus, device);
  if (!gatt.ok()) {
    disconnect(*bus, device);
    return fail(gatt.error().message());
  }

  auto plat = platform;
  auto link = openLink(ctx, bus, *gatt, [plat, device] {
    {
      std::lock_guard lk(plat->linksMu);
      auto it = plat->links.find(device);
      if (it != plat->links.end() && it->second.expired()) plat->links.erase(it);
    }
    disconnect(*plat->bus, device);
  });
  if (!link.ok()) {
    disconnect(*bus, device);
    if (link.error().is(base::ErrorKind::kLinkDropped)) return fail(kNoDevice);
    return base::Error("subscribe to " + found.Name + ": " + link.error().message());
  }
  {
    std::lock_guard llk(platform->linksMu);
    platform->links[device] = *link;
  }
  return std::shared_ptr<proto::Link>(*link);
}

}  // namespace tapline::carrier
