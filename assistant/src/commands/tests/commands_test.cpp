// The command surface over the real bridge: bridge-level refusals, back-end creation,
// bootstrap, the serial-port watcher and flashing in mock mode.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "rudix/links/links.h"
#include "rudix/state/local_state.h"
#include "tests/rig.h"

namespace rudix::commands::testing {
namespace {

using nlohmann::json;

fs::path state_file(const fs::path& home) {
  return home / ".rudix-assistant" / "state.json";
}

// Opens in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string instead of a failure.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json plug_done() {
  return json{{"steps", {{"plug", {{"done", true}}}}}};
}

TEST(Commands, TableHoldsTheTwentySevenCommandsOnce) {
  // Three checks pin the table: equal sizes of set and list rule out a duplicate, the loop finds a
  // missing name, and the count of 27 finds an extra one.
  auto names = Dispatcher::command_names();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char* n :
       {"app_bootstrap",       "devices_list",      "device_select",       "flash_start",
        "flash_cancel",        "cli_install",       "board_devices",       "board_pair",
        "board_unpair",        "board_status",      "board_wifi_join",     "board_hid_mode",
        "verify_screenshot",   "verify_press_home", "mcp_detect",          "mcp_preview",
        "mcp_apply",           "mcp_remove",        "mcp_restore_preview", "mcp_restore_backup",
        "mcp_generic_snippet", "links_get",         "links_refresh",       "progress_save",
        "progress_reset",      "diag_export",       "open_external"})
    EXPECT_TRUE(unique.count(n)) << n;
  EXPECT_EQ(names.size(), 27u);
}

TEST(Commands, EveryCommandButBootstrapNeedsTheBackEnd) {
  Rig rig(mock());
  // Walking the table itself brings a newly added command under this rule without a change here,
  // provided the shared arguments below suit it.
  for (const std::string& name : Dispatcher::command_names()) {
    if (name == "app_bootstrap") continue;
    // Arguments good enough for each command, so only the missing back end can refuse.
    json args = {{"portId", "/dev/x"},
                 {"target", "iphone"},
                 {"jobId", "1"},
                 {"mode", "usb"},
                 {"clientIds", json::array()},
                 {"clientId", "cursor"},
                 {"ssid", "n"},
                 {"password", ""},
                 {"linkId", "x"},
                 {"progress", json::object()}};
    // One argument object serves all the commands tried, so this relies on surplus keys not being
    // refused. A 400 with "bridgeError" is the bridge's own refusal; a command body that fails
    // answers 409 with a "kind".
    auto r = rig.call(name, args);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.json()["bridgeError"], std::string(Dispatcher::kNoBackend)) << name;
  }
  EXPECT_FALSE(fs::exists(state_file(rig.mock_home())));
  EXPECT_EQ(rig.dispatcher->backend(), nullptr);
}

