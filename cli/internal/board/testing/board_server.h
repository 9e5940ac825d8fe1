#pragma once
// A fixture for tests of the daemon's server against in-process simulated boards:
// the server's home is a scratch folder, its radio finds the boards a test adds,
// and pairing one hands back the server's connection to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_board.h"
#include "tapline/server/server.h"
#include "testsupport/scratch_dir.h"

namespace tapline::board::fake {

class BoardServerTest : public ::testing::Test {
 protected:
  // prefix starts the scratch folder's name, so that a leftover folder tells
  // which test program made it.
  explicit BoardServerTest(const std::string& prefix) : dir_(prefix) {}

  void SetUp() override {
    server_.Config = *tapline::config::Config::LoadFrom(dir_.path().string());
    server_.Dir = dir_.path().string();
    server_.Transport = radio_;
  }

  // A board with the given 12 hex digit id, its storage in a file of its own.
  FakeBoard& addBoard(const std::string& id, sim::board::Settings s = {}) {
    auto nvs = dir_.path() / ("nvs" + std::to_string(boards_.size()));
    boards_.push_back(std::make_unique<FakeBoard>(nvs.string(), id, s));
    radio_->boards.push_back(boards_.back().get());
    return *boards_.back();
  }

  // Pairs b by the end of its id, then asks the server for its connection;
  // null (after a failed expectation) when either step fails.
  std::shared_ptr<Conn> paired(FakeBoard& b) {
    auto r = pair(b.idHex().substr(8));
    EXPECT_EQ(r.status, "ok") << r.error;
    auto c = server_.boards().conn(ctx_, b.idHex());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  // The daemon's requests about boards, as a client sends them.
  daemon::Response pair(const std::string& selector) {
    return server_.Do(ctx_, daemon::Request{.cmd = "pair", .device = selector});
  }
  daemon::Response unpair(const std::string& selector) {
    return server_.Do(ctx_, daemon::Request{.cmd = "unpair", .device = selector});
  }
  daemon::Response devices() { return server_.Do(ctx_, daemon::Request{.cmd = "devices"}); }

  // Declared in the order they must be made: the boards outlive the server,
  // which may still talk to them while it goes.
  testsupport::ScratchDir dir_;
  base::Context ctx_ = base::Context::background();
  std::shared_ptr<FakeRadio> radio_ = std::make_shared<FakeRadio>();
  std::vector<std::unique_ptr<FakeBoard>> boards_;
  server::Server server_;
};

}  // namespace tapline::board::fake
