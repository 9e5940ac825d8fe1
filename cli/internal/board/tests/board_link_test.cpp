// Board connections and selection against the simulated board's protocol engine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "board_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tapline::board;
using fake::FakeBoard;

namespace {

// GoogleTest builds a new fixture object for each test, so a test has to add and pair the boards
// it needs.
class BoardLinkTest : public fake::BoardServerTest {
 protected:
  BoardLinkTest() : BoardServerTest("bl") {}

  // The boards a test adds get these ids, in turn.
  FakeBoard& addBoard(sim::board::Settings s = {}) {
    // The count of boards added so far picks the ID, so a test can add three at most; a fourth
    // call would read past the array. The last four digits differ, which keeps selectors such as
    // "e5f6" and "05a7" apart.
    static const char* ids[] = {"a1b2c3d4e5f6", "0102030405a7", "bbbbbbbbb0b0"};
    return BoardServerTest::addBoard(ids[boards_.size()], s);
  }
};

TEST_F(BoardLinkTest, PairThenRequestsReuseTheSessionWithoutScanning) {
  auto& b = addBoard();
  auto r = pair("");
  ASSERT_EQ(r.status, "ok") << r.error;
  EXPECT_EQ((*r.data)["id"], b.idHex());
  EXPECT_EQ((*r.data)["message"], "paired");
  EXPECT_EQ(server_.Config->Match(b.idHex()).size(), 1u);

  int scans = radio_->scans;
  auto c = server_.boards().conn(ctx_, "");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(radio_->scans, scans);  // one live board and no selector: no scan
  EXPECT_EQ((*c)->Via(), "ble");
  EXPECT_EQ((*c)->Links(), 1);

  // The board is listed once, as paired and connected.
  auto d = devices();
  ASSERT_EQ(d.status, "ok");
  auto list = (*d.data)["devices"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), "{\"id\":\"" + b.idHex() + "\",\"name\":\"" + b.name() +
                                "\",\"platform\":\"ios\",\"type\":\"tapline\",\"state\":\"online\","
                                "\"paired\":true,\"connected\":true}");
}

TEST_F(BoardLinkTest, ConcurrentSendsEachGetTheirOwnReply) {
  auto& b = addBoard();
  auto c = paired(b);
  ASSERT_TRUE(c);
  // Held replies keep both commands outstanding at the same time; without this the first could
  // finish before the second is sent.
  b.link()->hold();
  // launch::async starts each Send on its own thread. A deferred call would not run before get(),
  // and the held count would not reach 2.
  auto state = std::async(std::launch::async, [&] { return c->Send(ctx_, "state"); });
  auto click = std::async(std::launch::async, [&] { return c->Send(ctx_, "click"); });
  // Polls for up to 30 s (6000 x 5 ms) and stops as soon as both replies are held; the assert
  // below tells a timeout from success.
  for (int i = 0; i < 6000 && b.link()->heldCount() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(b.link()->heldCount(), 2u);
  b.link()->release(/*reversed=*/false);
  auto s = state.get();
  auto k = click.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(s->front(), '{');  // the phone's state as JSON
  EXPECT_EQ(*k, "");           // "ok" alone
}

TEST_F(BoardLinkTest, LateReplyOfATimedOutCommandIsDropped) {
  auto& b = addBoard();
  auto c = paired(b);
  ASSERT_TRUE(c);
  b.link()->hold();
  // The 50 ms limit runs out while the reply is held. The command has leading blanks and an
  // argument, yet the error names just its first word, state.
  auto r = c->Send(ctx_.withTimeout(50ms), "  state now");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "state: no reply from the board");
  // Lets out the reply to a command that has already given up. It arrives with no caller waiting,
  // and click must still get an answer of its own.
  b.link()->release(false);
  auto next = c->Send(ctx_.withTimeout(5s), "click");
  EXPECT_TRUE(next.ok()) << next.error().message();
}

