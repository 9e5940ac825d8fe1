// Hearing end to end: the real daemon asks the simulated board for the phone app's
// words, or takes the board's raw AAC-ELD sound over its Wi-Fi link, cuts it,
// decodes it with the real ffmpeg and has a whisper.cpp stand-in transcribe it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "harness.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kOff =
    "Phone audio: listening is off (tapline listen on), so the phone's sound is not heard.";
// Local mode can be chosen without Wi-Fi; the command then succeeds and the report carries this
// text in place of words.
constexpr const char* kNeedsWifi =
    "Phone audio: transcribing on this computer needs the board's Wi-Fi link (tapline net), so "
    "sound is not heard now.";
constexpr const char* kBusy =
    "Phone audio: the Tapline app is using the board, so the computer can't hear the phone now; "
    "try again when it's done.";
constexpr const char* kOldFirmware =
    "Phone audio: the board's firmware can't pass on what the app hears; update the board in the "
    "app.";
constexpr const char* kNotSharing =
    "Phone audio: the Tapline app is not sharing what it hears (in the app: Settings › Listen to "
    "phone audio, Share with the computer), so the phone's sound is not heard.";
constexpr const char* kPhoneQuiet = "Phone audio: the app is listening; no words in the last 30 s.";

// The words spoken into the clip, and what the stand-in "recognizes" in it.
constexpr const char* kSpoken = "the quick brown fox jumps over the lazy dog";

// Asks the kernel for an unused loopback TCP port and releases it again, so that another process
// can bind it. Returns 0 when bind or getsockname fails, which SetUp asserts against.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port stays 0 and bind picks the port; getsockname then reads back which one it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each test gets its own port, its own program folder and a model path inside its agent home. A
// test that changes extraEnv_ after the daemon has started must call restartDaemon for the change
// to count.
class Hearing : public e2e::Home {
 protected:
  void SetUp() override {
    e2e::Home::SetUp();
    extraEnv_["TAPLINE_SIM"] = TAPLINE_SIM_BIN;
    extraEnv_["CLI_SIM_NVS"] = root_.string() + "/board.nvs";
    extraEnv_["SIM_PHONE"] = "plain";  // no screen needed: hearing only
    std::string port = std::to_string(freePort());
    ASSERT_NE(port, "0");
    // The board's side and the daemon's side must name the same port, or the session could not
    // move to Wi-Fi.
    extraEnv_["SIM_WIFI_PORT"] = port;
    extraEnv_["TAPLINE_WIFI_PORT"] = port;
    bin_ = (root_ / "bin").string();
    std::filesystem::create_directories(bin_);
    // The test's own folder comes first, so a whisper-cli linked there is found before an
    // installed one.
    extraEnv_["PATH"] = bin_ + ":/usr/local/bin:/usr/bin:/bin";
    model_ = home_ + "/whisper/ggml-base.bin";
  }

  // whisper.cpp as found on the search path: the stand-in, unless the machine has
  // the real program and a model named by TAPLINE_E2E_WHISPER_MODEL.
  void installWhisper() {
    const char* realModel = std::getenv("TAPLINE_E2E_WHISPER_MODEL");
    auto real = base::proc::lookPath("whisper-cli");
    std::filesystem::create_directories(home_ + "/whisper");
    if (realModel && *realModel && real) {
      std::printf("using the real whisper-cli %s with %s\n", real->c_str(), realModel);
      realWhisper_ = true;
      std::filesystem::create_symlink(*real, bin_ + "/whisper-cli");
      std::filesystem::copy_file(realModel, model_);
      return;
    }
    std::filesystem::create_symlink(FAKE_WHISPER_BIN, bin_ + "/whisper-cli");
    ASSERT_TRUE(base::writeFileAtomic(model_, "stand-in model").ok());
    extraEnv_["FAKE_WHISPER_WORDS"] = kSpoken;
    extraEnv_["FAKE_WHISPER_LOG"] = root_.string() + "/whisper.log";
  }
  // Leaves the program out on purpose, for the test of a model without whisper-cli.
  void installModelOnly() {
    std::filesystem::create_directories(home_ + "/whisper");
    ASSERT_TRUE(base::writeFileAtomic(model_, "stand-in model").ok());
  }

