// The bridge on its own: who gets in, what the page is served, and how events reach
// every open stream. The handler here only records what it was asked to run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rudix/bridge/bridge.h"
#include "rudix/bridge/test_client.h"

namespace rudix::bridge {
namespace {

using testing::Client;
using testing::Dribbler;
using testing::EventReader;
using testing::RawConnection;

// The bridge calls invoke while the test thread may be calling count, so both take the lock. Tests
// that read calls directly do so after their requests have been answered.
class Recorder final : public Handler {
 public:
  Reply invoke(std::string_view command, std::string_view body) override {
    std::lock_guard lk(mu);
    calls.emplace_back(std::string(command), std::string(body));
    // The one command name that gets a failure reply. It is recorded first, so failed calls are
    // counted too.
    if (command == "fails") return Reply{kCommandFailed, R"({"kind":"internal","detail":""})"};
    return Reply{kOk, R"({"echo":true})"};
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
};

// A running bridge with its recorder. Members are destroyed in reverse order, so the bridge goes
// away before the handler it was given; keep handler declared first.
struct Rig {
  Recorder handler;
  std::unique_ptr<Bridge> bridge;
  // Changes only the ping interval and leaves the other options at their defaults. A test that
  // needs other limits passes a whole Options to the second constructor.
  explicit Rig(std::chrono::milliseconds ping = std::chrono::milliseconds(15000)) {
    Options o;
    o.ping = ping;
    start(o);
  }
  explicit Rig(const Options& o) { start(o); }
  void start(const Options& o) {
    auto b = Bridge::start(handler, embedded_page_assets(), o);
    EXPECT_TRUE(b.ok());
    bridge = std::move(b).value();
  }
  Client client() const { return Client(bridge->port(), bridge->token()); }
  // The numeric loopback address with the port, as the bridge expects it in Host. The same port
  // under the name localhost is refused, as a case below checks.
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }
};

TEST(Bridge, TokenIs32RandomBytesInHexAndDiffersPerLaunch) {
  Rig a, b;
  // Two hex digits for each of the 32 bytes make 64 characters.
  EXPECT_EQ(a.bridge->token().size(), 64u);
  // npos here means that no character falls outside the lower-case hex digits.
  EXPECT_EQ(a.bridge->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.bridge->token(), b.bridge->token());
  EXPECT_EQ(a.bridge->url(), "http://127.0.0.1:" + std::to_string(a.bridge->port()) +
                                 "/?token=" + a.bridge->token());
}

TEST(Bridge, InvokePassesTheCommandAndBodyAndAnswersItsReply) {
  Rig rig;
  auto ok = rig.client().invoke("some_command", {{"portId", "/dev/x"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), nlohmann::json({{"echo", true}}));
  auto failed = rig.client().invoke("fails");
  // 409 is how kCommandFailed reaches the client, with the handler's JSON as the body.
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.json()["kind"], "internal");
  // An assertion rather than an expectation, because the next lines index calls[0]. Both the
  // answered and the failed call were recorded.
  ASSERT_EQ(rig.handler.count(), 2u);
  EXPECT_EQ(rig.handler.calls[0].first, "some_command");
  // Compared as parsed JSON, so spacing in the body sent by the client does not matter.
  EXPECT_EQ(nlohmann::json::parse(rig.handler.calls[0].second),
            nlohmann::json({{"portId", "/dev/x"}}));
  // Nothing tells another site it may read these answers.
  for (auto& [k, v] : ok.headers) EXPECT_EQ(k.rfind("Access-Control-", 0), std::string::npos) << k;
}

TEST(Bridge, RefusesEveryRequestWithoutTheRightCredentialsAndRunsNothing) {
  Rig rig;
  Client c = rig.client();
  std::string origin = rig.bridge->origin();
  // The token flag says whether invoke adds the right token. The host and origin cases have it
  // set, so the one bad header alone must cause their refusal.
  struct Case {
    const char* what;
    httplib::Headers headers;
    bool token;
  } cases[] = {
      {"no token", {}, false},
      {"wrong token", {{"X-Rudix-Token", std::string(64, 'a')}}, false},
      {"token prefix", {{"X-Rudix-Token", c.token().substr(0, 63)}}, false},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(c.port())}}, true},
      {"localhost name", {{"Host", "localhost:" + std::to_string(c.port())}}, true},
      {"other port", {{"Host", "127.0.0.1:1"}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"null origin", {{"Origin", "null"}}, true},
      {"origin other port", {{"Origin", "http://127.0.0.1:1"}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r =
        c.invoke("progress_save", {{"progress", nlohmann::json::object()}}, k.headers, k.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden");
    auto ev = c.get("/events", k.headers);
    EXPECT_EQ(ev.status, 403);
  }
  // A 403 alone would not show that the command was held back; the empty record does.
  EXPECT_EQ(rig.handler.count(), 0u);
  // The page's own origin is fine.
  EXPECT_EQ(c.invoke("x", nlohmann::json::object(), {{"Origin", origin}}).status, 200);
  // The URL token opens page assets only, never a command.
  auto via_url = c.post_raw("/invoke/x?token=" + c.token(), "{}", {});
  EXPECT_EQ(via_url.status, 403);
  // The single call is the one sent with the page's own origin. The request with the token in its
  // URL added nothing.
  EXPECT_EQ(rig.handler.count(), 1u);
}

// Follows a page load: refused without credentials, let in by the token in the URL, then served
// its script by the cookie from that first answer.
TEST(Bridge, PageAssetsNeedTheUrlTokenThenTheCookieWhichOpensNothingElse) {
  Rig rig;
  Client c = rig.client();
  EXPECT_EQ(c.get("/").status, 403);
  EXPECT_EQ(c.get("/assets/app.js").status, 403);
  EXPECT_EQ(c.get("/?token=" + std::string(64, '0')).status, 403);

  auto first = c.get("/?token=" + c.token());
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("/assets/app.js"), std::string::npos);
  // Gives an empty string for a missing header, so a comparison fails with a readable message
  // instead of reading past the end of the map.
  auto header = [&](const testing::HttpReply& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header(first, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(first, "Content-Security-Policy"),
            "default-src 'self'; connect-src 'self' " + rig.bridge->origin() +
                "; img-src 'self' data:; style-src 'self'");
  std::string set_cookie = header(first, "Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  // Keeps the name=value part before the first semicolon, which is what a browser sends back. The
  // attributes after it, such as HttpOnly, are never part of a Cookie header.
  std::string cookie = set_cookie.substr(0, set_cookie.find(";"));
  SCOPED_TRACE(set_cookie);
  EXPECT_EQ(cookie.find(c.token()), std::string::npos) << "the cookie is its own secret";

  auto script = c.get("/assets/app.js", {{"Cookie", cookie}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  // With the cookie, an unknown path is 404 and not 403: the request was let in and only the file
  // was not found.
  EXPECT_EQ(c.get("/assets/missing.js", {{"Cookie", cookie}}).status, 404);
  EXPECT_EQ(c.get("/assets/app.js", {{"X-Rudix-Token", c.token()}}).status, 200);
  // The cookie is for page assets: commands and events still need the header.
  EXPECT_EQ(c.invoke("x", nlohmann::json::object(), {{"Cookie", cookie}}, false).status, 403);
  EXPECT_EQ(c.get("/events", {{"Cookie", cookie}}).status, 403);
  EXPECT_EQ(rig.handler.count(), 0u);
}

TEST(Bridge, AOneTimeCodeOpensThePageOnceAndTheCookieThenGetsTheToken) {
  Rig rig;
  Client c = rig.client();
  auto launch = rig.bridge->launch_url();
  ASSERT_TRUE(launch.ok());
  const std::string prefix = rig.bridge->origin() + "/?code=";
  // rfind with position 0 can match only at the very start, so this is a starts-with test. It must
  // hold before substr cuts the code out behind the prefix.
  ASSERT_EQ(launch->rfind(prefix, 0), 0u) << *launch;
  const std::string code = launch->substr(prefix.size());
  EXPECT_EQ(launch->find(c.token()), std::string::npos) << "the address holds no token";

  auto first = c.get("/?code=" + code);
  ASSERT_EQ(first.status, 200);
  auto it = first.headers.find("Set-Cookie");
  ASSERT_NE(it, first.headers.end());
  const std::string cookie = it->second.substr(0, it->second.find(';'));
  EXPECT_EQ(c.get("/?code=" + code).status, 403) << "a code gets in once";
  // The code was spent on the first page load, so it does not open an asset either.
  EXPECT_EQ(c.get("/assets/app.js?code=" + code).status, 403);

  // A reload: the cookie brings the page back and /session tells it the token.
  EXPECT_EQ(c.get("/?code=" + code, {{"Cookie", cookie}}).status, 200);
  auto session = c.get("/session", {{"Cookie", cookie}});
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.json(), nlohmann::json({{"token", c.token()}}));
  // The token from /session must work for a real command. This is the one call that the count at
  // the end of the test expects.
  EXPECT_EQ(
      c.invoke("x", nlohmann::json::object(), {{"X-Rudix-Token", session.json()["token"]}}).status,
      200);

  // Only the cookie, on this bridge, from the page's own origin, opens /session.
  auto fresh = rig.bridge->launch_url();
  ASSERT_TRUE(fresh.ok());
  // A well-formed loopback address that differs from the bridge's own only in its port.
  const std::string other_port = "127.0.0.1:" + std::to_string(c.port() + 1);
  // Each entry breaks one condition for /session. The last two carry the valid cookie, so the
  // Origin or the Host alone has to cause the refusal.
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  } refused[] = {
      {"no cookie", "/session", {}},
      {"wrong cookie", "/session", {{"Cookie", "rudix_session=" + std::string(64, '0')}}},
      {"token in the URL", "/session?token=" + c.token(), {}},
      {"code in the URL", "/session?code=" + fresh->substr(prefix.size()), {}},
      {"foreign origin", "/session", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"foreign host", "/session", {{"Cookie", cookie}, {"Host", other_port}}},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.get(k.path, k.headers).status, 403);
  }
  // Even the valid cookie does not open /session to a POST.
  EXPECT_EQ(c.post_raw("/session", "", {{"Cookie", cookie}}).status, 403);
  // The unspent code was not used up by the refused attempt.
  EXPECT_EQ(c.get("/?code=" + fresh->substr(prefix.size())).status, 200);
  EXPECT_EQ(rig.handler.count(), 1u);
}

TEST(Bridge, EventsReachEveryOpenStreamInOrderAndIdleStreamsArePinged) {
  // At the default of 15 seconds, the two pings awaited at the end would take about half a minute;
  // at 100 ms they come quickly.
  Rig rig(std::chrono::milliseconds(100));
  EventReader a(rig.bridge->port(), rig.bridge->token());
  EventReader b(rig.bridge->port(), rig.bridge->token());
  // Both streams are confirmed open before the first emit, so each reader can expect all 50
  // events.
  ASSERT_EQ(a.wait_open(), 200);
  ASSERT_EQ(b.wait_open(), 200);
  ASSERT_EQ(rig.bridge->streams(), 2u);
  for (int i = 0; i < 50; ++i)
    rig.bridge->emit("flash://progress", {{"jobId", "1"}, {"percent", i}, {"text", "a\nb"}});
  for (EventReader* r : {&a, &b}) {
    // The assertion on the count guards the indexing below. Since percent runs from 0 to 49,
    // comparing it with the index checks the order as well as the completeness.
    ASSERT_TRUE(r->wait_for([](auto& ev) { return ev.size() == 50; }));
    auto ev = r->events();
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(ev[i].name, "flash://progress");
      EXPECT_EQ(ev[i].data["percent"], i);
      EXPECT_EQ(ev[i].data["text"],
                "a\nb");  // a line feed in a value stays inside the one data line
    }
  }
  // Pings may already have arrived, so the count is taken first and two more are awaited, which
  // shows that they repeat.
  int before = a.comments();
  EXPECT_TRUE(a.wait_comments(before + 2));
}

// Waits until `pred` holds; false when it still does not after a generous limit.
bool eventually(const std::function<bool()>& pred) {
  // The steady clock is not moved by changes to the system time. The predicate is tried before the
  // limit is checked, so a condition that already holds returns at once.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A small pool, so that a handful of bad clients would be enough to take every worker.
Options small_pool() {
  Options o;
  o.workers = 4;
  return o;
}

TEST(Bridge, HeadsSentAByteAtATimeWithoutTheTokenLeaveCommandsAnswered) {
  Options o = small_pool();
  // If the deadline cut the slow heads off, the commands could succeed just because the workers
  // had been freed.
  o.header_deadline = std::chrono::minutes(5);  // the slow heads stay for the whole test
  Rig rig(o);
  // Sixteen unfinished heads against four workers: if each head held a worker, none would be left
  // for the commands below.
  Dribbler attack(rig.bridge->port(), 16);
  Client c = rig.client();
  // Turns a command that is stuck behind busy workers into a failed expectation instead of a test
  // that hangs.
  c.set_timeout(std::chrono::seconds(20));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.invoke("owner_command").status, 200);
  }
  EXPECT_EQ(rig.handler.count(), 8u) << "no half-sent request ran";
}

TEST(Bridge, EventStreamsNobodyReadsLeaveCommandsAnswered) {
  Options o = small_pool();
  Rig rig(o);
  // A complete request with the right host and token, so the stream is accepted. The raw
  // connection then simply never reads from it.
  const std::string open_stream = "GET /events HTTP/1.1\r\nHost: " + rig.host() +
                                  "\r\nX-Rudix-Token: " + rig.bridge->token() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> unread;
  // Two more streams than workers, here six against four, so streams that each held a worker would
  // use up the pool.
  for (std::size_t i = 0; i < o.workers + 2; ++i) {
    unread.push_back(std::make_unique<RawConnection>(rig.bridge->port()));
    ASSERT_TRUE(unread.back()->send(open_stream));
  }
  // A send can return before the bridge has handled the request, so the test waits until at least
  // as many streams are open as there are workers.
  ASSERT_TRUE(eventually([&] { return rig.bridge->streams() >= o.workers; }));
  Client c = rig.client();
  c.set_timeout(std::chrono::seconds(20));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.invoke("owner_command").status, 200);
  }
}