TEST(Commands, BridgeRefusesBadArgumentsBeforeAnyBodyRuns) {
  Rig rig(mock());
  // Bootstrapping first rules out the missing back end as the reason for a 400, leaving the
  // arguments.
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  fs::path state = state_file(rig.mock_home());
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"device_select", json::object(), "missing argument portId"},
      {"device_select", {{"portId", 5}}, "invalid argument portId: expected a string"},
      {"device_select",
       {{"portId", "/dev/x"}, {"automatic", "yes"}},
       "invalid argument automatic: expected a boolean"},
      {"flash_start",
       {{"portId", "/dev/x"}, {"target", "ipad"}},
       "invalid argument target: expected \"iphone\" or \"android\""},
      {"flash_start", {{"target", "iphone"}}, "missing argument portId"},
      {"board_hid_mode", {{"mode", "wifi"}}, "invalid argument mode: expected \"usb\" or \"ble\""},
      {"mcp_preview",
       {{"clientIds", {"nope"}}},
       "invalid argument clientIds: expected an array of client ids"},
      {"mcp_preview",
       {{"clientIds", "cursor"}},
       "invalid argument clientIds: expected an array of client ids"},
      {"mcp_restore_backup", json::object(), "missing argument clientId"},
      {"board_wifi_join", {{"ssid", "home"}}, "missing argument password"},
      {"progress_save", json::object(), "missing argument progress"},
      {"progress_save",
       {{"progress", json::array()}},
       "invalid argument progress: expected an object"},
      {"no_such_command", json::object(), "unknown command"},
  };
  for (const Case& c : cases) {
    auto r = rig.call(c.command, c.args);
    EXPECT_EQ(r.status, 400) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.json()["bridgeError"], c.error) << c.command << " " << c.args.dump();
  }
  // A mark with a key of its own is not a progress: refused at the bridge, nothing written.
  auto extra =
      rig.call("progress_save",
               {{"progress", {{"steps", {{"plug", {{"done", true}, {"colour", "red"}}}}}}}});
  EXPECT_EQ(extra.status, 400);
  EXPECT_NE(extra.json()["bridgeError"].get<std::string>().find("invalid argument progress"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(state));
  // Not an object at all.
  auto raw = rig.client().post_raw("/invoke/progress_reset", "[1]",
                                   {{"X-Rudix-Token", rig.client().token()}});
  // The raw post sets the token header by hand: without it the answer would be 403 and this check
  // would not be reached.
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.json()["bridgeError"], std::string(Dispatcher::kNotAnObject));
  // Nested past any sane depth: refused before the JSON library copies it.
  std::string deep = "{\"progress\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The 100000 opening brackets are matched by as many closing ones, so the text is well-formed
  // JSON and a syntax error cannot explain the 400.
  auto nested = rig.client().post_raw("/invoke/progress_save", deep,
                                      {{"X-Rudix-Token", rig.client().token()}});
  EXPECT_EQ(nested.status, 400);
  // The progress value is also an array, which is refused for its type elsewhere, so the test
  // looks for "nested" to know that the depth check answered.
  EXPECT_NE(nested.body.find("nested"), std::string::npos) << nested.body;
  EXPECT_FALSE(fs::exists(state));
}

TEST(Commands, ForbiddenRequestsRunNothing) {
  Rig rig(mock());
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  fs::path state = state_file(rig.mock_home());
  Client c = rig.client();
  // The real port goes into the forged Host, which makes the host name the one thing wrong with
  // it.
  std::string port = std::to_string(c.port());
  // These arguments would succeed, as the last call shows, so the 403 can come from the headers
  // alone.
  json args = {{"progress", plug_done()}};
  struct Case {
    const char* what;
    httplib::Headers headers;
    // Whether the client adds its own token. It is off for the two token cases and on for Host and
    // Origin, so each row breaks one rule.
    bool token;
  } cases[] = {
      {"no token", {}, false},
      {"wrong token", {{"X-Rudix-Token", std::string(64, 'f')}}, false},
      {"foreign Host", {{"Host", "rudix.example:" + port}}, true},
      {"Origin of another site", {{"Origin", "https://evil.example"}}, true},
  };
  for (const Case& k : cases) {
    auto r = c.invoke("progress_save", args, k.headers, k.token);
    EXPECT_EQ(r.status, 403) << k.what;
  }
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(c.invoke("progress_save", args).status, 200);
  EXPECT_TRUE(fs::exists(state));
}

TEST(Commands, BootstrapDescribesTheBackEndAndLogs) {
  Rig rig(mock());
  auto r = rig.call("app_bootstrap");
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsed as ordered_json because plain nlohmann::json sorts object keys, which would hide the
  // order checked below.
  auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"progress", "manifest", "homeDir", "platform",
                                            "version", "verifiedCliVersion", "mock", "resume"}));
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["mock"], true);
  EXPECT_EQ(j["manifest"]["mock"], true);
  EXPECT_EQ(j["homeDir"], rig.mock_home().string());
  EXPECT_TRUE(j["verifiedCliVersion"].is_null());  // the mock CLI starts uninstalled
  EXPECT_TRUE(j["resume"].is_null());
  // The same marker that FixtureHomeIsReusedOnlyWithItsMarker writes by hand; a later bootstrap
  // accepts an existing fixture folder by it.
  EXPECT_EQ(read(rig.mock_home() / ".mock-fixture-v1"), "rudix-mock");
  for (const char* f : {".cursor", ".codex", ".claude", "Library/Application Support/Claude"})
    EXPECT_TRUE(fs::is_directory(rig.mock_home() / f)) << f;
  // The log got one "bootstrap" line.
  auto logs = rig.mock_home() / ".rudix-assistant" / "logs";
  // An ASSERT, because directory_iterator throws when the folder is missing.
  ASSERT_TRUE(fs::is_directory(logs));
  std::string text;
  for (auto& e : fs::directory_iterator(logs)) text += read(e.path());
  EXPECT_NE(text.find(R"("event":"bootstrap","error":null)"), std::string::npos) << text;

  // After install, the verified version is the manifest's.
  ASSERT_EQ(rig.call("cli_install").status, 200);
  auto again = rig.call("app_bootstrap").json();
  // Dumped text is compared, which works across the plain and the ordered JSON type.
  EXPECT_EQ(again["verifiedCliVersion"].dump(), j["manifest"]["cli"]["version"].dump());
}

