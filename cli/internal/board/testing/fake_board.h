#pragma once
// The simulated board's protocol engine in this process, behind a fake radio, so
// that connection and selection code runs against real pairing, handshakes and
// sealed records without a child process.

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/files.h"
#include "board.h"
#include "phone.h"
#include "tapline/carrier/transport.h"

namespace tapline::board::fake {

// One link to the board. Frames the board sends can be held back and released
// later (in any order), to stand for a slow or silent board.
class BoardLink : public proto::Link {
 public:
  explicit BoardLink(std::function<bool(std::string_view)> toBoard) : toBoard_(std::move(toBoard)) {}

  base::Status Close() override {
    q_.close();
    return base::Ok();
  }
  base::Chan<proto::Bytes>& Recv() override { return q_; }
  base::Status Write(std::string_view frame) override {
    if (q_.closed()) return base::Error("link closed");
    if (!toBoard_(frame)) q_.close();  // the board ended the link
    return base::Ok();
  }

  void fromBoard(std::string_view frame) {
    std::lock_guard lk(mu_);
    if (holding_) held_.emplace_back(frame);
    else q_.trySend(proto::Bytes(frame));
  }
  void hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  // Delivers held frames, last first when reversed.
  void release(bool reversed) {
    std::lock_guard lk(mu_);
    holding_ = false;
    if (reversed) std::reverse(held_.begin(), held_.end());
    for (auto& f : held_) q_.trySend(f);
    held_.clear();
  }
  size_t heldCount() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  std::function<bool(std::string_view)> toBoard_;
  base::Chan<proto::Bytes> q_{8192};
  std::mutex mu_;
  bool holding_ = false;            // guarded by mu_
  std::vector<proto::Bytes> held_;  // guarded by mu_
};

// A radio that finds the given boards; Connect links to the in-process board
// whose name matches.
class FakeBoard {
 public:
  // boardId: 12 hex digits, written into the board's storage before it starts.
  FakeBoard(const std::string& nvsPath, const std::string& boardId, sim::board::Settings settings) {
    (void)base::writeFileAtomic(nvsPath, "{\"board_id\":\"" + boardId + "\"}");
    auto nvs = sim::board::Nvs::open(nvsPath);
    board_ = std::make_unique<sim::board::Board>(settings, std::move(*nvs),
                                                 std::make_unique<sim::board::PlainPhone>(),
                                                 sim::board::PhoneInfo{});
  }

  std::string idHex() const { return base::hexEncode(proto::view(board_->id())); }
  std::string name() const { return "Tapline " + base::toLower(idHex().substr(8)); }

  std::shared_ptr<BoardLink> connect() {
    auto id = std::make_shared<int>(-1);
    auto l = std::make_shared<BoardLink>([this, id](std::string_view f) { return board_->onFrame(*id, f); });
    std::weak_ptr<BoardLink> weak = l;
    *id = board_->addLink([weak](std::string_view frame) {
      if (auto link = weak.lock()) link->fromBoard(frame);
      return base::Ok();
    });
    std::lock_guard lk(mu_);
    link_ = l;
    return l;
  }
  std::shared_ptr<BoardLink> link() {
    std::lock_guard lk(mu_);
    return link_;
  }
  sim::board::Board& board() { return *board_; }

 private:
  std::unique_ptr<sim::board::Board> board_;
  std::mutex mu_;
  std::shared_ptr<BoardLink> link_;  // guarded by mu_
};

class FakeRadio : public carrier::Transport {
 public:
  std::vector<FakeBoard*> boards;
  std::vector<carrier::Found> extra;  // found but not connectable (e.g. app-only)
  std::atomic<int> scans{0};

  base::Result<std::shared_ptr<proto::Link>> Connect(const base::Context&, const carrier::Found& f) override {
    for (auto* b : boards)
      if (b->name() == f.Name) return std::shared_ptr<proto::Link>(b->connect());
    return base::Error("no such board: " + f.Name);
  }
  base::Result<std::vector<carrier::Found>> Scan(const base::Context&, std::chrono::milliseconds) override {
    scans++;
    std::vector<carrier::Found> out = extra;
    for (auto* b : boards) out.push_back(carrier::Found{b->name(), "fake", -40, false, ""});
    return out;
  }
};

}  // namespace tapline::board::fake
