// The board operations over a scripted CLI: which calls they make, what they read from
// the replies and what they leave on disk.

#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/strings.h"
#include "fake_cli.h"
#include "rudix/state/local_state.h"

namespace rudix::agent_cli {
namespace {

namespace fs = std::filesystem;
using error::ErrorKind;
using testing::fail;
using testing::FakeHome;
using testing::ok;
using testing::Reply;

// Twelve lower-case hex digits, the form selected accepts. devices_reply builds the name from the
// last four, so this board is "Tapline e5f6" and the other "Tapline 9e8f".
constexpr const char* kId = "a1b2c3d4e5f6";
constexpr const char* kOther = "0a1b2c3d9e8f";

// An ok reply whose data text may close the shell quote to splice in a variable.
std::string ok_spliced(const std::string& data) {
  // ok would escape the quotes in data; here they reach the shell. In {"via":"'$v'"} the first
  // quote ends the quoted text, the shell expands v, and the second one opens it again, so v=ble
  // prints {"via":"ble"}.
  return "/usr/bin/printf '%s\\n' '{\"status\":\"ok\",\"data\":" + data + "}'";
}

std::string kind_of(const error::AppError& e) {
  return std::string(error::kind_name(e.kind));
}

std::string devices_reply(const std::vector<std::pair<std::string, bool>>& boards) {
  std::string list;
  for (const auto& [id, paired] : boards) {
    if (!list.empty()) list += ",";
    list += R"({"id":")" + id + R"(","name":"Tapline )" + id.substr(8) + R"(","paired":)" +
            (paired ? "true" : "false") + R"(,"connected":false,"rssi":-50})";
  }
  return ok(R"({"devices":[)" + list + "]}");
}

class Operations : public FakeHome {
 protected:
  // Ships a CLI with these replies and installs it.
  void script(const std::vector<Reply>& replies) {
    // Shipping comes first because it sets the digest that install_copies passes on through
    // options(). The log is removed after the install, so calls() starts empty, and a test may
    // call script several times.
    ship_cli(replies);
    install_copies();
  }
  // The id and its line end are 13 bytes, the most that selected reads.
  void select(const std::string& id) { write(root_ / "agent" / "selected-board", id + "\n", 0600); }
  // Operations over a CLI that answers this one call by running commands, with the
  // board kId selected: where most table cases start.
  ProcessAgentCli answering(const std::string& call, const std::string& commands) {
    // The object returned is new, so it knows the board from the file alone and not from an
    // earlier pairing in the same test.
    script({{call, commands}});
    select(kId);
    return ProcessAgentCli(options());
  }
  std::string selected_file() {
    return base::readFile((root_ / "agent" / "selected-board").string()).value_or("<none>");
  }
};

// Shows whether a file was written again: replacing it through a temporary file changes the inode,
// and writing in place changes the modification time.
struct Stamp {
  ino_t inode;
  timespec mtime;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
bool same(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Starts from a home without a root folder, so install has to make the folders as well as the
// files.
TEST_F(Operations, InstallCopiesAndVerifies) {
  ProcessAgentCli cli(options());
  EXPECT_FALSE(cli.installed());
  auto done = cli.install();
  ASSERT_TRUE(done.ok()) << kind_of(done.error());
  EXPECT_EQ(done->path, (root_ / "bin" / "tapline").string());
  EXPECT_EQ(done->version, "main-0123456789ab");
  EXPECT_TRUE(cli.installed());
  for (const char* name : {"tapline", "ffmpeg"}) {
    auto p = root_ / "bin" / name;
    EXPECT_EQ(*base::readFile(p.string()), *base::readFile((resources_ / "bin" / name).string()))
        << name;
    // owner_all is mode 0700. The shipped files are 0755, so the copies must not simply take over
    // the mode of their source.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << name;
  }
  for (const char* dir : {"", "bin", "agent"})
    EXPECT_EQ(fs::status(root_ / dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  EXPECT_EQ(fs::file_size(root_ / "agent" / "runs"), 0u);
  EXPECT_EQ(*base::readFile((root_ / "agent" / "screen-source").string()), "airplay");
  EXPECT_TRUE(calls().empty()) << "no daemon to stop on a fresh install";
  // Nothing but the installed files is left in bin (no temporary files).
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(root_ / "bin")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"ffmpeg", "tapline"}));
}

// Each later step spoils one thing and expects a rewrite of that file alone; the stamps tell which
// files were touched.
TEST_F(Operations, InstallTwiceRewritesNothingUnlessChangedOrQuarantined) {
  ProcessAgentCli cli(options());
  ASSERT_TRUE(cli.install().ok());
  auto cli_path = root_ / "bin" / "tapline", dec_path = root_ / "bin" / "ffmpeg";
  auto source = root_ / "agent" / "screen-source";
  auto before_cli = stamp(cli_path), before_dec = stamp(dec_path), before_source = stamp(source);
  ASSERT_TRUE(cli.install().ok());
  EXPECT_TRUE(same(stamp(cli_path), before_cli));
  EXPECT_TRUE(same(stamp(dec_path), before_dec));
  EXPECT_TRUE(same(stamp(source), before_source));

  // The mode is right and the content is wrong, so it takes the digest to notice this one.
  write(cli_path, "#!/bin/sh\necho replaced\n", 0700);
  ASSERT_TRUE(cli.install().ok());
  EXPECT_TRUE(cli.installed()) << "a replaced CLI is rewritten";
  EXPECT_TRUE(same(stamp(dec_path), before_dec));

  // The reverse case: the content still matches and only the right to execute is gone.
  fs::permissions(dec_path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(cli.install().ok());
  EXPECT_TRUE((fs::status(dec_path).permissions() & fs::perms::owner_exec) != fs::perms::none)
      << "a copy its owner cannot run is rewritten";

  auto marked = options();
  // Reports just the decoder as quarantined, so the CLI beside it has to keep its stamp.
  marked.quarantined = [&](const fs::path& p) { return p == dec_path; };
  ProcessAgentCli quarantined_cli(marked);
  // Taken anew, because the steps above had both files rewritten.
  auto kept_cli = stamp(cli_path), old_dec = stamp(dec_path);
  ASSERT_TRUE(quarantined_cli.install().ok());
  EXPECT_TRUE(same(stamp(cli_path), kept_cli));
  EXPECT_FALSE(same(stamp(dec_path), old_dec)) << "a quarantined copy is rewritten";
}

// A missing decoder has a kind of its own, and a folder in its place counts as missing. A missing
// CLI is reported like an altered one.
TEST_F(Operations, InstallRefusesShippedFilesThatAreNotTheBuildsOwn) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    ErrorKind kind;
  } cases[] = {
      {"CLI missing", [&] { fs::remove(resources_ / "bin" / "tapline"); },
       ErrorKind::ChecksumMismatch},
      {"CLI altered", [&] { write(resources_ / "bin" / "tapline", "#!/bin/sh\n", 0755); },
       ErrorKind::ChecksumMismatch},
      {"decoder missing", [&] { fs::remove(resources_ / "bin" / "ffmpeg"); },
       ErrorKind::DecoderMissing},
      {"decoder a folder",
       [&] {
         fs::remove(resources_ / "bin" / "ffmpeg");
         fs::create_directory(resources_ / "bin" / "ffmpeg");
       },
       ErrorKind::DecoderMissing},
      {"decoder altered", [&] { write(resources_ / "bin" / "ffmpeg", "other", 0755); },
       ErrorKind::ChecksumMismatch},
  };
  for (const auto& c : cases) {
    auto opts = options();  // the digests of the intact files
    c.spoil();
    ProcessAgentCli cli(opts);
    auto r = cli.install();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Every case begins without an installed copy, so this also shows that a refused install does
    // not leave a usable pair of programs behind.
    EXPECT_FALSE(cli.installed()) << c.name;
    // The whole folder goes, since one case leaves a folder named ffmpeg where the file has to be
    // written.
    fs::remove_all(resources_ / "bin");
    ship_decoder("decoder bytes\n");
    ship_cli({});
  }
}

TEST_F(Operations, InstallRestartsTheDaemonWhenThePhoneKindChanges) {
  script({{"daemon stop", ok(R"({"message":"daemon stopping"})")}});
  ProcessAgentCli cli(options());
  // An empty file at the socket's path is enough for install to take the daemon as running.
  write(root_ / "agent" / "daemon.sock", "");  // a daemon runs
  ASSERT_TRUE(cli.install().ok());
  EXPECT_TRUE(calls().empty()) << "same kind: the daemon stays";

  state::Progress p;
  p.phone = state::Phone::Android;
  // Saved in the home folder, where screen finds it as the parent of root. The recorded "airplay"
  // and the new "android" now differ, which calls for the stop.
  ASSERT_TRUE(state::LocalState(home_).save(p).ok());
  ASSERT_TRUE(cli.install().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"daemon stop"}));
  EXPECT_EQ(*base::readFile((root_ / "agent" / "screen-source").string()), "android");
}

