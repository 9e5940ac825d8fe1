// The runner's rules one by one: reply envelopes, the error-text classification
// against the agent CLI's own wording, the files it guards, and the child process it
// owns (environment, time-out, output cap).

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/strings.h"

#include "fake_cli.h"
#include "rudix/state/local_state.h"

namespace rudix::agent_cli {
namespace {

namespace fs = std::filesystem;
using error::ErrorKind;
using testing::FakeHome;
using testing::Reply;

// Gives the kind's name as a std::string, so that a failed expectation prints a word instead of an
// enum number.
std::string kind(const error::AppError& e) {
  return std::string(error::kind_name(e.kind));
}

// A case with data must be accepted with exactly that JSON; a case without it must fail with the
// kind given, Internal unless stated. Both the child's exit and the envelope's status have to say
// ok: either one alone still gives an error. Output that isn't exactly one JSON object, such as
// two replies in a row, is refused whole, not read up to the first reply.
TEST(ParseEnvelope, RepliesAndWhatTheyBecome) {
  struct Case {
    const char* name;
    bool success;
    std::string output;
    std::optional<std::string> data;  // the data's JSON text when accepted
    ErrorKind kind = ErrorKind::Internal;
  } cases[] = {
      {"ok with data", true, "{\"status\":\"ok\",\"data\":{\"id\":\"a1b2c3d4e5f6\"}}\n",
       R"({"id":"a1b2c3d4e5f6"})"},
      {"ok with null data", true, R"({"status":"ok","data":null})", "null"},
      {"ok without data", true, R"({"status":"ok"})", std::nullopt},
      {"ok but the child failed", false, R"({"status":"ok","data":{}})", std::nullopt},
      {"error classified", false,
       R"({"status":"error","error":"several boards found (e5f6, 9e8f): pass --device <id> or set TAPLINE_DEVICE"})",
       std::nullopt, ErrorKind::MultipleDevices},
      {"error with exit 0 still an error", true,
       R"({"status":"error","error":"busy: the app is using the board; try again when it's closed"})",
       std::nullopt, ErrorKind::BoardBusy},
      {"error without text", false, R"({"status":"error"})", std::nullopt},
      {"error text not a string", false, R"({"status":"error","error":{"text":"board not found"}})",
       std::nullopt},
      {"unknown status", true, R"({"status":"maybe","data":{}})", std::nullopt},
      {"garbage", true, "tapline: command not found\n", std::nullopt},
      {"empty", true, "", std::nullopt},
      {"truncated", true, R"({"status":"ok","data":{"devices":[{"id":"a1b2)", std::nullopt},
      {"two replies", true, "{\"status\":\"ok\",\"data\":1}\n{\"status\":\"ok\",\"data\":2}\n",
       std::nullopt},
      {"not an object", true, R"(["status","ok"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.success, c.output);
    // The text "null" and an absent value are different outcomes: a reply with data null is
    // accepted and yields JSON null, while a reply that lacks the data key is an error.
    if (c.data) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << kind(r.error());
      EXPECT_EQ(r->dump(), *c.data) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << kind(r.error());
      // The detail stays empty for classified and malformed replies alike, so the child's own text
      // doesn't travel on inside the error.
      EXPECT_EQ(r.error().detail, "") << c.name;
    }
  }
}

// The sentences the agent CLI (and the board it relays) prints today, word for word,
// and the kind each one must reach the page as.
TEST(ClassifyCli, TheAgentCliTexts) {
  struct Case {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"pairing window closed: unplug the board and plug it in again, then pair within 3 minutes",
       ErrorKind::PairWindowClosed},
      {"pairing window expired: unplug the board and plug it in again, then pair within 3 minutes",
       ErrorKind::PairWindowClosed},
      {"not paired with this board: run tapline pair (within 3 minutes of plugging the board in)",
       ErrorKind::NotPaired},
      {"not paired with board a1b2c3d4e5f6: run tapline pair", ErrorKind::NotPaired},
      {"board proof does not match (paired with another key? run tapline pair)",
       ErrorKind::NotPaired},
      {"pairing proof does not match", ErrorKind::NotPaired},
      {"unpair: 0 paired boards match; pass --device <id>", ErrorKind::NotPaired},
      {"unpair: 2 paired boards match; pass --device <id>", ErrorKind::MultipleDevices},
      {"board e5f6 is near, but not taking a CLI link: both of its Bluetooth slots are held (the "
       "phone, "
       "and often macOS keeping it as a keyboard). On this Mac: System Settings > Bluetooth > the "
       "board > "
       "Forget This Device, then try again",
       ErrorKind::BluetoothSlotsHeld},
      // A board seen before and now silent: the slots are the likely reason, and the
      // earlier row says so.
      {"board ffff not found (is it plugged into the iPhone and near this computer?) If it was "
       "found "
       "before: both of its Bluetooth slots may be held (the iPhone, and a CLI on another computer "
       "or "
       "another session); it advertises nothing then. Close the other CLI, or wait for it to "
       "finish.",
       ErrorKind::BluetoothSlotsHeld},
      {"busy: the app is using the board; try again when it's closed", ErrorKind::BoardBusy},
      {"several boards found (e5f6, 9e8f): pass --device <id> or set TAPLINE_DEVICE",
       ErrorKind::MultipleDevices},
      {"board not found: no \"Tapline\" nearby (plugged into the iPhone? firmware with CLI "
       "support?)",
       ErrorKind::NoDevice},
      {"board ffff not found (is it plugged into the iPhone and near this computer?)",
       ErrorKind::NoDevice},
      {"board not found: scan again", ErrorKind::NoDevice},
      {"screen mirroring is off: on the iPhone open Control Center > Screen Mirroring > Tapline",
       ErrorKind::NotMirroring},
      {"video stale: the board has had no frame from Screen Mirroring for 12 s although the "
       "pointer "
       "moved (the iPhone stopped sending; it often resumes within a minute). Wait and retry, or "
       "restart "
       "Screen Mirroring (Control Center > Screen Mirroring > Stop Mirroring, then Tapline)",
       ErrorKind::NotMirroring},
      {"no video from the board", ErrorKind::NotMirroring},
      {"no video from the board yet; try again", ErrorKind::NotMirroring},
      {"calibration: pointer not found on screen (is the mouse pointer visible, AssistiveTouch on, "
       "Screen Mirroring on?)",
       ErrorKind::PointerNotFound},
      {"aim: pointer not found near the target, so the tap was not sent (is the pointer visible? "
       "take a "
       "screenshot: an old picture means the video is stale)",
       ErrorKind::PointerNotFound},
      {"assistivetouch button not found on screen: on the iPhone turn on Settings > Accessibility "
       "> "
       "Touch > AssistiveTouch > Always Show Menu",
       ErrorKind::AssistiveMenuMissing},
      {"assistivetouch menu: the Home item was not found (is Home still in the top level menu?)",
       ErrorKind::AssistiveMenuMissing},
      {"ffmpeg could not decode the video (see daemon.log)", ErrorKind::DecoderMissing},
      {"ffmpeg: exit status 1", ErrorKind::DecoderMissing},
      {"bluetooth unavailable: org.bluez.Error.NotReady", ErrorKind::BluetoothOff},
      // Going Home reads the screen first; without mirroring there is nothing to read.
      {"going Home needs the mirrored screen: on the iPhone open Control Center > Screen "
       "Mirroring",
       ErrorKind::NotMirroring},
      {"the Home Screen did not come up after tapping Home in the AssistiveTouch menu",
       ErrorKind::AssistiveMenuMissing},
      // The board's link dropped; the next command reconnects.
      {"session lost (reconnect)", ErrorKind::CableOrDisconnect},
      {"pointer not calibrated", ErrorKind::Internal},
      {"tapline net join: not built yet", ErrorKind::Internal},
  };
  // Kinds are compared by name, which makes a mismatch readable, and the sentence is printed with
  // it to show which row went wrong.
  for (const auto& c : cases)
    EXPECT_EQ(error::kind_name(classify_cli(c.text)), error::kind_name(c.kind)) << c.text;
}

// Matching ignores ASCII case, and when a text fits several rows the order of the rows decides,
// not the position in the text. "several boards, and the pairing window closed" names the boards
// first, yet it must become PairWindowClosed. Moving a row in the classifier can therefore change
// results even when no pattern changes.
TEST(ClassifyCli, CaseAndRowOrder) {
  struct Case {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"Board NOT FOUND: no Tapline NEARBY", ErrorKind::NoDevice},
      {"BoArD nOt FoUnD", ErrorKind::NoDevice},
      {"busy: and several boards", ErrorKind::BoardBusy},
      {"several boards, and the pairing window closed", ErrorKind::PairWindowClosed},
      {"Bluetooth: Permission Denied", ErrorKind::BluetoothDenied},
      {"adapter PoweredOff", ErrorKind::BluetoothOff},
      {"context deadline exceeded", ErrorKind::CableOrDisconnect},
      {"the board disconnected", ErrorKind::CableOrDisconnect},
      {"", ErrorKind::Internal},
      // Only ASCII letters are folded: a dotted capital I is not an "i".
      {"B\xC4\xB0LL NOT FOUND", ErrorKind::Internal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error::kind_name(classify_cli(c.text)), error::kind_name(c.kind)) << c.text;
}

// The name takes 1 to 32 bytes. The password is either empty or from 8 characters up to 63 bytes
// long. Line breaks, tabs and NUL are refused, as is a space at the end of the password. Line
// breaks matter most, because the join hands both values to the child as one line each, and an
// extra break would shift what it reads.
TEST(Network, CredentialsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string ssid, password;
    bool accepted;
  } cases[] = {
      {"Home", "", true},
      {"Home", "12345678", true},
      {std::string(32, 's'), std::string(63, 'p'), true},
      {"Home", "pässwörd", true},          // 8 characters, 10 bytes
      {"Home", "密码密码密码密码", true},  // 8 characters, 24 bytes
      {"Home",
       [] {
         std::string s;
         // Each of these characters takes 3 bytes in UTF-8, so 21 of them give 63 bytes, exactly
         // the upper limit.
         for (int i = 0; i < 21; i++) s += "密";
         return s;
       }(),
       true},  // 63 bytes
      {"Home",
       [] {
         std::string s;
         // 22 characters make 66 bytes. That is far below 63 characters and still refused, which
         // shows that the upper limit counts bytes.
         for (int i = 0; i < 22; i++) s += "密";
         return s;
       }(),
       false},  // 66 bytes
      {"", "12345678", false},
      {std::string(33, 's'), "12345678", false},
      {"Home", "1234567", false},
      {"Home", std::string(64, 'p'), false},
      {"Home", "12345678 ", false},
      {"Home", "12345678\t", false},
      {"Ho\nme", "12345678", false},
      {"Home", "1234\r5678", false},
      {std::string("Ho\0me", 5), "12345678", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_network(c.ssid, c.password).ok(), c.accepted)
        << c.ssid << " / " << c.password;
}

// Four things must hold together: the child succeeded, the link runs over wifi, the board's mode
// is sta, and its ssid equals the wanted one byte for byte ("home" is not "Home"). Each failing
// case breaks one of them or has no usable reply, and the answer is then plain false, not an
// error.
TEST(Network, JoinedOnlyOnTheNamedNetworkOverWifi) {
  // Wraps the data in an ok envelope, so the cases below differ only in what the board reports.
  auto reply = [](const std::string& data) { return R"({"status":"ok","data":)" + data + "}"; };
  struct Case {
    const char* name;
    bool success;
    std::string out;
    bool joined;
  } cases[] = {
      {"joined", true, reply(R"({"via":"wifi","board":{"mode":"sta","ssid":"Home"}})"), true},
      {"still on bluetooth", true, reply(R"({"via":"ble","board":{"mode":"sta","ssid":"Home"}})"),
       false},
      {"hotspot", true, reply(R"({"via":"wifi","board":{"mode":"ap","ssid":"Home"}})"), false},
      {"other network", true, reply(R"({"via":"wifi","board":{"mode":"sta","ssid":"home"}})"),
       false},
      {"no board", true, reply(R"({"via":"wifi"})"), false},
      {"failed child", false, reply(R"({"via":"wifi","board":{"mode":"sta","ssid":"Home"}})"),
       false},
      {"error", false, R"({"status":"error","error":"wifi: wrong password"})", false},
      {"garbage", true, "Network name: ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined_network(c.success, c.out, "Home"), c.joined) << c.name;
}

TEST(PngSize, HeaderRules) {
  std::string sig("\x89PNG\r\n\x1a\n", 8);
  // Builds the start of a PNG: the 8-byte signature, a chunk length of 13, the chunk name, then
  // width and height. The 13 zero bytes at the end stand in for the remaining header fields and
  // checksum, with a few to spare, bringing the total to 37 bytes.
  auto png = [&](std::uint32_t w, std::uint32_t h, const std::string& chunk = "IHDR") {
    // The explicit length 4 is needed: without it the string would end at the first NUL and the
    // length field would be missing.
    std::string s = sig + std::string("\0\0\0\x0d", 4) + chunk;
    for (auto v : {w, h})
      for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    s += std::string(13, '\0');
    return s;
  };
  EXPECT_EQ(png_size(png(1170, 2532)), std::make_pair(1170u, 2532u));
  // Four different bytes in the width expose a wrong byte order or a dropped byte, which a small
  // number could hide.
  EXPECT_EQ(png_size(png(0x01020304, 1)), std::make_pair(0x01020304u, 1u));
  EXPECT_FALSE(png_size(png(0, 10)));
  EXPECT_FALSE(png_size(png(10, 0)));
  EXPECT_FALSE(png_size(png(10, 10, "IDAT")));
  // Width and height end at byte 24, so they are still there in these 32 bytes. The signature and
  // a complete IHDR chunk with its checksum take 33, and a file cut inside that chunk has no size.
  EXPECT_FALSE(png_size(png(10, 10).substr(0, 32)));
  std::string jpeg = png(10, 10);
  jpeg[1] = 'J';
  EXPECT_FALSE(png_size(jpeg));
}

// Adds nothing to FakeHome; it only gives the tests of the guarded files a suite name of their
// own.
class Files : public FakeHome {};

TEST_F(Files, SelectedBoardFile) {
  fs::create_directories(root_ / "agent");
  fs::path file = root_ / "agent" / "selected-board";
  // No file at all is a normal state: the call succeeds and holds no id. Only a file that exists
  // but can't be used becomes NotPaired.
  EXPECT_EQ(*selected(root_), std::nullopt);
  // An id is 12 hex digits with white space around it trimmed and its letter case kept. The size
  // is limited before trimming: 12 digits and one newline make 13 bytes and pass, while a second
  // newline makes 14 and is refused, although trimming would have left a good id.
  struct Case {
    std::string content;
    std::optional<std::string> id;  // nothing: not_paired
  } cases[] = {
      {"a1b2c3d4e5f6\n", "a1b2c3d4e5f6"},
      {"A1B2C3D4E5F6", "A1B2C3D4E5F6"},
      {" a1b2c3d4e5f6", "a1b2c3d4e5f6"},
      {"a1b2c3d4e5f6\n\n", std::nullopt},  // 14 bytes: larger than any written file
      {"e5f6\n", std::nullopt},
      {"a1b2c3d4e5fg\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write(file, c.content);
    auto r = selected(root_);
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.content;
      EXPECT_EQ(*r, c.id) << c.content;
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().kind, ErrorKind::NotPaired) << c.content;
    }
  }
  fs::remove(file);
  // The link's target holds a perfectly good id, so the refusal can only come from the path being
  // a link. The folder put in its place afterwards must fail the same way.
  write(base_ / "elsewhere", "a1b2c3d4e5f6\n");
  fs::create_symlink(base_ / "elsewhere", file);
  EXPECT_EQ(selected(root_).error().kind, ErrorKind::NotPaired);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(selected(root_).error().kind, ErrorKind::NotPaired);
}

// protect_history keeps an empty regular file at agent/runs: it creates the file when nothing is
// there and accepts it again on later runs. Anything else at that path is an error and is not
// cleared away, so the caller has to stop.
TEST_F(Files, ProtectHistory) {
  fs::create_directories(root_ / "agent");
  fs::path runs = root_ / "agent" / "runs";
  ASSERT_TRUE(protect_history(root_).ok());
  // symlink_status looks at the path itself without following links, so this proves that a real
  // file was made.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runs)));
  EXPECT_EQ(fs::file_size(runs), 0u);
  EXPECT_TRUE(protect_history(root_).ok()) << "an empty file from before is accepted";

  // ASSERT_FALSE returns from this lambda only, so one failed case doesn't keep the later ones
  // from running.
  auto refused = [&](const char* what) {
    auto st = protect_history(root_);
    ASSERT_FALSE(st.ok()) << what;
    EXPECT_EQ(st.error().kind, ErrorKind::Internal) << what;
    EXPECT_EQ(st.error().detail, "CLI history path unavailable") << what;
  };
  write(runs, "x");
  refused("a file with content");
  fs::remove(runs);
  fs::create_directory(runs);
  refused("a folder");
  fs::remove(runs);
  // The target is itself an empty regular file and would pass if the link were followed, so the
  // link alone must cause the refusal.
  write(base_ / "empty", "");
  fs::create_symlink(base_ / "empty", runs);
  refused("a link to an empty file");
  fs::remove(runs);
  // The parent folder isn't created on demand; it has to exist before protect_history is called.
  fs::remove_all(root_ / "agent");
  refused("no agent folder");
}

// A folder made here is open to its owner alone (0700). One that already exists is accepted as it
// is, here with 0750. A plain file, a missing parent and a link are all refused, the link even
// though it leads to a proper folder.
TEST_F(Files, EnsureDir) {
  fs::path dir = base_ / "made";
  ASSERT_TRUE(ensure_dir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(ensure_dir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "an existing folder keeps its mode";
  write(base_ / "plain", "x");
  EXPECT_EQ(ensure_dir(base_ / "plain").error().kind, ErrorKind::Internal);
  EXPECT_EQ(ensure_dir(base_ / "no" / "such").error().kind, ErrorKind::Internal)
      << "one level only";
  fs::create_symlink(dir, base_ / "link");
  EXPECT_EQ(ensure_dir(base_ / "link").error().kind, ErrorKind::Internal);
}

// The file must be a regular one, not a link, and its SHA-256 must equal the given text exactly.
// That text is lower-case hex, so the same digest in capitals doesn't match. Every failure gives
// ChecksumMismatch, a missing file included, so callers can't tell the reasons apart by kind.
TEST_F(Files, CheckWantsTheExactFile) {
  write(base_ / "f", "bytes");
  std::string hash = manifest::sha256_hex("bytes");
  EXPECT_TRUE(check(base_ / "f", hash).ok());
  std::string upper = hash;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check(base_ / "f", upper).error().kind, ErrorKind::ChecksumMismatch);
  EXPECT_EQ(check(base_ / "missing", hash).error().kind, ErrorKind::ChecksumMismatch);
  fs::create_symlink(base_ / "f", base_ / "link");
  EXPECT_EQ(check(base_ / "link", hash).error().kind, ErrorKind::ChecksumMismatch);
  // The new content has the same 5 bytes in length, so only the hash can notice the change.
  write(base_ / "f", "bytez");
  EXPECT_EQ(check(base_ / "f", hash).error().kind, ErrorKind::ChecksumMismatch);
}

// With nothing saved the answer is "airplay", the same as for an iPhone; only a saved Android
// phone changes it. The value is read anew on each call, so a save through LocalState shows up at
// once without restarting anything.
TEST_F(Files, ScreenFollowsTheSavedPhone) {
  state::LocalState local(home_);
  EXPECT_EQ(screen(root_), "airplay");
  state::Progress p;
  p.phone = state::Phone::Android;
  ASSERT_TRUE(local.save(p).ok());
  EXPECT_EQ(screen(root_), "android");
  p.phone = state::Phone::Iphone;
  ASSERT_TRUE(local.save(p).ok());
  EXPECT_EQ(screen(root_), "airplay");
}

class Run : public FakeHome {
 protected:
  // Each reply pairs a command line with the shell text the fake CLI runs for it. ship_cli has to
  // come first, since install_copies puts the shipped bytes into the root, where the runner looks
  // for them.
  void install(const std::vector<Reply>& replies, const std::string& prologue = "") {
    ship_cli(replies, prologue);
    install_copies();
  }
};

TEST_F(Run, TheChildGetsOnlyItsOwnEnvironment) {
  ::setenv("RUDIX_AGENT_TEST_LEAK", "visible", 1);
  ::setenv("TAPLINE_SIM", "/somewhere/sim", 1);
  // The script dumps its environment; /usr/bin/env runs with an empty one of its own
  // except what it is given, so the dump is exactly what the runner passed.
  install({{"env", "/usr/bin/env"}});
  auto r = run(config(), {{"env"}, std::nullopt, kDefaultTimeout});
  ::unsetenv("RUDIX_AGENT_TEST_LEAK");
  ::unsetenv("TAPLINE_SIM");
  ASSERT_TRUE(r.ok()) << kind(r.error());
  // A set is used because the order of the variables doesn't matter. PWD and OLDPWD are left out,
  // as the shell may set them itself.
  std::set<std::string> lines;
  for (auto& l : base::split(r->out, "\n"))
    if (!l.empty() && !base::startsWith(l, "PWD=") && !base::startsWith(l, "OLDPWD="))
      lines.insert(l);
  // The whole set is compared, so one variable too many fails just like a missing one. This is
  // what shows that neither of the two values set in the parent reached the child.
  EXPECT_EQ(lines, (std::set<std::string>{"PATH=" + (root_ / "bin").string(),
                                          "TAPLINE_HOME=" + (root_ / "agent").string(),
                                          "TAPLINE_SCREEN=airplay"}));

  auto with_sim = config();
  // TAPLINE_SIM can reach the child through test_env, though not from the parent's environment.
  // The PATH entry clashes with the runner's own on purpose, and the runner's must win.
  with_sim.test_env = {{"TAPLINE_SIM", "/test/sim"}, {"PATH", "/usr/bin"}};
  r = run(with_sim, {{"env"}, std::nullopt, kDefaultTimeout});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("TAPLINE_SIM=/test/sim\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("PATH=" + (root_ / "bin").string() + "\n"), std::string::npos)
      << "test settings never replace the runner's own: " << r->out;
}

TEST_F(Run, WorkingFolderIsTheRootAndStandardErrorIsDropped) {
  install({{"where", "/bin/pwd; echo noise >&2"}});
  auto r = run(config(), {{"where"}, std::nullopt, kDefaultTimeout});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success);
  // The exact comparison covers both rules: the folder is the root, and the "noise" written to
  // standard error is nowhere in the output.
  EXPECT_EQ(r->out, root_.string() + "\n");
}

TEST_F(Run, ExitStatusIsReported) {
  install({{"good", testing::ok("{}")}, {"bad", testing::fail("board not found: scan again")}});
  auto good = run(config(), {{"good"}, std::nullopt, kDefaultTimeout});
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->success);
  // run hands back the exit result and the raw output, while call also reads the envelope. The
  // error text in this reply therefore comes back as a classified error.
  auto bad = call(config(), {"bad"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::NoDevice);
}

TEST_F(Run, AModifiedCliIsNeverRun) {
  // The reply leaves a marker file when it runs, so the missing marker later proves that the
  // script never started, not merely that its result was thrown away.
  install({{"devices", "/usr/bin/touch '" + (base_ / "ran").string() + "'; " + testing::ok("{}")}});
  auto path = root_ / "bin" / "tapline";
  auto bytes = *base::readFile(path.string());
  // The added line is only a shell comment and the file stays executable, so the changed version
  // would work just as before. Nothing but the checksum can stop it.
  write(path, bytes + "# changed\n", 0700);
  auto r = call(config(), {"devices"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(base_ / "ran"));

  install_copies();  // back to the shipped bytes
  // The CLI itself is intact again, yet a missing ffmpeg stops the run too: both programs are
  // checked before the child starts, even for a command that doesn't decode any video.
  fs::remove(root_ / "bin" / "ffmpeg");
  EXPECT_EQ(call(config(), {"devices"}).error().kind, ErrorKind::ChecksumMismatch);
  EXPECT_FALSE(fs::exists(base_ / "ran"));
}

TEST_F(Run, ARunsFolderStopsEveryRun) {
  install({{"devices", testing::ok("{}")}});
  fs::remove(root_ / "agent" / "runs");
  fs::create_directory(root_ / "agent" / "runs");
  // The detail is the one protect_history gives, and the empty call list shows that this check
  // comes before the child is started.
  auto r = call(config(), {"devices"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_EQ(r.error().detail, "CLI history path unavailable");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Run, AHangingChildIsKilledAtTheTimeout) {
  fs::path pid_file = base_ / "pid";
  // exec replaces the shell with sleep and keeps the process id, so the number written to the file
  // belongs to the very process the runner has to kill.
  install({{"hang", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 60"}});
  auto started = std::chrono::steady_clock::now();
  auto r = run(config(), {{"hang"}, std::nullopt, std::chrono::milliseconds(1500)});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::CableOrDisconnect);
  EXPECT_EQ(r.error().detail, "CLI timeout");
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << "not killed before its time";
  auto pid = base::parseInt(base::trimSpace(*base::readFile(pid_file.string())));
  ASSERT_TRUE(pid);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still count as existing, so ESRCH proves that it was reaped as well.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1) << "the child is gone (reaped)";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Run, ADescendantHoldingTheOutputDoesNotHoldTheRun) {
  // The shell leaves a background sleep with its standard output open: the CLI's own
  // daemon is started the same way (detached), and must not keep a run waiting.
  fs::path pid_file = base_ / "pid";
  install({{"fork",
            "/bin/sleep 30 & echo $! > '" + pid_file.string() + "'; " + testing::ok("{\"n\":1}")}});
  auto r = call(config(), {"fork"});
  ASSERT_TRUE(r.ok()) << kind(r.error());
  EXPECT_EQ((*r)["n"], 1);
  // The background sleep outlives the run by design, so the test ends it here instead of leaving
  // it behind for up to 30 seconds.
  if (auto pid = base::parseInt(base::trimSpace(base::readFile(pid_file.string()).value_or(""))))
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST_F(Run, OutputCap) {
  // Exactly the cap is still a reply; one byte more is not.
  std::string head = "/usr/bin/head -c ";
  // The two quotes count towards the size: kMaxOutput - 2 letters plus 2 quotes give exactly the
  // cap, and kMaxOutput - 1 letters give one byte more. head and tr turn zero bytes into the
  // letter a, so the test needs no large file.
  install({{"cap", "/usr/bin/printf '\"'; " + head + std::to_string(kMaxOutput - 2) +
                       " /dev/zero | /usr/bin/tr '\\0' a; /usr/bin/printf '\"'"},
           {"over", "/usr/bin/printf '\"'; " + head + std::to_string(kMaxOutput - 1) +
                        " /dev/zero | /usr/bin/tr '\\0' a; /usr/bin/printf '\"'"}});
  auto at_cap = run(config(), {{"cap"}, std::nullopt, kDefaultTimeout});
  ASSERT_TRUE(at_cap.ok()) << kind(at_cap.error());
  EXPECT_EQ(at_cap->out.size(), kMaxOutput);
  auto over = run(config(), {{"over"}, std::nullopt, kDefaultTimeout});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ErrorKind::Internal);
}

// The credentials go in through standard input; the command line the script matches holds only the
// device id. While the join is open, the runner asks for the status with a second command, whose
// answer changes from ble and ap to wifi and sta once the marker file exists. The join sleeps 60
// seconds against a limit of 30, so a good result can only come from that check.
TEST_F(Run, JoinWritesTheCredentialsAndStopsOnceTheBoardHasJoined) {
  fs::path got = base_ / "got";
  fs::path joined = base_ / "joined";
  // The interactive join reads two lines, reports the board joined and then waits as a
  // real one does while it moves its own link; the runner must end it after a check.
  install({{"net join --device a1b2c3d4e5f6",
            "read ssid; read pass; /usr/bin/printf '%s|%s\\n' \"$ssid\" \"$pass\" > '" +
                got.string() + "'; /usr/bin/touch '" + joined.string() + "'; exec /bin/sleep 60"},
           {"net --device a1b2c3d4e5f6",
            "if [ -e '" + joined.string() + "' ]; then " +
                testing::ok(R"({"via":"wifi","board":{"mode":"sta","ssid":"Home Net"}})") +
                "; else " + testing::ok(R"({"via":"ble","board":{"mode":"ap"}})") + "; fi"}});
  auto r = run(config(), {{"net", "join", "--device", "a1b2c3d4e5f6"},
                          JoinInput{"Home Net", "pass word 1", "a1b2c3d4e5f6"},
                          std::chrono::seconds(30)});
  ASSERT_TRUE(r.ok()) << kind(r.error());
  // The join script prints nothing on its standard output, so the text here is the reply of the
  // status check that saw the board on the network.
  EXPECT_TRUE(joined_network(r->success, r->out, "Home Net")) << r->out;
  EXPECT_EQ(base::readFile(got.string()).value_or(""), "Home Net|pass word 1\n");
}

// Writing to a pipe that nobody reads raises SIGPIPE, which ends a process by default. Were it not
// held off, the whole test program would die here instead of reporting a failure.
TEST_F(Run, JoinToAChildThatWillNotReadFails) {
  // The child is gone before the credentials are written: no signal kills the
  // assistant, the join just fails.
  install({{"net join --device a1b2c3d4e5f6", "exec <&-; exit 0"}});
  std::string long_password(60, 'p');
  // Whether the write or the child's exit comes first varies from run to run, so several rounds
  // give both outcomes a chance to appear.
  for (int i = 0; i < 5; i++) {
    auto r = run(config(), {{"net", "join", "--device", "a1b2c3d4e5f6"},
                            JoinInput{std::string(32, 's'), long_password, "a1b2c3d4e5f6"},
                            std::chrono::seconds(10)});
    // Depending on timing the write lands in the pipe before the child closes it (then
    // the child's empty output is the outcome) or fails (then the join fails).
    if (r.ok()) {
      EXPECT_FALSE(joined_network(r->success, r->out, std::string(32, 's')));
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::WifiJoinFailed);
    }
  }
}

}  // namespace
}  // namespace rudix::agent_cli

namespace rudix::agent_cli {
namespace {

// A run takes 1 to 7 arguments. None and eight are refused with Internal before any child starts,
// as the empty call list shows, and seven still work.
TEST_F(Run, ArgumentCount) {
  install({{"a b c d e f g", testing::ok("7")}});
  EXPECT_EQ(run(config(), {{}, std::nullopt, kDefaultTimeout}).error().kind, ErrorKind::Internal);
  EXPECT_EQ(run(config(), {{"a", "b", "c", "d", "e", "f", "g", "h"}, std::nullopt, kDefaultTimeout})
                .error()
                .kind,
            ErrorKind::Internal);
  EXPECT_TRUE(calls().empty());
  auto seven = call(config(), {"a", "b", "c", "d", "e", "f", "g"});
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, 7);
}

TEST_F(Run, ADescendantThatKeepsWritingDoesNotHoldTheRun) {
  fs::path pid_file = base_ / "pid";
  install({{"spew", "( while :; do echo x; done ) & echo $! > '" + pid_file.string() + "'; " +
                        testing::ok("1")}});
  // The run gets its own thread so that the test can limit the wait. Called directly, a run that
  // never ended would hang the test with no failure reported.
  auto pending = std::async(std::launch::async, [&] {
    return run(config(), {{"spew"}, std::nullopt, kDefaultTimeout});
  });
  // Generous: the run ends within its drain grace once the child has exited.
  bool ended = pending.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
  // The writer is killed before the assertion on purpose. A future from std::async waits for its
  // thread when destroyed, so if the run were still held up, leaving the test early with the loop
  // alive could block forever.
  if (auto pid = base::parseInt(base::trimSpace(base::readFile(pid_file.string()).value_or(""))))
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(ended);
  auto r = pending.get();
  // Either outcome is accepted: the loop's lines may mix with the reply or push the output over
  // the cap. Only a timeout is wrong, since it would mean that the run had waited for the writer.
  if (!r.ok()) {
    EXPECT_NE(r.error().detail, "CLI timeout");
  }
}

}  // namespace
}  // namespace rudix::agent_cli