  std::string log() { return base::readFile(home_ + "/daemon.log").value_or(""); }

  // For commands that must succeed. A failure is recorded with the command line and its output,
  // but the test goes on with whatever "data" holds.
  base::Json ok(const std::vector<std::string>& args) {
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 0) << base::join(args, " ") << ": " << r.out << r.err;
    return r.json()["data"];
  }
  // The counterpart of ok: the exit code must be exactly 1, so a binary that could not be run (-1
  // from the harness) does not pass as a refusal.
  std::string failure(const std::vector<std::string>& args) {
    auto r = tapline(args);
    EXPECT_EQ(r.exitCode, 1) << base::join(args, " ") << ": " << r.out << r.err;
    EXPECT_EQ(r.json()["status"], "error") << r.out;
    return r.json().value("error", "");
  }
  std::string heard() { return ok({"listen"}).value("heard", ""); }
  // Reads the stored setting straight from config.json rather than asking the daemon, so a reply
  // that was never saved is noticed. Gives null when the file or its "listen" object is missing.
  base::Json listenSetting() {
    auto text = base::readFile(home_ + "/config.json");
    if (!text) return base::Json();
    auto j = base::parseJson(*text);
    return j && j->contains("listen") ? (*j)["listen"] : base::Json();
  }
  // Only stops the daemon; the next command starts a new one with the current extraEnv_. The
  // outcome is ignored because none may be running.
  void restartDaemon() { (void)tapline({"daemon", "stop"}); }

  // Joining does not move the session at once, so this asks "net" every 250 ms, for up to 30 s,
  // until it says the session runs via Wi-Fi. Settings the new session should start with must be
  // made before the call.
  void toWifi() {
    ok({"net", "join", "home"});
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (tapline({"net"}).json()["data"].value("via", "") == "wifi") return;
      std::this_thread::sleep_for(250ms);
    }
    FAIL() << "the session never moved to Wi-Fi\n" << log();
  }

  // The spoken clip as AAC-ELD access units, and its length in seconds; empty with
  // the reason in skip_ when this machine cannot make one.
  std::string makeClip(double& seconds) {
#ifndef TAPLINE_ELDCLIP_BIN
    skip_ = "tapline-eldclip was not built (libfdk-aac missing: run scripts/setup)";
    return "";
#else
    if (!base::proc::lookPath("espeak-ng")) {
      skip_ = "espeak-ng is not installed (run scripts/setup)";
      return "";
    }
    auto ffmpeg = base::proc::lookPath("ffmpeg");
    if (!ffmpeg) {
      skip_ = "ffmpeg is not installed";
      return "";
    }
    std::string dir = root_.string();
    // Runs one tool with a 60 s limit. A tool that cannot start or exits non-zero is recorded as a
    // test failure, with its error output, and not as a reason to skip.
    auto run = [](const std::string& prog, const std::vector<std::string>& args) {
      auto r = base::proc::run(base::Context::background(), prog, args, "", 60s);
      EXPECT_TRUE(r.ok() && r->exitCode == 0)
          << prog << ": " << (r.ok() ? r->err : r.error().message());
      return r.ok() && r->exitCode == 0;
    };
    // Three steps, each reading the file the one before wrote: speech to WAV, WAV to 44.1 kHz
    // stereo 16-bit PCM, PCM to AAC-ELD access units. The || stops at the first that fails.
    if (!run(*base::proc::lookPath("espeak-ng"), {"-w", dir + "/spoken.wav", kSpoken}) ||
        !run(*ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-i", dir + "/spoken.wav", "-ar",
                       "44100", "-ac", "2", "-c:a", "pcm_s16le", dir + "/spoken44.wav"}) ||
        !run(TAPLINE_ELDCLIP_BIN, {dir + "/spoken44.wav", dir + "/spoken.clip"}))
      return "";
    auto clip = base::readFile(dir + "/spoken.clip");
    int frames = 0;
    // Each access unit follows a two-byte length, low byte first. Bytes 2C 01 mean 300, so the
    // position moves on by 302. The casts keep bytes of 0x80 and above from turning negative where
    // char is signed.
    for (size_t at = 0; clip && at + 2 <= clip->size(); frames++)
      at += 2 + (static_cast<uint8_t>((*clip)[at]) | static_cast<uint8_t>((*clip)[at + 1]) << 8);
    // One access unit holds 480 samples, about 10.9 ms at 44.1 kHz, so 919 of them last about 10
    // s. Tests compare the transcribed segment's length with this.
    seconds = frames * 480.0 / 44100.0;
    return dir + "/spoken.clip";