TEST_F(Operations, Devices) {
  script({{"devices", devices_reply({{kId, true}, {kOther, false}})}});
  ProcessAgentCli cli(options());
  auto list = cli.devices();
  ASSERT_TRUE(list.ok()) << kind_of(list.error());
  EXPECT_EQ(*list, (std::vector<PairDevice>{{kId, "Tapline e5f6", true},
                                            {kOther, "Tapline 9e8f", false}}));

  // An ok envelope is not enough: devices must be a list, and a string in its place is Internal,
  // not an empty list.
  script({{"devices", ok(R"({"devices":"none"})")}});
  EXPECT_EQ(ProcessAgentCli(options()).devices().error().kind, ErrorKind::Internal);
  script({{"devices", fail("bluetooth unavailable: adapter powered off")}});
  EXPECT_EQ(ProcessAgentCli(options()).devices().error().kind, ErrorKind::BluetoothOff);
}

// The choice is made from the devices reply before anything is sent to a board. A single board
// nearby needs no name, and a name is matched without regard to case. A board already paired is
// read with "device info" and not paired again.
TEST_F(Operations, PairChoosesTheBoard) {
  auto pair_reply = ok(R"({"id":"a1b2c3d4e5f6","name":"Tapline e5f6","message":"paired"})");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> nearby;
    std::optional<std::string> asked;
    std::optional<ErrorKind> failure;
    // Left empty in the cases that fail, where no second call may follow.
    std::string call;  // the CLI call after devices
  } cases[] = {
      {"the only one", {{kId, false}}, std::nullopt, std::nullopt, "pair --device a1b2c3d4e5f6"},
      {"named in upper case",
       {{kOther, false}, {kId, false}},
       "A1B2C3D4E5F6",
       std::nullopt,
       "pair --device a1b2c3d4e5f6"},
      {"already paired",
       {{kId, true}},
       std::nullopt,
       std::nullopt,
       "device info --device a1b2c3d4e5f6"},
      {"two and none named",
       {{kId, false}, {kOther, false}},
       std::nullopt,
       ErrorKind::MultipleDevices,
       ""},
      {"none nearby", {}, std::nullopt, ErrorKind::NoDevice, ""},
      {"the named one is not nearby", {{kOther, false}}, kId, ErrorKind::NoDevice, ""},
  };
  for (const auto& c : cases) {
    // The cases share a home, so a selection left by the previous one would hide that a failing
    // case wrote none.
    fs::remove(root_ / "agent" / "selected-board");
    script({{"devices", devices_reply(c.nearby)},
            {"pair --device a1b2c3d4e5f6", pair_reply},
            {"device info --device a1b2c3d4e5f6",
             ok(R"({"id":"a1b2c3d4e5f6","name":"Tapline e5f6","ap":"streaming"})")}});
    ProcessAgentCli cli(options());
    auto r = cli.pair(c.asked);
    if (c.failure) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.failure) << c.name;
      // Only the list was asked for: the refusal comes before any pair call.
      EXPECT_EQ(calls(), std::vector<std::string>{"devices"}) << c.name;
      EXPECT_EQ(selected_file(), "<none>") << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << kind_of(r.error());
    EXPECT_EQ(*r, (PairResult{kId, "Tapline e5f6"})) << c.name;
    EXPECT_EQ(calls(), (std::vector<std::string>{"devices", c.call})) << c.name;
    // The lower-case id is stored even when the board was named in upper case.
    EXPECT_EQ(selected_file(), std::string(kId) + "\n") << c.name;
    EXPECT_EQ(*cli.selected_id(), std::optional<std::string>(kId)) << c.name;
  }
}

