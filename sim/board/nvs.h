#pragma once
// The simulated board's persistent storage (its flash): the board ID, the pairing key
// of every client that paired, and the Wi-Fi settings. One JSON file, replaced
// atomically on every change.

#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "tapline/proto/bytes.h"

namespace sim::board {

using tapline::proto::BoardId;
using tapline::proto::ClientId;
using tapline::proto::Key32;

class Nvs {
 public:
  // Reads path, or starts a fresh board (new ID) when the file does not exist yet.
  static base::Result<Nvs> open(const std::string& path);

  const BoardId& boardId() const { return board_; }
  std::optional<Key32> key(const ClientId& client) const;
  base::Status setKey(const ClientId& client, const Key32& key);
  const base::Json& net() const { return net_; }
  base::Status setNet(base::Json net);

 private:
  base::Status save() const;

  std::string path_;
  BoardId board_{};
  std::map<std::string, std::string> clients_;  // client ID hex → key hex
  base::Json net_ = base::Json::object();
};

}  // namespace sim::board
