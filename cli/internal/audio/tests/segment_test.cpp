/*
 * Feeds hand-built record payloads through ParseRecord and Segmenter and checks which segments
 * come out. The table in Streams replays its steps through a fresh Segmenter for each case, then
 * compares the closed segments and the one still open. Times are passed in as offsets from t0, so
 * no test waits or reads a clock.
 */
#include <gtest/gtest.h>

#include "tapline/audio/audio.h"

namespace tapline::audio {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Far from Time{}, so a Start or End that was never set cannot pass for a right one.
const Time t0 = Time{} + seconds(1'000'000);

// A record payload: seq (LE), flags, 8 unused bytes, then the frame.
std::string record(uint16_t seq, uint8_t flags, std::string_view frame) {
  std::string p;
  p.push_back(static_cast<char>(seq & 0xFF));
  p.push_back(static_cast<char>(seq >> 8));
  p.push_back(static_cast<char>(flags));
  // Nonzero filler, so a frame cut too early would show some of these bytes.
  p.append("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  p.append(frame);
  return p;
}

// 0x80 marks a record as valid, 0x81 also starts a segment and 0x82 ends one. A record with audio
// needs at least 12 bytes, 2 + 1 + 8 before the frame and one of frame, while an end mark needs
// only the first 3.
TEST(ParseRecord, ReadsLayoutAndIgnoresUnusable) {
  struct Case {
    const char* name;
    std::string payload;
    bool used;
    uint16_t seq;
    std::string frame;
  };
  // Byte strings with a zero inside are given a length, as a plain literal would end at the zero.
  const Case cases[] = {
      {"audio", record(0x1234, 0x80, "AB"), true, 0x1234, "AB"},
      {"new flag", record(7, 0x81, "x"), true, 7, "x"},
      {"end mark, no data", record(9, 0x82, ""), true, 9, ""},
      {"end mark drops trailing bytes", record(9, 0x82, "zz"), true, 9, ""},
      {"end mark, short", std::string("\x05\x00\x82", 3), true, 5, ""},
      {"no valid bit", record(1, 0x01, "AB"), false, 0, ""},
      {"no audio", record(1, 0x80, ""), false, 0, ""},
      {"header cut", record(1, 0x80, "").substr(0, 10), false, 0, ""},
      {"two bytes", std::string("\x01\x00", 2), false, 0, ""},
      {"empty", "", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRecord(c.payload);
    ASSERT_EQ(r.has_value(), c.used) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->Seq, c.seq) << c.name;
    EXPECT_EQ(std::string(r->Frame), c.frame) << c.name;
  }
}

// One step of a stream: the record, the loss flag and the time after start.
struct Step {
  uint16_t seq;
  uint8_t flags;
  std::string frame;
  bool lost = false;
  int ms = 0;
};

struct Expect {
  std::vector<std::string> frames;
  int gaps;
  int startMs, endMs;
};

TEST(Segmenter, Streams) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expect> closed;        // in the order they were handed on
    std::vector<std::string> openNow;  // frames of the segment still open
    int openGaps = 0;
  };
  // Gaps counts breaks, not lost records: 1 followed by 5 adds one, although three are missing.
  // After 65535 the next number is 0, so a following 1 is a gap.
  const Case cases[] = {
      {"in order, no flags: one open segment",
       {{1, 0x80, "a", false, 0}, {2, 0x80, "b", false, 10}, {3, 0x80, "c", false, 20}},
       {},
       {"a", "b", "c"}},
      {"lost record is a gap, not a split",
       {{1, 0x80, "a"}, {2, 0x80, "b"}, {4, 0x80, "d"}},
       {},
       {"a", "b", "d"},
       1},
      {"loss reported by the session counts",
       {{1, 0x80, "a"}, {2, 0x80, "b", true}},
       {},
       {"a", "b"},
       1},
      {"wrap at the top of the range is in order",
       {{65534, 0x80, "a"}, {65535, 0x80, "b"}, {0, 0x80, "c"}, {1, 0x80, "d"}},
       {},
       {"a", "b", "c", "d"},
       0},
      {"wrap with a lost record", {{65535, 0x80, "a"}, {1, 0x80, "c"}}, {}, {"a", "c"}, 1},
      {"new flag mid-segment starts a new one",
       {{1, 0x81, "a", false, 0}, {2, 0x80, "b", false, 10}, {3, 0x81, "c", false, 20}},
       {{{"a", "b"}, 0, 0, 20}},
       {"c"}},
      {"end flag closes; nothing open after",
       {{1, 0x81, "a", false, 0}, {2, 0x80, "b", false, 10}, {3, 0x82, "", false, 30}},
       {{{"a", "b"}, 0, 0, 30}},
       {}},
      {"records after end without new open a segment",
       {{1, 0x80, "a", false, 0}, {2, 0x82, "", false, 5}, {3, 0x80, "b", false, 40}},
       {{{"a"}, 0, 0, 5}},
       {"b"}},
      {"gap just before an end mark is the closed segment's",
       {{1, 0x80, "a", false, 0}, {5, 0x82, "", false, 5}},
       {{{"a"}, 1, 0, 5}},
       {}},
      {"end mark with nothing open changes nothing", {{1, 0x82, "", false, 0}}, {}, {}},
      {"gap before any segment is not counted on the next",
       {{1, 0x82, "", false, 0}, {2, 0x80, "a", true, 10}},
       {},
       {"a"},
       0},
  };
  for (const auto& c : cases) {
    Segmenter s;
    std::vector<Segment> closed;
    for (const auto& st : c.steps) {
      // The payload is a temporary that is gone after this statement, so the segment has to hold
      // its own copy of the frame.
      auto out = s.Add(t0 + milliseconds(st.ms), record(st.seq, st.flags, st.frame), st.lost);
      for (auto& seg : out.Closed) closed.push_back(std::move(seg));
    }
    ASSERT_EQ(closed.size(), c.closed.size()) << c.name;
    for (size_t i = 0; i < closed.size(); i++) {
      EXPECT_EQ(closed[i].Frames, c.closed[i].frames) << c.name;
      EXPECT_EQ(closed[i].Gaps, c.closed[i].gaps) << c.name;
      EXPECT_EQ(closed[i].Start, t0 + milliseconds(c.closed[i].startMs)) << c.name;
      EXPECT_EQ(closed[i].End, t0 + milliseconds(c.closed[i].endMs)) << c.name;
    }
    // After Add an open segment holds at least one frame, so an empty list can stand for none
    // open.
    if (c.openNow.empty()) {
      EXPECT_FALSE(s.current().has_value()) << c.name;
    } else {
      ASSERT_TRUE(s.current().has_value()) << c.name;
      EXPECT_EQ(s.current()->Frames, c.openNow) << c.name;
      EXPECT_EQ(s.current()->Gaps, c.openGaps) << c.name;
    }
  }
}