// A reply with status ok is refused as well if its id is missing, is shorter than 12 digits or has
// a character outside hex, such as the final z in the last case.
TEST_F(Operations, PairRepliesThatAreRefused) {
  struct Case {
    const char* name;
    std::string reply;
    ErrorKind kind;
  } cases[] = {
      {"window closed",
       fail("pairing window closed: unplug the board and plug it in again, then pair within 3 "
            "minutes"),
       ErrorKind::PairWindowClosed},
      {"short id", ok(R"({"id":"e5f6","name":"Tapline e5f6"})"), ErrorKind::Internal},
      {"no id", ok(R"({"name":"Tapline e5f6"})"), ErrorKind::Internal},
      {"not hex", ok(R"({"boardId":"a1b2c3d4e5fz","name":"x"})"), ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    script({{"devices", devices_reply({{kId, false}})}, {"pair --device a1b2c3d4e5f6", c.reply}});
    ProcessAgentCli cli(options());
    auto r = cli.pair(std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Nothing in this test selects a board, so a file here could only come from storing a refused
    // id.
    EXPECT_EQ(selected_file(), "<none>") << c.name;
  }
  // boardId is read before id.
  script(
      {{"devices", devices_reply({{kId, false}})},
       {"pair --device a1b2c3d4e5f6", ok(R"({"boardId":"A1B2C3D4E5F6","id":"e5f6","name":"T"})")}});
  auto r = ProcessAgentCli(options()).pair(std::nullopt);
  ASSERT_TRUE(r.ok());
  // The four-digit id beside it would have been refused, so success proves which key was used. The
  // upper case is kept as the reply had it.
  EXPECT_EQ(r->board_id, "A1B2C3D4E5F6");
}

// With no selection the CLI is not run at all. After that the selection file is removed both when
// the board is forgotten and when it was unknown already.
TEST_F(Operations, Unpair) {
  script({{"unpair --device a1b2c3d4e5f6",
           ok(R"({"message":"forgotten here","id":"a1b2c3d4e5f6"})")}});
  ProcessAgentCli cli(options());
  auto none = cli.unpair();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::NotPaired);
  EXPECT_TRUE(calls().empty());

  select(kId);
  ASSERT_TRUE(cli.unpair().ok());
  EXPECT_EQ(calls(), std::vector<std::string>{"unpair --device a1b2c3d4e5f6"});
  EXPECT_EQ(selected_file(), "<none>");

  // A board the daemon no longer knows still ends the selection.
  ASSERT_TRUE(answering("unpair --device a1b2c3d4e5f6",
                        fail("unpair: 0 paired boards match; pass --device <id>"))
                  .unpair()
                  .ok());
  // The text holds "0 paired boards" and classifies as NotPaired, the one failure shown here that
  // unpair takes as done.
  EXPECT_EQ(selected_file(), "<none>");

  // Other failures keep it.
  auto busy = answering("unpair --device a1b2c3d4e5f6",
                        fail("busy: the app is using the board; try again when it's closed"))
                  .unpair();
  ASSERT_FALSE(busy.ok());
  // The board may still be paired after this error, so its id must stay on disk for another try.
  EXPECT_EQ(busy.error().kind, ErrorKind::BoardBusy);
  EXPECT_EQ(selected_file(), std::string(kId) + "\n");
}

TEST_F(Operations, UnpairUsesTheBoardChosenLastInThisRun) {
  // Pairing chose the other board but failed before writing selected-board: the
  // board it talked to is the one to unpair, and the file (another board) stays.
  script({{"devices", devices_reply({{kOther, false}})},
          {"pair --device 0a1b2c3d9e8f", fail("pairing window expired: unplug the board")},
          {"unpair --device 0a1b2c3d9e8f", ok("{}")}});
  select(kId);
  ProcessAgentCli cli(options());
  // kOther is the only board nearby, so pairing picks it and fails on the expired window. The
  // object now remembers kOther while the file still names kId.
  ASSERT_FALSE(cli.pair(std::nullopt).ok());
  ASSERT_TRUE(cli.unpair().ok());
  EXPECT_EQ(calls().back(), "unpair --device 0a1b2c3d9e8f");
  EXPECT_EQ(selected_file(), std::string(kId) + "\n");
}

TEST_F(Operations, StatusWithoutSelectionRunsNothing) {
  // With no replies the script has just its catch-all branch, which logs like the others, so the
  // empty log below proves that nothing ran.
  script({});
  ProcessAgentCli cli(options());
  auto s = cli.status();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, BoardStatus{});
  nlohmann::ordered_json j = *s;
  // Compared as text to hold the key order and to show that absent values are written as null and
  // not left out.
  EXPECT_EQ(
      j.dump(),
      R"({"reachable":false,"paired":false,"boardId":null,"name":null,"firmware":null,"mirroring":false,)"
      R"("frozen":false,"busy":false,"hid":{"usb":false,"ble":false},"via":null,"network":null})");
  EXPECT_TRUE(calls().empty());
}

