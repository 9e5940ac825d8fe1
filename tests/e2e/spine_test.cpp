// The command line and its daemon, end to end.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "base/strings.h"
#include "harness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Spine : public e2e::Home {};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(Spine, FreshHomeVersionThenDaemonStartsAndStops) {
  auto v = tapline({"version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.err, "");
  std::string version = v.json()["data"]["version"];
  EXPECT_EQ(v.out, "{\"status\":\"ok\",\"data\":{\"version\":\"" + version + "\"}}\n");
  EXPECT_EQ(modeOf(home_), 0700u);

  // A board verb starts the daemon, which creates its log and config.json.
  auto d = tapline({"device", "info"});
  EXPECT_EQ(d.exitCode, 1);
  EXPECT_EQ(d.json()["status"], "error");
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(fs::exists(home_ + "/daemon.sock"));
  EXPECT_EQ(modeOf(home_ + "/daemon.log"), 0600u);
  EXPECT_EQ(modeOf(home_ + "/config.json"), 0600u);
  auto cfg = base::parseJson(*base::readFile(home_ + "/config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(std::regex_match((*cfg)["client_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  auto log = *base::readFile(home_ + "/daemon.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tapline )" + version +
                                                " daemon on " + home_ + "/daemon.sock")))
      << log;

  auto stop = tapline({"daemon", "stop"});
  EXPECT_EQ(stop.out, "{\"status\":\"ok\",\"data\":{\"message\":\"daemon stopping\"}}\n");
  for (int i = 0; i < 1500 && fs::exists(home_ + "/daemon.sock"); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(home_ + "/daemon.sock"));  // removed on a clean exit
}

TEST_F(Spine, DaemonOfAnotherVersionIsReplaced) {
  fs::create_directories(home_);
  // An "old daemon": answers version with another string and exits on stop.
  std::string script = root_.string() + "/old.py";
  std::ofstream(script) << R"(
import json, os, socket, sys
path = sys.argv[1] + "/daemon.sock"
s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(8)
open(sys.argv[1] + "/old.ready", "w").close()
while True:
    c, _ = s.accept()
    data = c.recv(4096)
    if not data:
        c.close(); continue
    cmd = json.loads(data)["cmd"]
    if cmd == "version":
        c.sendall(b'{"status":"ok","data":{"version":"v0.0.1-old"}}\n')
    elif cmd == "stop":
        c.sendall(b'{"status":"ok","data":{"message":"daemon stopping"}}\n')
        open(sys.argv[1] + "/old.stopped", "w").close()
        c.close(); s.close(); os.unlink(path); sys.exit(0)
    c.close()
)";
  base::proc::Options o;
  o.pipeStdin = false;
  o.pipeStdout = false;
  auto old = base::proc::Child::start("python3", {script, home_}, o);
  ASSERT_TRUE(old.ok());
  for (int i = 0; i < 1500 && !fs::exists(home_ + "/old.ready"); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(home_ + "/old.ready"));

  auto r = tapline({"device", "info"});
  EXPECT_EQ(r.json()["status"], "error");
  EXPECT_NE(r.json()["error"], "daemon closed the connection");
  EXPECT_TRUE(fs::exists(home_ + "/old.stopped"));
  EXPECT_EQ((*old)->wait(), 0);
  // The new daemon is this build.
  auto log = *base::readFile(home_ + "/daemon.log");
  EXPECT_NE(log.find("daemon on"), std::string::npos);
}

TEST_F(Spine, IdleDaemonExitsWithLoggedLine) {
  auto start = base::Clock::now();
  auto r = tapline({"daemon", "--idle-timeout", "1s"}, "", 30s);
  auto took = base::Clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\d\d:\d\d:\d\d idle for 1s, exiting\n)"))) << r.err;
  EXPECT_GE(took, 1s);
  EXPECT_LE(took, 15s);
  EXPECT_FALSE(fs::exists(home_ + "/daemon.sock"));
}

