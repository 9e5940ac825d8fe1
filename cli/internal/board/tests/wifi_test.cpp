// The Wi-Fi manager and the "net" request against the simulated board's protocol
// engine: a second in-process link to the board stands for its TCP carrier.

#include "tapline/board/wifi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "board_server.h"

namespace fs = std::filesystem;
using namespace std::literals;
using namespace tapline::board;
using tapline::daemon::Request;
using tapline::daemon::Response;
using fake::FakeBoard;
namespace proto = tapline::proto;

namespace {

// The wait doubles between a floor and a ceiling. Zero, 1 s and 5 s all give 10 s, since doubling
// them would not go beyond the floor; 40 s would double to 80 s and is held at 60 s, where it then
// stays.
TEST(WifiBackoff, DoublesFromTenSecondsUpToAMinute) {
  struct Case {
    base::Duration previous;
    base::Duration next;
  } cases[] = {
      {0s, 10s}, {1s, 10s}, {5s, 10s}, {10s, 20s}, {20s, 40s}, {40s, 60s}, {60s, 60s}, {45s, 60s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextBackoff(c.previous), c.next)
        << "after " << std::chrono::duration_cast<std::chrono::seconds>(c.previous).count() << " s";
  }
}

// An address counts only when "net" is exactly "sta" or "ap" and "ip" is a string holding a
// complete IP literal. The unspecified address is refused in every spelling tried: "0:0::0" means
// the same as "::", so comparing text with one spelling would let it through. Anything else, even
// a status that is not an object, gives an empty string rather than an error.
TEST(WifiBoardIP, OnlyARealAddressOnAJoinedNetworkOrHotspot) {
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {
      {R"({"net":"sta","ip":"192.168.1.20"})", "192.168.1.20"},
      {R"({"net":"ap","ip":"192.168.4.1"})", "192.168.4.1"},
      {R"({"net":"sta","ip":"fe80::1"})", "fe80::1"},
      {R"({"net":"sta","ip":"0.0.0.0"})", ""},
      {R"({"net":"sta","ip":"::"})", ""},
      {R"({"net":"sta","ip":"0:0::0"})", ""},
      {R"({"net":"sta","ip":""})", ""},
      {R"({"net":"sta","ip":"board.local"})", ""},
      {R"({"net":"sta","ip":"192.168.1"})", ""},
      {R"({"net":"sta","ip":3232235796})", ""},
      {R"({"net":"sta"})", ""},
      {R"({"net":"off","ip":"192.168.1.20"})", ""},
      {R"({"net":"STA","ip":"192.168.1.20"})", ""},
      {R"({"ip":"192.168.1.20"})", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    auto status = base::parseJson(c.status);
    ASSERT_TRUE(status) << c.status;
    EXPECT_EQ(boardIP(*status), c.want) << c.status;
  }
}

// The setting is read from the environment at each call, so a change takes effect without a
// restart. The environment belongs to the whole process, hence the unset at both ends: a value
// left behind would reach later tests.
TEST(WifiPort, DefaultOrTheSettingOrAClearError) {
  ::unsetenv("TAPLINE_WIFI_PORT");
  EXPECT_EQ(*WiFiPort(), 7202);
  ::setenv("TAPLINE_WIFI_PORT", "40123", 1);
  EXPECT_EQ(*WiFiPort(), 40123);
  // 0 and 65536 lie just outside the valid range of 1 to 65535. A bad value must be an error, not
  // a quiet return to 7202.
  for (const char* bad : {"0", "65536", "-1", "port"}) {
    ::setenv("TAPLINE_WIFI_PORT", bad, 1);
    auto p = WiFiPort();
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_NE(p.error().message().find("bad TAPLINE_WIFI_PORT"), std::string::npos);
  }
  ::unsetenv("TAPLINE_WIFI_PORT");
}

// What a Wi-Fi test keeps beside the server: its own hold on the connections and
// what the dialler saw. A base made before the server's and gone after it, as
// the server's links may still dial while they close.
struct WifiDialler {
  // Keyed by the board's hex id; TearDown closes what is here.
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  // Counts attempts, refused ones included, so tests can also prove that no attempt was made.
  // Atomic because the manager dials from outside the test's thread.
  std::atomic<int> dials_{0};
  // The board that answers at whatever address is dialled; null means the connection is refused.
  // Not owned.
  std::atomic<FakeBoard*> atAddress_{nullptr};
  std::mutex mu_;
  std::string dialled_;                                      // guarded by mu_
  std::vector<std::shared_ptr<fake::BoardLink>> wifiLinks_;  // guarded by mu_
};

// The order of the bases matters: C++ builds them left to right and destroys them in reverse, so
// WifiDialler outlives the server whose DialWiFi callback uses its members.
class WifiTest : public WifiDialler, public fake::BoardServerTest {
 protected:
  WifiTest() : BoardServerTest("wifi") {}

  void SetUp() override {
    ::unsetenv("TAPLINE_TRANSPORT");
    BoardServerTest::SetUp();
    // With a check every 50 ms, the 300 ms sleeps in the tests below span about six checks, enough
    // to show that something does not happen.
    server_.WiFiCheck = 50ms;
    // The board's TCP side: a second link to whichever board the test says sits
    // at the dialled address.
    server_.DialWiFi = [this](
                           const base::Context&,
                           const std::string& host) -> base::Result<std::shared_ptr<proto::Link>> {
      dials_++;
      {
        std::lock_guard lk(mu_);
        dialled_ = host;
      }
      // Loaded once, so the null test and the connect use the same pointer even if the test
      // changes the address in between. The lock is not held across connect.
      FakeBoard* at = atAddress_.load();
      if (!at) return base::Error("dial tcp " + host + ":7202: connection refused");
      auto l = at->connect();
      std::lock_guard lk(mu_);
      // The test and the Conn share this link, so closing or holding it here acts on the live
      // Wi-Fi session. The newest successful dial is at the back.
      wifiLinks_.push_back(l);
      return std::shared_ptr<proto::Link>(l);
    };
  }
  void TearDown() override {
    for (auto& [id, c] : conns_) c->close();
    ::unsetenv("TAPLINE_TRANSPORT");
  }

  // As the fixture pairs, keeping the connection to close at the end.
  std::shared_ptr<Conn> paired(FakeBoard& b) {
    // A failed pairing gives null and is not kept, so callers must check the result before using
    // it.
    auto c = BoardServerTest::paired(b);
    if (c) conns_[b.idHex()] = c;
    return c;
  }
  Response net(FakeBoard& b, const std::string& text) {
    return server_.Do(ctx_, Request{.cmd = "net", .device = b.idHex(), .text = text});
  }
  // Waits up to limit for the Conn's carrier to become via.
  bool waitVia(Conn& c, const std::string& via, base::Duration limit = 5s) {
    auto until = base::Clock::now() + limit;
    while (base::Clock::now() < until) {
      if (c.Via() == via) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a change during the final sleep still counts.
    return c.Via() == via;
  }
  // Waits for the manager's last error to become want.
  std::string waitErr(Conn& c, const std::string& want, base::Duration limit = 5s) {
    auto until = base::Clock::now() + limit;
    while (base::Clock::now() < until && c.wifi()->state().lastErr != want)
      std::this_thread::sleep_for(10ms);
    // Returns whatever the last error is, even after a timeout, so that the caller's comparison
    // prints the actual text.
    return c.wifi()->state().lastErr;
  }
};

TEST_F(WifiTest, MovesToWiFiThenBackToTheSameBleLinkWhenTcpDies) {
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  auto ble = c->heldBleLink();
  ASSERT_TRUE(ble);
  // Set before the join, so the manager's first dial already finds the board.
  atAddress_ = &b;
  // A NUL byte separates the network name from the password. The s suffix is needed to keep it, as
  // a plain C string would end at "home". A hex escape also swallows any hex digits after it, so a
  // password written straight after \x00 must not begin with 0-9 or a-f.
  ASSERT_EQ(net(b, "join home\x00secret"s).status, "ok");
  b.board().setWifiAddress("10.1.2.3", 7202);  // the board has joined: its status says where

  ASSERT_TRUE(waitVia(*c, "wifi")) << c->Via();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(dialled_, "10.1.2.3");
  }
  EXPECT_EQ(c->heldBleLink(), ble) << "the BLE link stays underneath";
  auto onWifi = net(b, "");
  ASSERT_EQ(onWifi.status, "ok") << onWifi.error;
  EXPECT_EQ((*onWifi.data)["via"], "wifi");
  EXPECT_FALSE(onWifi.data->contains("wifi_error"));
  auto sent = c->Send(ctx_.withTimeout(5s), "pace");
  ASSERT_TRUE(sent.ok()) << sent.error().message();

  std::shared_ptr<fake::BoardLink> tcp;
  {
    std::lock_guard lk(mu_);
    tcp = wifiLinks_.back();
  }
  // Cleared before the close, so that a redial cannot bring Wi-Fi back while the fall back to BLE
  // is being checked.
  atAddress_ = nullptr;
  (void)tcp->Close();  // the Wi-Fi connection dies
  ASSERT_TRUE(waitVia(*c, "ble"));
  EXPECT_EQ(c->heldBleLink(), ble) << "back on the very link kept underneath";
  auto back = c->Send(ctx_.withTimeout(5s), "pace");
  EXPECT_TRUE(back.ok()) << back.error().message();
  auto st = c->wifi()->state();
  EXPECT_EQ(st.lastErr, kWiFiDropped);
  // A dropped link counts as a first failure: the manager waits the minimum, 10 s, before it dials
  // again, which also keeps the checks below steady.
  EXPECT_EQ(st.backoff, base::Duration(kBackoffMin));
  auto report = net(b, "");
  EXPECT_EQ((*report.data)["via"], "ble");
  EXPECT_EQ((*report.data)["wifi_error"], kWiFiDropped);
}

TEST_F(WifiTest, AReplyOwedOverBleStillArrivesAfterTheMove) {
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  auto ble = b.link();
  ble->hold();  // the board's answers over BLE are late
  // Send blocks until its reply comes, so it runs on another thread while this one moves the
  // session.
  auto owed = std::async(std::launch::async, [&] { return c->Send(ctx_.withTimeout(5s), "pace"); });
  auto until = base::Clock::now() + 5s;
  while (ble->heldCount() == 0 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  // A held answer proves that the command reached the board before the move; without this wait the
  // command might go out over Wi-Fi and the test would prove nothing.
  ASSERT_EQ(ble->heldCount(), 1u);

  atAddress_ = &b;
  // Calls the manager directly instead of waiting for its periodic check, so the carrier has
  // changed by the time this returns.
  c->wifi()->up(*c, "10.1.2.3");
  ASSERT_EQ(c->Via(), "wifi");
  ble->release(false);
  auto reply = owed.get();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The old link must still be read after the move, and its answer matched to the command that
  // waits for it.
  EXPECT_EQ(*reply, "1");
}

TEST_F(WifiTest, AReplyOwedOnALinkThatClosesFailsAtOnce) {
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  atAddress_ = &b;
  c->wifi()->up(*c, "10.1.2.3");
  ASSERT_EQ(c->Via(), "wifi");
  std::shared_ptr<fake::BoardLink> tcp;
  {
    std::lock_guard lk(mu_);
    tcp = wifiLinks_.back();
  }
  tcp->hold();  // the board's answer over Wi-Fi never comes before the move back
  // The deadline is far longer than the test should take, so a prompt failure can only come from
  // the link's closing.
  auto owed = std::async(std::launch::async, [&] { return c->Send(ctx_.withTimeout(60s), "pace"); });
  auto until = base::Clock::now() + 5s;
  while (tcp->heldCount() == 0 && base::Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tcp->heldCount(), 1u);

  c->wifi()->fallBack(*c, c->heldBleLink());  // closes the Wi-Fi link
  ASSERT_EQ(c->Via(), "ble");
  auto reply = owed.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), proto::kSessionLost) << "not a wait for the deadline";
  // Only the command owed on the closed link fails; the session underneath takes new ones.
  auto next = c->Send(ctx_.withTimeout(5s), "pace");
  EXPECT_TRUE(next.ok()) << next.error().message();
}

// With the preference "ble", joining a network (or opening the hotspot) while on
// Wi-Fi brings the session back to BLE; the answer comes from there, never lost to
// the manager replacing the session while the board's status is asked for.
TEST_F(WifiTest, JoinOnWiFiWithPreferenceBleMovesBackBeforeAnswering) {
  ::setenv("TAPLINE_TRANSPORT", "ble", 1);
  // The preference is set before the board is paired, so that its connection starts with "ble".
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  atAddress_ = &b;
  ASSERT_EQ(net(b, "join home").status, "ok");
  b.board().setWifiAddress("10.1.2.3", 7202);
  // Ten moves in all, five for each command, to give the race between the manager and the status
  // request several chances to show.
  for (int round = 0; round < 5; round++) {
    for (std::string text : {"join home"s, "hotspot"s}) {
      // Overrides the start-up preference for this round; the join or hotspot that follows puts
      // "ble" back, as the "prefer" check shows.
      ASSERT_EQ(net(b, "via auto").status, "ok");
      ASSERT_TRUE(waitVia(*c, "wifi")) << text;
      auto r = net(b, text);
      ASSERT_EQ(r.status, "ok") << text << ": " << r.error;
      EXPECT_EQ((*r.data)["via"], "ble") << text;
      EXPECT_EQ((*r.data)["prefer"], "ble") << text;
      b.board().setWifiAddress("10.1.2.3", 7202);
    }
  }
}

TEST_F(WifiTest, FailedAttemptsAreReportedAndWaitLongerEachTime) {
  auto& b = addBoard("a1b2c3d4e5f6");
  auto& other = addBoard("0102030405a7");
  // Not paired with this server, unlike the other board, so each wrong board leads to a different
  // refusal.
  auto& stranger = addBoard("bbbbbbbbb0b0");
  auto c = paired(b);
  ASSERT_TRUE(c);
  ASSERT_TRUE(paired(other));
  struct Case {
    FakeBoard* at;
    std::string want;
  } cases[] = {
      {nullptr, "board's Wi-Fi not reachable from this computer (10.1.2.3)"},
      {&other, "Wi-Fi link refused: another board"},
      {&stranger, "Wi-Fi link refused: not paired"},
  };
  ASSERT_EQ(net(b, "join home").status, "ok");
  b.board().setWifiAddress("10.1.2.3", 7202);
  base::Duration wait{0};
  for (const auto& k : cases) {
    // Changed before "via auto", since that request can start an attempt at once.
    atAddress_ = k.at;
    // "via auto" clears the wait so that the next attempt comes at once.
    ASSERT_EQ(net(b, "via auto").status, "ok");
    EXPECT_EQ(waitErr(*c, k.want), k.want);
    EXPECT_EQ(c->Via(), "ble");
    auto report = net(b, "");
    ASSERT_EQ(report.status, "ok") << report.error;
    EXPECT_EQ((*report.data)["wifi_error"], k.want);
    EXPECT_EQ((*report.data)["prefer"], "auto");
    wait = c->wifi()->state().backoff;
    // Each case starts from a cleared wait, so its single failure gives 10 s again and not a
    // doubled wait.
    EXPECT_EQ(wait, base::Duration(kBackoffMin));
  }
  // Without "via auto" the failures pile up: 10 s, then 20 s, 40 s, 60 s.
  for (auto want : {20s, 40s, 60s, 60s}) {
    // Continues from the 10 s left by the last case: 10 doubles to 20, then 40, then 60 as the
    // ceiling, and 60 again.
    c->wifi()->failed("again");
    EXPECT_EQ(c->wifi()->state().backoff, base::Duration(want));
  }
  int before = dials_;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dials_, before) << "no attempt while the back-off runs";
}

