// What a command's failure is travels as a kind beside its text: the callers that act
// on busy boards, unknown commands or a lost session test the kind, so rewording a
// message cannot change what they do.

#include <gtest/gtest.h>

#include "answering_board.h"
#include "tapline/board/conn.h"

namespace tapline::board {
namespace {

using answering::AnsweringBoard;
using base::ErrorKind;
using namespace std::chrono_literals;

TEST(ReplyKinds, BoardAnswersBecomeKindsWithTheirTexts) {
  struct Case {
    std::string answer;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"err busy: the app has the board", ErrorKind::kAppBusy, proto::kAppBusy},
      {"err busy flashing", ErrorKind::kBoardBusy, "busy flashing"},
      {"err unknown command: pace", ErrorKind::kUnknownCommand, "unknown command: pace"},
      {"err no phone", ErrorKind::kBoardError, "no phone"},
      {"garbled", ErrorKind::kBoardError, "garbled"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<Conn>("a1b2c3d4e5f6", "Tapline E5F6", "");
    int appSeen = 0;
    conn->onApp = [&] { appSeen++; };
    AnsweringBoard board(conn, [&](const std::string&) { return c.answer; });
    auto r = conn->Send(base::Context::background().withTimeout(10s), "pace");
    ASSERT_FALSE(r.ok()) << c.answer;
    EXPECT_EQ(r.error().kind(), c.kind) << c.answer;
    EXPECT_EQ(r.error().message(), c.text) << c.answer;
    // Only the app's own busy reply tells the server to stop opening links.
    EXPECT_EQ(appSeen, c.kind == ErrorKind::kAppBusy ? 1 : 0) << c.answer;
  }
}

TEST(ReplyKinds, ALostSessionAndASilentBoardAreTheirOwnKinds) {
  auto conn = std::make_shared<Conn>("a1b2c3d4e5f6", "Tapline E5F6", "");
  {
    AnsweringBoard board(conn, [](const std::string& command) -> std::string {
      return command == "snap" ? AnsweringBoard::kDropLink : "ok";
    });
    auto lost = conn->Send(base::Context::background().withTimeout(10s), "snap");
    ASSERT_FALSE(lost.ok());
    EXPECT_TRUE(lost.error().is(ErrorKind::kSessionLost)) << lost.error().message();
  }
  auto none = conn->Send(base::Context::background().withTimeout(10s), "move 1 0");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorKind::kSessionLost)) << none.error().message();
}

TEST(ReplyKinds, ABoardThatNeverAnswersIsNoReply) {
  auto conn = std::make_shared<Conn>("a1b2c3d4e5f6", "Tapline E5F6", "");
  base::Chan<int> release(1);
  AnsweringBoard board(conn, [&](const std::string&) {
    (void)release.recv();  // holds the answer until the caller has given up
    return std::string("ok");
  });
  auto r = conn->Send(base::Context::background().withTimeout(100ms), "move 1 0");
  release.close();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kNoReply)) << r.error().message();
  EXPECT_EQ(r.error().message(), "move: no reply from the board");
}

TEST(ReplyKinds, ACancelledRequestSendsNothingMore) {
  auto conn = std::make_shared<Conn>("a1b2c3d4e5f6", "Tapline E5F6", "");
  AnsweringBoard board(conn, [](const std::string&) { return std::string("ok"); });
  auto ctx = base::Context::background().withCancel();
  ASSERT_TRUE(conn->Send(ctx, "type abc").ok());
  ctx.cancel();
  auto r = conn->Send(ctx, "type def");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(board.commands(), (std::vector<std::string>{"type abc"}));
}

}  // namespace
}  // namespace tapline::board
