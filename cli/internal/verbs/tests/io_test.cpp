// The io request against the simulated board's protocol engine and its plain
// phone (no screen): what reaches the board and what the reply says.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <utility>

#include "base/files.h"
#include "board_server.h"
#include "tapline/daemon/client.h"
#include "tapline/pointer/pointer.h"

namespace fs = std::filesystem;
using namespace tapline::verbs;
using tapline::board::fake::FakeBoard;

namespace {

// Runs requests against one paired board. Most tests call the server directly through io(),
// phone() reads back what the simulated phone experienced, and recorded_ keeps the outcome of each
// action the server reported.
class IoTest : public tapline::board::fake::BoardServerTest {
 protected:
  IoTest() : BoardServerTest("io") {}

  void SetUp() override {
    BoardServerTest::SetUp();
    // Set before any request is made, so that recorded_ misses nothing; failed actions are noted
    // as well as good ones.
    server_.OnAction = [this](Board&, const Request& r, const base::Status& st) {
      recorded_.push_back(r.cmd + (st.ok() ? " ok" : " failed"));
    };
    board_ = &addBoard("a1b2c3d4e5f6");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // board being paired.
    ASSERT_EQ(pair("").status, "ok");
  }

  // A calibrated model for the board's phone, as a calibration would leave it:
  // the plain phone's span, home corner at the screen's corner.
  void calibrated() {
    // The file name depends on both the board and the phone's name, so it has to match the name
    // the simulated phone reports.
    std::string file =
        tapline::pointer::calibrationFile(dir_.path().string(), board_->idHex(), "sim-phone");
    ASSERT_TRUE(
        base::writeFileAtomic(file, R"({"w":400,"h":866,"moves":"axis","v":4,"ox":0,"oy":0})")
            .ok());
  }

  Response io(Request r) { return server_.Do(ctx_, r); }

  // The state is fetched with the "send" verb, which makes the connection forget where the pointer
  // is. A pointer action after phone() therefore cannot build on the position left by the one
  // before.
  base::Json phone() {
    auto r = io(Request{.cmd = "send", .text = "state"});
    EXPECT_EQ(r.status, "ok") << r.error;
    // The phone's state arrives as JSON text inside the reply's "reply" field, hence the second
    // parse.
    return *base::parseJson((*r.data)["reply"].get<std::string>());
  }