#endif
  }

  // Polls "listen" until the report holds words, or 30 s pass.
  std::string awaitWords(const std::string& words) {
    auto until = std::chrono::steady_clock::now() + 30s;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      last = heard();
      if (last.find(words) != std::string::npos) return last;
      std::this_thread::sleep_for(300ms);
    }
    // After a timeout the last report is returned, so the caller must look for the words again and
    // can print what came in their place.
    return last;
  }

  std::string bin_, model_, skip_;
  bool realWhisper_ = false;
};

TEST_F(Hearing, PhoneModeReportsTheAppsLinesOldestFirstWithoutScreenOffers) {
  // Ages are in milliseconds: 4000 is reported as "4 s ago". The lines are deliberately out of
  // order, one at 45000 lies outside the 30 s window, and the newest is a screen offer, so the
  // report must sort, cut and filter to leave two.
  extraEnv_["SIM_HEARD_LINES"] =
      R"([{"ago": 4000, "t": "see you at \"noon\""}, {"ago": 12000, "t": "hello there"},)"
      R"( {"ago": 45000, "t": "too old"}, {"ago": 500, "t": "orvena-screen/1 127.0.0.1:9 00112233445566778899aabbccddeeff"}])";
  ok({"pair"});
  auto d = ok({"listen", "on"});
  EXPECT_EQ(d["on"], true);
  EXPECT_EQ(d["mode"], "phone");
  EXPECT_EQ(d["second"], "");
  const std::string want =
      "Heard (phone audio, last 30 s; words transcribed on the phone by the Tapline app, the "
      "surer of English and its second language kept and labelled):\n"
      "- 12 s ago: \"hello there\"\n"
      "- 4 s ago: \"see you at \\\"noon\\\"\"";
  EXPECT_EQ(d["heard"], want);

  // The agent's tool gives the same words.
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"phone_audio","arguments":{}}})"
      "\n";
  // Both requests go in on standard input, one per line, so exactly two lines must come back and
  // the second answers the tool call.
  auto mcp = tapline({"mcp"}, input);
  ASSERT_EQ(mcp.exitCode, 0) << mcp.err;
  auto lines = base::split(base::trimSpace(mcp.out), "\n");
  ASSERT_EQ(lines.size(), 2u) << mcp.out;
  auto reply = base::parseJson(lines[1]);
  ASSERT_TRUE(reply) << lines[1];
  EXPECT_EQ((*reply)["result"]["isError"], false);
  EXPECT_EQ((*reply)["result"]["content"][0]["text"], want);
}

