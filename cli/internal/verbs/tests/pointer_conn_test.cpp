// The connection's pointer: one model per phone identity, moved from the board's
// file the first time a phone is named, and the board's move pacing.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "answering_board.h"
#include "base/files.h"
#include "base/json.h"
#include "sim/phone/phone.h"
#include "tapline/board/conn.h"
#include "tapline/verbs/screen.h"
#include "tapline/server/server.h"
#include "testsupport/scratch_dir.h"

namespace tapline::verbs {
namespace {

namespace fs = std::filesystem;
using board::Conn;
using board::answering::AnsweringBoard;
using namespace std::chrono_literals;

using board::answering::kBoard;

// Works on a bare connection with calibration files in a scratch folder. Phones are named by
// feeding status text to the connection, and tests that need answers attach an AnsweringBoard.
class ConnPointer : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = std::make_shared<Conn>(kBoard, "Tapline E5F6", ""); }

  std::string file(const std::string& phone) {
    return pointer::calibrationFile(home_.path().string(), kBoard, phone);
  }
  // A missing or unreadable file becomes a null value, so a comparison fails instead of the test
  // crashing.
  base::Json read(const std::string& path) {
    return base::parseJson(base::readFile(path).value_or("")).value_or(base::Json());
  }

  testsupport::ScratchDir home_{"conn_pointer"};
  std::shared_ptr<Conn> conn_;
};

TEST_F(ConnPointer, EachPhoneGetsItsOwnFile) {
  // Written before pointer() is first called, so that the first model finds it.
  ASSERT_TRUE(base::writeFileAtomic(file(""), R"({"w":480,"h":1040,"moves":"axis","v":4})").ok());

  auto board = conn_->pointer(home_.path().string());
  ASSERT_TRUE(board->Span);
  EXPECT_EQ(board->Phone, "");
  // This compares the shared pointers, so it must be the very same object and not an equal copy.
  EXPECT_EQ(conn_->pointer(home_.path().string()), board) << "kept while nothing changes";

  // The first phone named takes the board's model over.
  conn_->onStatus(R"({"src":"iPhone 14"})");
  auto a = conn_->pointer(home_.path().string());
  // The same object is given the phone's name and file, so code already holding it goes on with a
  // calibrated pointer.
  EXPECT_EQ(a, board) << "the calibrated model stays in use";
  EXPECT_EQ(a->Phone, "iPhone 14");
  EXPECT_EQ(a->file(), file("iPhone 14"));
  EXPECT_EQ(read(file("iPhone 14"))["src"], "iPhone 14");
  // The mark says that the board's model has been taken, which stops the next phone from
  // inheriting a span measured on this one.
  EXPECT_EQ(read(file(""))["rekeyed"], "iPhone 14");

  // A second phone on the same board starts uncalibrated: the board file is marked.
  conn_->onStatus(R"({"src":"Pixel 8"})");
  auto b = conn_->pointer(home_.path().string());
  EXPECT_NE(b, a);
  // A model without a span is an uncalibrated one.
  EXPECT_FALSE(b->Span);
  EXPECT_EQ(b->file(), file("Pixel 8"));

  // Back to the first phone: its own file again.
  conn_->onStatus(R"({"src":"iPhone 14"})");
  auto again = conn_->pointer(home_.path().string());
  ASSERT_TRUE(again->Span);
  // The width written at the start has survived the switch to the other phone and back.
  EXPECT_EQ(again->Span->W, 480);
  EXPECT_EQ(again->file(), file("iPhone 14"));
}

// Here the phone is named before any model exists, so the board's file is taken over while the
// model is made, not by renaming one in use.
TEST_F(ConnPointer, AFreshModelAdoptsTheBoardFile) {
  // A daemon that starts while a phone is already named.
  ASSERT_TRUE(base::writeFileAtomic(file(""), R"({"w":500,"h":1100,"moves":"axis","v":4})").ok());
  conn_->onStatus(R"({"src":"iPhone 14"})");
  auto p = conn_->pointer(home_.path().string());
  ASSERT_TRUE(p->Span);
  EXPECT_EQ(p->Span->W, 500);
  EXPECT_EQ(read(file(""))["rekeyed"], "iPhone 14");
  EXPECT_EQ(read(file("iPhone 14"))["w"], 500);
}