TEST(Commands, ResumeFollowsThePlugStepAndCompletion) {
  struct Case {
    const char* scenario;
    json progress;
    bool resume;
    // Read just in the rows where resume is true; the 0 in the others is a filler, since a null
    // resume has no list.
    std::size_t boards;
  } cases[] = {
      {"no-device", plug_done(), true, 0},  // plug done, nothing plugged: empty list
      {"happy", plug_done(), true, 1},
      {"happy", json::object(), false, 0},  // plug not done
      {"happy",
       {{"steps", {{"plug", {{"done", true}}}}}, {"completedAt", "2026-01-02T03:04:05.000Z"}},
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.progress.dump());
    // Each row has its own rig, but the folder is named after the test, so the rows share one
    // path. The rig of one row is destroyed before the next one starts.
    Rig rig(mock(c.scenario));
    // The first bootstrap creates the back end that progress_save needs; the second reports what
    // was saved. For the last row that is a done plug step with completedAt set, and the
    // completion wins: resume is null.
    ASSERT_EQ(rig.call("app_bootstrap").status, 200);
    ASSERT_EQ(rig.call("progress_save", {{"progress", c.progress}}).status, 200);
    auto j = rig.call("app_bootstrap").json();
    ASSERT_EQ(!j["resume"].is_null(), c.resume) << j.dump();
    if (c.resume) {
      EXPECT_EQ(j["resume"]["boards"].size(), c.boards);
      EXPECT_EQ(j["resume"]["cli"], false);
      EXPECT_EQ(j["resume"]["paired"], false);
    }
  }
}

TEST(Commands, MockModeNeedsExactlyOneAndAGoodScenario) {
  // The rows bracket the rules for a scenario name: 64 letters pass and 65 do not, and "has space"
  // and "../x" are refused. A RUDIX_MOCK of "true" is no error but starts a real back end.
  struct Case {
    std::map<std::string, std::string> vars;
    int status;
    // Stays null for the 409 rows, whose reply has no "mock" to compare.
    json mock;
  } cases[] = {
      {{{"RUDIX_MOCK", "1"}, {"RUDIX_MOCK_SCENARIO", "has space"}}, 409, nullptr},
      {{{"RUDIX_MOCK", "1"}, {"RUDIX_MOCK_SCENARIO", std::string(65, 'a')}}, 409, nullptr},
      {{{"RUDIX_MOCK", "1"}, {"RUDIX_MOCK_SCENARIO", "../x"}}, 409, nullptr},
      {{{"RUDIX_MOCK", "1"}, {"RUDIX_MOCK_SCENARIO", std::string(64, 'a')}}, 200, true},
      {{{"RUDIX_MOCK", "true"}}, 200, false},  // only "1" means mock
      {{}, 200, false},
  };
  for (const Case& c : cases) {
    // Rows outside mock mode still resolve HOME to the test's folder, because Rig sets it when the
    // map has none.
    Rig rig(c.vars);
    auto r = rig.call("app_bootstrap");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.json(), json({{"kind", "config_write_failed"}, {"detail", ""}}));
      EXPECT_EQ(rig.dispatcher->backend(), nullptr);  // the next bootstrap tries again
    } else {
      EXPECT_EQ(r.json()["mock"], c.mock);
    }
  }
}