TEST(Bridge, AtTheStreamLimitTheOldestStreamMakesRoomForTheNewest) {
  Options o;
  o.streams = 2;
  Rig rig(o);
  const std::string open_stream = "GET /events HTTP/1.1\r\nHost: " + rig.host() +
                                  "\r\nX-Rudix-Token: " + rig.bridge->token() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> unread;
  // Three streams against a limit of two, so one has to give way.
  for (int i = 0; i < 3; ++i) {
    unread.push_back(std::make_unique<RawConnection>(rig.bridge->port()));
    ASSERT_TRUE(unread.back()->send(open_stream));
  }
  // The first one was ended to make room for the third.
  EXPECT_TRUE(unread[0]->read_until_closed(std::chrono::seconds(30)).second);
  // One more stream on top of the full set: a newcomer must still be let in and receive events.
  EventReader page(rig.bridge->port(), rig.bridge->token());
  ASSERT_EQ(page.wait_open(), 200);
  rig.bridge->emit("device://changed", nlohmann::ordered_json::array());
  EXPECT_TRUE(page.wait_for([](auto& ev) { return ev.size() == 1; }));
  EXPECT_LE(rig.bridge->streams(), 2u);
}

TEST(Bridge, AHeadStillArrivingAtItsDeadlineIsCutOff) {
  Options o;
  o.header_deadline = std::chrono::milliseconds(200);
  Rig rig(o);
  RawConnection slow(rig.bridge->port());
  // There is no blank line at the end, so the head stays unfinished however many bytes follow.
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + rig.host() + "\r\nX-Slow: "));
  // A byte now and then resets no clock: the deadline is for the whole head.
  bool cut = false;
  // Up to 3000 rounds of about 10 ms bound the wait to roughly 30 seconds. A failed send and a
  // close seen while reading both count as being cut off.
  for (int i = 0; i < 3000 && !cut; ++i) {
    cut = !slow.send("a") || slow.read_until_closed(std::chrono::milliseconds(10)).second;
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(rig.client().invoke("x").status, 200);
}

