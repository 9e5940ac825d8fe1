/*
 * Checks the byte-level layers under the serial flasher: SLIP framing both ways, the request
 * header, the data checksum and the flash size read from a chip id. Decoder tests push one byte at
 * a time into a single decoder, so its state has to carry over from frame to frame.
 */
#include <gtest/gtest.h>

#include "rudix/flash/rom_loader.h"
#include "rudix/flash/slip.h"

namespace rudix::flash {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Slip, EscapesEndAndEscapeBytes) {
  Bytes packet = {0x01, 0xC0, 0x02, 0xDB, 0x03};
  Bytes expected = {
      0xC0,        // frame start
      0x01,
      0xDB, 0xDC,  // 0xC0 escaped
      0x02,
      0xDB, 0xDD,  // 0xDB escaped
      0x03,
      0xC0,        // frame end
  };
  EXPECT_EQ(slip_encode(packet), expected);
}

TEST(Slip, DecodesSplitAndJoinedFrames) {
  // Holds both special bytes, so the round trip also has to undo the escapes.
  Bytes a = {0x01, 0xC0, 0xDB, 0x7F};
  Bytes b = {0x00, 0x08};
  Bytes stream = {'b', 'o', 'o', 't'};  // text before the first frame is dropped
  for (const Bytes& p : {a, b}) {
    Bytes f = slip_encode(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  SlipDecoder decoder;
  std::vector<Bytes> got;
  for (std::uint8_t byte : stream) {
    if (auto p = decoder.push(byte)) got.push_back(*p);
  }
  // Where the frames join, two 0xC0 bytes meet; the empty gap between them must not count as a
  // packet.
  EXPECT_EQ(got, (std::vector<Bytes>{a, b}));
  EXPECT_FALSE(decoder.take_framing_error());
}

TEST(Slip, BadEscapeDropsThePacket) {
  SlipDecoder decoder;
  // After 0xDB only 0xDC or 0xDD is valid, so 0x42 spoils the frame and even its closing 0xC0
  // yields nothing.
  for (std::uint8_t byte : Bytes{0xC0, 0x01, 0xDB, 0x42, 0x02, 0xC0}) EXPECT_FALSE(decoder.push(byte));
  EXPECT_TRUE(decoder.take_framing_error());
  Bytes good = {0x05};
  std::optional<Bytes> got;
  // Bytes that complete no packet keep the earlier value, so the last packet decoded survives the
  // loop.
  for (std::uint8_t byte : slip_encode(good)) got = decoder.push(byte).value_or(got.value_or(Bytes{}));
  EXPECT_EQ(got, good);
}

TEST(RequestPacket, LayoutOfAFlashDataRequest) {
  Bytes data = {0x10, 0x00, 0x00, 0x00, 0xAA, 0x55};
  Bytes expected = {
      0x00,                    // direction: request
      0x03,                    // FLASH_DATA
      0x06, 0x00,              // data length, little-endian
      0x44, 0x00, 0x00, 0x00,  // checksum
      0x10, 0x00, 0x00, 0x00, 0xAA, 0x55,
  };
  // The checksum is the caller's: the seeded xor of these six bytes would be 0x00, yet 0x44 must
  // appear.
  EXPECT_EQ(request_packet(op::kFlashData, data, 0x44), expected);
}

TEST(Checksum, SeedXorOfData) {
  EXPECT_EQ(data_checksum(Bytes{}), 0xEFu);
  EXPECT_EQ(data_checksum(Bytes{0xEF}), 0x00u);
  EXPECT_EQ(data_checksum(Bytes{0x01, 0x02, 0x04}), 0xEFu ^ 0x07u);
}

TEST(FlashSize, FromJedecCapacityCode) {
  // The top byte is a power of two: 0x17 is 23, and 1 << 23 is 8 MiB. Codes 0x00 and 0xFF give no
  // size.
  EXPECT_EQ(flash_size_of(0x1740C8), 8u << 20);
  EXPECT_EQ(flash_size_of(0x1640C8), 4u << 20);
  EXPECT_EQ(flash_size_of(0x1840EF), 16u << 20);
  EXPECT_EQ(flash_size_of(0x0040C8), std::nullopt);
  EXPECT_EQ(flash_size_of(0xFF40C8), std::nullopt);
}

}  // namespace
}  // namespace rudix::flash