// The first case takes 1 as true and 0 as false. In the second, owner "app" makes the board busy
// without a busy key, and "hid":"ble" leaves both keyboard flags false although usb is ok; via
// "usb" and net "eth" are dropped as unknown. In the third, the string "1" is not true and a
// number is no name.
TEST_F(Operations, StatusReadsTheBoardsKeys) {
  struct Case {
    const char* name;
    std::string data;
    BoardStatus want;
  } cases[] = {
      {"everything",
       R"({"id":"a1b2c3d4e5f6","name":"Tapline e5f6","fw":"0.2.11","ap":"streaming","fz":1,"busy":0,)"
       R"("usb":"ok","hid":"ok","via":"wifi","net":"sta"})",
       {true,
        true,
        "a1b2c3d4e5f6",
        "Tapline e5f6",
        "0.2.11",
        true,
        true,
        false,
        {true, true},
        "wifi",
        "sta"}},
      {"app owns it, keyboard over bluetooth",
       R"({"id":"a1b2c3d4e5f6","ap":"idle","fz":true,"owner":"app","usb":"ok","hid":"ble","via":"usb","net":"eth"})",
       {true,
        true,
        "a1b2c3d4e5f6",
        std::nullopt,
        std::nullopt,
        false,
        true,
        true,
        {false, false},
        std::nullopt,
        std::nullopt}},
      {"busy as true, odd types",
       R"({"id":"a1b2c3d4e5f6","name":7,"fw":null,"fz":"1","busy":true,"usb":"off","via":"ble","net":"none"})",
       {true,
        true,
        "a1b2c3d4e5f6",
        std::nullopt,
        std::nullopt,
        false,
        false,
        true,
        {false, false},
        "ble",
        "none"}},
  };
  for (const auto& c : cases) {
    auto s = answering("device info --device a1b2c3d4e5f6", ok(c.data)).status();
    ASSERT_TRUE(s.ok()) << c.name << ": " << kind_of(s.error());
    // Both sides are compared as JSON text, so a failure prints the two replies in full.
    EXPECT_EQ(nlohmann::ordered_json(*s).dump(), nlohmann::ordered_json(c.want).dump()) << c.name;
  }
  // A wrong type is tolerated for the name but not for the id, without which the reply cannot be
  // tied to a board.
  auto bad_id = answering("device info --device a1b2c3d4e5f6", ok(R"({"id":12})")).status();
  EXPECT_EQ(bad_id.error().kind, ErrorKind::Internal);
  auto gone = answering("device info --device a1b2c3d4e5f6",
                        fail("board a1b2c3d4e5f6 not found (is it plugged into the iPhone and "
                             "near this computer?)"))
                  .status();
  // Found through "not found (is it plugged"; the text says "near this computer", which the phrase
  // "nearby" would miss.
  EXPECT_EQ(gone.error().kind, ErrorKind::NoDevice);
}

