/*
 * Finds the agent home, reads config.json there into memory and writes it back whole after each
 * change. Dir picks and checks the folder, and LoadFrom parses the file into fields that no other
 * thread can see yet, so it takes no lock. Getters copy out under mu_. SetListen, SetKey and
 * Forget change the fields under mu_, release it and then call Save, which encodes the current
 * contents; the release matters because Encode locks mu_ itself.
 */
#include "tapline/config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace tapline::config {

using base::Error;
using base::Result;
using base::Status;

static constexpr mode_t kDirMode = 0700;
static constexpr mode_t kFileMode = 0600;

// The platform's per-user configuration folder.
static Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
#else
  // An empty variable counts as unset, so XDG_CONFIG_HOME="" falls through to HOME/.config.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
#endif
}

// Another user's folder could hold a daemon socket of theirs that would receive
// our requests (Wi-Fi passwords among them), or files they read.
static Status ownHome(const std::string& dir) {
  return base::checkOwnedByUs(dir, "agent home",
                              "set TAPLINE_HOME to a folder of your own");
}

Result<std::string> Dir() {
  if (const char* h = std::getenv("TAPLINE_HOME"); h && *h) {
    std::string dir = h;
    // Checked before makeDirs, so nothing is created inside a folder that is refused. A folder
    // that does not exist yet passes and is created next.
    TRY_STATUS(ownHome(dir));
    TRY_STATUS(base::makeDirs(dir, kDirMode));
    return dir;
  }
  TRY(std::string root, userConfigDir());
  std::string dir = base::joinPath(root, "tapline");
  TRY_STATUS(ownHome(dir));
  TRY_STATUS(base::makeDirs(dir, kDirMode));
  // Brings a default folder that already existed with a wider mode down to 0700. A folder named by
  // TAPLINE_HOME returns above and does not get this step.
  if (::chmod(dir.c_str(), kDirMode) != 0)
    return Error("chmod " + dir + ": " + base::errnoText(errno));
  return dir;
}

static bool validClientId(const std::string& id) {
  auto raw = base::hexDecode(id);
  return id.size() == 32 && raw && raw->size() == 16;
}

// 16 random bytes become 32 hex digits, the form validClientId accepts. If the random source
// fails, the error is passed on and no ID is made.
static Result<std::string> newClientId() {
  unsigned char buf[16];
  TRY_STATUS(base::secureRandom(buf, sizeof buf));
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
}

Result<std::shared_ptr<Config>> Config::Load() {
  TRY(std::string dir, Dir());
  return LoadFrom(dir);
}

Result<std::shared_ptr<Config>> Config::LoadFrom(const std::string& dir) {
  auto cfg = std::make_shared<Config>();
  cfg->path_ = base::joinPath(dir, "config.json");
  auto text = base::readFile(cfg->path_);
  // A failed read means an empty configuration only when the file is absent. Were an unreadable
  // file taken as empty, the new client ID saved below would overwrite the stored board keys.
  if (!text.ok() && base::fileExists(cfg->path_)) return text.error();
  if (text.ok()) {
    std::string err;
    auto j = base::parseJson(*text, &err);
    // The file's path leads the parser's words: they alone do not say which file.
    if (!j) return Error(cfg->path_ + ": " + err);
    if (!j->is_object()) return Error(cfg->path_ + ": not a JSON object");
    // Values of the wrong type are skipped, not reported: "client_id": 5 leaves the ID empty, and
    // it is replaced below.
    if (auto it = j->find("client_id"); it != j->end() && it->is_string())
      cfg->clientId_ = it->get<std::string>();
    if (auto it = j->find("boards"); it != j->end() && it->is_object()) {
      for (auto& [id, b] : it->items()) {
        // An entry that is not an object is dropped. One without a usable "key" is kept with an
        // empty key, for which Key returns nothing.
        if (!b.is_object()) continue;
        Board board;
        if (auto k = b.find("key"); k != b.end() && k->is_string()) board.key = k->get<std::string>();
        if (auto n = b.find("name"); n != b.end() && n->is_string()) board.name = n->get<std::string>();
        cfg->boards_[id] = board;
      }
    }
    if (auto it = j->find("listen"); it != j->end() && it->is_object()) {
      auto& l = *it;
      if (auto v = l.find("on"); v != l.end() && v->is_boolean()) cfg->listen_.on = v->get<bool>();
      if (auto v = l.find("mode"); v != l.end() && v->is_string()) cfg->listen_.mode = v->get<std::string>();
      if (auto v = l.find("second"); v != l.end() && v->is_string())
        cfg->listen_.second = v->get<std::string>();
    }
  }
  // Also true when there was no file, as the ID is then empty. Boards and listen are already read,
  // so this save keeps them. If it fails the load fails, since an unsaved ID would differ on the
  // next load.
  if (!validClientId(cfg->clientId_)) {
    TRY(cfg->clientId_, newClientId());
    TRY_STATUS(cfg->Save());
  }
  return cfg;
}