// A pace of 0 means not known. Only the unknown-command error settles it at 1; any other error, a
// negative number or a word leaves it unknown.
TEST_F(ConnPointer, PaceReplies) {
  struct Case {
    const char* reply;
    int want;
  };
  const Case cases[] = {
      {"ok 3", 3},
      {"ok  7 ", 7},
      {"err unknown command: pace", 1},  // a board without pacing
      {"ok soon", 0},                    // unreadable: nothing changes
      {"ok -2", 0},
      {"err flash busy", 0},
  };
  for (const auto& tc : cases) {
    // A new connection starts at 0, so no case can pass on the value left by the one before.
    auto c = std::make_shared<Conn>(kBoard, "Tapline E5F6", "");
    AnsweringBoard board(c, [&](const std::string&) { return std::string(tc.reply); });
    c->askPace();
    EXPECT_EQ(c->boardPace(), tc.want) << tc.reply;
  }
}

TEST_F(ConnPointer, ACalibratedModelAsksForThePacingOnce) {
  ASSERT_TRUE(base::writeFileAtomic(file(""), R"({"w":480,"h":1040,"moves":"axis","v":4})").ok());
  // The board has to be attached before pointer() is called, since that call sets off the
  // question.
  AnsweringBoard board(conn_, [](const std::string& cmd) { return cmd == "pace" ? "ok 2" : "ok"; });
  auto p = conn_->pointer(home_.path().string());
  // The pace is asked for in the background, so the test polls for it, for at most 1500 * 20 ms =
  // 30 s.
  for (int i = 0; i < 1500 && conn_->boardPace() == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(conn_->boardPace(), 2);
  EXPECT_EQ(p->BoardPace(), 2);
  (void)conn_->pointer(home_.path().string());
  // Leaves time for a wrongly repeated question to reach the board before the count is taken.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(board.count("pace"), 1);
}

TEST_F(ConnPointer, DeviceSendsThroughTheConnection) {
  AnsweringBoard board(conn_, [](const std::string& cmd) {
    return cmd == "click" ? std::string("err no pointer") : std::string("ok");
  });
  auto dev = conn_->device();
  EXPECT_EQ(dev->Links(), conn_->Links());
  EXPECT_TRUE(dev->Send(base::Context::background(), "move 5 0").ok());
  auto st = dev->Send(base::Context::background(), "click");
  ASSERT_FALSE(st.ok());
  // The board's "err " prefix is gone; only its text is passed on.
  EXPECT_EQ(st.error().message(), "no pointer");
  EXPECT_EQ(board.commands(), (std::vector<std::string>{"move 5 0", "click"}));
}

}  // namespace
}  // namespace tapline::verbs

// ---------------------------------------------------------------- the calibrate request

namespace tapline::verbs {
namespace {

// A board driving the simulated phone; every command puts the phone's new
// picture into the connection's frame state, as mirrored video would.
struct DrawnBoard {
  explicit DrawnBoard(std::shared_ptr<Conn> c)
      : conn(std::move(c)), phone(options(), [](std::string) {}) {
    // "streaming" gets past the check in videoState, and the phone's name decides which
    // calibration file is used.
    conn->onStatus(R"({"ap":"streaming","src":"iPhone 14"})");
    // With a picture already there, awaitFirstFrame returns at once and no "snap" is sent.
    show();
    // The callback holds this, so the object must stay where it was built.
    board =
        std::make_unique<AnsweringBoard>(conn, [this](const std::string& cmd) { return answer(cmd); });
  }
  static sim::PhoneOptions options() {
    sim::PhoneOptions o;
    o.width = 590;
    o.height = 1278;
    // 590 pixels over 400 units make 1.475 pixels a unit, so pixels and units cannot be mixed up
    // unnoticed.
    o.unitsPerWidth = 400;
    return o;
  }
  // The current time makes each picture newer than the command that caused it, as a wait for a
  // fresh frame requires.
  void show() { conn->frames().setFrame(phone.render(), std::chrono::system_clock::now()); }
  std::string answer(const std::string& cmd) {
    // Answered here because it moves nothing, so no new picture is due.
    if (cmd == "pace") return "ok 1";
    std::string reply = phone.command(cmd);
    // From the n-th "home" on, home lands 7 % of the width off the corner.
    if (cmd == "home" && ++homes >= slipFrom) reply = phone.command("move 28 0");
    // Drawn after the slip, so the picture shows where the pointer really is.
    show();
    return reply;
  }