TEST_F(Hearing, EachReasonTheSoundCannotBeHeardHasItsOwnText) {
  installWhisper();
  ok({"pair"});
  // "env" is applied before the daemon starts, "setup" is run as commands afterwards, and "want"
  // is the whole report, not a part of it.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::vector<std::string>> setup;
    std::string want;
  } cases[] = {
      {"listening off", {}, {{"listen", "off"}}, kOff},
      {"app not sharing", {{"SIM_HEARD_APP", "0"}}, {{"listen", "on"}}, kNotSharing},
      {"app busy", {{"SIM_HEARD", "busy"}}, {{"listen", "on"}}, kBusy},
      {"old firmware", {{"SIM_HEARD", "unsupported"}}, {{"listen", "on"}}, kOldFirmware},
      {"no words yet", {}, {{"listen", "on"}}, kPhoneQuiet},
      {"local without Wi-Fi", {}, {{"listen", "on"}, {"listen", "mode", "local"}}, kNeedsWifi},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restartDaemon();  // a new daemon starts a simulator with this case's settings
    // Clears what an earlier case set; otherwise "app busy" would still run with the app not
    // sharing.
    for (auto& k : {"SIM_HEARD_APP", "SIM_HEARD"}) extraEnv_.erase(k);
    for (auto& [k, v] : c.env) extraEnv_[k] = v;
    // The mode is kept in config.json and outlives the daemon, so each case goes back to phone
    // before its own setup.
    ok({"listen", "mode", "phone"});
    for (auto& args : c.setup) ok(args);
    EXPECT_EQ(heard(), c.want);
  }
}

TEST_F(Hearing, LocalModeIsRefusedWhileWhisperOrItsModelIsMissing) {
  ok({"pair"});
  ok({"listen", "on"});
  installModelOnly();
  EXPECT_EQ(failure({"listen", "mode", "local"}),
            "transcribing on this computer needs whisper.cpp (brew install whisper-cpp); staying "
            "in mode phone");
  // No mode was ever stored, so an empty one shows that the refused change did not reach the file.
  EXPECT_EQ(listenSetting().value("mode", ""), "");

  // Swaps what is missing: the program is now there and the model is gone, which must give the
  // other message.
  std::filesystem::remove(model_);
  std::filesystem::create_symlink(FAKE_WHISPER_BIN, bin_ + "/whisper-cli");
  restartDaemon();  // the daemon takes the new search path
  EXPECT_EQ(failure({"listen", "mode", "local"}),
            "transcribing on this computer needs the model " + model_ +
                " (curl -L --create-dirs -o '" + model_ +
                "' https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin); "
                "staying in mode phone");
  EXPECT_EQ(listenSetting().value("mode", ""), "");
  EXPECT_EQ(listenSetting()["on"], true);

  // With listening off nothing needs checking yet.
  ok({"listen", "off"});
  EXPECT_EQ(ok({"listen", "mode", "local"})["mode"], "local");
  // Local mode was accepted while listening was off, so the check falls to turning it on. The
  // model is still missing: the command is refused and "on" stays false.
  EXPECT_NE(failure({"listen", "on"}).find("; staying in mode phone"), std::string::npos);
  EXPECT_EQ(listenSetting()["on"], false);
}

