#pragma once
// The Bluetooth LE transport (the computer is the GATT central). The adapter is
// enabled on first use, once per process; its failure is kept and reported by every
// later call.

#include <mutex>
#include <optional>

#include "ble/chan_link.h"
#include "ble/transport.h"

namespace tapline::ble {

class BLE : public Transport {
 public:
  base::Result<std::shared_ptr<proto::Link>> Connect(const base::Context& ctx,
                                                     const Found& found) override;
  base::Result<std::vector<Found>> Scan(const base::Context& ctx,
                                        std::chrono::milliseconds duration) override;

 private:
  // "bluetooth unavailable: <reason> (is Bluetooth on, and allowed for this terminal?)"
  base::Status enable();

  std::once_flag once;
  std::optional<base::Error> err;  // set once by enable
};

}  // namespace tapline::ble