  std::shared_ptr<Conn> conn;
  sim::Phone phone;
  int homes = 0;
  // High enough that home does not slip unless a test lowers it.
  int slipFrom = 1000;
  // Declared last and so destroyed first, before the phone and the connection its callback uses.
  std::unique_ptr<AnsweringBoard> board;
};

class CalibrateRequest : public ConnPointer {
 protected:
  Response calibrate() {
    tapline::server::Server server;
    // The server shares the fixture's folder, so file() names the files that calibration reads and
    // writes.
    server.Dir = home_.path().string();
    // The qualifier is needed because the method's own name hides the free function.
    return verbs::calibrate(base::Context::background(), server.env(), *conn_);
  }
};

TEST_F(CalibrateRequest, MeasuresAndVerifies) {
  // The third argument names a decoder; without one videoState refuses even a streaming board.
  conn_ = std::make_shared<Conn>(kBoard, "Tapline E5F6", "ffmpeg");
  DrawnBoard b(conn_);
  auto before = conn_->lastAction();
  Response r = calibrate();
  ASSERT_EQ(r.status, "ok") << r.error;
  auto data = *r.data;
  // The simulated phone is 400 units wide, and the measurement may be off by 3 %.
  EXPECT_NEAR(data["span"]["w"].get<double>(), 400, 12);
  ASSERT_TRUE(data.contains("error")) << data.dump();
  // In a successful reply "error" is how far the check point missed, as a fraction, not a failure
  // text.
  EXPECT_LT(data["error"].get<double>(), 0.03);
  // frame() waits for the screen to settle only when the last action is later than the last
  // screenshot.
  EXPECT_GT(conn_->lastAction(), before) << "the next screenshot waits for the screen";
  EXPECT_TRUE(base::fileExists(file("iPhone 14")));
}

TEST_F(CalibrateRequest, ACheckMissedBySevenPercentKeepsThePreviousFile) {
  conn_ = std::make_shared<Conn>(kBoard, "Tapline E5F6", "ffmpeg");
  // 411 differs from the 400 a new measurement would find, so the checks below can tell the old
  // model from a new one.
  std::string previous =
      R"({"w":411,"h":888,"moves":"axis","v":4,"ox":0.0,"oy":0.0,"src":"iPhone 14"})";
  ASSERT_TRUE(base::writeFileAtomic(file("iPhone 14"), previous).ok());
  DrawnBoard b(conn_);
  b.slipFrom = 2;  // the probe's home is true, the check's is not
  Response r = calibrate();
  ASSERT_EQ(r.status, "error");
  EXPECT_EQ(r.error.rfind("calibration rejected: its check point missed by ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("% (over 6%), so the previous calibration was kept; run tapline calibrate "
                         "again"),
            std::string::npos)
      << r.error;
  // The file must be unchanged to the byte, not just hold the same numbers.
  EXPECT_EQ(*base::readFile(file("iPhone 14")), previous);
  // The model in use must have gone back to the old span too, not only the file.
  auto p = conn_->pointer(home_.path().string());
  ASSERT_TRUE(p->Span);
  EXPECT_EQ(p->Span->W, 411);
}

TEST_F(CalibrateRequest, NothingToSeeGivesTheScreenError) {
  // Mirroring off: the screen's own message, and nothing is sent.
  AnsweringBoard board(conn_, [](const std::string&) { return "ok"; });
  // This status also ends awaitStatus at once, so the refusal comes before anything could be sent.
  conn_->onStatus(R"({"ap":"off"})");
  Response r = calibrate();
  ASSERT_EQ(r.status, "error");
  EXPECT_EQ(r.error, kMirroringOff);
  EXPECT_TRUE(board.commands().empty());
}

}  // namespace
}  // namespace tapline::verbs
