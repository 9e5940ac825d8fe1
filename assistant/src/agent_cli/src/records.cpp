/*
 * Converts the agent CLI records to JSON and back through the to_json and from_json overloads that
 * nlohmann finds by argument type. Writing keeps the keys in the order given here. Reading throws
 * on a missing key or a wrong type, and since fields are assigned one after another, a record may
 * be partly filled when that happens. Keys not named here are ignored.
 */
#include "rudix/agent_cli/records.h"

namespace rudix::agent_cli {

using nlohmann::ordered_json;

namespace {

// Writes null instead of leaving the key out, because read_optional_text requires the key to be
// there.
ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Null means no value. A missing key throws from at(), and a value that is neither null nor text
// throws from get.
std::optional<std::string> read_optional_text(const ordered_json& j, const char* key) {
  const auto& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// nlohmann converts between JSON types leniently (a number into a bool); the page's
// records are read strictly: the value under key must pass is_type, else a type error
// that names the key and what it must be.
const ordered_json& read_strictly(const ordered_json& j, const char* key,
                                  bool (*is_type)(const ordered_json&), const char* must_be) {
  // The result refers into j, so it must not outlive it. A missing key throws here, before the
  // type is looked at.
  const auto& v = j.at(key);
  // 302 is nlohmann's own number for a wrong type, so callers can handle this like the library's
  // error.
  if (!is_type(v))
    throw ordered_json::type_error::create(302, std::string(key) + " must be " + must_be, &v);
  return v;
}

bool read_bool(const ordered_json& j, const char* key) {
  return read_strictly(
             j, key, [](const ordered_json& v) { return v.is_boolean(); }, "a boolean")
      .get<bool>();
}

std::string read_text(const ordered_json& j, const char* key) {
  return read_strictly(
             j, key, [](const ordered_json& v) { return v.is_string(); }, "a string")
      .get<std::string>();
}

std::uint32_t read_u32(const ordered_json& j, const char* key) {
  const auto& v = read_strictly(
      j, key,
      [](const ordered_json& n) {
        // Parsed -1 is a signed integer and 1.5 a float, so both fail the first test. 4294967295
        // passes and 4294967296 does not, so the cast below loses nothing. A value set from a
        // plain int in C++ is stored as signed and is refused too.
        return n.is_number_unsigned() && n.get<std::uint64_t>() <= 0xffffffffu;
      },
      "an unsigned 32-bit number");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace

void to_json(ordered_json& j, const CliInstall& v) {
  j = ordered_json{{"path", v.path}, {"version", v.version}};
}

void to_json(ordered_json& j, const PairDevice& v) {
  j = ordered_json{{"id", v.id}, {"name", v.name}, {"paired", v.paired}};
}

void to_json(ordered_json& j, const PairResult& v) {
  j = ordered_json{{"boardId", v.board_id}, {"name", v.name}};
}

void to_json(ordered_json& j, const Hid& v) {
  j = ordered_json{{"usb", v.usb}, {"ble", v.ble}};
}

// Starts from a fresh object, so nothing left in j survives. A record without a board still
// carries all its keys, with null for the empty texts.
void to_json(ordered_json& j, const BoardStatus& v) {
  j = ordered_json::object();
  j["reachable"] = v.reachable;
  j["paired"] = v.paired;
  j["boardId"] = optional_text(v.board_id);
  j["name"] = optional_text(v.name);
  j["firmware"] = optional_text(v.firmware);
  j["mirroring"] = v.mirroring;
  j["frozen"] = v.frozen;
  j["busy"] = v.busy;
  j["hid"] = v.hid;
  j["via"] = optional_text(v.via);
  j["network"] = optional_text(v.network);
}

void to_json(ordered_json& j, const Screenshot& v) {
  j = ordered_json{{"pngBase64", v.png_base64}, {"width", v.width}, {"height", v.height}};
}

void from_json(const ordered_json& j, CliInstall& v) {
  v.path = read_text(j, "path");
  v.version = read_text(j, "version");
}

void from_json(const ordered_json& j, PairDevice& v) {
  v.id = read_text(j, "id");
  v.name = read_text(j, "name");
  v.paired = read_bool(j, "paired");
}

void from_json(const ordered_json& j, PairResult& v) {
  v.board_id = read_text(j, "boardId");
  v.name = read_text(j, "name");
}

void from_json(const ordered_json& j, Hid& v) {
  v.usb = read_bool(j, "usb");
  v.ble = read_bool(j, "ble");
}

void from_json(const ordered_json& j, BoardStatus& v) {
  v.reachable = read_bool(j, "reachable");
  v.paired = read_bool(j, "paired");
  v.board_id = read_optional_text(j, "boardId");
  v.name = read_optional_text(j, "name");
  v.firmware = read_optional_text(j, "firmware");
  v.mirroring = read_bool(j, "mirroring");
  v.frozen = read_bool(j, "frozen");
  v.busy = read_bool(j, "busy");
  // Fills the nested record in place under the same strict rules; a missing "hid" throws.
  from_json(j.at("hid"), v.hid);
  // Any text is accepted here and for the network; ProcessAgentCli::status() is where the values
  // are narrowed.
  v.via = read_optional_text(j, "via");
  v.network = read_optional_text(j, "network");
}

// The sides are taken as given and not compared with the image data.
void from_json(const ordered_json& j, Screenshot& v) {
  v.png_base64 = read_text(j, "pngBase64");
  v.width = read_u32(j, "width");
  v.height = read_u32(j, "height");
}

}  // namespace rudix::agent_cli
