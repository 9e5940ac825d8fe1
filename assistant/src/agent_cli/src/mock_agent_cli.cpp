/*
 * Plays the agent CLI and its board in memory and on disk, without starting a child process. Each
 * operation takes mu_, reads the state file under the home folder afresh, checks it against the
 * scenario name, and saves the state again if it changed. The file, not the object, therefore
 * carries the installed, selected and Wi-Fi state from one call to the next. The scenario text
 * only bends answers, for example by adding a second board or reporting a busy one.
 */
#include "base/files.h"
#include "base/strings.h"
#include "png.h"
#include "rudix/agent_cli/agent_cli.h"
#include "rudix/agent_cli/runner.h"
#include "rudix/manifest/manifest.h"

namespace rudix::agent_cli {

namespace fs = std::filesystem;
using error::ErrorKind;

namespace {

constexpr const char* kStateName = "mock-board.json";

// The mock phone's screenshot: a small portrait screen with a status bar and a dock,
// enough for the page to show something phone-like.
const std::string& mock_png() {
  // Built on the first call and kept, so later screenshots reuse the same bytes.
  static const std::string png = [] {
    constexpr std::uint32_t w = 195, h = 422;
    std::string rgb(std::size_t{w} * h * 3, '\0');
    for (std::uint32_t y = 0; y < h; y++) {
      for (std::uint32_t x = 0; x < w; x++) {
        // Green grows from 80 in the top row to 179 in the last (80 + 421 * 100 / 422), so it
        // stays within a byte.
        unsigned char r = 40, g = static_cast<unsigned char>(80 + y * 100 / h), b = 160;
        if (y < 20) r = g = b = 20;                               // status bar
        // The dock covers rows 363 to 421 and columns 11 to 184.
        if (y > h - 60 && x > 10 && x < w - 10) r = g = b = 200;  // dock
        std::size_t at = (std::size_t{y} * w + x) * 3;
        rgb[at] = static_cast<char>(r);
        rgb[at + 1] = static_cast<char>(g);
        rgb[at + 2] = static_cast<char>(b);
      }
    }
    return encode_png(w, h, rgb);
  }();
  return png;
}

// Shows what follows the first eight characters: "a1b2c3d4e5f6" becomes "Tapline e5f6". The ID
// needs at least eight characters, since substr throws when it starts past the end.
std::string board_name(std::string_view id) {
  return "Tapline " + std::string(id.substr(8));
}

}  // namespace

MockAgentCli::MockAgentCli(fs::path home, std::string scenario)
    : home_(std::move(home)), scenario_(std::move(scenario)) {}

fs::path MockAgentCli::state_file() const {
  return home_ / ".rudix-assistant" / kStateName;
}

// Does not fail: a missing file, broken JSON or a non-object gives the default state. Fields are
// judged one by one, so a value of the wrong type costs only that field.
MockBoardState MockAgentCli::load_state() const {
  MockBoardState s;
  auto text = base::readFile(state_file().string());
  if (!text.ok()) return s;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return s;
  if (auto it = j.find("installed"); it != j.end() && it->is_boolean())
    s.installed = it->get<bool>();
  if (auto it = j.find("selected"); it != j.end() && it->is_string())
    s.selected = it->get<std::string>();
  if (auto it = j.find("wifi"); it != j.end() && it->is_boolean()) s.wifi = it->get<bool>();
  return s;
}

// No selection is written as null, which load_state skips because it is not a string, so it reads
// back as no selection.
error::Status MockAgentCli::save_state(const MockBoardState& s) const {
  nlohmann::ordered_json j{{"installed", s.installed},
                           {"selected", s.selected ? nlohmann::ordered_json(*s.selected) : nullptr},
                           {"wifi", s.wifi}};
  auto folder = state_file().parent_path();
  if (!base::makeDirs(folder.string(), 0700).ok()) return error::fail(ErrorKind::Internal);
  if (!base::writeFileAtomic(state_file().string(), j.dump(), 0600).ok())
    return error::fail(ErrorKind::Internal);
  return error::ok();
}

bool MockAgentCli::installed() {
  std::lock_guard lock(mu_);
  return load_state().installed;
}

// The version is looked up before the state is touched, so a failure there leaves the board not
// marked as installed. No program is copied; the path is only put together.
error::Result<CliInstall> MockAgentCli::install() {
  std::lock_guard lock(mu_);
  TRY(auto version, manifest::shipped_cli_version());
  auto s = load_state();
  s.installed = true;
  TRY_STATUS(save_state(s));
  return CliInstall{(home_ / ".rudix-assistant" / kBinFolder / kCliName).string(), version};
}

// With nothing selected, the comparison with an empty optional is false and both boards show as
// unpaired.
error::Result<std::vector<PairDevice>> MockAgentCli::devices() {
  std::lock_guard lock(mu_);
  auto s = load_state();
  std::vector<std::string> ids{kFirstBoard};
  if (scenario_ == "two-devices") ids.push_back(kSecondBoard);
  std::vector<PairDevice> list;
  for (const auto& id : ids) list.push_back(PairDevice{id, board_name(id), s.selected == id});
  return list;
}

// devices() locks mu_ itself, so it must finish before this method takes the lock. It lists at
// least the first board, which is why nearby[0] needs no check for an empty list.
error::Result<PairResult> MockAgentCli::pair(const std::optional<std::string>& board_id) {
  TRY(auto nearby, devices());
  std::lock_guard lock(mu_);
  const PairDevice* chosen = nullptr;
  if (board_id) {
    for (const auto& d : nearby)
      if (base::toLower(d.id) == base::toLower(*board_id)) chosen = &d;
    if (!chosen) return error::fail(ErrorKind::NoDevice);
  } else {
    if (nearby.size() > 1) return error::fail(ErrorKind::MultipleDevices);
    chosen = &nearby[0];
  }
  // The closed window stops new pairings only; choosing the board that is already selected still
  // succeeds.
  if (scenario_ == "pair-window-closed" && !chosen->paired)
    return error::fail(ErrorKind::PairWindowClosed);
  auto s = load_state();
  s.selected = chosen->id;
  TRY_STATUS(save_state(s));
  return PairResult{chosen->id, chosen->name};
}

// Wi-Fi is cleared with the selection, so the next pairing starts out on "ble" again.
error::Status MockAgentCli::unpair() {
  std::lock_guard lock(mu_);
  auto s = load_state();
  if (!s.selected) return error::fail(ErrorKind::NotPaired);
  s.selected.reset();
  s.wifi = false;
  return save_state(s);
}

error::Result<BoardStatus> MockAgentCli::status() {
  std::lock_guard lock(mu_);
  auto s = load_state();
  if (!s.selected) return BoardStatus{};
  BoardStatus b;
  b.reachable = true;
  b.paired = true;
  b.board_id = s.selected;
  b.name = board_name(*s.selected);
  b.firmware = "0.2.11";
  b.mirroring = scenario_ != "not-mirroring";
  b.busy = scenario_ == "board-busy";
  b.hid = Hid{false, true};
  b.via = s.wifi ? "wifi" : "ble";
  b.network = s.wifi ? "sta" : "ap";
  return b;
}

// The credentials are checked for form and then dropped; only the fact of the join is saved, and
// status() then reports "wifi" and "sta".
error::Status MockAgentCli::wifi_join(const std::string& ssid, const std::string& password) {
  TRY_STATUS(validate_network(ssid, password));
  std::lock_guard lock(mu_);
  auto s = load_state();
  if (!s.selected) return error::fail(ErrorKind::NotPaired);
  s.wifi = true;
  return save_state(s);
}

error::Result<Screenshot> MockAgentCli::screenshot() {
  std::lock_guard lock(mu_);
  if (!load_state().selected) return error::fail(ErrorKind::NotPaired);
  if (scenario_ == "not-mirroring") return error::fail(ErrorKind::NotMirroring);
  if (scenario_ == "board-busy") return error::fail(ErrorKind::BoardBusy);
  const std::string& png = mock_png();
  // Used without a check because encode_png writes the signature and IHDR first, with the non-zero
  // sides 195 and 422.
  auto size = png_size(png);
  return Screenshot{base::base64Encode(png), size->first, size->second};
}

// Unlike a screenshot, this works in the "not-mirroring" scenario.
error::Status MockAgentCli::press_home() {
  std::lock_guard lock(mu_);
  if (!load_state().selected) return error::fail(ErrorKind::NotPaired);
  if (scenario_ == "board-busy") return error::fail(ErrorKind::BoardBusy);
  return error::ok();
}

error::Result<std::optional<std::string>> MockAgentCli::selected_id() {
  std::lock_guard lock(mu_);
  return load_state().selected;
}

}  // namespace rudix::agent_cli
