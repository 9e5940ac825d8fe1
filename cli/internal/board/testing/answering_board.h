#pragma once
// A board at the far end of a real session, in this process: it opens every
// command the Conn sends and answers with whatever the test's function says.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "tapline/carrier/chan_link.h"
#include "tapline/board/conn.h"
#include "tapline/proto/commands.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/session.h"

namespace tapline::board::answering {

// The board ID the answering board is known by.
inline constexpr const char* kBoard = "a1b2c3d4e5f6";

// The board at the far end of a real session: opens every command the Conn sends,
// remembers it and answers with whatever the test's function says.
class AnsweringBoard {
 public:
  using Answer = std::function<std::string(const std::string& command)>;
  // An answer that makes the board drop the link instead of replying.
  static constexpr const char* kDropLink = "\x01drop the link";

  AnsweringBoard(const std::shared_ptr<Conn>& conn, Answer answer)
      : conn_(conn), answer_(std::move(answer)) {
    std::string c2b(16, 'c'), b2c(16, 'b');
    boardOpen_ = *proto::NewAEAD(c2b);
    boardSeal_ = *proto::NewAEAD(b2c);
    link_ = std::make_shared<carrier::chanLink>(
        [this](std::string_view frame) {
          (void)inbox_.send(std::string(frame));
          return base::Ok();
        },
        [] {});
    auto session = std::make_shared<proto::Session>(link_, proto::BoardId{}, *proto::NewAEAD(c2b),
                                                    *proto::NewAEAD(b2c));
    conn->attach(session, "ble", link_);
    serving_ = std::thread([this] { serve(); });
  }
  ~AnsweringBoard() {
    conn_->close();
    inbox_.close();
    serving_.join();
  }

  // Hands the Conn a frame as it is, sealed or not.
  void deliverRaw(std::string frame) { link_->deliver(std::move(frame)); }

  std::vector<std::string> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }
  int count(std::string_view command) {
    int n = 0;
    for (const auto& c : commands()) n += c == command;
    return n;
  }

 private:
  void serve() {
    uint32_t counter = 0;
    while (auto frame = inbox_.recv()) {
      auto opened = boardOpen_.Open(proto::kDirCli, *frame);
      if (!opened.ok() || opened->plaintext.empty()) continue;
      auto [id, command] = proto::SplitReply(std::string_view(opened->plaintext).substr(1));
      {
        std::lock_guard lk(mu_);
        commands_.push_back(command);
      }
      std::string answer = answer_(command);
      if (answer == kDropLink) {
        (void)link_->Close();
        continue;
      }
      std::string reply = std::string(1, static_cast<char>(proto::kKindReply)) + id + " " + answer;
      link_->deliver(boardSeal_.Seal(proto::kDirBoard, proto::kControl, ++counter, reply));
    }
  }

  std::shared_ptr<Conn> conn_;
  Answer answer_;
  proto::AEAD boardOpen_, boardSeal_;
  std::shared_ptr<carrier::chanLink> link_;
  base::Chan<std::string> inbox_{64};
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> commands_;  // guarded by mu_
};

}  // namespace tapline::board::answering
