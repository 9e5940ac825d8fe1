#pragma once
// The Bluetooth LE transport (the computer is the GATT central). The platform's
// Bluetooth service is reached on first use, once per process; that failure is kept
// and reported by every later call. The adapter's state (present, powered, allowed)
// is looked at on every scan and connect, so turning Bluetooth on needs no restart.

#include <memory>
#include <mutex>
#include <optional>

#include "tapline/carrier/chan_link.h"
#include "tapline/carrier/transport.h"

namespace tapline::carrier {

class BLE : public Transport {
 public:
  BLE();
  ~BLE() override;

  base::Result<std::shared_ptr<proto::Link>> Connect(const base::Context& ctx,
                                                     const Found& found) override;
  base::Result<std::vector<Found>> Scan(const base::Context& ctx,
                                        std::chrono::milliseconds duration) override;

  // Signal subscriptions this transport holds on the platform's bus now; after every
  // link is closed and no scan runs, any above zero is a leak.
  int busWatches() const;

  // The platform's own state (the bus connection and open links).
  struct Platform;

 private:
  // "bluetooth unavailable: <reason> (is Bluetooth on, and allowed for this terminal?)"
  base::Status enable(const base::Context& ctx);

  std::once_flag once;
  std::optional<base::Error> err;  // set once by enable
  std::mutex mu;                   // makes scanning and connecting one at a time
  std::shared_ptr<Platform> platform;
};

// "bluetooth unavailable: %s (is Bluetooth on, and allowed for this terminal?)"
base::Error unavailable(const std::string& reason);

}  // namespace tapline::carrier
