// Every session of a board has a reader thread; each tells how it ended, and closing
// the board waits for all of them.

#include <gtest/gtest.h>

#include "answering_board.h"
#include "tapline/board/conn.h"
#include "tapline/proto/frames.h"

namespace tapline::board {
namespace {

using answering::AnsweringBoard;
using End = Conn::ReadEnd;
using namespace std::chrono_literals;

// Waits until `done` holds, for a generous while; false when it never did.
bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<Conn> newConn() {
  return std::make_shared<Conn>(answering::kBoard, "Tapline E5F6", "");
}

AnsweringBoard::Answer okToAll() {
  return [](const std::string&) { return std::string("ok"); };
}

TEST(ReaderEnd, ALinkThatDropsEndsItsReaderAsLinkEnded) {
  auto conn = newConn();
  AnsweringBoard board(conn, [](const std::string&) { return std::string(AnsweringBoard::kDropLink); });
  EXPECT_FALSE(conn->Send(base::Context::background().withTimeout(10s), "snap").ok());
  EXPECT_TRUE(eventually([&] { return conn->readersEnded(End::kLinkEnded) == 1; }));
  EXPECT_EQ(conn->readersEnded(End::kReplaced), 0);
  EXPECT_EQ(conn->readersEnded(End::kSessionFailed), 0);
}

TEST(ReaderEnd, ANewerSessionEndsTheOldReaderAsReplaced) {
  auto conn = newConn();
  auto first = std::make_unique<AnsweringBoard>(conn, okToAll());
  auto second = std::make_unique<AnsweringBoard>(conn, okToAll());
  EXPECT_TRUE(eventually([&] { return conn->readersEnded(End::kReplaced) == 1; }));
  // The newer session is the live one.
  EXPECT_TRUE(conn->Send(base::Context::background().withTimeout(10s), "pace").ok());
  EXPECT_EQ(conn->readersEnded(End::kLinkEnded), 0);
}

TEST(ReaderEnd, TheBoardsErrorFrameEndsTheReaderAsSessionFailed) {
  auto conn = newConn();
  AnsweringBoard board(conn, okToAll());
  // A frame nobody can open is dropped; the reader reads on.
  board.deliverRaw(std::string(40, '\x5a'));
  ASSERT_TRUE(conn->Send(base::Context::background().withTimeout(10s), "pace").ok());
  board.deliverRaw(std::string(1, static_cast<char>(proto::kBoardError)) + "bad frame size");
  EXPECT_TRUE(eventually([&] { return conn->readersEnded(End::kSessionFailed) == 1; }));
  EXPECT_FALSE(conn->connected());
}

TEST(ReaderEnd, CloseReturnsOnlyAfterTheReaderHasEnded) {
  auto conn = newConn();
  AnsweringBoard board(conn, okToAll());
  ASSERT_TRUE(conn->Send(base::Context::background().withTimeout(10s), "pace").ok());
  conn->close();
  // No waiting here: close joined the reader, so its end is already counted.
  EXPECT_EQ(conn->readersEnded(End::kLinkEnded) + conn->readersEnded(End::kReplaced), 1);
}

}  // namespace
}  // namespace tapline::board
