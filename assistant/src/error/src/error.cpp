/*
 * Maps error kinds to their serialised names and back through one table, and turns an AppError
 * into JSON. The text functions and the JSON hook all go through to_json_value, so every output
 * has the same keys in the same order.
 */
#include "rudix/error/error.h"

#include <array>

namespace rudix::error {

namespace {

// Indexed by the numeric value of ErrorKind.
constexpr std::array<std::string_view, kErrorKindCount> kNames = {
    "no_device",
    "multiple_devices",
    "unsupported_chip",
    "port_busy",
    "driver_missing",
    "cable_or_disconnect",
    "bootloader_timeout",
    "checksum_mismatch",
    "flash_failed",
    "flash_cancelled",
    "bluetooth_denied",
    "bluetooth_off",
    "pair_window_closed",
    "not_paired",
    "board_busy",
    "bluetooth_slots_held",
    "not_mirroring",
    "pointer_not_found",
    "assistive_menu_missing",
    "decoder_missing",
    "wifi_join_failed",
    "config_unparseable",
    "config_write_failed",
    "client_not_installed",
    "android_screen_unsupported",
    "internal",
    "port_permission",
};

// Ties the count to the last kind: 26 == 27 - 1. A new kind needs the count, this line and a name
// in the table; a missing name would still compile and leave an empty entry.
static_assert(static_cast<int>(ErrorKind::PortPermission) == kErrorKindCount - 1);

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A number outside the table, possible through a cast, reads as "internal".
  return i < kNames.size() ? kNames[i] : kNames[static_cast<std::size_t>(ErrorKind::Internal)];
}

std::optional<ErrorKind> parse_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json_value(const AppError& err) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = std::string(kind_name(err.kind));
  j["detail"] = err.detail;
  return j;
}

void to_json(nlohmann::ordered_json& j, const AppError& err) { j = to_json_value(err); }

std::string to_json_text(const AppError& err) {
  // -1 means compact output, and false keeps non-ASCII characters as they are instead of escaping
  // them.
  return to_json_value(err).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string rejection_text(const AppError& err) { return to_json_text(err); }

}  // namespace rudix::error
