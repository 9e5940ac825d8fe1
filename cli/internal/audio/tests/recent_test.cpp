#include <gtest/gtest.h>

#include "tapline/audio/audio.h"

namespace tapline::audio {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time now = Time{} + seconds(2'000'000);

TEST(Recent, BeginAddsOnlyAfterTheNewestEnded) {
  Recent r;
  r.Begin(now);
  r.Begin(now + seconds(1));  // the first has not ended: no second item
  ASSERT_EQ(r.Items(now + seconds(1)).size(), 1u);
  r.SetEnd(now, now + seconds(5));
  r.Begin(now + seconds(6));
  auto items = r.Items(now + seconds(6));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Start, now);
  EXPECT_EQ(items[0].End, now + seconds(5));
  EXPECT_FALSE(items[0].Final);
  EXPECT_EQ(items[1].Start, now + seconds(6));
  EXPECT_FALSE(items[1].ended());
}

TEST(Recent, FinishMatchesByStart) {
  Recent r;
  r.Begin(now);
  r.SetEnd(now, now + seconds(2));
  r.Begin(now + seconds(3));
  r.SetEnd(now + seconds(3), now + seconds(4));
  r.Finish(now + seconds(3), "second");
  r.Finish(now + seconds(99), "nobody");  // no such item: nothing changes
  auto items = r.Items(now + seconds(5));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].Final);
  EXPECT_EQ(items[0].Text, "");
  EXPECT_TRUE(items[1].Final);
  EXPECT_EQ(items[1].Text, "second");
}

TEST(Recent, KeepsItemsSixtySecondsAfterTheyEnd) {
  Recent r;
  r.Begin(now);
  r.SetEnd(now, now + seconds(10));
  r.Begin(now + seconds(20));
  r.SetEnd(now + seconds(20), now + seconds(30));
  r.Begin(now + seconds(40));                        // still recording: never dropped
  EXPECT_EQ(r.Items(now + seconds(70)).size(), 3u);  // exactly 60 s after the first ended
  EXPECT_EQ(r.Items(now + seconds(70) + milliseconds(1)).size(), 2u);
  EXPECT_EQ(r.Items(now + seconds(91)).size(), 1u);
  auto last = r.Items(now + seconds(500));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].Start, now + seconds(40));
}

TEST(Recent, PruningStopsAtAnItemStillRecorded) {
  // Items behind an unfinished one wait for it: the list is pruned from the front.
  Recent r;
  r.Add(Heard{.Start = now, .End = Time{}});
  r.Add(Heard{.Start = now + seconds(1), .End = now + seconds(1), .Text = "x", .Final = true});
  EXPECT_EQ(r.Items(now + seconds(300)).size(), 2u);
}

TEST(Block, Lines) {
  // The item's text is a plain pointer: a table of Heard values with std::string
  // members trips GCC 12's -Wmaybe-uninitialized at -O3 (a false positive in the
  // array's clean-up path), so each Heard is built in the loop instead.
  struct Case {
    const char* name;
    Time start, end;
    const char* text;
    bool final;
    std::string line;  // "" when the item is too old to show
  };
  const Case cases[] = {
      {"recording", now - milliseconds(12'400), Time{}, "", false,
       "- now, 12 s so far: (sound, still transcribing)"},
      {"recording rounds half up", now - milliseconds(2'500), Time{}, "", false,
       "- now, 3 s so far: (sound, still transcribing)"},
      {"transcribing", now - seconds(9), now - seconds(4), "", false,
       "- 4 s ago, 5 s long: (sound, still transcribing)"},
      {"no words", now - seconds(9), now - seconds(4), "", true,
       "- 4 s ago, 5 s long: (sound, no words recognized)"},
      {"words", now - seconds(9), now - milliseconds(3'600), "hello there", true,
       "- 4 s ago, 5 s long: \"hello there\""},
      {"a moment (start = end)", now - seconds(7), now - seconds(7), "ok", true,
       "- 7 s ago: \"ok\""},
      {"quotes and backslashes escaped", now - seconds(1), now - seconds(1), "say \"hi\\\"\n", true,
       "- 1 s ago: \"say \\\"hi\\\\\\\"\\n\""},
      {"exactly 30 s ago still shows", now - seconds(40), now - seconds(30), "", true,
       "- 30 s ago, 10 s long: (sound, no words recognized)"},
      {"older than 30 s", now - seconds(40), now - seconds(31), "old", true, ""},
  };
  for (const auto& c : cases) {
    auto got = Block(now, {Heard{c.start, c.end, c.text, c.final}}, "SRC");
    if (c.line.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got, "Heard (phone audio, last 30 s; SRC):\n" + c.line) << c.name;
    }
  }
}

TEST(Block, JoinsLinesInOrderAndSkipsOldOnes) {
  std::vector<Heard> items = {
      {now - seconds(50), now - seconds(45), "gone", true},
      {now - seconds(20), now - seconds(20), "one", true},
      {now - seconds(2), Time{}, "", false},
  };
  EXPECT_EQ(Block(now, items, "words transcribed on this computer by whisper.cpp"),
            "Heard (phone audio, last 30 s; words transcribed on this computer by whisper.cpp):\n"
            "- 20 s ago: \"one\"\n"
            "- now, 2 s so far: (sound, still transcribing)");
  EXPECT_EQ(Block(now, {}, "x"), "");
}

TEST(Block, CutsLongTextAtACharacterBoundary) {
  // 399 ASCII bytes then "é" (2 bytes) would straddle byte 400: it is left out.
  std::string text(399, 'a');
  text += "\xC3\xA9tail";
  auto got = Block(now, {{now, now, text, true}}, "s");
  EXPECT_EQ(got,
            "Heard (phone audio, last 30 s; s):\n- 0 s ago: \"" + std::string(399, 'a') + "\"");
  // A 3-byte character that ends exactly at byte 400 is kept whole.
  std::string fits(397, 'b');
  fits += "\xE4\xB8\xAD";  // 中
  fits += "more";
  got = Block(now, {{now, now, fits, true}}, "s");
  EXPECT_EQ(got, "Heard (phone audio, last 30 s; s):\n- 0 s ago: \"" + std::string(397, 'b') +
                     "\xE4\xB8\xAD\"");
}

}  // namespace
}  // namespace tapline::audio
