#include "rudix/flash/simulated_board.h"

#include <atomic>

#include "rudix/device/serial.h"
#include "rudix/device/system_ports.h"

namespace rudix::flash {

namespace {

// The serial number both ports report, so re-enumeration takes them for one board.
// It is the MAC of the simulated board (tapline-sim), whose ID a0b1c2d36ad5 is this
// MAC with the last byte plus one, as on a real board: the link switch finds it by that.
constexpr const char* kSimulatedMac = "a0:b1:c2:d3:6a:d4";

// Lists the loader's port until the chip has been reset, then the console's.
class TwoStagePorts final : public device::PortEnumerator {
 public:
  explicit TwoStagePorts(SimulatedBoardPorts ports) : ports_(std::move(ports)) {}
  device::SerialResult<std::vector<device::PortInfo>> ports() override {
    bool running = reset_.load();
    device::PortInfo p{running ? ports_.console : ports_.loader,
                       true,
                       device::kEspressifVid,
                       running ? device::kRunningPid : device::kBootloaderPid,
                       kSimulatedMac,
                       running ? "XIAO ESP32S3" : "USB JTAG/serial debug unit"};
    return std::vector{p};
  }
  void mark_reset() { reset_ = true; }

 private:
  const SimulatedBoardPorts ports_;
  std::atomic<bool> reset_{false};
};

class NotingSession final : public FlashSession {
 public:
  NotingSession(std::unique_ptr<FlashSession> inner, std::shared_ptr<TwoStagePorts> ports)
      : inner_(std::move(inner)), ports_(std::move(ports)) {}
  std::optional<std::uint64_t> capacity() const override { return inner_->capacity(); }
  error::Status write(Image image, const WriteProgress& progress) override {
    return inner_->write(image, progress);
  }
  error::Status verify(Image image) override { return inner_->verify(image); }
  error::Status reset() override {
    auto r = inner_->reset();
    if (r.ok()) ports_->mark_reset();
    return r;
  }

 private:
  std::unique_ptr<FlashSession> inner_;
  std::shared_ptr<TwoStagePorts> ports_;
};

// The serial flasher, noting when it restarts the chip into its firmware.
class NotingFlasher final : public Flasher {
 public:
  NotingFlasher(std::shared_ptr<SerialFlasher> inner, std::shared_ptr<TwoStagePorts> ports)
      : inner_(std::move(inner)), ports_(std::move(ports)) {}
  error::Result<std::unique_ptr<FlashSession>> connect(const device::Board& board) override {
    TRY(std::unique_ptr<FlashSession> session, inner_->connect(board));
    return std::unique_ptr<FlashSession>(
        std::make_unique<NotingSession>(std::move(session), ports_));
  }
  bool simulated() const override { return inner_->simulated(); }

 private:
  std::shared_ptr<SerialFlasher> inner_;
  std::shared_ptr<TwoStagePorts> ports_;
};

}  // namespace

std::optional<SimulatedBoardPorts> parse_simulated_board(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 >= text.size())
    return std::nullopt;
  return SimulatedBoardPorts{std::string(text.substr(0, comma)),
                             std::string(text.substr(comma + 1))};
}

std::unique_ptr<FlashService> simulated_board_service(const SimulatedBoardPorts& ports) {
  auto stages = std::make_shared<TwoStagePorts>(ports);
  auto system = std::make_shared<device::SystemPorts>(stages, device::termios_opener());
  SerialFlasherOptions options;
  options.target = SerialFlasherOptions::Target::SimulatedPort;  // a pty has no modem lines
  auto flasher =
      std::make_shared<NotingFlasher>(std::make_shared<SerialFlasher>(system, options), stages);
  return std::make_unique<FlashService>(system, flasher, Timing::real());
}

}  // namespace rudix::flash