TEST_F(WifiTest, NoAddressOrTheUnspecifiedOneIsNeverDialled) {
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  atAddress_ = &b;
  ASSERT_EQ(net(b, "join home").status, "ok");
  for (const char* ip : {"", "0.0.0.0"}) {
    b.board().setWifiAddress(ip, 7202);
    std::this_thread::sleep_for(300ms);  // several checks
    // The count runs from the start of the test and is never reset, so it must still be zero in
    // the second round.
    EXPECT_EQ(dials_, 0) << ip;
    EXPECT_EQ(c->Via(), "ble");
  }
}

TEST_F(WifiTest, PreferenceBleStaysOnBleAndViaBleComesBackAtOnce) {
  ::setenv("TAPLINE_TRANSPORT", "ble", 1);
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  atAddress_ = &b;
  auto joined = net(b, "join home");
  ASSERT_EQ(joined.status, "ok") << joined.error;
  b.board().setWifiAddress("10.1.2.3", 7202);
  EXPECT_EQ((*joined.data)["prefer"], "ble") << "join keeps the start-up preference";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dials_, 0);
  EXPECT_EQ(c->Via(), "ble");

  auto moved = net(b, "via auto");
  ASSERT_EQ(moved.status, "ok");
  ASSERT_TRUE(waitVia(*c, "wifi"));
  auto back = net(b, "via ble");
  ASSERT_EQ(back.status, "ok") << back.error;
  EXPECT_EQ((*back.data)["via"], "ble") << "the answer already shows the move back";
  EXPECT_EQ((*back.data)["prefer"], "ble");
  // Taken after the move back, so the comparison below shows that the manager makes no further
  // attempt while "ble" is preferred.
  int dials = dials_;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c->Via(), "ble");
  EXPECT_EQ(dials_, dials);
}

