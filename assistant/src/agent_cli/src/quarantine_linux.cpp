// Linux marks nothing it downloads, so an installed copy never needs to be rewritten
// for this reason.
#include "rudix/agent_cli/runner.h"

namespace rudix::agent_cli {

bool quarantined(const std::filesystem::path&) {
  return false;
}

}  // namespace rudix::agent_cli
