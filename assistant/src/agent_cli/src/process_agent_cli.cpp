/*
 * Carries out the assistant's board operations by running the installed CLI and turning its JSON
 * replies into records. install() puts the verified programs and the screen kind in place, which
 * the other calls rely on because the runner checks the programs before starting them. pair()
 * writes the chosen board to a file, and status, Wi-Fi join, screenshot and the home button read
 * that file first, so each command names its board. pairing_mu_ keeps pair and unpair apart, and
 * wifi_mu_ admits one join at a time.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "rudix/agent_cli/agent_cli.h"
#include "rudix/agent_cli/runner.h"
#include "rudix/manifest/format.h"
#include "rudix/manifest/manifest.h"

namespace rudix::agent_cli {

namespace fs = std::filesystem;
using error::AppError;
using error::ErrorKind;

namespace {

// How long a join waits for the CLI's link to reach the board over Bluetooth (the
// credentials only travel over Bluetooth), and how often it asks meanwhile.
constexpr std::chrono::seconds kViaBleWithin{15};
constexpr std::chrono::milliseconds kViaBleRetry{300};

AppError internal_error(std::string_view detail = {}) {
  return AppError::make(ErrorKind::Internal, detail);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::toLower(a) == base::toLower(b);
}

// The cast matters: isxdigit is undefined for negative char values.
bool is_board_id(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Each thread has its own generator, so no lock is needed. The alphabet's size is taken without
// its closing NUL, which leaves 36 characters to pick from.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 12; i++) s.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
  return s;
}

// Replaces `path` through a new randomly named temporary file in the same folder.
error::Status replace_file(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path tmp = path.parent_path() / ("." + random_suffix() + ".tmp");
  auto st = base::writeFileVia(path.string(), tmp.string(), data, mode);
  if (!st.ok()) return internal_error(st.error().message());
  return error::ok();
}

// A shipped file as bytes, refused when missing, not a regular file or not the
// build's own.
error::Result<std::string> read_shipped(const fs::path& path, std::string_view expected,
                                        ErrorKind when_missing) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return error::fail(when_missing);
  auto bytes = base::readFile(path.string());
  if (!bytes.ok()) return error::fail(when_missing);
  // The hash is taken over the very bytes that are returned, so install() writes what was checked
  // even if the shipped file changes meanwhile. A wrong hash is ChecksumMismatch whatever
  // when_missing says.
  if (manifest::sha256_hex(*bytes) != expected) return error::fail(ErrorKind::ChecksumMismatch);
  return std::move(bytes).value();
}

// lstat looks at the entry itself, not at what a link points to. A missing file counts as not
// executable.
bool owner_executable(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

std::optional<std::string> text_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts true, 1 and 1.0. A missing key, any other number or a text such as "1" is false.
bool one_or_true(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_number() && it->get<double>() == 1.0;
}

bool text_is(const nlohmann::json& j, const char* key, std::string_view want) {
  auto v = text_at(j, key);
  return v && *v == want;
}

// The link the CLI uses for the board, from a `net` reply's data.
std::string via_of(const nlohmann::json& data) {
  return data.is_object() ? text_at(data, "via").value_or("") : "";
}

}  // namespace

// Fills in the platform's check when the caller gave none, because install() calls it without
// testing for an empty function.
ProcessAgentCli::ProcessAgentCli(ProcessOptions options) : options_(std::move(options)) {
  if (!options_.quarantined)
    options_.quarantined = [](const fs::path& p) { return agent_cli::quarantined(p); };
}

std::unique_ptr<ProcessAgentCli> ProcessAgentCli::for_home(const fs::path& home,
                                                           const manifest::Resources& resources) {
  ProcessOptions o;
  o.root = home / ".rudix-assistant";
  o.resources = resources.folder;
  o.cli_hash = resources.manifest.cli.sha256;
  o.decoder_hash = resources.manifest.decoder.sha256;
  auto version = manifest::shipped_cli_version();
  // An empty version marks the build fault; install reports it.
  o.cli_version = version.ok() ? *version : "";
  return std::make_unique<ProcessAgentCli>(std::move(o));
}

namespace {

RunnerConfig runner_config(const ProcessOptions& o) {
  return RunnerConfig{o.root, o.cli_hash, o.decoder_hash, o.test_env};
}

}  // namespace

// Looks at content only; install() also looks at the execute bit and the download mark. After an
// update with new hashes, old copies count as not installed.
bool ProcessAgentCli::installed() {
  fs::path bin = options_.root / kBinFolder;
  return check(bin / kCliName, options_.cli_hash).ok() &&
         check(bin / kDecoderName, options_.decoder_hash).ok();
}

// No socket entry is taken to mean no daemon, and then the CLI is not started. symlink_status sees
// the entry itself without following a link.
error::Status ProcessAgentCli::stop_daemon() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(options_.root / kAgentFolder / kSocketName, ec)))
    return error::ok();
  TRY(auto data, call(runner_config(options_), {"daemon", "stop"}));
  (void)data;
  return error::ok();
}

// Both shipped files are read and verified before either is written, so a bad decoder leaves the
// installed CLI untouched. Folders are made from the root down because ensure_dir creates one
// level at a time. It can be run again: copies that are still good stay.
error::Result<CliInstall> ProcessAgentCli::install() {
  if (options_.cli_version.empty()) return internal_error("source lock has no cliVersion");
  const fs::path& root = options_.root;
  fs::path bin = root / kBinFolder;
  fs::path agent = root / kAgentFolder;
  TRY_STATUS(ensure_dir(root));
  TRY_STATUS(ensure_dir(bin));
  TRY_STATUS(ensure_dir(agent));
  TRY_STATUS(protect_history(root));

  fs::path shipped = options_.resources / kBinFolder;
  TRY(auto cli, read_shipped(shipped / kCliName, options_.cli_hash, ErrorKind::ChecksumMismatch));
  TRY(auto decoder,
      read_shipped(shipped / kDecoderName, options_.decoder_hash, ErrorKind::DecoderMissing));

  // Holds references, so cli, decoder and options_ must outlive the loop.
  struct Copy {
    const char* name;
    const std::string& bytes;
    const std::string& hash;
  };
  for (const Copy& c : {Copy{kCliName, cli, options_.cli_hash},
                        Copy{kDecoderName, decoder, options_.decoder_hash}}) {
    fs::path installed_copy = bin / c.name;
    // The right bytes alone are not enough: a copy that lost its execute bit is written again with
    // mode 0700.
    bool stays = check(installed_copy, c.hash).ok() && owner_executable(installed_copy) &&
                 !options_.quarantined(installed_copy);
    if (!stays) TRY_STATUS(replace_file(installed_copy, c.bytes, 0700));
  }

  std::string wanted = screen(root);
  fs::path source = agent / kScreenSourceName;
  auto current = base::readFile(source.string());
  if (!current.ok() || *current != wanted) {
    // The daemon keeps the screen kind it was started with: the next call starts a
    // new one with the new kind.
    TRY_STATUS(stop_daemon());
    // Written only once the stop has succeeded. If the stop fails, the old kind stays in the file,
    // so the next install sees the difference and tries again.
    TRY_STATUS(replace_file(source, wanted, 0600));
  }
  return CliInstall{(bin / kCliName).string(), options_.cli_version};
}

// One malformed entry fails the whole list. The ID and a boolean "paired" are required, while a
// missing name becomes empty.
error::Result<std::vector<PairDevice>> ProcessAgentCli::devices() {
  TRY(auto data, call(runner_config(options_), {"devices"}));
  if (!data.is_object() || !data.contains("devices") || !data["devices"].is_array())
    return internal_error();
  std::vector<PairDevice> list;
  for (const auto& d : data["devices"]) {
    if (!d.is_object()) return internal_error();
    auto id = text_at(d, "id");
    auto paired = d.find("paired");
    if (!id || paired == d.end() || !paired->is_boolean()) return internal_error();
    list.push_back(PairDevice{*id, text_at(d, "name").value_or(""), paired->get<bool>()});
  }
  return list;
}

// The lock is held across the child processes, so an unpair cannot slip in between choosing a
// board and saving it.
error::Result<PairResult> ProcessAgentCli::pair(const std::optional<std::string>& board_id) {
  std::lock_guard lock(pairing_mu_);
  TRY(auto nearby, devices());
  const PairDevice* chosen = nullptr;
  if (board_id) {
    for (const auto& d : nearby)
      if (equal_ignoring_case(d.id, *board_id)) chosen = &d;
    if (!chosen) return error::fail(ErrorKind::NoDevice);
  } else {
    if (nearby.empty()) return error::fail(ErrorKind::NoDevice);
    if (nearby.size() > 1) return error::fail(ErrorKind::MultipleDevices);
    chosen = &nearby[0];
  }
  // Set before the CLI is asked, so that after a failed or timed-out pairing unpair() still has
  // this board to work on.
  selection_ = chosen->id;

  // A board already paired is only asked for its details, without pairing again.
  std::vector<std::string> args =
      chosen->paired ? std::vector<std::string>{"device", "info", "--device", chosen->id}
                     : std::vector<std::string>{"pair", "--device", chosen->id};
  TRY(auto data, call(runner_config(options_), args));
  if (!data.is_object()) return internal_error();
  auto id = text_at(data, "boardId");
  if (!id) id = text_at(data, "id");
  // selected() accepts only 12 hex digits, so any other ID would make the saved file unreadable to
  // the later calls.
  if (!id || !is_board_id(*id)) return internal_error();
  PairResult result{*id, text_at(data, "name").value_or("")};

  TRY_STATUS(replace_file(options_.root / kAgentFolder / kSelectedBoardName, result.board_id + "\n",
                          0600));
  // From here on the board's own ID replaces the listed one, which may be written differently.
  selection_ = result.board_id;
  return result;
}

// The ID in memory goes before the one in the file, and NotPaired is returned when neither exists.
// An unreadable file ends the call before the CLI runs.
error::Status ProcessAgentCli::unpair() {
  std::lock_guard lock(pairing_mu_);
  TRY(auto stored, selected(options_.root));
  std::string id;
  if (selection_ && !selection_->empty())
    id = *selection_;
  else if (stored && !stored->empty())
    id = *stored;
  else
    return error::fail(ErrorKind::NotPaired);

  auto answer = call(runner_config(options_), {"unpair", "--device", id});
  // A board the daemon no longer knows is as unpaired as it gets.
  if (!answer.ok() && answer.error().kind != ErrorKind::NotPaired) return answer.error();

  // The file goes only if it names the board just unpaired. A four-character ID is compared with
  // the tail: "e5f6" matches the stored "a1b2c3d4e5f6".
  if (stored) {
    bool same = equal_ignoring_case(*stored, id) || (id.size() == 4 && stored->size() == 12 &&
                                                     equal_ignoring_case(stored->substr(8), id));
    if (same) {
      std::error_code ec;
      fs::remove(options_.root / kAgentFolder / kSelectedBoardName, ec);
      if (ec) return internal_error();
    }
  }
  selection_.reset();
  return error::ok();
}

// No saved board gives a default record, but a failing CLI call is returned as an error and not as
// an unreachable board.
error::Result<BoardStatus> ProcessAgentCli::status() {
  TRY(auto id, selected(options_.root));
  if (!id) return BoardStatus{};
  TRY(auto data, call(runner_config(options_), {"device", "info", "--device", *id}));
  if (!data.is_object()) return internal_error();
  auto board = text_at(data, "id");
  if (!board) return internal_error();

  BoardStatus s;
  s.reachable = true;
  s.paired = true;
  s.board_id = board;
  s.name = text_at(data, "name");
  s.firmware = text_at(data, "fw");
  s.mirroring = text_is(data, "ap", "streaming");
  s.frozen = one_or_true(data, "fz");
  s.busy = one_or_true(data, "busy") || text_is(data, "owner", "app");
  // With "usb" and "hid" both "ok", both flags are set; with "usb" "ok" and no "hid", only usb is.
  s.hid.usb = text_is(data, "usb", "ok") && !text_is(data, "hid", "ble");
  s.hid.ble = text_is(data, "hid", "ok");
  // Values other than the known ones are left unset and so do not reach the caller.
  if (auto via = text_at(data, "via"); via && (*via == "ble" || *via == "wifi")) s.via = via;
  if (auto net = text_at(data, "net"); net && (*net == "none" || *net == "sta" || *net == "ap"))
    s.network = net;
  return s;
}

// A second join fails at once instead of waiting for the first to end.
error::Status ProcessAgentCli::wifi_join(const std::string& ssid, const std::string& password) {
  std::unique_lock lock(wifi_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return error::fail(ErrorKind::WifiJoinFailed);
  TRY_STATUS(validate_network(ssid, password));
  TRY(auto id, selected(options_.root));
  if (!id) return error::fail(ErrorKind::NotPaired);

  auto config = runner_config(options_);
  TRY(auto state, call(config, {"net", "via", "ble", "--device", *id}));
  std::string via = via_of(state);
  auto give_up_at = std::chrono::steady_clock::now() + kViaBleWithin;
  // Skipped when the first reply already says "ble". The limit is tested between calls, so a slow
  // call can run past the 15 seconds. A reply without "via" counts as not there yet.
  while (via != "ble") {
    if (std::chrono::steady_clock::now() >= give_up_at)
      return error::fail(ErrorKind::WifiJoinFailed);
    std::this_thread::sleep_for(kViaBleRetry);
    TRY(auto again, call(config, {"net", "--device", *id}));
    via = via_of(again);
  }
  // The credentials go in JoinInput and not in the arguments, which process listings show.
  RunRequest join{{"net", "join", "--device", *id}, JoinInput{ssid, password, *id}, kJoinTimeout};
  auto outcome = run(config, join);
  if (!outcome.ok()) return error::fail(ErrorKind::WifiJoinFailed);
  // An exit status of 0 does not suffice; the reply must also place the board on this very SSID.
  if (!joined_network(outcome->success, outcome->out, ssid))
    return error::fail(ErrorKind::WifiJoinFailed);
  return error::ok();
}

// Standard output holds either raw PNG bytes or a JSON reply, so this uses run() and tries the PNG
// header first.
error::Result<Screenshot> ProcessAgentCli::screenshot() {
  TRY(auto id, selected(options_.root));
  if (!id) return error::fail(ErrorKind::NotPaired);
  RunRequest shot{{"screenshot", "--format", "png", "--output", "-", "--device", *id},
                  std::nullopt,
                  kDefaultTimeout};
  TRY(auto outcome, run(runner_config(options_), shot));
  if (outcome.success) {
    if (auto size = png_size(outcome.out))
      return Screenshot{base::base64Encode(outcome.out), size->first, size->second};
  }
  // Gives the error kind the CLI reported. A well-formed success reply without an image ends as an
  // internal error.
  auto reply = parse_envelope(outcome.success, outcome.out);
  if (!reply.ok()) return reply.error();
  return internal_error();
}

error::Status ProcessAgentCli::press_home() {
  TRY(auto id, selected(options_.root));
  if (!id) return error::fail(ErrorKind::NotPaired);
  TRY(auto data, call(runner_config(options_), {"io", "button", "HOME", "--device", *id}));
  (void)data;
  return error::ok();
}

// Answers from the file and not from selection_, so a board whose pairing did not finish is not
// reported.
error::Result<std::optional<std::string>> ProcessAgentCli::selected_id() {
  return selected(options_.root);
}

}  // namespace rudix::agent_cli
