#pragma once
// The simulated board: a local program that speaks the board protocol over its
// standard input and output, in 2-byte length-prefixed frames.

#include "tapline/carrier/transport.h"

namespace tapline::carrier {

class Sim : public Transport {
 public:
  std::string Bin;     // the simulator program
  std::string Screen;  // the video it plays; empty = "screen.h264" next to Bin
  std::string Log;     // file for its error output; empty = ours

  base::Result<std::shared_ptr<proto::Link>> Connect(const base::Context& ctx,
                                                     const Found& found) override;
  base::Result<std::vector<Found>> Scan(const base::Context& ctx,
                                        std::chrono::milliseconds duration) override;
};

// Where the simulator keeps its board state unless CLI_SIM_NVS says otherwise:
// "tapline-sim-nvs" in the user's cache folder.
base::Result<std::string> defaultSimNvs();

}  // namespace tapline::carrier
