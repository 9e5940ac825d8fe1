#pragma once
// What the board operations hand to the page. Keys are the page's lower camel case;
// an absent optional text is written as null.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace rudix::agent_cli {

struct CliInstall {
  std::string path;     // the installed CLI's full path
  std::string version;  // the shipped CLI's version

  bool operator==(const CliInstall&) const = default;
};

// One board the CLI sees nearby.
struct PairDevice {
  std::string id;
  std::string name;
  bool paired = false;

  bool operator==(const PairDevice&) const = default;
};

struct PairResult {
  std::string board_id;  // 12 lowercase or uppercase hex digits, as the CLI wrote it
  std::string name;

  bool operator==(const PairResult&) const = default;
};

struct Hid {
  bool usb = false;
  bool ble = false;

  bool operator==(const Hid&) const = default;
};

// The default value is the empty status: nothing selected or nothing known.
struct BoardStatus {
  bool reachable = false;
  bool paired = false;
  std::optional<std::string> board_id;
  std::optional<std::string> name;
  std::optional<std::string> firmware;
  bool mirroring = false;
  bool frozen = false;
  bool busy = false;
  Hid hid;
  std::optional<std::string> via;      // "ble" or "wifi"
  std::optional<std::string> network;  // "none", "sta" or "ap"

  bool operator==(const BoardStatus&) const = default;
};

struct Screenshot {
  std::string png_base64;  // the PNG file, standard base64 with padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Screenshot&) const = default;
};

// JSON both ways (nlohmann ADL hooks). Writing uses the page's key order:
//   CliInstall  {path, version}
//   PairDevice  {id, name, paired}
//   PairResult  {boardId, name}
//   BoardStatus {reachable, paired, boardId, name, firmware, mirroring, frozen, busy,
//                hid {usb, ble}, via, network}
//   Screenshot  {pngBase64, width, height}
// Reading requires every key with its type (null allowed for the optional texts) and
// throws nlohmann::json exceptions otherwise.
void to_json(nlohmann::ordered_json& j, const CliInstall& v);
void to_json(nlohmann::ordered_json& j, const PairDevice& v);
void to_json(nlohmann::ordered_json& j, const PairResult& v);
void to_json(nlohmann::ordered_json& j, const Hid& v);
void to_json(nlohmann::ordered_json& j, const BoardStatus& v);
void to_json(nlohmann::ordered_json& j, const Screenshot& v);
void from_json(const nlohmann::ordered_json& j, CliInstall& v);
void from_json(const nlohmann::ordered_json& j, PairDevice& v);
void from_json(const nlohmann::ordered_json& j, PairResult& v);
void from_json(const nlohmann::ordered_json& j, Hid& v);
void from_json(const nlohmann::ordered_json& j, BoardStatus& v);
void from_json(const nlohmann::ordered_json& j, Screenshot& v);

}  // namespace rudix::agent_cli
