#pragma once
// Carriers of the board link: BLE, the simulated board, and TCP over Wi-Fi. Each
// yields a proto::Link of whole frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "tapline/proto/frames.h"

namespace tapline::carrier {

// One board seen by a scan.
struct Found {
  std::string Name;  // advertised local name; "Tapline" when none
  std::string Addr;  // the platform's peripheral identifier ("sim" for the simulator)
  int16_t RSSI = 0;
  bool AppOnly = false;  // advertises only the phone-app service: near, but no CLI link
  std::string ref;       // what Connect needs (the BLE address); empty when not scanned here
};

// The short board id: the last word of the name when it is exactly 4 characters,
// lowercased; otherwise empty.
std::string Suffix(const Found& f);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::shared_ptr<proto::Link>> Connect(const base::Context& ctx,
                                                             const Found& found) = 0;
  virtual base::Result<std::vector<Found>> Scan(const base::Context& ctx,
                                                std::chrono::milliseconds duration) = 0;
};

// The simulator when TAPLINE_SIM names one (with TAPLINE_SIM_SCREEN), otherwise BLE.
std::shared_ptr<Transport> Default();

// The board's TCP port when it shares a Wi-Fi network with this computer.
inline constexpr uint16_t kWiFiPort = 7202;
// A TCP link to the board at host (IPv6 literals allowed) on port 7202.
base::Result<std::shared_ptr<proto::Link>> DialWiFi(const base::Context& ctx,
                                                    const std::string& host);

}  // namespace tapline::carrier