TEST_F(Operations, ScreenshotReturnsThePng) {
  // A 3 x 2 PNG header as the CLI writes it to standard output.
  std::string png_printf =
      R"(/usr/bin/printf '\211PNG\r\n\032\n\000\000\000\015IHDR\000\000\000\003\000\000\000\002\010\002\000\000\000\000\000\000\000')";
  // The escapes are octal: \211 is 0x89 and \015 is 13, the length of the header data. Together
  // they make 33 bytes, just over the 32 that png_size refuses.
  script({{"screenshot --format png --output - --device a1b2c3d4e5f6", png_printf}});
  ProcessAgentCli cli(options());
  // Without a selection the call ends before the CLI is started, as the empty log shows.
  EXPECT_EQ(cli.screenshot().error().kind, ErrorKind::NotPaired);
  EXPECT_TRUE(calls().empty());
  select(kId);
  auto shot = cli.screenshot();
  ASSERT_TRUE(shot.ok()) << kind_of(shot.error());
  EXPECT_EQ(shot->width, 3u);
  EXPECT_EQ(shot->height, 2u);
  auto bytes = base::base64Decode(shot->png_base64);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 33u);
  EXPECT_EQ(bytes->substr(1, 3), "PNG");

  // The JPEG case is 43 bytes long, so it is refused for its signature and not for its length. The
  // last case prints a good header but exits with 1, so the exit code counts even when the bytes
  // look right.
  struct Case {
    const char* name;
    std::string commands;
    ErrorKind kind;
  } cases[] = {
      {"mirroring off",
       fail("screen mirroring is off: on the iPhone open Control Center > Screen Mirroring > "
            "Tapline"),
       ErrorKind::NotMirroring},
      {"an ok envelope is no picture", ok(R"({"format":"png"})"), ErrorKind::Internal},
      {"a JPEG", R"(/usr/bin/printf '\377\330\377\340garbage-garbage-garbage-garbage-garbage')",
       ErrorKind::Internal},
      {"a PNG from a failed run", png_printf + "; exit 1", ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    auto r = answering("screenshot --format png --output - --device a1b2c3d4e5f6", c.commands)
                 .screenshot();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

// As with the screenshot, a selection is needed before the CLI is run.
TEST_F(Operations, PressHome) {
  script({{"io button HOME --device a1b2c3d4e5f6", ok(R"({"message":"button done"})")}});
  ProcessAgentCli cli(options());
  EXPECT_EQ(cli.press_home().error().kind, ErrorKind::NotPaired);
  select(kId);
  ASSERT_TRUE(cli.press_home().ok());
  EXPECT_EQ(calls(), std::vector<std::string>{"io button HOME --device a1b2c3d4e5f6"});
  auto no_button = answering("io button HOME --device a1b2c3d4e5f6",
                             fail("assistivetouch button not found on screen: on the iPhone "
                                  "turn on Settings"))
                       .press_home();
  // The text contains "not found" as well, but the NoDevice row asks for the longer "not found (is
  // it plugged", so the search goes on to the assistive menu row.
  EXPECT_EQ(no_button.error().kind, ErrorKind::AssistiveMenuMissing);
}

class WifiJoin : public Operations {
 protected:
  // A board whose link reaches Bluetooth after `ble_after` net checks and which joins
  // "Home" when given the password "correct horse".
  void board(int ble_after) {
    // Each call is a new shell process, so the script keeps its state in files: the number of
    // checks, whether the board has joined, and the two lines it was sent.
    std::string counter = (base_ / "checks").string();
    std::string joined = (base_ / "joined").string();
    std::string creds = (base_ / "creds").string();
    // Adds one before comparing: with ble_after 0 the first check already says ble, with 3 the
    // fourth is the first to do so. Both net commands share the counter.
    std::string via = "n=$(/usr/bin/cat '" + counter +
                      "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter +
                      "'; if [ $n -gt " + std::to_string(ble_after) +
                      " ]; then v=ble; else v=wifi; fi; ";
    // On the right password the join branch creates the joined file and then sleeps for 30
    // seconds, so the child outlives the join and the watching net calls have to notice the
    // success. From then on the net branch reports "Home" over wifi.
    script(
        {{"net via ble --device a1b2c3d4e5f6", via + ok_spliced(R"({"via":"'$v'"})")},
         {"net --device a1b2c3d4e5f6",
          "if [ -e '" + joined + "' ]; then " +
              ok(R"({"via":"wifi","board":{"mode":"sta","ssid":"Home"}})") + "; else " + via +
              ok_spliced(R"({"via":"'$v'","board":{"mode":"ap"}})") + "; fi"},
         {"net join --device a1b2c3d4e5f6",
          "read s; read p; /usr/bin/printf '%s\\n%s\\n' \"$s\" \"$p\" > '" + creds +
              "'; if [ \"$p\" = 'correct horse' ]; then /usr/bin/touch '" + joined +
              "'; /bin/sleep 30; else " + fail("wifi: the board could not join Home") + "; fi"}});
    select(kId);
  }
};

TEST_F(WifiJoin, JoinsOverBluetoothThenWatchesTheBoard) {
  board(0);
  ProcessAgentCli cli(options());
  auto r = cli.wifi_join("Home", "correct horse");
  ASSERT_TRUE(r.ok()) << kind_of(r.error());
  auto seen = calls();
  // How many net checks run depends on timing, so only the first two calls and the last one are
  // fixed.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "net via ble --device a1b2c3d4e5f6");
  EXPECT_EQ(seen[1], "net join --device a1b2c3d4e5f6");
  EXPECT_EQ(seen.back(), "net --device a1b2c3d4e5f6");
  // The script read these from its standard input, so the name and the password arrived as one
  // line each and in this order.
  EXPECT_EQ(base::readFile((base_ / "creds").string()).value_or(""), "Home\ncorrect horse\n");
}

TEST_F(WifiJoin, WaitsForTheLinkToReachBluetooth) {
  board(3);
  ASSERT_TRUE(ProcessAgentCli(options()).wifi_join("Home", "correct horse").ok());
  auto seen = calls();
  std::vector<std::string> until_join(
      seen.begin(), std::find(seen.begin(), seen.end(), "net join --device a1b2c3d4e5f6"));
  // The "via ble" request is check 1 and the three net calls are checks 2 to 4. Check 4 is the
  // first to report ble, and the join must not start before it. The request itself is made once
  // and not repeated.
  EXPECT_EQ(until_join, (std::vector<std::string>{
                            "net via ble --device a1b2c3d4e5f6", "net --device a1b2c3d4e5f6",
                            "net --device a1b2c3d4e5f6", "net --device a1b2c3d4e5f6"}));
}

TEST_F(WifiJoin, RefusedBeforeAnythingIsSent) {
  board(0);
  ProcessAgentCli cli(options());
  // The first password is one character short; the second is long enough but ends in a space.
  for (const char* password : {"1234567", "correct horse "}) {
    auto r = cli.wifi_join("Home", password);
    ASSERT_FALSE(r.ok()) << password;
    EXPECT_EQ(r.error().kind, ErrorKind::WifiJoinFailed) << password;
  }
  EXPECT_TRUE(calls().empty());
  fs::remove(root_ / "agent" / "selected-board");
  // The password is a good one here, so the missing selection is what stops the join.
  EXPECT_EQ(cli.wifi_join("Home", "correct horse").error().kind, ErrorKind::NotPaired);
  EXPECT_TRUE(calls().empty());
}

TEST_F(WifiJoin, ABoardThatDoesNotJoinFails) {
  board(0);
  auto r = ProcessAgentCli(options()).wifi_join("Home", "wrong password");
  ASSERT_FALSE(r.ok());
  // The script's text matches no phrase and would classify as Internal, so the kind has to come
  // from the join operation itself.
  EXPECT_EQ(r.error().kind, ErrorKind::WifiJoinFailed);
}

TEST_F(WifiJoin, OneJoinAtATime) {
  board(0);
  ProcessAgentCli cli(options());
  // Runs on a thread of its own, because wifi_join returns only when the join has ended.
  auto first =
      std::async(std::launch::async, [&] { return cli.wifi_join("Home", "correct horse"); });
  // The second join starts while the first one's interactive child runs.
  for (int i = 0; i < 2000 && !fs::exists(base_ / "creds"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The script writes creds after it has read both lines, so the file shows that the first join is
  // under way. The wait above gives up after 2000 steps of 10 ms, about 20 seconds.
  ASSERT_TRUE(fs::exists(base_ / "creds"));
  // Uses the same valid name and password, so the join already running is the reason for the
  // refusal.
  auto second = cli.wifi_join("Home", "correct horse");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::WifiJoinFailed);
  // The refused attempt must not disturb the first one, which still ends in success.
  EXPECT_TRUE(first.get().ok());
}

}  // namespace
}  // namespace rudix::agent_cli