TEST_F(WifiTest, NetRequestFormsAndTheBoardsAnswer) {
  auto& b = addBoard("a1b2c3d4e5f6");
  auto c = paired(b);
  ASSERT_TRUE(c);
  // A name without a password joins with an empty one, and a password with
  // spaces arrives whole; the answer never carries it.
  auto open = net(b, "join Cafe Wi-Fi");
  ASSERT_EQ(open.status, "ok") << open.error;
  // Without a NUL, everything after "join " is the name, so blanks in it do not start a password.
  EXPECT_EQ((*open.data)["board"]["ssid"], "Cafe Wi-Fi");
  EXPECT_EQ((*open.data)["board"]["mode"], "sta");
  EXPECT_FALSE((*open.data)["board"].contains("pass"));
  EXPECT_EQ(b.board().net()["pass"], "");

  // Blanks before the command are ignored, but those around the password must survive, so the
  // request cannot simply be trimmed at both ends.
  auto secret = net(b, "  join home\x00 two words "s);
  ASSERT_EQ(secret.status, "ok") << secret.error;
  EXPECT_EQ(b.board().net()["pass"], " two words ") << "blanks are part of a password";
  EXPECT_EQ(secret.Encode().find("two words"), std::string::npos);

  auto hotspot = net(b, "hotspot");
  ASSERT_EQ(hotspot.status, "ok") << hotspot.error;
  EXPECT_EQ((*hotspot.data)["board"]["mode"], "ap");

  // A known word with a missing or wrong argument gets its own usage line; an unknown word gets
  // the full one. An empty name is refused even when a password follows.
  struct Case {
    std::string text;
    std::string error;
  } bad[] = {
      {"via wifi", "usage: net via auto|ble"},
      {"via", "usage: net via auto|ble"},
      {"join", "usage: net join SSID [PASSWORD]"},
      {"join \x00pass"s, "usage: net join SSID [PASSWORD]"},
      {"scan", "usage: net [via auto|ble | join SSID [PASSWORD] | hotspot]"},
  };
  for (const auto& k : bad) {
    auto r = net(b, k.text);
    EXPECT_EQ(r.status, "error") << k.text;
    EXPECT_EQ(r.error, k.error) << k.text;
  }
}