TEST(Commands, FixtureHomeIsReusedOnlyWithItsMarker) {
  Rig rig(mock());
  fs::create_directories(rig.mock_home());
  auto r = rig.call("app_bootstrap");
  // The folder exists but lacks the marker, so bootstrap refuses it instead of taking over files
  // it may not have made.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["kind"], "config_write_failed");
  // The temporary stream is flushed and closed at the end of this statement, so the marker is on
  // disk before the next call. The same rig then succeeds, as the failed bootstrap is not
  // remembered.
  std::ofstream(rig.mock_home() / ".mock-fixture-v1") << "rudix-mock";
  EXPECT_EQ(rig.call("app_bootstrap").status, 200);
}

TEST(Commands, BrokenConfigScenarioWritesABrokenCursorFile) {
  Rig rig(mock("bad-config"));
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  EXPECT_EQ(read(rig.mock_home("bad-config") / ".cursor" / "mcp.json"), "{broken");
}

TEST(Commands, PortWatcherReportsAppearingBoardsOnceAndStaysQuietOtherwise) {
  Rig rig(mock("no-device"));
  // The stream is open before the back end exists, so an event sent during bootstrap or
  // devices_list cannot be missed.
  auto events = rig.events();
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  auto first = rig.call("devices_list");
  auto second = rig.call("devices_list");
  ASSERT_EQ(first.status, 200);
  // Both lists are empty because the scenario starts with nothing plugged in; the board appears
  // later and is reported by the event.
  EXPECT_EQ(first.json(), json::array());
  EXPECT_EQ(second.json(), json::array());
  ASSERT_TRUE(events->wait_for([](auto& ev) { return !ev.empty(); }));
  // Let a few more polls pass: with nothing plugged or unplugged, nothing more is sent,
  // and the two calls did not start two watchers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto changed = events->named("device://changed");
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_EQ(changed[0].data.size(), 1u);
  EXPECT_EQ(changed[0].data[0]["mode"], "running");
  // 12346 is 0x303A, the vendor id kEspressifVid in board.h.
  EXPECT_EQ(changed[0].data[0]["vid"], 12346);
  EXPECT_EQ(events->events().size(), 1u);
}

TEST(Commands, LinksComeFromTheTablesAndMockModeStaysOffline) {
  Rig rig(mock());
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  // Dumping and parsing turns the table into the plain JSON type, in which key order does not
  // affect equality.
  json builtin = json::parse(links::to_json(links::builtin()).dump());
  auto got = rig.call("links_get");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), builtin);
  // In mock mode the refresh never reaches the network: the table stays the built-in one.
  auto refreshed = rig.call("links_refresh");
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.json(), builtin);
  EXPECT_FALSE(fs::exists(rig.mock_home() / ".rudix-assistant" / "links.json"));
}

TEST(Commands, OpenExternalOnlyOpensLinksOfTheTable) {
  Rig rig(mock());
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  const auto& table = links::builtin().links;
  // expectedUrl is optional: without it the id alone decides; with it the URL must also equal the
  // table's, so a caller that holds a stale or altered address is refused.
  struct Case {
    json args;
    int status;
  } cases[] = {
      {{{"linkId", "docs"}}, 200},
      {{{"linkId", "iphone"}, {"expectedUrl", table.at("iphone")}}, 200},
      {{{"linkId", "iphone"}, {"expectedUrl", "https://evil.example/join/AAAAAAAA"}}, 409},
      {{{"linkId", "testflight"}}, 409},
  };
  for (const Case& c : cases) {
    auto r = rig.call("open_external", c.args);
    EXPECT_EQ(r.status, c.status) << c.args.dump();
    if (c.status == 409) {
      EXPECT_EQ(r.json()["kind"], "internal") << c.args.dump();
    }
  }
}