TEST(Bridge, MoreHeadsOnTheirWayThanAllowedDropTheOldest) {
  Options o;
  // The first connection and four later ones make five unfinished heads, one more than allowed.
  o.max_pending = 4;
  Rig rig(o);
  RawConnection first(rig.bridge->port());
  ASSERT_TRUE(first.send("GET / HTTP/1.1\r\n"));
  std::vector<std::unique_ptr<RawConnection>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(std::make_unique<RawConnection>(rig.bridge->port()));
    ASSERT_TRUE(later.back()->send("GET / HTTP/1.1\r\n"));
  }
  EXPECT_TRUE(first.read_until_closed(std::chrono::seconds(30)).second);
  EXPECT_EQ(rig.client().invoke("x").status, 200);
}

TEST(Bridge, RefusalsAreAnsweredByTheIntakeWithoutRunningAnything) {
  Rig rig;
  // Heads are written out as raw text so that malformed ones can be sent too. The huge head has no
  // blank line, so its 431 has to come before the head is complete.
  struct Case {
    const char* what;
    std::string head;
    const char* status_line;
  } cases[] = {
      {"no token",
       "POST /invoke/x HTTP/1.1\r\nHost: " + rig.host() + "\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden"},
      {"two Host headers",
       "GET /events HTTP/1.1\r\nHost: " + rig.host() +
           "\r\nHost: evil.example\r\nX-Rudix-Token: " + rig.bridge->token() + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"two tokens",
       "GET /events HTTP/1.1\r\nHost: " + rig.host() + "\r\nX-Rudix-Token: " + rig.bridge->token() +
           "\r\nX-Rudix-Token: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"CORS preflight",
       "OPTIONS /invoke/x HTTP/1.1\r\nHost: " + rig.host() +
           "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded header", "GET / HTTP/1.1\r\nHost: " + rig.host() + "\r\n X-Rudix-Token: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"huge head",
       "GET / HTTP/1.1\r\nHost: " + rig.host() + "\r\nX-Big: " + std::string(20000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawConnection c(rig.bridge->port());
    c.send(k.head);
    // Every refusal must also close the connection; if it stayed open, the read would run into its
    // limit and closed would be false.
    auto [answer, closed] = c.read_until_closed(std::chrono::seconds(30));
    EXPECT_TRUE(closed);
    // The text up to the first CRLF is the status line.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), k.status_line);
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos);
  }
  EXPECT_EQ(rig.handler.count(), 0u);
}

TEST(Bridge, SseFrameIsOneEventLineAndOneDataLine) {
  // The empty line after the data line is what ends an event in the stream format.
  EXPECT_EQ(sse_frame("device://changed", nlohmann::ordered_json::array()),
            "event: device://changed\ndata: []\n\n");
  // The keys stay in the order given, b before a. JSON escapes the line feed as a backslash and an
  // n, so the value cannot break the data line in two.
  EXPECT_EQ(sse_frame("x", {{"b", 1}, {"a", "l1\nl2"}}),
            "event: x\ndata: {\"b\":1,\"a\":\"l1\\nl2\"}\n\n");
}

TEST(Bridge, ContentTypesComeFromTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/a.JS", "text/javascript; charset=utf-8"},
      {"assets/a.css", "text/css; charset=utf-8"},
      {"img/m.png", "image/png"},
      {"img/m.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"LICENSES", "application/octet-stream"},
      {"dir.v1/file", "application/octet-stream"},
  };
  // The upper-case JS shows that case is ignored. In dir.v1/file the dot belongs to the folder, so
  // the file has no extension and gets the general type, as LICENSES does.
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Bridge, EmbeddedAssetsHoldTheFolderFiles) {
  auto assets = embedded_page_assets();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].path, "assets/app.js");
  EXPECT_EQ(assets[1].path, "index.html");
  EXPECT_EQ(assets[0].data, "console.log(\"app\");\n");
}

}  // namespace
}  // namespace rudix::bridge
