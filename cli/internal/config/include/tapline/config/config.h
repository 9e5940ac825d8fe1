#pragma once
// The agent home and its config.json: this installation's client ID, the key and
// name of every paired board, and the listen setting.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tapline::config {

// The agent home: TAPLINE_HOME when set, else the per-user configuration folder
// + "tapline". Created with mode 0700 when missing.
base::Result<std::string> Dir();

struct Board {
  std::string key;   // 64 lowercase hex digits
  std::string name;  // as advertised when paired; may be empty
};

struct Listen {
  bool on = false;
  std::string mode;    // "local", or anything else meaning "phone"
  std::string second;  // language besides English for local transcription
};

class Config {
 public:
  // Reads config.json in the agent home (Dir()). A missing file is an empty
  // configuration; a malformed client ID is replaced and saved at once.
  static base::Result<std::shared_ptr<Config>> Load();
  static base::Result<std::shared_ptr<Config>> LoadFrom(const std::string& dir);

  // Writes config.json through config.json.tmp and a rename (0600).
  base::Status Save();

  std::string ClientID() const;
  std::string Path() const { return path_; }
  std::map<std::string, Board> Boards() const;

  Listen GetListen() const;
  base::Status SetListen(const Listen& l);

  // The 32-byte pairing key stored for a board ID (6 raw bytes); nothing when
  // absent or malformed.
  std::optional<std::string> Key(std::string_view boardId) const;
  base::Status SetKey(std::string_view boardId, std::string_view key, const std::string& name);
  // Removes a board and its calibration files, then saves.
  base::Status Forget(const std::string& boardIdHex);
  // Paired board IDs equal to the query, or (4 characters) ending in it; case-insensitive.
  std::vector<std::string> Match(const std::string& query) const;

  // The file's exact text for the current contents.
  std::string Encode() const;

 private:
  mutable std::mutex mu_;
  std::string path_;
  std::string clientId_;                 // guarded by mu_
  std::map<std::string, Board> boards_;  // guarded by mu_
  Listen listen_;                        // guarded by mu_
  std::mutex saveMu_;                    // one save at a time, taken before mu_
};

// folder/calibration-BOARD-PHONE.json, with every byte of phone that is not an
// ASCII letter or digit replaced by '-'.
std::string PhoneCalibrationPath(const std::string& folder, const std::string& boardId,
                                 const std::string& phone);

}  // namespace tapline::config