TEST_F(Hearing, TheSettingWordsChangeConfigJsonAndBadOnesChangeNothing) {
  installWhisper();
  ok({"pair"});
  // The steps build on each other, so their order matters. Each row gives the stored setting after
  // all steps so far: "zh-Hans" from the third step stays until "none" clears it, and a row with
  // an error repeats the values of the row before.
  struct Step {
    std::vector<std::string> args;
    std::string error;  // empty: the step succeeds
    const char* on;     // the stored setting afterwards
    const char* mode;
    const char* second;
  } steps[] = {
      {{"listen"}, "", "false", "", ""},
      {{"listen", "on"}, "", "true", "", ""},
      {{"listen", "lang", "zh-Hans"}, "", "true", "", "zh-Hans"},
      {{"listen", "mode", "local"}, "", "true", "local", "zh-Hans"},
      {{"listen", "mode", "car"}, "usage: listen mode phone|local", "true", "local", "zh-Hans"},
      {{"listen", "mode"}, "usage: listen mode phone|local", "true", "local", "zh-Hans"},
      {{"listen", "lang"},
       "usage: listen lang CODE|none (the language besides English, e.g. zh)",
       "true",
       "local",
       "zh-Hans"},
      {{"listen", "lang", "../x"},
       "listen lang: \"../x\" is not a language code (letters, e.g. zh or zh-Hans)",
       "true",
       "local",
       "zh-Hans"},
      {{"listen", "loud"},
       "usage: listen [on|off | mode phone|local | lang CODE|none]",
       "true",
       "local",
       "zh-Hans"},
      {{"listen", "lang", "none"}, "", "true", "local", ""},
      {{"listen", "mode", "phone"}, "", "true", "phone", ""},
      {{"listen", "off"}, "", "false", "phone", ""},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(base::join(s.args, " "));
    if (s.error.empty()) {
      auto d = ok(s.args);
      // The boolean is compared in its JSON spelling, "true" or "false", which lets the table hold
      // plain strings.
      EXPECT_EQ(d["on"].dump(), s.on);
    } else {
      EXPECT_EQ(failure(s.args), s.error);
    }
    // Checked after failed steps too, which is how a bad word is shown to change nothing.
    auto l = listenSetting();
    ASSERT_TRUE(l.is_object()) << "config.json has a listen object";
    EXPECT_EQ(l["on"].dump(), s.on);
    EXPECT_EQ(l.value("mode", ""), s.mode);
    EXPECT_EQ(l.value("second", ""), s.second);
  }
  // The agent asks with "info" too.
  auto info = ok({"device", "info"});
  // The whole object is compared, so with no second language the key must be absent, not empty.
  EXPECT_EQ(info["listen"], (base::Json{{"on", false}, {"mode", "phone"}}));
}

TEST_F(Hearing, LocalModeOverWifiTranscribesTheSpokenClipThroughTheRealDecoder) {
  double seconds = 0;
  auto clip = makeClip(seconds);
  if (clip.empty()) GTEST_SKIP() << skip_;
  installWhisper();
  extraEnv_["SIM_AUDIO_CLIP"] = clip;
  extraEnv_["FAKE_WHISPER_SECONDS"] = std::to_string(seconds);
  extraEnv_["FAKE_WHISPER_TOLERANCE"] = "0.15";
  ok({"pair"});
  ok({"listen", "on"});
  EXPECT_EQ(ok({"listen", "mode", "local"})["heard"], kNeedsWifi);
  // Taken before the move, so the time printed below includes the switch to Wi-Fi as well as
  // playing and transcribing the clip.
  auto moved = std::chrono::steady_clock::now();
  toWifi();  // the new session asks for raw sound, and the board plays the clip

  // A real model may word the sentence a little differently, so one distinctive word is enough for
  // it.
  std::string text = awaitWords(realWhisper_ ? "fox" : kSpoken);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - moved);
  ASSERT_NE(text.find(realWhisper_ ? "fox" : kSpoken), std::string::npos) << text << "\n" << log();
  std::printf("words shown %lld ms after the move to Wi-Fi (a %.2f s clip played in real time)\n",
              static_cast<long long>(took.count()), seconds);
  // One segment, cut at the board's start and end flags, labelled with no language.
  std::regex shape(
      "Heard \\(phone audio, last 30 s; words transcribed on this computer by whisper.cpp\\):\n"
      "- [0-9]+ s ago, [0-9]+ s long: \".*\"");
  // The match covers the whole report and "." does not match a line break, so a second segment
  // would fail it.
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  std::smatch m;
  std::string l = log();
  ASSERT_TRUE(
      std::regex_search(l, m, std::regex("listen: ([0-9.]+) s segment transcribed in (\\S+)")))
      << l;
  std::printf("daemon: %s s segment transcribed in %s\n", m[1].str().c_str(), m[2].str().c_str());
  // The length comes from the daemon's log line. A second either way is allowed, since the
  // segment's ends need not fall exactly on the clip's.
  EXPECT_NEAR(std::stod(m[1].str()), seconds, 1.0) << "arrival paced in real time";
  EXPECT_EQ(l.find("gaps (records lost)"), std::string::npos) << l;
  if (realWhisper_) return;
  // The stand-in saw one WAV of the clip's length (checked there), loud enough to
  // be sent, asked once with language detection and the agent home's model.
  auto runs = base::split(
      base::trimSpace(base::readFile(root_.string() + "/whisper.log").value_or("")), "\n");
  ASSERT_EQ(runs.size(), 1u);
  auto run = base::parseJson(runs[0]);
  ASSERT_TRUE(run);
  EXPECT_GT((*run)["level_db"].get<double>(), -50);
  auto args = (*run)["args"];
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], model_);
  EXPECT_EQ(args[3], "auto");
}