std::string Config::Encode() const {
  std::lock_guard lk(mu_);
  base::OrderedJson j;
  j["client_id"] = clientId_;
  // Set explicitly so that no boards is written as {} and not null.
  j["boards"] = base::OrderedJson::object();
  for (auto& [id, b] : boards_) {  // std::map: sorted board IDs
    base::OrderedJson e;
    e["key"] = b.key;
    if (!b.name.empty()) e["name"] = b.name;
    j["boards"][id] = e;
  }
  base::OrderedJson l;
  l["on"] = listen_.on;
  if (!listen_.mode.empty()) l["mode"] = listen_.mode;
  if (!listen_.second.empty()) l["second"] = listen_.second;
  j["listen"] = l;
  // One space of indent, non-ASCII text left as it is. With replace, invalid UTF-8 in a name
  // becomes U+FFFD; the default handler would throw.
  return base::escapeHtml(j.dump(1, ' ', false, base::OrderedJson::error_handler_t::replace));
}

Status Config::Save() {
  // Held over both encoding and writing, so a slow save cannot put older text over a newer one and
  // two saves never share the .tmp file.
  std::lock_guard save(saveMu_);
  std::string text = Encode();
  return base::writeFileVia(path_, path_ + ".tmp", text, kFileMode);
}

std::string Config::ClientID() const {
  std::lock_guard lk(mu_);
  return clientId_;
}

std::map<std::string, Board> Config::Boards() const {
  std::lock_guard lk(mu_);
  return boards_;
}

Listen Config::GetListen() const {
  std::lock_guard lk(mu_);
  return listen_;
}

Status Config::SetListen(const Listen& l) {
  {
    std::lock_guard lk(mu_);
    listen_ = l;
  }
  // A failed save is returned, but the new setting stays in memory.
  return Save();
}

std::optional<std::string> Config::Key(std::string_view boardId) const {
  std::lock_guard lk(mu_);
  auto it = boards_.find(base::hexEncode(boardId));
  if (it == boards_.end()) return std::nullopt;
  auto key = base::hexDecode(it->second.key);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

Status Config::SetKey(std::string_view boardId, std::string_view key, const std::string& name) {
  {
    std::lock_guard lk(mu_);
    // Replaces the whole entry, so pairing again with an empty name clears the earlier one.
    boards_[base::hexEncode(boardId)] = Board{base::hexEncode(key), name};
  }
  return Save();
}

Status Config::Forget(const std::string& boardIdHex) {
  {
    std::lock_guard lk(mu_);
    // The ID is compared as given, so it must have the stored form, as Match returns it. An
    // unknown ID erases nothing, and the steps below still run.
    boards_.erase(boardIdHex);
  }
  std::string dir = base::dirName(path_);
  std::string exact = "calibration-" + boardIdHex + ".json";
  // The closing '-' keeps a longer ID that merely begins with this one from matching.
  std::string prefix = "calibration-" + boardIdHex + "-";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == exact || (base::startsWith(n, prefix) && base::endsWith(n, ".json")))
        ::unlink(base::joinPath(dir, n).c_str());
    }
    ::closedir(d);
  }
  return Save();
}

std::vector<std::string> Config::Match(const std::string& query) const {
  std::string q = base::toLower(query);
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (auto& [id, b] : boards_) {
    // Boards sharing their last four characters are all returned, so the caller must handle
    // several matches.
    if (id == q || (q.size() == 4 && base::endsWith(id, q))) out.push_back(id);
  }
  return out;
}

// Slashes and dots in phone become '-' too, so it cannot add a path component. The name has the
// prefix and ending Forget looks for; boardId is used unchanged.
std::string PhoneCalibrationPath(const std::string& folder, const std::string& boardId,
                                 const std::string& phone) {
  std::string safe = phone;
  for (char& c : safe) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return base::joinPath(folder, "calibration-" + boardId + "-" + safe + ".json");
}

}  // namespace tapline::config
