// Frames cut into GATT values and joined again, byte by byte.
#include <gtest/gtest.h>

#include "tapline/carrier/gatt_chunks.h"

namespace tapline::carrier {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(GattPieces, SmallFrameTravelsAsItself) {
  auto v = splitFrame(bytes({0x10, 'a', 'b'}), 20);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], bytes({0x10, 'a', 'b'}));  // exactly what an old board sends
}

TEST(GattPieces, LongFrameIsCutWithMarkers) {
  // unit 4: three frame bytes per piece after the marker.
  auto v = splitFrame(bytes({0x11, 1, 2, 3, 4, 5, 6}), 4);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], bytes({0xF0, 0x11, 1, 2}));  // more follows
  EXPECT_EQ(v[1], bytes({0xF0, 3, 4, 5}));     // more follows
  EXPECT_EQ(v[2], bytes({0xF1, 6}));           // last piece
}

TEST(GattPieces, FrameStartingWithAMarkerIsAlwaysWrapped) {
  auto v = splitFrame(bytes({0xF0, 7}), 20);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], bytes({0xF1, 0xF0, 7}));
  PieceJoiner j;
  ASSERT_TRUE(j.add(v[0]));
  EXPECT_EQ(j.take(), bytes({0xF0, 7}));
}

TEST(GattPieces, RoundTripAtEveryUnitAndSize) {
  struct Case {
    size_t unit, size;
  };
  // The smallest notification (MTU 23), the usual ones (185, 517), and sizes at and
  // around the piece boundaries.
  for (Case c : {Case{20, 0}, Case{20, 1}, Case{20, 19}, Case{20, 20}, Case{20, 21}, Case{20, 38},
                 Case{20, 39}, Case{20, 5000}, Case{182, 182}, Case{182, 183}, Case{514, 514},
                 Case{514, 65535}, Case{2, 10}}) {
    std::string frame(c.size, '\0');
    for (size_t i = 0; i < c.size; i++) frame[i] = static_cast<char>((i * 7 + 1) % 251);
    auto values = splitFrame(frame, c.unit);
    PieceJoiner j;
    std::vector<std::string> got;
    for (auto& v : values) {
      EXPECT_LE(v.size(), c.unit) << c.unit << "/" << c.size;
      if (j.add(v)) got.push_back(j.take());
    }
    if (c.size == 0) {
      EXPECT_TRUE(got.empty());  // an empty value carries nothing
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.unit << "/" << c.size;
    EXPECT_EQ(got[0], frame) << c.unit << "/" << c.size;
    EXPECT_EQ(j.pending(), 0u);
  }
}

TEST(GattPieces, LostLastPieceDiscardsTheFrameAndKeepsTheNext) {
  auto first = splitFrame(std::string(50, 'a'), 20);
  ASSERT_EQ(first.size(), 3u);
  PieceJoiner j;
  EXPECT_FALSE(j.add(first[0]));
  EXPECT_FALSE(j.add(first[1]));  // first[2] is lost
  ASSERT_TRUE(j.add(bytes({0x10, 'z'})));
  EXPECT_EQ(j.take(), bytes({0x10, 'z'}));
  EXPECT_EQ(j.discarded(), 1u);
  // The joiner is clean again: a following cut frame joins normally.
  auto next = splitFrame(std::string(30, 'b'), 20);
  bool done = false;
  for (auto& v : next) done = j.add(v);
  ASSERT_TRUE(done);
  EXPECT_EQ(j.take(), std::string(30, 'b'));
}

TEST(GattPieces, OverlongFrameIsDroppedWholeNotTruncated) {
  PieceJoiner j;
  std::string more = bytes({0xF0}) + std::string(1000, 'x');
  size_t sent = 0;
  while (sent <= kMaxJoinedFrame) {
    EXPECT_FALSE(j.add(more));
    sent += 1000;
  }
  EXPECT_LE(j.pending(), kMaxJoinedFrame);
  EXPECT_FALSE(j.add(bytes({0xF1, 'y'})));  // the end of the overlong frame: nothing comes out
  EXPECT_EQ(j.discarded(), 1u);
  ASSERT_TRUE(j.add(bytes({0xF1, 'o', 'k'})));
  EXPECT_EQ(j.take(), "ok");
}

}  // namespace
}  // namespace tapline::carrier
