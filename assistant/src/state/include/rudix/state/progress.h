#pragma once
// The wizard progress shared by the back end and the page. The page decides what the
// marks mean; here they are only stored, read strictly and validated.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace rudix::state {

// Wizard steps in navigation order; the order also sorts `Progress::steps`.
enum class Step : std::uint8_t { Welcome, Phone, Plug, Flash, App, Pair, PhoneSetup, Mcp, Verify };
enum class Phone : std::uint8_t { Iphone, Android };
// How the board reaches an iPhone as keyboard and mouse.
enum class Link : std::uint8_t { Ble, Usb };

std::string_view step_name(Step step);  // "welcome" ... "phone-setup" ... "verify"
std::optional<Step> parse_step(std::string_view name);
std::string_view phone_name(Phone phone);  // "iphone", "android"
std::optional<Phone> parse_phone(std::string_view name);
std::string_view link_name(Link link);  // "ble", "usb"
std::optional<Link> parse_link(std::string_view name);

// What is known about one step. `at` is an RFC 3339 date-time when present.
struct Mark {
  bool done = false;
  bool skipped = false;
  std::optional<std::string> at;

  bool operator==(const Mark&) const = default;
};

// The empty progress (all defaults) is what a first start or a reset shows.
struct Progress {
  std::optional<Phone> phone;
  std::optional<Link> link;
  std::map<Step, Mark> steps;
  std::optional<std::string> completed_at;

  bool operator==(const Progress&) const = default;
};

// JSON with every key written, in the fixed order: {"done","skipped","at"} and
// {"phone","link","steps" (in Step order),"completedAt"}.
nlohmann::ordered_json mark_to_json(const Mark& mark);
nlohmann::ordered_json progress_to_json(const Progress& progress);

// Strict reading: unknown keys, unknown step names, unknown phone or link values and
// wrongly typed values are refused with a sentence saying what is wrong. Absent keys
// take their defaults. Timestamps are not checked here (see valid_timestamps).
base::Result<Mark> mark_from_json(const nlohmann::json& j);
base::Result<Progress> progress_from_json(const nlohmann::json& j);

// True when `completed_at` and every mark's `at` are valid RFC 3339 date-times.
bool valid_timestamps(const Progress& progress);

// RFC 3339 `date-time`: full date, "T", time with optional fraction, and "Z" or a
// numeric offset; calendar ranges are checked (Feb 29 only in leap years, second 60
// allowed for leap seconds).
bool is_rfc3339(std::string_view text);

}  // namespace rudix::state
