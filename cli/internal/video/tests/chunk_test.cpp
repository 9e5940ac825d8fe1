/*
 * Checks reassembly against hand-built chunks: which units come out, with what data, and how many
 * gaps are counted. The table cases share one body with a fresh Reassembler each, so sequence
 * tracking and the wait for a key frame start over every time. Their chunks don't come from
 * Chunker, so a mistake shared by splitting and reassembling cannot cancel itself out. Chunker is
 * then checked byte for byte and by a round trip.
 */
#include "tapline/video/chunk.h"

#include <gtest/gtest.h>

namespace tapline::video {
namespace {

// A chunk as the board sends it: sequence (LE16), flags, [timestamp LE32 on a start], bytes.
std::string chunk(uint16_t seq, uint8_t flags, std::string payload, uint32_t ts = 0) {
  std::string c;
  c.push_back(static_cast<char>(seq & 0xff));
  c.push_back(static_cast<char>(seq >> 8));
  c.push_back(static_cast<char>(flags));
  // Only a start chunk has the four timestamp bytes, so its header is 7 bytes and any other is 3;
  // ts 123456 (0x1E240) gives 40 E2 01 00.
  if (flags & kFlagStart)
    for (int i = 0; i < 4; i++) c.push_back(static_cast<char>((ts >> (8 * i)) & 0xff));
  return c + payload;
}

constexpr uint8_t S = kFlagStart, E = kFlagEnd, K = kFlagKey, C = kFlagConfig, I = kFlagIgnore;

struct FeedCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> units;  // Data of every unit handed out, in order
  uint64_t gaps;
};

class FeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedTest, HandsOutTheExpectedUnits) {
  const auto& tc = GetParam();
  Reassembler re;
  std::vector<std::string> got;
  // Feed yields a unit only on the chunk that completes one, so a dropped unit shows up as a
  // missing entry.
  for (const auto& c : tc.chunks)
    if (auto u = re.Feed(c)) got.push_back(u->Data);
  EXPECT_EQ(got, tc.units);
  EXPECT_EQ(re.Gaps(), tc.gaps);
}

// In the jump case, 9 arrives where 8 was due: one gap, "ab" is dropped, and the delta at 10 is
// refused until the key at 11. The two-byte chunk would read as sequence 5, yet causes no gap. The
// five-byte one has sequence 2 and start|key but half a timestamp: its number counts, so 3 is no
// gap, while "ab" is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeedTest,
    ::testing::Values(
        FeedCase{"delta_frame_dropped_while_waiting",
                 {chunk(1, S | E, "delta"), chunk(2, S | E | K, "key"), chunk(3, S | E, "next")},
                 {"key", "next"},
                 0},
        FeedCase{"configuration_ends_the_wait", {chunk(1, S | E | C, "sps")}, {"sps"}, 0},
        FeedCase{"unit_across_three_chunks",
                 {chunk(5, S | K, "ab"), chunk(6, 0, "cd"), chunk(7, E, "ef")},
                 {"abcdef"},
                 0},
        FeedCase{"sequence_jump_counts_one_gap_and_drops_the_unit",
                 {chunk(7, S | K, "ab"), chunk(9, E, "cd"), chunk(10, S | E, "delta"),
                  chunk(11, S | E | K, "key")},
                 {"key"},
                 1},
        FeedCase{"wrap_from_65535_to_0_is_no_gap",
                 {chunk(65535, S | K, "ab"), chunk(0, E, "cd")},
                 {"abcd"},
                 0},
        FeedCase{"ignored_chunk_keeps_its_sequence_number",
                 {chunk(1, S | K, "ab"), chunk(2, I, "junk"), chunk(3, E, "cd")},
                 {"abcd"},
                 0},
        FeedCase{"end_without_unit_in_progress_yields_nothing",
                 {chunk(1, E, "tail"), chunk(2, E | K, "tail")},
                 {},
                 0},
        FeedCase{"chunk_of_two_bytes_is_ignored_entirely",
                 {chunk(1, S | K, "ab"), std::string("\x05\x00", 2), chunk(2, E, "cd")},
                 {"abcd"},
                 0},
        FeedCase{"short_start_chunk_drops_the_unit",
                 {chunk(1, S | K, "ab"), std::string("\x02\x00\x05\x00\x00", 5), chunk(3, E, "cd")},
                 {},
                 0},
        FeedCase{"new_start_replaces_an_unfinished_unit",
                 {chunk(1, S | K, "old"), chunk(2, S | E | K, "new")},
                 {"new"},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReassemblerTest, UnitCarriesFlagsOfFirstAndLastChunkAndTimestamp) {
  Reassembler re;
  EXPECT_FALSE(re.Feed(chunk(1, S | K, "ab", 123456)));
  // The 0x40 bit comes only with the last chunk and must survive, as the unit's flags are those of
  // both chunks ORed.
  auto u = re.Feed(chunk(2, E | 0x40, "cd"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Flags, S | K | E | 0x40);
  EXPECT_EQ(u->TS, 123456u);
  EXPECT_TRUE(u->key());
  EXPECT_FALSE(u->config());
}

TEST(ReassemblerTest, LostDropsTheUnitAndWaitsForAKeyFrame) {
  Reassembler re;
  // A complete key unit ends the initial wait, so the waiting checked below can only come from
  // Lost().
  ASSERT_TRUE(re.Feed(chunk(1, S | E | K, "key")));
  re.Feed(chunk(2, S, "part"));
  re.Lost();
  EXPECT_EQ(re.Gaps(), 1u);
  EXPECT_TRUE(re.waiting());
  // The sequence runs on without a jump, but the start of this unit was dropped.
  EXPECT_FALSE(re.Feed(chunk(3, E, "rest")));
  EXPECT_FALSE(re.Feed(chunk(4, S | E, "delta")));
  auto u = re.Feed(chunk(5, S | E | K, "key2"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Data, "key2");
}

TEST(ChunkerTest, SplitsAndNumbersSoThatTheReassemblerRestoresTheUnit) {
  // At most 4 data bytes per chunk: ten bytes split 4+4+2 under sequences 65534, 65535 and 0,
  // which leaves 1 as the next.
  Chunker ch(4, 65534);  // crosses the sequence wrap
  AU unit{kFlagKey, 77, "0123456789"};
  auto chunks = ch.split(unit);
  ASSERT_EQ(chunks.size(), 3u);
  // Start chunk: seq 65534 = FE FF, flags start|key, ts 77, then 4 bytes.
  EXPECT_EQ(chunks[0], std::string("\xfe\xff\x05\x4d\x00\x00\x00" "0123", 11));
  // The literal is split because a hex escape swallows the hex digits after it; the length is
  // given because the bytes contain zeros.
  EXPECT_EQ(chunks[1], std::string("\xff\xff\x00" "4567", 7));
  EXPECT_EQ(chunks[2], std::string("\x00\x00\x02" "89", 5));
  EXPECT_EQ(ch.nextSeq(), 1);

  Reassembler re;
  std::optional<AU> out;
  // Each chunk overwrites the result, so only a unit completed by the last one passes.
  for (auto& c : chunks) out = re.Feed(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Data, unit.Data);
  EXPECT_EQ(out->TS, 77u);
  EXPECT_TRUE(out->key());
  EXPECT_EQ(re.Gaps(), 0u);
}

TEST(ChunkerTest, EmptyUnitIsOneChunkWithStartAndEnd) {
  Chunker ch;
  auto chunks = ch.split(AU{kFlagConfig, 1, ""});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(chunks[0][2]), S | E | C);
}

}  // namespace
}  // namespace tapline::video
