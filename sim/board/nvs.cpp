#include "nvs.h"

#include "base/files.h"
#include "tapline/proto/crypto.h"

namespace sim::board {

using tapline::proto::fixedFromHex;
using tapline::proto::hexOf;

base::Result<Nvs> Nvs::open(const std::string& path) {
  Nvs n;
  n.path_ = path;
  if (!base::fileExists(path)) {
    // A real board takes its ID from its USB MAC plus one in the last byte; the
    // simulated board's USB side (the assistant's simulated flash board) reports
    // a0:b1:c2:d3:6a:d4, so its ID is a0b1c2d36ad5. The last two bytes also make the
    // advertised name "Tapline 6AD5" of the simulator transport name this board.
    n.board_ = {0xa0, 0xb1, 0xc2, 0xd3, 0x6a, 0xd5};
    TRY_STATUS(n.save());
    return n;
  }
  TRY(std::string text, base::readFile(path));
  std::string why;
  auto doc = base::parseJson(text, &why);
  if (!doc || !doc->is_object())
    return base::Error("board storage " + path + " is damaged: " + why);
  auto id = fixedFromHex<6>(doc->value("board_id", ""));
  if (!id) return base::Error("board storage " + path + " has no board_id");
  n.board_ = *id;
  if (auto c = doc->find("clients"); c != doc->end() && c->is_object()) {
    for (auto& [client, key] : c->items()) {
      if (key.is_string()) n.clients_[client] = key.get<std::string>();
    }
  }
  if (auto net = doc->find("net"); net != doc->end() && net->is_object()) n.net_ = *net;
  return n;
}

std::optional<Key32> Nvs::key(const ClientId& client) const {
  auto it = clients_.find(hexOf(client));
  if (it == clients_.end()) return std::nullopt;
  return fixedFromHex<32>(it->second);
}

base::Status Nvs::setKey(const ClientId& client, const Key32& key) {
  clients_[hexOf(client)] = hexOf(key);
  return save();
}

base::Status Nvs::setNet(base::Json net) {
  net_ = std::move(net);
  return save();
}

base::Status Nvs::save() const {
  base::Json doc = {{"board_id", hexOf(board_)}, {"clients", clients_}, {"net", net_}};
  auto dir = base::dirName(path_);
  if (!dir.empty()) TRY_STATUS(base::makeDirs(dir, 0700));
  return base::writeFileAtomic(path_, doc.dump(1), 0600);
}

}  // namespace sim::board
