/*
 * Checks the JSON text of requests, replies and progress lines against exact strings, and which
 * input the decoders accept or refuse. Most encoding tests compare whole outputs, so a change in
 * key order, number format or escaping shows up as a failure. The last tests cover the nesting
 * limit and finding the end of an object in a buffer.
 */
#include "tapline/daemon/protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

using base::OrderedJson;
using tapline::daemon::objectLength;
using tapline::daemon::Progress;
using tapline::daemon::Request;
using tapline::daemon::Response;

TEST(Request, EncodeLeavesOutEmptyFieldsInFieldOrder) {
  EXPECT_EQ(Request{.cmd = "version"}.Encode(), R"({"cmd":"version"})");
  Request tap{.cmd = "tap", .device = "e5f6", .pts = {100, 200.5}, .text = "100,200.5", .ms = 1000,
              .aim = true, .count = 2};
  // Points are floating-point numbers, which is why 100 is written as 100.0. The unset format,
  // quality, scale and max_size must not appear.
  EXPECT_EQ(tap.Encode(),
            R"({"cmd":"tap","device":"e5f6","pts":[100.0,200.5],"text":"100,200.5","ms":1000,"aim":true,"count":2})");
  auto back = Request::Decode(tap.Encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->pts, tap.pts);
  EXPECT_EQ(back->count, 2);
  EXPECT_TRUE(back->aim);
}

TEST(Request, DecodeRejectsWrongTypes) {
  // In turn: a number for a string, a fraction for an integer, a string for a list, two values
  // that are not objects, and a text that is cut short.
  for (const char* bad : {R"({"cmd":1})", R"({"cmd":"x","ms":1.5})", R"({"cmd":"x","pts":"a"})", R"([1])",
                          R"("tap")", "{"}) {
    EXPECT_FALSE(Request::Decode(bad).ok()) << bad;
  }
  EXPECT_TRUE(Request::Decode(R"({"cmd":"x","unknown":[1,{}]})").ok());
}

TEST(Response, EncodeOmitsEmptyAndKeepsNulByte) {
  EXPECT_EQ(Response::Ok().Encode(), R"({"status":"ok"})");
  EXPECT_EQ(Response::Fail("board <x>").Encode(), R"({"status":"error","error":"board \u003cx\u003e"})");
  auto r = Response::Decode(R"({"status":"ok","data":{"b":1,"a":[]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Encode(), R"({"status":"ok","data":{"b":1,"a":[]}})");  // order as received
  // The explicit length of 19 is 9 characters, the NUL and 9 more; without it the string would
  // stop at the NUL.
  Request net{.cmd = "net", .text = std::string("join home\0pass word", 19)};
  EXPECT_EQ(Request::Decode(net.Encode())->text, net.text);
}

// Strings of the data object that need nothing escaped are copied as they are;
// every other value must come out exactly as the general JSON writer writes it.
TEST(Response, DataIsWrittenAsTheJsonWriterWouldWriteIt) {
  std::string base64(300000, 'A');
  // Steps of 7 reach all five characters, since i % 5 runs 0, 2, 4, 1, 3. None of them needs
  // escaping, so the whole string stays on the copying path.
  for (size_t i = 0; i < base64.size(); i += 7) base64[i] = "+/=9z"[i % 5];
  const OrderedJson cases[] = {
      OrderedJson::object(),
      OrderedJson{{"format", "png"}, {"data", base64}, {"width", 725}, {"stale", true}},
      OrderedJson{{"q", "say \"hi\""}, {"b", "back\\slash"}, {"h", "<a&b>"}},
      OrderedJson{{"ctl", std::string("nul \0 tab \t del \x7f", 17)}, {"e", ""}},
      OrderedJson{{"utf8", "caf\xc3\xa9 \xe4\xb8\xad"}, {"broken", "a\xff\xfe"}},
      OrderedJson{{"key <&>", "v"}, {"n", nullptr}, {"x", 1.5}, {"list", {"a<", 2}}},
      OrderedJson{{"nested", {{"deep", "<b>"}, {"plain", "ok"}}}},
      OrderedJson::array({"a", "<"}),
      OrderedJson("just <text>"),
  };
  for (const auto& data : cases) {
    auto dumped = base::dumpJson(data);
    EXPECT_EQ(Response::Ok(data).Encode(), R"({"status":"ok","data":)" + dumped + "}")
        << dumped.substr(0, 80);
  }
  // The loop compares two writers of this code with each other; this literal fixes what the
  // escaped text really looks like.
  EXPECT_EQ(Response::Ok(OrderedJson{{"t", "a<b"}, {"u", "plain"}}).Encode(),
            R"({"status":"ok","data":{"t":"a\u003cb","u":"plain"}})");
}

TEST(Progress, LinesAreToldApartFromTheReply) {
  EXPECT_EQ((Progress{.done = 160, .total = 400}.Encode()),
            R"({"progress":{"done":160,"total":400}})");
  EXPECT_EQ((Request{.cmd = "text", .text = "hi", .progress = true}.Encode()),
            R"({"cmd":"text","text":"hi","progress":true})");
  EXPECT_TRUE(Request::Decode(R"({"cmd":"text","progress":true})")->progress);

  // The line end stays on, because the client hands over lines as it read them.
  auto p = Progress::Decode(R"({"progress":{"done":320,"total":400}})"
                            "\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->done, 320);
  EXPECT_EQ(p->total, 400);
  // The reply (whatever its data holds) and anything malformed are not progress.
  for (const char* other :
       {R"({"status":"ok","progress":{"done":1,"total":2}})",
        R"({"status":"ok","data":{"message":"text done"}})", R"({"progress":{"done":1}})",
        R"({"progress":{"done":"1","total":2}})", R"({"progress":3})", "[1]", "{"}) {
    // A "status" key outweighs a well-formed progress object, and both numbers must be present as
    // integers.
    EXPECT_FALSE(Progress::Decode(other)) << other;
  }
}

// Values nested this deep would exhaust the stack when copied: both sides of the
// socket refuse them before anything is copied.
TEST(Protocol, DeepNestingIsRefusedOnBothSides) {
  // The brackets balance, so the text is refused for its depth and not for being malformed. In the
  // request they sit under an unknown key, which shows that the limit applies to the whole text
  // and not just to known fields.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto req = Request::Decode(R"({"cmd":"tap","unknown":)" + deep + "}");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().message(), "JSON nested more than 128 levels deep");
  auto resp = Response::Decode(R"({"status":"ok","data":)" + deep + "}");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "JSON nested more than 128 levels deep");
  EXPECT_TRUE(Response::Decode(R"({"status":"ok","data":[[[[1]]]]})").ok());
}

// An incomplete object gives 0 and no error, while a wrong first character is an error at once. In
// the second case the braces and the escaped quote inside the string do not count, and the two
// leading spaces do, which makes 14.
TEST(ObjectLength, FindsTheEndOfTheFirstObject) {
  struct Case {
    const char* in;
    size_t want;  // 0: incomplete
    bool error;
  };
  const Case cases[] = {
      {R"({"cmd":"version"})", 17, false},
      {"  {\"a\":\"}{\\\"\"}\ntrailing", 14, false},
      {R"({"a":{"b":[1,2]}})", 17, false},
      {R"({"cmd":"ver)", 0, false},
      {"", 0, false},
      {"[1]", 0, true},
      {"garbage", 0, true},
  };
  for (auto& c : cases) {
    auto r = objectLength(c.in);
    ASSERT_EQ(!r.ok(), c.error) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}