TEST_F(Hearing, ALostRecordAndASequenceWrapKeepOneSegmentAndASecondLanguageIsLabelled) {
  double seconds = 0;
  auto clip = makeClip(seconds);
  if (clip.empty()) GTEST_SKIP() << skip_;
  installWhisper();
  if (realWhisper_) GTEST_SKIP() << "the labelling needs the stand-in's chosen language";
  extraEnv_["SIM_AUDIO_CLIP"] = clip;
  extraEnv_["SIM_AUDIO_SEQ"] = "65500";  // wraps at the 36th record
  extraEnv_["SIM_AUDIO_DROP"] = "100";
  extraEnv_["SIM_AUDIO_SPEED"] = "2";
  // The lost record takes one access unit with it, so the expected length is 480 / 44100 s
  // shorter, about 0.011 s. That is far below the 0.15 s tolerance.
  extraEnv_["FAKE_WHISPER_SECONDS"] = std::to_string(seconds - 480.0 / 44100);
  extraEnv_["FAKE_WHISPER_TOLERANCE"] = "0.15";
  extraEnv_["FAKE_WHISPER_LANGUAGE"] = "zh";
  ok({"pair"});
  ok({"listen", "on"});
  ok({"listen", "lang", "zh-Hans"});
  ok({"listen", "mode", "local"});
  // Language and mode are set before this, so the session over Wi-Fi starts out asking for sound
  // with both in place.
  toWifi();

  std::string text = awaitWords(kSpoken);
  ASSERT_NE(text.find(kSpoken), std::string::npos) << text << "\n" << log();
  // The expected text borrows its tail from the report, from the first "- " on, so this compares
  // the heading alone; the entry is checked below.
  EXPECT_EQ(text,
            "Heard (phone audio, last 30 s; words transcribed on this computer by whisper.cpp "
            "(English or zh, labelled)):\n" +
                text.substr(text.find("- ")));
  // A heading and one entry have exactly one line break between them; a segment split at the gap
  // or at the wrap would add another.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one segment: " << text;
  EXPECT_NE(text.find(std::string(": \"[zh] ") + kSpoken + "\""), std::string::npos) << text;
  // The language was set as "zh-Hans", but the report gives its short form, the same as in the
  // label.
  EXPECT_EQ(ok({"listen"})["second"], "zh");
  auto l = log();
  EXPECT_NE(l.find("listen: that segment had 1 gaps (records lost)"), std::string::npos)
      << "the dropped record counts, the wrap does not\n"
      << l;
  // Detected as zh, the second language: one pass, with the Mandarin prompt.
  auto runs = base::split(
      base::trimSpace(base::readFile(root_.string() + "/whisper.log").value_or("")), "\n");
  ASSERT_EQ(runs.size(), 1u);
  auto run = base::parseJson(runs[0]);
  ASSERT_TRUE(run);
  auto args = (*run)["args"].dump();
  // Only the option's presence is checked, not the prompt's wording.
  EXPECT_NE(args.find("\"--prompt\""), std::string::npos) << args;
}

}  // namespace