// The daemon run in the foreground of a test, its output going to log.
std::unique_ptr<base::proc::Child> startDaemon(const std::map<std::string, std::string>& env,
                                               const std::string& log, const std::string& program,
                                               const std::vector<std::string>& args) {
  base::proc::Options o;
  o.env = env;
  o.pipeStdin = false;
  o.pipeStdout = false;
  base::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  o.stderrFd = out.get();
  auto child = base::proc::Child::start(program, args, o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  return child.ok() ? std::move(*child) : nullptr;
}

bool waitForSocket(const std::string& path) {
  for (int i = 0; i < 1500; i++) {
    if (base::dialUnix(path, 100ms).ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A client that connects and never sends a request neither keeps the daemon
// alive nor is kept for ever.
TEST_F(Spine, SilentConnectionDoesNotKeepAnIdleDaemonAlive) {
  fs::create_directories(home_);
  auto d = startDaemon(env(), home_ + "/daemon.log", TAPLINE_BIN, {"daemon", "--idle-timeout", "1s"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(waitForSocket(home_ + "/daemon.sock"));
  auto silent = base::dialUnix(home_ + "/daemon.sock", 2s);
  ASSERT_TRUE(silent.ok());
  // Ends by itself: the idle line is logged and the process exits (60 s at most
  // on a busy machine; it has never needed more than about 20).
  std::string log;
  for (int i = 0; i < 600 && log.find("idle for 1s, exiting") == std::string::npos; i++) {
    std::this_thread::sleep_for(100ms);
    log = base::readFile(home_ + "/daemon.log").value_or("");
  }
  bool exited = log.find("idle for 1s, exiting") != std::string::npos;
  EXPECT_TRUE(exited) << log;
  if (!exited) d->kill();
  int code = d->wait();
  if (exited) EXPECT_EQ(code, 0);
  char byte;
  EXPECT_EQ(::recv(silent->get(), &byte, 1, 0), 0) << "the silent connection is closed";
}

// 0 or less means "never": a negative time-out is accepted and the daemon stays.
TEST_F(Spine, NegativeIdleTimeoutMeansNever) {
  fs::create_directories(home_);
  auto d =
      startDaemon(env(), home_ + "/daemon.log", TAPLINE_BIN, {"daemon", "--idle-timeout", "-1s"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(waitForSocket(home_ + "/daemon.sock"));
  auto stop = tapline({"daemon", "stop"});
  EXPECT_EQ(stop.out, "{\"status\":\"ok\",\"data\":{\"message\":\"daemon stopping\"}}\n");
  EXPECT_EQ(d->wait(), 0);
}

// A terminal's 256-descriptor limit and 300 idle connections: the daemon keeps
// running, tells the clients it cannot take why, and serves again once they go.
TEST_F(Spine, DaemonOutOfDescriptorsKeepsServing) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit missing";
  fs::create_directories(home_);
  auto d = startDaemon(env(), home_ + "/daemon.log", "/usr/bin/prlimit",
                       {"--nofile=256:256", TAPLINE_BIN, "daemon"});
  ASSERT_TRUE(d);
  std::string sock = home_ + "/daemon.sock";
  ASSERT_TRUE(waitForSocket(sock));

  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 300; i++) {
    auto fd = base::dialUnix(sock, 2s);
    ASSERT_TRUE(fd.ok()) << i << ": " << fd.error().message();
    idle.push_back(std::move(*fd));
  }
  auto squeezed = tapline({"unpair", "--device", "zz"});
  EXPECT_EQ(
      squeezed.out,
      "{\"status\":\"error\",\"error\":\"daemon out of file descriptors (Too many open files); "
      "try again\"}\n");
  idle.clear();
  std::string served;
  for (int i = 0; i < 100; i++) {
    served = tapline({"unpair", "--device", "zz"}).out;
    if (served.find("paired boards match") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(served,
            "{\"status\":\"error\",\"error\":\"unpair: 0 paired boards match; pass --device "
            "\\u003cid\\u003e\"}\n");
  EXPECT_EQ(::kill(d->pid(), 0), 0) << "the daemon ended";
  auto log = *base::readFile(home_ + "/daemon.log");
  EXPECT_EQ(log.find("a daemon is already running"), std::string::npos) << log;
}

TEST_F(Spine, SecondDaemonIsRefused) {
  ASSERT_EQ(tapline({"version"}).exitCode, 0);
  tapline({"unpair"});  // starts the background daemon
  auto second = tapline({"daemon"}, "", 10s);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "{\"status\":\"error\",\"error\":\"a daemon is already running\"}\n");
}

TEST_F(Spine, EdgeCasesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // exact standard output
  };
  const Case cases[] = {
      {{"bogus"}, 1, "{\"status\":\"error\",\"error\":\"not supported on Tapline\"}\n"},
      {{"--aim", "io", "tap", "1,2"}, 1, "{\"status\":\"error\",\"error\":\"not supported on Tapline\"}\n"},
      {{"io", "tap", "1,2,3"}, 1,
       "{\"status\":\"error\",\"error\":\"expected 2 comma-separated numbers, got \\\"1,2,3\\\"\"}\n"},
      {{"devices", "-h"}, 1, "{\"status\":\"error\",\"error\":\"flag: help requested\"}\n"},
      {{"skill", "bogus"}, 1, "{\"status\":\"error\",\"error\":\"usage: tapline skill install\"}\n"},
      {{"unpair"}, 1,
       "{\"status\":\"error\",\"error\":\"unpair: 0 paired boards match; pass --device \\u003cid\\u003e\"}\n"},
  };
  for (auto& c : cases) {
    auto r = tapline(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  auto help = tapline({});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("tapline: see and drive an iPhone", 0), 0u);
}

TEST_F(Spine, DebugLogsOneLinePerRequest) {
  extraEnv_["TAPLINE_DEBUG"] = "1";
  tapline({"unpair", "--device", "zz"});
  auto log = *base::readFile(home_ + "/daemon.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(debug: unpair device="zz" -> error unpair: 0 paired boards match; pass --device <id> \(\d+(\.\d+)?m?s\)\n)")))
      << log;
}

// A daemon that cannot start tells the client why, even when its log cannot be
// written (a full disk); the log line names the damaged file.
TEST_F(Spine, DaemonThatCannotStartSaysWhy) {
  struct Case {
    const char* name;
    bool logOnFullDisk;
  } cases[] = {{"damaged config.json", false}, {"and a log that cannot be written", true}};
  for (const auto& c : cases) {
    e2e::removeTree(home_);
    fs::create_directories(home_);
    ::chmod(home_.c_str(), 0700);
    std::ofstream(home_ + "/config.json") << "{\"client_id\": ";
    if (c.logOnFullDisk) fs::create_symlink("/dev/full", home_ + "/daemon.log");
    auto r = tapline({"devices"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    std::string err = r.json().value("error", "");
    EXPECT_EQ(err.rfind("daemon did not start: " + home_ + "/config.json: ", 0), 0u)
        << c.name << ": " << r.out;
    EXPECT_NE(err.find("; see " + home_ + "/daemon.log"), std::string::npos) << c.name << ": " << err;
    if (!c.logOnFullDisk) {
      auto log = base::readFile(home_ + "/daemon.log").value_or("");
      EXPECT_NE(log.find(home_ + "/config.json: "), std::string::npos) << log;
    }
  }
  e2e::removeTree(home_);  // no daemon runs: nothing for the stop at the end to find
}

// The agent home on a full disk: the daemon cannot save its first config.json nor
// write its log, and the client still says why.
TEST_F(Spine, FullDiskIsReportedByTheClient) {
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare missing";
  std::string disk = root_.string() + "/disk";
  fs::create_directories(disk);
  // A small file system of its own, filled up, in a mount namespace of the
  // command's own (so nothing needs to be unmounted afterwards).
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; mkdir -m 700 \"$1/home\"; "
      "head -c 1048576 /dev/zero > \"$1/fill\" 2>/dev/null; exec \"$2\" devices";
  auto e = env();
  e["TAPLINE_HOME"] = disk + "/home";
  base::proc::Options o;
  o.env = e;
  o.cwd = root_.string();
  auto r = base::proc::run(base::Context::background(), "/usr/bin/unshare",
                           {"-rm", "/bin/sh", "-c", script, "sh", disk, TAPLINE_BIN}, "", 60s, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  if (r->exitCode == 99 || r->out.empty()) GTEST_SKIP() << "no mount namespace here: " << r->err;
  auto reply = base::parseJson(r->out);
  ASSERT_TRUE(reply) << r->out;
  std::string err = reply->value("error", "");
  EXPECT_EQ(err.rfind("daemon did not start: ", 0), 0u) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

TEST_F(Spine, UnreachableHomeIsAnEnvelope) {
  std::ofstream(root_.string() + "/file") << "x";
  extraEnv_["TAPLINE_HOME"] = root_.string() + "/file/home";
  auto r = tapline({"version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.json()["status"], "error");
  EXPECT_EQ(r.err, "");
}

}  // namespace
