#pragma once
// A simulated ESP32-S3 ROM loader on a pseudo-terminal. It speaks the loader's serial
// protocol (SLIP, SYNC, registers, SPI attach and flash id, plain and deflated flash
// writes, slow flash reads, MD5, baud change), keeps the flash contents in memory and
// behaves like the chip where a client can get it wrong: SYNC is answered eight times,
// FLASH_END / FLASH_DEFL_END leave the loader for good, and a flash block is only
// acknowledged once it has been written.

#include <atomic>
#include <chrono>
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

// The ROM's console register reads 4 over USB-Serial/JTAG and 3 over USB-OTG.
inline constexpr std::uint32_t kConsoleUsbOtg = 3;
inline constexpr std::uint32_t kConsoleUsbJtag = 4;

struct LoaderConfig {
  std::uint32_t chip_id = 9;                   // 9 is the ESP32-S3
  std::uint32_t flash_size = 8 * 1024 * 1024;  // a power of two
  // The capacity byte of the flash's JEDEC id; by default the one of `flash_size`.
  std::optional<std::uint8_t> capacity_code;
  std::optional<std::uint32_t> hang_up_after_blocks;  // drop the link mid-write
  bool corrupt_md5 = false;                           // answer MD5 with a wrong digest
  int sync_replies = 8;                               // the ROM answers one SYNC eight times
  std::uint32_t console = kConsoleUsbJtag;            // what 0x3FCEF14C reads
  // Flash writing time per MiB of data written (after inflating), spent before a
  // block is acknowledged; zero writes at once. The chip needs some 40 s per MiB.
  std::chrono::milliseconds write_time_per_mib{0};
  // Refuse this data block (by sequence number) once with a flash write error, as a
  // transient fault; a retry of it is then accepted.
  std::optional<std::uint32_t> refuse_block_once;
  // Refuse these commands with "failed to act" (opcodes).
  std::vector<std::uint8_t> refused_ops;
  // SPI user commands never finish (the busy bit stays set).
  bool spi_stuck = false;
  // The chip starts out running its firmware rather than waiting in the loader: only
  // a reset into the loader over the modem lines (set_lines) makes it answer.
  bool runs_firmware = false;
  // This many resets that ask for the loader do not take (the chip starts its
  // firmware all the same), as when a reset request is lost on the way.
  int missed_resets = 0;
};

// What the chip runs after leaving a reset.
enum class Restart { loader, firmware };

struct RegisterWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;  // the register's value after the write
  std::uint32_t mask = 0;
  bool operator==(const RegisterWrite&) const = default;
};

class LoaderSim {
 public:
  static base::Result<std::unique_ptr<LoaderSim>> start(LoaderConfig config);
  ~LoaderSim();

  const std::string& path() const { return pty_->path(); }
  std::vector<std::uint8_t> flash() const;
  // Values written with WRITE_REG, by address (last write wins).
  std::map<std::uint32_t, std::uint32_t> written_registers() const;
  // Every WRITE_REG in the order received.
  std::vector<RegisterWrite> register_writes() const;
  std::optional<std::uint32_t> baud() const;  // the last CHANGE_BAUDRATE
  std::uint32_t data_blocks() const;          // flash data blocks accepted
  // Opcodes of every request received, in order (SYNC included).
  std::vector<std::uint8_t> requests() const;
  // Whether the chip is out of the loader: an _END command made it run its code, or
  // it runs its firmware or is held in reset (set_lines).
  bool left_loader() const;

  // The USB-Serial/JTAG bridge's DTR and RTS, as the port's owner sets them. The pair
  // starts as opening a port leaves it, (1, 1). (0, 1) holds the chip in reset; it
  // restarts into the loader when DTR went up with RTS down, (1, 0), since the last
  // (0, 0), and into its firmware otherwise: passing (0, 0) on the way into reset
  // cancels the request, and a detour through (0, 1) is a reset of its own.
  void set_lines(bool dtr, bool rts);
  // Every restart so far, in order.
  std::vector<Restart> restarts() const;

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
  Reply read_flash_slow(const std::vector<std::uint8_t>& data);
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
  std::vector<RegisterWrite> writes_;
  std::vector<std::uint8_t> requests_;
  std::optional<std::uint32_t> baud_;
  std::uint32_t blocks_ = 0;
  bool refused_once_ = false;
  bool left_loader_ = false;  // the chip runs other code than the loader (or is in reset)
  bool dtr_ = true, rts_ = true;
  bool download_requested_ = false;  // (1, 0) came since the last (0, 0)
  bool in_reset_ = false;
  Restart reset_into_ = Restart::loader;  // what the chip restarts into when let go
  int resets_to_miss_ = 0;
  std::vector<Restart> restarts_;
  std::size_t last_block_output_ = 0;  // bytes the last data block put into flash
  // The write in progress.
  std::uint32_t cursor_ = 0;
  std::uint32_t write_end_ = 0;
  std::uint32_t next_seq_ = 0;
  bool writing_ = false;
  bool inflating_ = false;
  z_stream inflater_{};
};

}  // namespace sim::romloader
