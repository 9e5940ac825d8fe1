/*
 * Turns wizard progress into JSON and back, using name tables indexed by enum value. Writing goes
 * from the progress to its marks and keeps a fixed key order. Reading follows the same nesting,
 * starts from default values and gives up at the first unknown key or name, with an error that
 * says where it was. Timestamps pass through as plain text; valid_timestamps is a separate step
 * that callers run before saving and after reading.
 */
#include "rudix/state/progress.h"

#include <array>

namespace rudix::state {

namespace {

// The position of a name is the numeric value of its enumerator: Step::PhoneSetup is 6 and
// kStepNames[6] is "phone-setup". Reordering either side alone would store marks under the wrong
// step. A new step needs a larger size and a name here, since an unfilled slot would be an empty
// name that matches "".
constexpr std::array<std::string_view, 9> kStepNames = {
    "welcome", "phone", "plug", "flash", "app", "pair", "phone-setup", "mcp", "verify"};
constexpr std::array<std::string_view, 2> kPhoneNames = {"iphone", "android"};
constexpr std::array<std::string_view, 2> kLinkNames = {"ble", "usb"};

// Exact, case-sensitive search whose index becomes the enum value: "flash" is found at 3 and gives
// Step::Flash, while "Flash" gives nothing.
template <typename Enum, std::size_t N>
std::optional<Enum> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// An empty optional becomes JSON null, so the key is still written.
template <typename T>
nlohmann::ordered_json optional_text(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

base::Error unknown_key(std::string_view where, const std::string& key) {
  // Dumping the key as JSON quotes and escapes it, so odd characters stay readable in the message.
  return base::Error(std::string(where) + ": unknown key " + nlohmann::json(key).dump());
}

// A JSON string or null; anything else is an error naming the key.
base::Result<std::optional<std::string>> text_or_null(const nlohmann::json& v, std::string_view key) {
  // Null gives the same empty optional as leaving the key out.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return base::Error(std::string(key) + ": expected a string or null");
  return std::optional<std::string>(v.get<std::string>());
}

// Null is refused here, unlike for the optional fields, and so are the numbers 0 and 1.
base::Result<bool> boolean(const nlohmann::json& v, std::string_view key) {
  if (!v.is_boolean()) return base::Error(std::string(key) + ": expected true or false");
  return v.get<bool>();
}

// phone / link: one of the listed names, or null.
template <typename Enum>
base::Result<std::optional<Enum>> choice_or_null(const nlohmann::json& v, std::string_view key,
                                                 std::optional<Enum> (*parse)(std::string_view)) {
  if (v.is_null()) return std::optional<Enum>();
  if (!v.is_string()) return base::Error(std::string(key) + ": expected a string or null");
  // get_ref needs the value to be a string already, which the check above ensures.
  auto parsed = parse(v.get_ref<const std::string&>());
  if (!parsed) return base::Error(std::string(key) + ": unknown value " + v.dump());
  return std::optional<Enum>(*parsed);
}

base::Result<std::map<Step, Mark>> steps_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("steps: expected an object");
  // nlohmann::json iterates its keys alphabetically, so "app" arrives before "welcome"; the map
  // puts the steps back in navigation order.
  std::map<Step, Mark> steps;
  for (const auto& [name, value] : j.items()) {
    auto step = parse_step(name);
    if (!step) return base::Error("steps: unknown step " + nlohmann::json(name).dump());
    auto mark = mark_from_json(value);
    // mark_from_json does not know which step it is reading, so the step name is added to the
    // error here.
    if (!mark) return mark.error().wrap("steps." + name);
    steps[*step] = std::move(mark).value();
  }
  return steps;
}

}  // namespace

// at() throws for a value outside the enum instead of reading past the table.
std::string_view step_name(Step step) { return kStepNames.at(static_cast<std::size_t>(step)); }
std::optional<Step> parse_step(std::string_view name) { return find_name<Step>(kStepNames, name); }
std::string_view phone_name(Phone phone) { return kPhoneNames.at(static_cast<std::size_t>(phone)); }
std::optional<Phone> parse_phone(std::string_view name) { return find_name<Phone>(kPhoneNames, name); }
std::string_view link_name(Link link) { return kLinkNames.at(static_cast<std::size_t>(link)); }
std::optional<Link> parse_link(std::string_view name) { return find_name<Link>(kLinkNames, name); }

nlohmann::ordered_json mark_to_json(const Mark& mark) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["done"] = mark.done;
  j["skipped"] = mark.skipped;
  j["at"] = optional_text(mark.at);
  return j;
}

nlohmann::ordered_json progress_to_json(const Progress& progress) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phone"] = progress.phone ? nlohmann::ordered_json(phone_name(*progress.phone)) : nullptr;
  j["link"] = progress.link ? nlohmann::ordered_json(link_name(*progress.link)) : nullptr;
  nlohmann::ordered_json steps = nlohmann::ordered_json::object();
  // Only steps present in the map are written, so an empty map gives {}; a step with a default
  // mark is still written and stays distinct from an absent one.
  for (const auto& [step, mark] : progress.steps) steps[std::string(step_name(step))] = mark_to_json(mark);
  j["steps"] = std::move(steps);
  j["completedAt"] = optional_text(progress.completed_at);
  return j;
}

base::Result<Mark> mark_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("mark: expected an object");
  // Keys that do not appear keep these defaults, so {} is a valid mark. Both done and skipped may
  // be true; no rule here ties them together.
  Mark mark;
  for (const auto& [key, value] : j.items()) {
    if (key == "done") {
      TRY(mark.done, boolean(value, key));
    } else if (key == "skipped") {
      TRY(mark.skipped, boolean(value, key));
    } else if (key == "at") {
      TRY(mark.at, text_or_null(value, key));
    } else {
      return unknown_key("mark", key);
    }
  }
  return mark;
}

base::Result<Progress> progress_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("progress: expected an object");
  Progress progress;
  for (const auto& [key, value] : j.items()) {
    if (key == "phone") {
      TRY(progress.phone, choice_or_null<Phone>(value, key, parse_phone));
    } else if (key == "link") {
      TRY(progress.link, choice_or_null<Link>(value, key, parse_link));
    } else if (key == "steps") {
      // Unlike the other three keys, steps may not be null: it is either left out or an object.
      TRY(progress.steps, steps_from_json(value));
    } else if (key == "completedAt") {
      TRY(progress.completed_at, text_or_null(value, key));
    } else {
      return unknown_key("progress", key);
    }
  }
  return progress;
}

// Presence is tested, not content: an absent timestamp passes, while a present empty string still
// goes to is_rfc3339. Empty progress is therefore valid.
bool valid_timestamps(const Progress& progress) {
  if (progress.completed_at && !is_rfc3339(*progress.completed_at)) return false;
  for (const auto& [step, mark] : progress.steps) {
    if (mark.at && !is_rfc3339(*mark.at)) return false;
  }
  return true;
}

}  // namespace rudix::state
