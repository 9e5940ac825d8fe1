// "boardlog": paging through the board's log, and the boards that keep none.

#include <gtest/gtest.h>

#include "answering_board.h"
#include "base/strings.h"
#include "tapline/verbs/verbs.h"

namespace tapline::verbs {
namespace {

using board::Conn;
using board::answering::AnsweringBoard;
using board::answering::kBoard;

// Answers "logs OFFSET SIZE" from text the way firmware does: escaped pages.
std::string page(const std::string& log, const std::string& command) {
  // The command's second word is the offset and its third the page size, both in bytes of the
  // unescaped log.
  auto parts = base::split(command, " ");
  // The offset is capped at the log's size, because substr throws when it starts past the end; a
  // request beyond the end gets an empty page.
  size_t from = std::min<size_t>(std::stoul(parts[1]), log.size());
  std::string text = log.substr(from, std::stoul(parts[2]));
  std::string escaped;
  // Newlines and backslashes are escaped so that a page stays one line and can be undone without
  // ambiguity.
  for (char c : text)
    escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  // The header holds the next offset and the total, counted before escaping: for a 669-byte log,
  // "logs 200 200" is answered "ok 400 669 ...".
  std::string reply = "ok " + std::to_string(from + text.size()) + " " + std::to_string(log.size());
  return text.empty() ? reply : reply + " " + escaped;
}

class BoardLog : public ::testing::Test {
 protected:
  // The result's data, or {"error": text}.
  base::Json run(AnsweringBoard::Answer answer) {
    // A new connection for each run keeps commands_ to the commands of that run alone.
    auto conn = std::make_shared<Conn>(kBoard, "Tapline E5F6", "");
    AnsweringBoard board(conn, std::move(answer));
    auto resp = boardlog(base::Context::background(), *conn);
    commands_ = board.commands();
    if (resp.status != "ok") return base::Json{{"error", resp.error}};
    return base::parseJson(resp.data ? resp.data->dump() : "null").value_or(base::Json());
  }
  std::vector<std::string> commands_;
};

TEST_F(BoardLog, PagesThroughTheWholeLog) {
  std::string log;
  // The lines add up to 669 bytes, and each holds a backslash and a newline, so both escapes are
  // exercised.
  for (int i = 0; i < 30; i++)
    log += "[" + std::to_string(i * 10) + "] wifi: retry \\ " + std::to_string(i) + "\n";
  ASSERT_GT(log.size(), 400u);
  auto data = run([&](const std::string& cmd) {
    if (cmd == "crash") return std::string("ok panic at core 0 (watchdog)");
    return page(log, cmd);
  });
  EXPECT_EQ(data["crash"], "panic at core 0 (watchdog)");
  EXPECT_EQ(data["log"], log);
  EXPECT_FALSE(data.contains("note"));
  ASSERT_GE(commands_.size(), 4u);
  EXPECT_EQ(commands_[0], "crash");
  EXPECT_EQ(commands_[1], "logs 0 200");
  EXPECT_EQ(commands_[2], "logs 200 200");
  // One "crash" plus the page count rounded up: (669 + 199) / 200 = 4 pages, so 5 commands.
  EXPECT_EQ(commands_.size(), 1 + (log.size() + 199) / 200);
}

// Paging has to end whatever the board claims: at an offset that does not advance, or after 200
// pages. An unknown escape such as \q loses only its backslash.
TEST_F(BoardLog, PageEdgeCases) {
  struct Case {
    const char* name;
    AnsweringBoard::Answer answer;
    std::string wantLog;
    size_t wantPages;
  } cases[] = {
      {"empty log", [](const std::string&) { return std::string("ok 0 0"); }, "", 1},
      {"no progress", [](const std::string&) { return std::string("ok 0 500 abc"); }, "abc", 1},
      {"backslashes", [](const std::string&) { return std::string("ok 9 9 a\\\\b\\nc\\qd"); },
       "a\\b\nc"
       "qd",
       1},
      {"never ends",
       [](const std::string& cmd) {
         // "crash" has no offset to read, so it needs an answer before the split below.
         if (cmd == "crash") return std::string("ok ");
         // Each page moves on by one byte of a claimed million, so only the page limit can end
         // this run.
         long long at = std::stoll(base::split(cmd, " ")[1]);
         return "ok " + std::to_string(at + 1) + " 1000000 x";
       },
       std::string(200, 'x'), 200},
  };
  for (auto& c : cases) {
    auto data = run(c.answer);
    EXPECT_EQ(data.value("log", "<none>"), c.wantLog) << c.name << ": " << data.dump();
    EXPECT_EQ(commands_.size() - 1, c.wantPages) << c.name;
  }
}

// Only an unknown "logs" command counts as old firmware and gives an empty log with a note; other
// failures are errors.
TEST_F(BoardLog, OldFirmwareAndBrokenPages) {
  auto old = run([](const std::string& cmd) {
    return cmd == "crash" ? std::string("err unknown command: crash")
                          : std::string("err unknown command: logs");
  });
  EXPECT_EQ(
      old.dump(),
      R"j({"crash":"","log":"","note":"this firmware keeps no log (needs 0.2.3 or later)"})j");

  auto bad = run([](const std::string& cmd) {
    return cmd == "crash" ? std::string("ok") : std::string("ok 12");
  });
  EXPECT_EQ(bad["error"], "bad log page \"12\"");
  auto words = run([](const std::string&) { return std::string("ok ten 20 text"); });
  EXPECT_EQ(words["error"], "bad log page \"ten 20 text\"");

  // A link that drops on the first page is a fault of the link, not old firmware.
  auto dropped = run([](const std::string& cmd) {
    return cmd == "crash" ? std::string("ok") : std::string(AnsweringBoard::kDropLink);
  });
  EXPECT_EQ(dropped.dump(), R"j({"error":"session lost (reconnect)"})j");

  auto later = run([](const std::string& cmd) {
    // The first page is good and promises 900 bytes, so the failure comes at offset 200; the text
    // already read is not returned in place of the error.
    if (cmd == "logs 0 200") return std::string("ok 200 900 ") + std::string(200, 'y');
    if (cmd == "crash") return std::string("ok");
    return std::string("err flash read failed");
  });
  EXPECT_EQ(later["error"], "flash read failed");
}

}  // namespace
}  // namespace tapline::verbs
