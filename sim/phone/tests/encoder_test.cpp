#include "encoder.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// One FLV tag: type, 24-bit size, 24-bit timestamp + extension, stream id 0,
// body, then the 32-bit size of the tag.
std::string tag(int type, const std::string& body) {
  size_t n = body.size();
  std::string t = bytes({type, int(n >> 16) & 0xff, int(n >> 8) & 0xff, int(n) & 0xff, 0, 0, 40, 0, 0, 0, 0});
  t += body;
  size_t whole = n + 11;
  t += bytes({int(whole >> 24) & 0xff, int(whole >> 16) & 0xff, int(whole >> 8) & 0xff, int(whole) & 0xff});
  return t;
}

const std::string kAvcc = bytes({
    0x01, 0x64, 0x00, 0x1f,  // version, profile, compatibility, level
    0xff,                    // 4-byte NAL lengths
    0xe1, 0x00, 0x04,        // one SPS of 4 bytes
    0x67, 0x64, 0x00, 0x1f,  //
    0x01, 0x00, 0x03,        // one PPS of 3 bytes
    0x68, 0xee, 0x3c});

TEST(FlvTest, YieldsVideoTagsAsTheyComplete) {
  std::string stream = bytes({'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0});
  stream += tag(18, "metadata");                                         // script tag: skipped
  stream += tag(9, bytes({0x17, 0x00, 0, 0, 0}) + kAvcc);                // key, sequence header
  stream += tag(9, bytes({0x27, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9a}));  // inter frame, one NAL
  FlvParser p;
  std::vector<FlvVideo> got;
  for (char c : stream) {  // one byte at a time: tags come out only when whole
    auto tags = p.feed(std::string_view(&c, 1));
    ASSERT_TRUE(tags.ok());
    for (auto& t : *tags) got.push_back(t);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].key);
  EXPECT_TRUE(got[0].sequenceHeader);
  EXPECT_EQ(got[0].payload, kAvcc);
  EXPECT_FALSE(got[1].key);
  EXPECT_FALSE(got[1].sequenceHeader);
  EXPECT_EQ(got[1].payload, bytes({0, 0, 0, 2, 0x41, 0x9a}));
}

TEST(FlvTest, RefusesOtherStreams) {
  FlvParser p;
  EXPECT_FALSE(p.feed("GIF89a-and-more-bytes").ok());
}

TEST(AvcTest, ConfigurationRecordBecomesAnnexBParameterSets) {
  auto got = avccToAnnexB(kAvcc);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c}));
  EXPECT_EQ(got->second, 4);
  EXPECT_FALSE(avccToAnnexB(kAvcc.substr(0, 10)).ok());
}

TEST(AvcTest, LengthPrefixedUnitsBecomeAnnexB) {
  auto got = lengthPrefixedToAnnexB(bytes({0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x65, 0x88}), 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, bytes({0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_FALSE(lengthPrefixedToAnnexB(bytes({0, 0, 0, 5, 0x65}), 4).ok());
  EXPECT_FALSE(lengthPrefixedToAnnexB(bytes({0, 0}), 4).ok());
}

}  // namespace
}  // namespace sim
