#pragma once
// A simulated ESP32-S3 ROM loader on a pseudo-terminal. It speaks the loader's serial
// protocol (SLIP, SYNC, registers, SPI attach and flash id, plain and deflated flash
// writes, MD5, baud change) and keeps the flash contents in memory.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "base/result.h"
#include "sim/console/pty.h"

namespace sim::romloader {

struct LoaderConfig {
  std::uint32_t chip_id = 9;                   // 9 is the ESP32-S3
  std::uint32_t flash_size = 8 * 1024 * 1024;  // a power of two
  std::optional<std::uint32_t> hang_up_after_blocks;  // drop the link mid-write
  bool corrupt_md5 = false;                    // answer MD5 with a wrong digest
  int sync_replies = 4;                        // the ROM answers one SYNC several times
};

class LoaderSim {
 public:
  static base::Result<std::unique_ptr<LoaderSim>> start(LoaderConfig config);
  ~LoaderSim();

  const std::string& path() const { return pty_->path(); }
  std::vector<std::uint8_t> flash() const;
  // Values written with WRITE_REG, by address (last write wins).
  std::map<std::uint32_t, std::uint32_t> written_registers() const;
  std::optional<std::uint32_t> baud() const;  // the last CHANGE_BAUDRATE
  std::uint32_t data_blocks() const;          // flash data blocks accepted

 private:
  struct Reply {
    std::uint32_t value = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t error = 0;  // 0: success
  };

  LoaderSim(std::unique_ptr<console::Pty> pty, LoaderConfig config);
  void serve();
  void handle(const std::vector<std::uint8_t>& packet);
  Reply dispatch(std::uint8_t op, const std::vector<std::uint8_t>& data, std::uint32_t checksum);
  Reply begin_write(const std::vector<std::uint8_t>& data, bool deflated);
  Reply write_block(const std::vector<std::uint8_t>& data, std::uint32_t checksum, bool deflated);
  Reply md5(const std::vector<std::uint8_t>& data);
  std::uint32_t read_register(std::uint32_t address);
  void write_register(std::uint32_t address, std::uint32_t value);
  void send(std::uint8_t op, const Reply& reply);

  std::unique_ptr<console::Pty> pty_;
  const LoaderConfig config_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::uint8_t> flash_;
  std::map<std::uint32_t, std::uint32_t> registers_;
  std::map<std::uint32_t, std::uint32_t> written_;
  std::optional<std::uint32_t> baud_;
  std::uint32_t blocks_ = 0;
  // The write in progress.
  std::uint32_t cursor_ = 0;
  std::uint32_t write_end_ = 0;
  std::uint32_t next_seq_ = 0;
  bool writing_ = false;
  bool inflating_ = false;
  z_stream inflater_{};
};

}  // namespace sim::romloader