TEST(Segmenter, ReportsOpenedSegments) {
  Segmenter s;
  auto first = s.Add(t0, record(1, 0x80, "a"), false);
  EXPECT_EQ(first.Opened, t0);
  auto second = s.Add(t0 + seconds(1), record(2, 0x80, "b"), false);
  EXPECT_FALSE(second.Opened.has_value());
  auto third = s.Add(t0 + seconds(2), record(3, 0x81, "c"), false);
  // One record both closes the old segment and opens the next, at the same moment.
  EXPECT_EQ(third.Opened, t0 + seconds(2));
  ASSERT_EQ(third.Closed.size(), 1u);
  EXPECT_EQ(third.Closed[0].Frames.size(), 2u);
  // An ignored record neither opens nor closes anything and does not move the
  // sequence number on.
  auto ignored = s.Add(t0 + seconds(3), record(50, 0x01, "z"), false);
  EXPECT_FALSE(ignored.Opened.has_value());
  EXPECT_TRUE(ignored.Closed.empty());
  (void)s.Add(t0 + seconds(3), record(4, 0x80, "d"), false);
  // 4 follows 3, the last usable number; had the ignored 50 been kept, this would be a gap.
  EXPECT_EQ(s.current()->Gaps, 0);
}

TEST(Segmenter, FortyFiveSecondsBecomeThirtyAndFifteen) {
  // One frame each 480/44.1 ms, as the phone sends them, without any flag.
  Segmenter s;
  std::vector<Segment> closed;
  // 45 × 44100 / 480 rounds down to 4134 frames, few enough that the 16-bit number does not wrap.
  const int frames = 45 * kSampleRate / kFrameSamples;
  for (int i = 0; i < frames; i++) {
    // Multiplied in 64 bits, since the last product is about 2 × 10^12, and divided last so that
    // rounding does not add up from frame to frame.
    auto at = t0 + std::chrono::microseconds(int64_t{i} * kFrameSamples * 1'000'000 / kSampleRate);
    auto out = s.Add(at, record(static_cast<uint16_t>(i), 0x80, "f"), false);
    for (auto& seg : out.Closed) closed.push_back(std::move(seg));
  }
  ASSERT_EQ(closed.size(), 1u);
  auto first = closed[0].End - closed[0].Start;
  // Counting from 0, frame 2757 comes at 30.008 s and is the first past the limit, so 2758 frames
  // are closed and 1376 are left.
  EXPECT_GT(first, seconds(30));
  EXPECT_LT(first, milliseconds(30'011));  // closed by the first frame past 30 s
  ASSERT_TRUE(s.current().has_value());
  EXPECT_EQ(closed[0].Frames.size() + s.current()->Frames.size(), static_cast<size_t>(frames));
  // The rest, about 15 s, is still open.
  auto restSeconds = static_cast<double>(s.current()->Frames.size()) * kFrameSamples / kSampleRate;
  EXPECT_NEAR(restSeconds, 15.0, 0.05);
  EXPECT_EQ(closed[0].Gaps, 0);
}

}  // namespace
}  // namespace tapline::audio

namespace tapline::audio {
namespace {

// A flush ends the segment at the time it is given, not at the last frame: with frames at 0 and 1
// s, a flush at 2 s gives an End of 2 s. Another flush then finds nothing open and hands nothing
// on.
TEST(Segmenter, FlushClosesTheSegmentBeingRecordedAndOnlyThatOne) {
  Segmenter s;
  EXPECT_TRUE(s.Flush(t0).Closed.empty()) << "nothing open";
  s.Add(t0, record(1, 0x81, "a"), false);
  s.Add(t0 + seconds(1), record(2, 0x80, "b"), false);
  auto out = s.Flush(t0 + seconds(2));
  ASSERT_EQ(out.Closed.size(), 1u);
  EXPECT_EQ(out.Closed[0].Start, t0);
  EXPECT_EQ(out.Closed[0].End, t0 + seconds(2));
  EXPECT_EQ(out.Closed[0].Frames, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(out.Opened);
  EXPECT_FALSE(s.current());
  EXPECT_TRUE(s.Flush(t0 + seconds(3)).Closed.empty());
}

}  // namespace
}  // namespace tapline::audio
