#pragma once
// One GATT link to a board through BlueZ: notifications in (from the descriptor
// AcquireNotify hands out, or as Value changes when BlueZ offers no descriptor),
// frames out by the board's two write characteristics, and the link's end when the
// device disconnects.

#include <memory>
#include <string>

#include "bluez_bus.h"
#include "tapline/carrier/chan_link.h"

namespace tapline::carrier::bluez {

// Where the board's CLI service lives on one connected device.
struct Gatt {
  std::string device;     // object path of the device
  std::string write;      // ...0011: written with response
  std::string notify;     // ...0012: notifications from the board
  std::string fastWrite;  // ...0013: written without response; empty when absent
  uint16_t mtu = 0;       // the MTU BlueZ reports for the device; 0 when unknown
};

// The limits of the two write paths.
inline constexpr auto kWriteLimit = std::chrono::seconds(10);
inline constexpr auto kBufferPoll = std::chrono::milliseconds(15);
// Longest value of one write with response (ATT's attribute value limit; BlueZ turns
// longer-than-MTU values into a long write), and so the longest frame a link sends.
inline constexpr size_t kMaxAttrValue = 512;

// Opens the link: subscribes to notifications and to the device's disconnection.
// closeDevice runs once when the owner closes the link.
base::Result<std::shared_ptr<chanLink>> openLink(const base::Context& ctx, std::shared_ptr<Bus> bus,
                                                 const Gatt& gatt,
                                                 std::function<void()> closeDevice);

}  // namespace tapline::carrier::bluez