TEST_F(BoardLinkTest, KeyCommandsAreSpacedOthersAreNot) {
  auto& b = addBoard();
  auto c = paired(b);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->sendPaced(ctx_, "key a").ok());
  // Taken after the first key has returned, so the span covers the second call alone. Typing
  // counts as a key command here, hence the wait.
  auto start = base::Clock::now();
  ASSERT_TRUE(c->sendPaced(ctx_, "type b").ok());
  EXPECT_GE(base::Clock::now() - start, kKeyGap);  // never sooner than the gap after the last key
  // A board error comes back as the error.
  EXPECT_FALSE(c->sendPaced(ctx_, "frobnicate").ok());
  // A context that has ended fails the call (during the gap: with the context's own error).
  ASSERT_TRUE(c->sendPaced(ctx_, "key a").ok());
  auto cancelled = ctx_.withCancel();
  cancelled.cancel();
  EXPECT_FALSE(c->sendPaced(cancelled, "key b").ok());
}

TEST_F(BoardLinkTest, BoardErrorsAndUnknownCommands) {
  auto& b = addBoard();
  auto c = paired(b);
  ASSERT_TRUE(c);
  auto r = c->Send(ctx_, "frobnicate");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("err ", 0), std::string::npos);  // the "err " prefix is dropped
}

TEST_F(BoardLinkTest, DroppedLinkEndsSessionThenNextRequestReconnectsSameConn) {
  sim::board::Settings s;
  s.dropAfter = 3;  // "stream on", one command, then the link ends at the next one
  auto& b = addBoard(s);
  auto c = paired(b);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Send(ctx_.withTimeout(2s), "click").ok());
  auto lost = c->Send(ctx_.withTimeout(2s), "click");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "session lost (reconnect)");
  // Send can report the loss before the session is fully torn down, so wait for connected() to
  // turn false before looking at Via().
  for (int i = 0; i < 6000 && c->connected(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c->Via(), "");
  auto again = server_.boards().conn(ctx_, "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Comparing raw pointers proves that a Conn kept by a caller across the drop is the one that
  // gets reconnected. Links() counts sessions: one from pairing, one from this request.
  EXPECT_EQ(again->get(), c.get());  // the same record, a new session
  EXPECT_EQ(c->Links(), 2);
}

TEST_F(BoardLinkTest, ForgottenClientGetsThePairingHint) {
  auto& b = addBoard();
  ASSERT_TRUE(paired(b));
  // Another agent home: the board has never seen its client ID.
  tapline::server::Server other;
  auto otherDir = dir_.path() / "other";
  fs::create_directories(otherDir);
  other.Config = *tapline::config::Config::LoadFrom(otherDir.string());
  // A made-up key makes this home count the board as paired, so conn() goes ahead and the refusal
  // comes from the board, which knows nothing of this client. The 12 hex digits of the ID decode
  // to 6 raw bytes.
  ASSERT_TRUE(other.Config->SetKey(*base::hexDecode(b.idHex()), std::string(32, 'k'), "").ok());
  other.Transport = radio_;
  auto c = other.boards().conn(ctx_, "");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "not paired with this board: run tapline pair (within 3 minutes of plugging the board in)");
}

TEST_F(BoardLinkTest, PairingWindowClosedPassesTheBoardsWords) {
  sim::board::Settings s;
  s.pairWindow = 0ms;
  addBoard(s);
  auto r = pair("");
  EXPECT_EQ(r.status, "error");
  EXPECT_NE(r.error.find("pairing window"), std::string::npos) << r.error;
  EXPECT_TRUE(server_.Config->Boards().empty());
}

TEST_F(BoardLinkTest, AppBusyReplyMakesNewConnectionsFailFast) {
  sim::board::Settings s;
  s.busy = true;
  auto& b = addBoard(s);
  auto r = pair("");  // "stream on" is answered busy
  EXPECT_EQ(r.status, "error");
  EXPECT_NE(r.error.find("busy: the app is using the board"), std::string::npos) << r.error;
  // The busy answer that pair got is remembered; the next request is refused from that, which the
  // unchanged scan count shows.
  int scans = radio_->scans;
  auto c = server_.boards().conn(ctx_, b.idHex());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), kAppBusy);
  EXPECT_EQ(radio_->scans, scans);  // failed without scanning
}

TEST_F(BoardLinkTest, UnpairClosesTheConnectionAndForgets) {
  auto& b = addBoard();
  auto c = paired(b);
  ASSERT_TRUE(c);
  auto r = unpair(b.idHex().substr(8));
  ASSERT_EQ(r.status, "ok");
  EXPECT_EQ((*r.data)["id"], b.idHex());
  EXPECT_FALSE(c->connected());
  EXPECT_TRUE(server_.Config->Boards().empty());
  EXPECT_EQ(unpair("").error, "unpair: 0 paired boards match; pass --device <id>");
}

