#pragma once
// Scan bookkeeping: advertisements in, boards out. Pure, so every rule about which
// peripherals are boards is tested without a radio.

#include <map>
#include <string>
#include <vector>

#include "tapline/carrier/transport.h"

namespace tapline::carrier {

// GATT layout of the board: one base UUID, the last group varying.
inline constexpr const char* kAppService = "6e400001-a9e8-4b1b-9c39-6d6f8a3c0000";
inline constexpr const char* kCliService = "6e400001-a9e8-4b1b-9c39-6d6f8a3c0010";
inline constexpr const char* kWriteChar = "6e400001-a9e8-4b1b-9c39-6d6f8a3c0011";
inline constexpr const char* kNotifyChar = "6e400001-a9e8-4b1b-9c39-6d6f8a3c0012";
inline constexpr const char* kFastWriteChar = "6e400001-a9e8-4b1b-9c39-6d6f8a3c0013";

// One advertisement as the platform reports it.
struct Advert {
  std::string id;    // peripheral identifier (UUID text)
  std::string addr;  // what a connect needs
  std::string name;  // local name, empty when not carried
  int16_t rssi = 0;
  std::vector<std::string> services;  // advertised service UUIDs
};

// What a scan knows about one peripheral; the flags stick once set.
struct seen {
  Found found;
  bool cli = false;  // the CLI service was ever advertised
  bool app = false;  // the phone-app service was ever advertised
};
using SeenTable = std::map<std::string, seen>;  // by identifier

void note(SeenTable& table, const Advert& ad);
// Boards with the CLI service first; then app-only boards with a suffix that no
// CLI-capable board has, marked AppOnly. Peripherals with neither are not boards.
std::vector<Found> boards(const SeenTable& table);

}  // namespace tapline::carrier
