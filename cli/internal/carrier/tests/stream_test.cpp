// Stream carrier framing, byte by byte.
#include <gtest/gtest.h>

#include "tapline/carrier/stream.h"

namespace tapline::carrier {
namespace {

TEST(StreamFrames, Encoding) {
  auto wire =
      encodeFrame(std::string("\x82"
                              "ab",
                              3));
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(*wire, std::string({
                       '\x03', '\x00',  // length 3, little-endian
                       '\x82',          // frame type
                       'a', 'b',        // rest of the frame
                   }));
  auto big = encodeFrame(std::string(65535, 'x'));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->substr(0, 2), std::string("\xff\xff", 2));  // 65535
  EXPECT_EQ(encodeFrame(std::string(65536, 'x')).error().message(), "bad frame size");
  EXPECT_EQ(encodeFrame("").error().message(), "bad frame size");
}

TEST(StreamFrames, ReaderCutsAnyChunking) {
  std::string wire = *encodeFrame("hello") + std::string("\x00\x00", 2) + *encodeFrame("x");
  wire += *encodeFrame(std::string(300, 'y'));  // length 0x012c: both length bytes matter
  // Feed one byte at a time: frames come out whole, never split.
  FrameReader r;
  std::vector<std::string> got;
  for (char c : wire) {
    r.feed(std::string_view(&c, 1));
    while (auto f = r.next()) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "hello");
  EXPECT_EQ(got[1], "");  // zero length: keep-alive or end, the carrier decides
  EXPECT_EQ(got[2], "x");
  EXPECT_EQ(got[3], std::string(300, 'y'));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(StreamFrames, HostPort) {
  EXPECT_EQ(joinHostPort("192.0.2.1", 7202), "192.0.2.1:7202");
  EXPECT_EQ(joinHostPort("fe80::1", 7202), "[fe80::1]:7202");
}

}  // namespace
}  // namespace tapline::carrier