TEST(Commands, DiagExportWritesTheArchiveIntoTheHome) {
  Rig rig(mock());
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);  // also logs "bootstrap"
  auto r = rig.call("diag_export");
  ASSERT_EQ(r.status, 200);
  fs::path zip = r.json()["zipPath"].get<std::string>();
  EXPECT_EQ(zip.parent_path(), rig.mock_home() / ".rudix-assistant" / "diagnostics");
  ASSERT_TRUE(fs::exists(zip));
  // unzip -p prints the two members one after the other without file names, so one buffer holds
  // both. The test needs unzip on the PATH.
  FILE* p = ::popen(("unzip -p " + zip.string() + " summary.json events.jsonl").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // pclose waits for the child and returns its status, so an archive that unzip cannot read fails
  // here before the text is searched.
  ASSERT_EQ(::pclose(p), 0) << text;
  // The summary is written with a space after the colon and the event log without one, hence the
  // different spacing in these two searches.
  EXPECT_NE(text.find("\"simulated\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"event\":\"bootstrap\""), std::string::npos) << text;
}

TEST(Commands, ProgressSaveAndResetGoThroughTheState) {
  Rig rig(mock());
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  json progress = {{"phone", "android"},
                   {"steps", {{"plug", {{"done", true}, {"at", "2026-01-02T03:04:05.000Z"}}}}}};
  ASSERT_EQ(rig.call("progress_save", {{"progress", progress}}).status, 200);
  auto saved = rig.call("app_bootstrap").json()["progress"];
  EXPECT_EQ(saved["phone"], "android");
  EXPECT_EQ(saved["steps"]["plug"]["at"], "2026-01-02T03:04:05.000Z");
  // A bad timestamp is the body's refusal (409), and the old file stays.
  std::string before = read(state_file(rig.mock_home()));
  auto bad =
      rig.call("progress_save", {{"progress", {{"steps", {{"plug", {{"at", "tuesday"}}}}}}}});
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.json()["kind"], "config_write_failed");
  EXPECT_EQ(read(state_file(rig.mock_home())), before);
  // Android: the keyboard/mouse switch does not apply, and the board is not touched.
  auto hid = rig.call("board_hid_mode", {{"mode", "usb"}});
  EXPECT_EQ(hid.status, 409);
  EXPECT_EQ(hid.json()["kind"], "unsupported_chip");
  ASSERT_EQ(rig.call("progress_reset").status, 200);
  // A reset progress keeps its four keys, with null values and an empty steps object, instead of
  // dropping them.
  EXPECT_EQ(rig.call("app_bootstrap").json()["progress"], json({{"phone", nullptr},
                                                                {"link", nullptr},
                                                                {"steps", json::object()},
                                                                {"completedAt", nullptr}}));
}

TEST(Commands, McpCommandsReachTheRegistry) {
  Rig rig(mock());
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  auto detected = rig.call("mcp_detect");
  ASSERT_EQ(detected.status, 200) << detected.body;
  ASSERT_TRUE(detected.json().is_array());
  EXPECT_FALSE(detected.json().empty());
  auto snippet = rig.call("mcp_generic_snippet");
  ASSERT_EQ(snippet.status, 200);
  // The reply's "json" field is a string that holds JSON, hence the second parse.
  auto parsed = json::parse(snippet.json()["json"].get<std::string>());
  EXPECT_TRUE(parsed["mcpServers"].contains("rudix-assistant"));
  auto preview = rig.call("mcp_preview", {{"clientIds", {"cursor"}}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  ASSERT_EQ(preview.json().size(), 1u);
  auto applied = rig.call("mcp_apply", {{"clientIds", {"cursor"}}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Success is reported per client inside the list; the 200 alone does not say that this client's
  // file was written.
  EXPECT_EQ(applied.json()[0]["ok"], true) << applied.body;
  auto cursor = json::parse(read(rig.mock_home() / ".cursor" / "mcp.json"));
  EXPECT_TRUE(cursor["mcpServers"].contains("rudix-assistant"));
  // Removal is previewed first, like applying.
  auto restore = rig.call("mcp_restore_preview", {{"clientIds", {"cursor"}}});
  ASSERT_EQ(restore.status, 200) << restore.body;
  auto removed = rig.call("mcp_remove", {{"clientIds", {"cursor"}}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()[0]["ok"], true) << removed.body;
  // The fixture had no Cursor file before: restoring it removes the file we made.
  EXPECT_FALSE(fs::exists(rig.mock_home() / ".cursor" / "mcp.json"));
}

}  // namespace
}  // namespace rudix::commands::testing
