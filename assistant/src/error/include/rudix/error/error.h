#pragma once
// The one error value of the assistant's back end. The page chooses its message and
// advice by `kind` alone; `detail` only carries a library's or child's own message for
// diagnostics and is empty for failures the back end detects itself.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace rudix::error {

// The numeric value is part of the contract (one byte): keep the order, add at the end.
enum class ErrorKind : std::uint8_t {
  NoDevice = 0,
  MultipleDevices,
  UnsupportedChip,
  PortBusy,
  DriverMissing,
  CableOrDisconnect,
  BootloaderTimeout,
  ChecksumMismatch,
  FlashFailed,
  FlashCancelled,
  BluetoothDenied,
  BluetoothOff,
  PairWindowClosed,
  NotPaired,
  BoardBusy,
  BluetoothSlotsHeld,
  NotMirroring,
  PointerNotFound,
  AssistiveMenuMissing,
  DecoderMissing,
  WifiJoinFailed,
  ConfigUnparseable,
  ConfigWriteFailed,
  ClientNotInstalled,
  AndroidScreenUnsupported,
  Internal,
  // The serial port exists but this user may not open it (on Linux: not in the
  // group that owns the device node).
  PortPermission,
};

inline constexpr int kErrorKindCount = 27;

// The serialised name ("no_device", ..., "internal", "port_permission").
std::string_view kind_name(ErrorKind kind);
// Exact, case-sensitive reading of a serialised name; nothing for an unknown name.
std::optional<ErrorKind> parse_kind(std::string_view name);

struct AppError {
  std::string detail;
  ErrorKind kind = ErrorKind::Internal;

  // `new`: a kind and a detail text (copied).
  static AppError make(ErrorKind kind, std::string_view detail = {}) {
    return AppError{std::string(detail), kind};
  }

  // An operating-system or file-system failure that the caller did not map itself:
  // kind "internal", and the system's wording is deliberately dropped.
  static AppError from_io(const std::error_code&) { return make(ErrorKind::Internal); }
  static AppError from_io(const base::Error&) { return make(ErrorKind::Internal); }

  bool operator==(const AppError&) const = default;
};

// {"kind": name, "detail": text}, in that order.
nlohmann::ordered_json to_json_value(const AppError& err);
// Compact text of to_json_value. Never throws: a detail that is not valid UTF-8 has its
// bad bytes replaced, so the kind always reaches the page.
std::string to_json_text(const AppError& err);
// The value a rejected page command carries: the serialised error object.
std::string rejection_text(const AppError& err);

// ErrorKind as a JSON string, both ways (nlohmann ADL hooks). Reading an unknown name
// throws nlohmann::json::type_error, as any other mistyped value would.
template <typename BasicJson>
void to_json(BasicJson& j, ErrorKind kind) {
  j = std::string(kind_name(kind));
}
template <typename BasicJson>
void from_json(const BasicJson& j, ErrorKind& kind) {
  if (!j.is_string()) throw BasicJson::type_error::create(302, "error kind must be a string", &j);
  auto parsed = parse_kind(j.template get_ref<const typename BasicJson::string_t&>());
  if (!parsed) throw BasicJson::type_error::create(302, "unknown error kind", &j);
  kind = *parsed;
}
void to_json(nlohmann::ordered_json& j, const AppError& err);

// Results of the assistant carry an AppError; TRY and TRY_STATUS work unchanged.
template <typename T>
using Result = base::Result<T, AppError>;

using Status = Result<void>;

inline Status ok() { return {}; }

// Fails with `kind` and an empty detail.
inline AppError fail(ErrorKind kind) { return AppError::make(kind); }

}  // namespace rudix::error