  FakeBoard* board_ = nullptr;
  std::vector<std::string> recorded_;
};

TEST_F(IoTest, TooFewCoordinatesAreRejectedBeforeAnythingIsSent) {
  struct Case {
    const char* verb;
    // A tap or long press needs two numbers and a swipe four, so each of these is short of at
    // least one.
    std::vector<double> pts;
  } cases[] = {{"tap", {}}, {"tap", {10}}, {"longpress", {10}}, {"swipe", {1, 2, 3}}};
  for (const auto& c : cases) {
    auto r = io(Request{.cmd = c.verb, .pts = c.pts});
    EXPECT_EQ(r.status, "error") << c.verb;
    EXPECT_NE(r.error.find("coordinates"), std::string::npos) << r.error;
  }
  auto s = phone();
  EXPECT_EQ(s["clicks"], 0);
  // 200 is the middle of the phone's 400 units.
  EXPECT_EQ(s["x"], 200) << "the pointer never moved";
  // The phone() call above sent a raw command, which is not reported as an action either.
  EXPECT_TRUE(recorded_.empty()) << "nothing was done, so nothing is recorded";
}

TEST_F(IoTest, TextKeysAndButton) {
  struct Case {
    const char* verb;
    std::string text;
    const char* error;  // empty: ok
  } cases[] = {
      {"keys", "CMD+A", ""},
      {"text", "😀🎉", "nothing typeable in that text (the board types ASCII only)"},
      {"button", "volumeup", "button volumeup not supported on Tapline (only HOME)"},
      {"button", "Home", ""},
  };
  for (const auto& c : cases) {
    auto r = io(Request{.cmd = c.verb, .text = c.text});
    // An empty text marks a case that should succeed.
    if (*c.error) {
      EXPECT_EQ(r.status, "error") << c.verb << " " << c.text;
      EXPECT_EQ(r.error, c.error);
    } else {
      ASSERT_EQ(r.status, "ok") << c.verb << " " << c.text << ": " << r.error;
      EXPECT_EQ((*r.data)["message"], std::string(c.verb) + " done");
    }
  }
  auto s = phone();
  EXPECT_EQ(s["key"], "cmd+a");
  EXPECT_EQ(s["home"], 1) << "without a picture the board's homescreen is taken at its word";
  // Unlike requests with too few coordinates, these failures come from carrying out the action, so
  // they are recorded in their place.
  EXPECT_EQ(recorded_,
            (std::vector<std::string>{"keys ok", "text failed", "button failed", "button ok"}));
}

TEST_F(IoTest, LongTextGoesInChunksAndChineseIsNoted) {
  std::string text(400, 'a');
  auto r = io(Request{.cmd = "text", .text = text});
  ASSERT_EQ(r.status, "ok") << r.error;
  // "typed_as" appears only when the typed text differs from the text asked for.
  EXPECT_FALSE(r.data->contains("typed_as"));
  auto s = phone();
  EXPECT_EQ(s["typed"], text);
  // The 400 characters are cut at 160, the longest piece allowed in one command.
  EXPECT_EQ(s["types"], 3) << "160 + 160 + 80";
  EXPECT_EQ(s["longest_type"], 160);

  r = io(Request{.cmd = "text", .text = "你好 world"});
  ASSERT_EQ(r.status, "ok") << r.error;
  EXPECT_EQ(
      r.data->dump(),
      R"J({"message":"text done","typed_as":"nihao world","note":"needs the iPhone's Chinese (pinyin) keyboard; if letters appear, tap the globe key and type again"})J");
  // The phone's text builds up over both requests, so the 400 letters still come first.
  EXPECT_EQ(phone()["typed"], text + "nihao world");
}

// Over the socket, as the MCP server asks: a client that wants progress hears
// of each chunk once it is typed, before the reply, and the reply is the one a
// client gets without asking (which hears nothing else).
TEST_F(IoTest, LongTextTellsProgressAfterEachChunk) {
  // Server and client are given the same version string for this conversation.
  server_.Version = "io-test";
  auto listener = tapline::server::Listen(dir_.path().string());
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // Serve blocks until Stop is called, so it gets a thread of its own. The lambda is mutable
  // because it gives its listener away.
  auto serving = std::async(std::launch::async, [this, fd = std::move(*listener)]() mutable {
    return server_.Serve(std::move(fd));
  });
  tapline::daemon::Client client{dir_.path().string(), "io-test"};
  // Filled by the first call's callback alone; exactly three entries at the end show that the
  // second call added none.
  std::vector<std::pair<long long, long long>> heard;
  auto withProgress =
      client.Call(Request{.cmd = "text", .text = std::string(400, 'b')}, ctx_,
                  [&](const tapline::daemon::Progress& p) { heard.emplace_back(p.done, p.total); });
  auto plain = client.Call(Request{.cmd = "text", .text = std::string(400, 'c')}, ctx_);
  auto typed = phone()["typed"];
  // The server is stopped before the assertions. An ASSERT that returned earlier would destroy the
  // future, whose destructor waits for a Serve that nobody had told to end.
  server_.Stop();
  serving.wait();

  ASSERT_TRUE(withProgress.ok()) << withProgress.error().message();
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*withProgress, "{\"status\":\"ok\",\"data\":{\"message\":\"text done\"}}\n");
  EXPECT_EQ(*plain, *withProgress);
  // The first number is the running total, not the size of the chunk: 160, 320, then 400 of 400.
  EXPECT_EQ(heard,
            (std::vector<std::pair<long long, long long>>{{160, 400}, {320, 400}, {400, 400}}));
  EXPECT_EQ(typed, std::string(400, 'b') + std::string(400, 'c'));
}

TEST_F(IoTest, PointerActionsLandWhereTheModelSays) {
  // The model has to be on disk before the first tap, which could not be placed without it.
  calibrated();
  // The board reports a 1179 x 2556 screen and the plain phone counts 400 x 866 units.
  auto r = io(Request{.cmd = "tap", .pts = {1179 / 2.0, 2556 / 4.0}});
  ASSERT_EQ(r.status, "ok") << r.error;
  EXPECT_EQ(
      r.data->dump(),
      R"J({"message":"tap done (not verified: nothing checked where it landed; take a screenshot, or tap with --aim)","verified":false})J");
  auto s = phone();
  // Half the screen's width is half the units: 589.5 / 1179 * 400 = 200. For the height, 639 /
  // 2556 * 866 = 216.5, so one unit of rounding is allowed.
  EXPECT_EQ(s["x"], 200);
  EXPECT_NEAR(s["y"].get<double>(), 866 / 4.0, 1);
  EXPECT_EQ(s["clicks"], 1);

  // Coordinates from a screenshot scaled to half size mean the same point.
  r = io(Request{.cmd = "tap", .pts = {1179 / 4.0, 2556 / 8.0}, .scale = 0.5, .count = 2});
  ASSERT_EQ(r.status, "ok") << r.error;
  s = phone();
  // At scale 0.5 the x of 294.75 stands for 589.5 on the full screen, which is unit 200 again.
  EXPECT_NEAR(s["x"].get<double>(), 200, 1);
  EXPECT_NEAR(s["y"].get<double>(), 866 / 4.0, 1);
  // One click from the first tap and two from this one.
  EXPECT_EQ(s["clicks"], 3) << "a double tap clicks twice";

  auto started = base::Clock::now();
  r = io(Request{.cmd = "longpress", .pts = {100, 100}, .ms = 0});
  ASSERT_EQ(r.status, "ok") << r.error;
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(base::Clock::now() - started, std::chrono::seconds(1)) << "ms 0 holds for 1 s";
  // The press must have been let go by the time the reply is out.
  EXPECT_EQ(phone()["pressed"], false);

  r = io(Request{.cmd = "swipe", .pts = {100, 2000, 100, 500}});
  ASSERT_EQ(r.status, "ok") << r.error;
  s = phone();
  EXPECT_EQ(s["pressed"], false);
  // The pointer stays where the swipe ended: 500 / 2556 * 866 is about 169 units.
  EXPECT_NEAR(s["y"].get<double>(), 500.0 / 2556 * 866, 1);
}

TEST_F(IoTest, WithoutAModelOrAPictureThePointerActionExplains) {
  // The plain phone mirrors nothing: no model can be made.
  auto r = io(Request{.cmd = "tap", .pts = {10, 10}});
  ASSERT_EQ(r.status, "error");
  // rfind from position 0 tests for a prefix; the reason inside the parentheses is left open.
  EXPECT_EQ(r.error.rfind("pointer not calibrated, and the screen is not visible (", 0), 0u)
      << r.error;
  EXPECT_NE(r.error.find("); then run tapline calibrate"), std::string::npos) << r.error;
  EXPECT_EQ(phone()["clicks"], 0);
  // The request itself was well formed and failed while being carried out, so it is recorded,
  // though nothing was clicked.
  EXPECT_EQ(recorded_, (std::vector<std::string>{"tap failed"}));
}

}  // namespace