TEST_F(BoardLinkTest, SelectionAmongSeveralBoards) {
  auto& one = addBoard();
  auto& two = addBoard();
  auto r = pair("");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error.rfind("several boards found (", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("): pass --device <id> or set TAPLINE_DEVICE"), std::string::npos);
  // With one of them paired, a board request picks it.
  ASSERT_EQ(pair(one.idHex().substr(8)).status, "ok");
  unpair(one.idHex());  // forget the session, keep nothing
  ASSERT_EQ(pair(one.idHex().substr(8)).status, "ok");
  auto c = server_.boards().conn(ctx_, "");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->ID, one.idHex());
  // A 12-digit selector whose last 4 match but whose prefix differs is rejected by the board's answer.
  ASSERT_EQ(pair(two.idHex().substr(8)).status, "ok");
  // For 0102030405a7 this gives 0000000405a7. The suffix 05a7 fits the board's name, so the
  // mismatch shows up when the full ID is compared.
  std::string wrong = "000000" + two.idHex().substr(6);
  auto w = server_.boards().conn(ctx_, wrong);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "board " + wrong + " not found (found " + two.idHex() + ")");
}

TEST_F(BoardLinkTest, NothingOrOnlyAppOnlyBoardsFound) {
  auto none = server_.boards().conn(ctx_, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "board not found: no \"Tapline\" nearby (plugged into the iPhone? firmware with CLI support?)");
  auto sel = server_.boards().conn(ctx_, "ab12");
  EXPECT_EQ(sel.error().message(),
            "board ab12 not found (is it plugged into the iPhone and near this computer?)");
  radio_->extra.push_back(tapline::carrier::Found{"Tapline ab12", "x", -50, true, ""});
  auto app = server_.boards().conn(ctx_, "");
  EXPECT_EQ(app.error().message(), std::string("board ab12 is ") + kSlotsHeld);
  auto d = devices();
  EXPECT_EQ((*d.data)["devices"][0]["state"], "unreachable");
  EXPECT_EQ((*d.data)["devices"][0]["reason"], kSlotsHeld);
}

TEST(Matches, Table) {
  struct Case {
    const char* name;
    const char* selector;
    bool want;
  };
  // A selector is compared by its last four digits, ignoring case: 0000000aab12 ends in ab12 and
  // fits, 0000000aab1 ends in aab1 and does not. For a full ID a match is thus provisional.
  const Case cases[] = {
      {"Tapline ab12", "", true},          {"Tapline ab12", "AB12", true},
      {"Tapline ab12", "ab13", false},     {"Tapline ab12", "0000000aab12", true},
      {"Tapline ab12", "0000000aab1", false}, {"Tapline", "ab12", true},  // no suffix: always
  };
  for (auto& c : cases)
    EXPECT_EQ(Boards::matches(tapline::carrier::Found{c.name, "", 0, false, ""}, c.selector), c.want)
        << c.name << " " << c.selector;
}

TEST(ConnStatus, MergesOneLevelDeepAndReportsAge) {
  Conn c("a1b2c3d4e5f6", "Tapline e5f6", "");
  // An age of -1 means no status has come yet.
  EXPECT_EQ(c.Status().second, -1);
  c.onStatus(R"({"k":{"x":1},"ap":"idle"})");
  // Objects under the same key are merged, so k becomes {"x":1,"y":2}. A value that is not an
  // object, such as the 3 below, replaces the old one whole.
  c.onStatus(R"({"k":{"y":2}})");
  EXPECT_EQ(c.Status().first["k"].dump(), R"({"x":1,"y":2})");
  c.onStatus(R"({"k":3})");
  EXPECT_EQ(c.Status().first["k"], 3);
  EXPECT_EQ(c.Status().first["ap"], "idle");
  EXPECT_GE(c.Status().second, 0);
  c.onStatus("not json");  // ignored
  EXPECT_EQ(c.Status().first["k"], 3);
  // This Conn never had a link, and the context has no deadline, so Send must fail at once instead
  // of waiting for a reply.
  auto r = c.Send(base::Context::background(), "click");
  EXPECT_EQ(r.error().message(), "session lost (reconnect)");
}

}  // namespace