TEST_F(WifiTest, RawNetCommandNeverEchoesThePassword) {
  auto& b = addBoard("a1b2c3d4e5f6");
  ASSERT_TRUE(paired(b));
  ASSERT_EQ(net(b, "join home\x00hunter2pass"s).status, "ok");
  auto r = server_.Do(ctx_, Request{.cmd = "send", .device = b.idHex(), .text = "net"});
  ASSERT_EQ(r.status, "ok") << r.error;
  // Searches the whole encoded response, so the password would be found in any field, not just in
  // the reply.
  EXPECT_EQ(r.Encode().find("hunter2pass"), std::string::npos) << r.Encode();
  // The reply is JSON text inside a JSON string, so it has to be parsed a second time.
  auto board = base::parseJson((*r.data)["reply"].get<std::string>());
  ASSERT_TRUE(board);
  EXPECT_EQ((*board)["ssid"], "home") << "the rest of the answer is kept";
  EXPECT_FALSE(board->contains("pass"));
  // The board's own hotspot has no secret of the user's: its answer passes as is.
  ASSERT_EQ(net(b, "hotspot").status, "ok");
  auto ap = server_.Do(ctx_, Request{.cmd = "send", .device = b.idHex(), .text = "net"});
  ASSERT_EQ(ap.status, "ok") << ap.error;
  auto hotspot = base::parseJson((*ap.data)["reply"].get<std::string>());
  ASSERT_TRUE(hotspot);
  EXPECT_EQ((*hotspot)["mode"], "ap");
  EXPECT_EQ((*hotspot)["ssid"], b.board().net()["ssid"]);
}

}  // namespace
