#pragma once
// The one way the flash service and the command surface reach boards: list them,
// read or switch their keyboard/mouse link, and pulse a running one into its ROM loader.

#include <optional>
#include <vector>

#include "rudix/device/board.h"
#include "rudix/error/error.h"

namespace rudix::device {

class PortWatcher {
 public:
  virtual ~PortWatcher() = default;
  // The recognised boards, sorted by port id.
  virtual error::Result<std::vector<Board>> list() = 0;
  // The link the board reported before any change; switches it when `wanted` differs.
  virtual error::Result<Link> hid_mode(const Board& board, std::optional<Link> wanted) = 0;
  // Resets a running board into its ROM loader (it re-enumerates afterwards).
  virtual error::Status touch(const Board& board) = 0;
};

}  // namespace rudix::device
