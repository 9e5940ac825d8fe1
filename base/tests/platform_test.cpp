// The platform calls, in both their native and their portable forms, and the
// Unix-socket dial that builds on them.
#include "base/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/net.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The process id keeps simultaneous runs apart. The directory is emptied first because a socket
// file left from before would make bind fail.
fs::path scratch(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("plat_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A listening socket with the given queue length, not accepting until asked.
base::UniqueFd listenWithBacklog(const std::string& path, int backlog) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed struct still ends the path
  // with a null; a longer path would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Keeps each accept together with the wake-up of the same form, so that the two are tested as a
// pair.
struct AcceptForm {
  const char* name;
  int (*accept)(int);
  void (*wake)(int);
};

class AcceptForms : public ::testing::TestWithParam<AcceptForm> {};

// Both forms give close-on-exec, blocking connections, and both wake-ups make a
// thread blocked in accept return (the portable one with a connection of its own).
TEST_P(AcceptForms, AcceptIsCloexecAndWakeEndsABlockedAccept) {
  auto dir = scratch(GetParam().name);
  std::string path = (dir / "s.sock").string();
  auto l = base::listenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(cloexec(l->get()));

  // A Unix-socket connect completes once it is queued, before anyone accepts, so one thread can
  // dial first and accept afterwards.
  auto c = base::dialUnix(path, 1s);
  ASSERT_TRUE(c.ok());
  int a = GetParam().accept(l->get());
  ASSERT_GE(a, 0);
  EXPECT_TRUE(cloexec(a));
  EXPECT_EQ(::fcntl(a, F_GETFL) & O_NONBLOCK, 0);
  ::close(a);

  // Accept may return a connection or a failure when woken; either ends the wait, and a descriptor
  // that did arrive is closed.
  auto blocked = std::async(std::launch::async, [&] {
    int fd = GetParam().accept(l->get());
    if (fd >= 0) ::close(fd);
    return true;
  });
  // Gives the other thread time to enter accept. The zero wait then checks that it has not
  // returned by itself, without which the wake-up would prove nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  GetParam().wake(l->get());
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, AcceptForms,
    ::testing::Values(AcceptForm{"native", base::acceptCloexec, base::wakeAccept},
                      AcceptForm{"portable", base::posix::acceptCloexec, base::posix::wakeAccept}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Platform, PipesAndSocketsAreCloexecInBothForms) {
  for (auto pipeFn : {base::pipeCloexec, base::posix::pipeCloexec}) {
    int p[2];
    ASSERT_TRUE(pipeFn(p));
    EXPECT_TRUE(cloexec(p[0]) && cloexec(p[1]));
    ::close(p[0]);
    ::close(p[1]);
  }
  for (auto sockFn : {base::socketCloexec, base::posix::socketCloexec}) {
    // The last argument asks for a non-blocking socket, which the flag check below confirms.
    int s = sockFn(AF_UNIX, SOCK_STREAM, true);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(cloexec(s));
    EXPECT_NE(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    ::close(s);
  }
}

TEST(Platform, ExecutablePathIsThisTestProgram) {
  auto exe = base::executablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  // This is the file name of the test binary, so renaming that program means changing the string
  // here.
  EXPECT_EQ(fs::path(*exe).filename(), "base_test");
  EXPECT_TRUE(fs::path(*exe).is_absolute());
}

TEST(Platform, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A soft limit may not exceed the hard one, so setting it to 64 would fail here.
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too small to lower";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Only the soft limit was lowered, which leaves room to raise it again. The result is read and
  // the saved limit restored before any assertion, so a failure cannot leave later tests with 64
  // descriptors.
  auto raised = base::raiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(static_cast<rlim_t>(*raised), saved.rlim_max);
}

// A listener whose queue is full refuses new connections with EAGAIN. The dial
// must wait for room (up to its time-out) and hand back a socket that really is
// connected, never one that merely looked like it was connecting.
TEST(Dial, FullListenQueueIsWaitedOutNotMistakenForConnecting) {
  auto dir = scratch("full");
  std::string path = (dir / "s.sock").string();
  auto l = listenWithBacklog(path, 1);
  std::vector<base::UniqueFd> queued;
  // Fill the queue: the kernel takes backlog + 1 before refusing.
  for (int i = 0; i < 8; i++) {
    // Non-blocking, so that a full queue makes connect fail at once; a blocking connect would wait
    // there and the loop would never reach its break. With a backlog of 1, two connects succeed
    // and the third ends the loop.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  // Without a refusal the queue still has room, and the dial below would not have to wait.
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";

  // Dials on another thread because this one has to make room meanwhile. The 200 ms pause lets the
  // dial meet the full queue and is well inside its 2 s time-out.
  auto dialed = std::async(std::launch::async, [&] { return base::dialUnix(path, 2s); });
  std::this_thread::sleep_for(200ms);
  // Room appears: drain the queued connections as a daemon would.
  for (size_t i = 0; i < queued.size(); i++) ::close(base::acceptCloexec(l.get()));
  auto fd = dialed.get();
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(base::writeAll(fd->get(), "ping\n").ok());
  // Connections are accepted in the order they were queued. The loop above took exactly the older
  // ones, so this is the dialed one, and the line written before the accept is waiting in it.
  base::UniqueFd served(base::acceptCloexec(l.get()));
  ASSERT_TRUE(served.valid());
  auto line = base::readLine(served.get(), 100);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "ping\n");
  fs::remove_all(dir);
}

TEST(Dial, FullQueueThatNeverDrainsTimesOut) {
  auto dir = scratch("never");
  std::string path = (dir / "s.sock").string();
  auto l = listenWithBacklog(path, 0);
  std::vector<base::UniqueFd> queued;
  // How many connections fit a backlog of 0 is left to the kernel: dials go on until one fails,
  // and those that succeeded stay open in queued.
  for (int i = 0; i < 8; i++) {
    auto fd = base::dialUnix(path, 50ms);
    if (!fd.ok()) break;
    queued.push_back(std::move(*fd));
  }
  ASSERT_LT(queued.size(), 8u);
  auto start = std::chrono::steady_clock::now();
  auto fd = base::dialUnix(path, 300ms);
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(fd.error().message().find("timed out"), std::string::npos) << fd.error().message();
  // The bound sits 50 ms under the time-out to allow some slack, yet still rules out a dial that
  // gives up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  fs::remove_all(dir);
}

TEST(Dial, NoListenerFailsAtOnce) {
  auto dir = scratch("none");
  auto fd = base::dialUnix((dir / "missing.sock").string(), 2s);
  ASSERT_FALSE(fd.ok());
  // The system's own error text tells this failure from a time-out, although the dial had 2 s to
  // spend.
  EXPECT_NE(fd.error().message().find("No such file"), std::string::npos) << fd.error().message();
  fs::remove_all(dir);
}

}  // namespace
