// Feeds arbitrary bytes from the "board" to the loader client's reply parsing.
#include <algorithm>
#include <cstring>

#include "rudix/flash/rom_loader.h"

namespace {

// Plays the fuzz input as the board's replies. Writes and line changes succeed without effect, so
// the client's requests never influence what it reads.
class BytesPort final : public rudix::device::SerialPort {
 public:
  BytesPort(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  rudix::device::SerialResult<std::size_t> read(std::span<std::uint8_t> buf, rudix::device::Millis) override {
    // Hands out at most 7 bytes per read, so replies arrive in pieces: 20 bytes come as 7, 7 and 6
    // if the buffer has room.
    std::size_t n = std::min(buf.size(), std::min<std::size_t>(size_ - at_, 7));
    // Used-up input is a failure and not an empty read, so the client sees a broken port instead
    // of silence.
    if (n == 0) return rudix::device::SerialFailure::io(5, "end of input");
    std::memcpy(buf.data(), data_ + at_, n);
    at_ += n;
    return n;
  }
  rudix::device::SerialStatus write(std::span<const std::uint8_t>, rudix::device::Millis) override {
    return rudix::device::Unit{};
  }
  rudix::device::SerialStatus set_baud(int) override { return rudix::device::Unit{}; }
  rudix::device::SerialStatus set_dtr(bool) override { return rudix::device::Unit{}; }
  rudix::device::SerialStatus set_rts(bool) override { return rudix::device::Unit{}; }
  rudix::device::SerialStatus discard_input() override { return rudix::device::Unit{}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesPort port(data, size);
  // The three calls share one port, so each continues in the input where the one before stopped
  // reading. Their results are dropped: only crashes and hangs count.
  rudix::flash::RomLoader loader(port);
  (void)loader.read_reg(0x40001000);
  (void)loader.flash_md5(0, 4096);
  (void)loader.chip_id();
  return 0;
}
