// The BlueZ transport in this process against fake-bluez on a private bus: what a
// scan reports, connect failures, frames both ways at the smallest MTU, and that
// connecting and closing a hundred times leaves no descriptor and no match rule
// behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tapline/carrier/ble.h"
#include "tapline/carrier/scan.h"
#include "tapline/proto/frames.h"
#include "test_bus.h"
#include "testsupport/scratch_dir.h"

using namespace std::chrono_literals;

namespace tapline::carrier {
namespace {

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

class BluezTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = sim::bluez::TestBus::start();
    ASSERT_TRUE(bus.ok()) << bus.error().message();
    bus_ = std::move(*bus);
    ::setenv("TAPLINE_BLUEZ_BUS", bus_->address().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAPLINE_BLUEZ_BUS");
    bus_.reset();
  }
  void fake(std::map<std::string, std::string> settings = {}) {
    settings["CLI_SIM_NVS"] = (dir_.path() / "board.nvs").string();
    settings["SIM_PHONE"] = "plain";
    ASSERT_TRUE(bus_->startFake(FAKE_BLUEZ_BIN, settings).ok());
  }
  Found scanOne(BLE& ble) {
    auto found = ble.Scan(base::Context::background(), 300ms);
    EXPECT_TRUE(found.ok()) << found.error().message();
    if (!found.ok() || found->size() != 1) {
      ADD_FAILURE() << "expected one board";
      return {};
    }
    return (*found)[0];
  }
  // Match rules the bus holds for all its connections, when the bus keeps count.
  std::optional<size_t> busMatchRules() {
    try {
      auto conn = sdbus::createSessionBusConnectionWithAddress(bus_->address());
      auto proxy = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      std::map<std::string, std::vector<std::string>> rules;
      proxy->callMethod("GetAllMatchRules")
          .onInterface("org.freedesktop.DBus.Debug.Stats")
          .storeResultsTo(rules);
      size_t n = 0;
      for (auto& [name, list] : rules) n += list.size();
      return n;
    } catch (const sdbus::Error&) {
      return std::nullopt;  // a bus built without statistics
    }
  }

  testsupport::ScratchDir dir_{"bluez"};
  std::unique_ptr<sim::bluez::TestBus> bus_;
};

TEST_F(BluezTransport, ScanReportsNameAddressAndRssi) {
  fake();
  BLE ble;
  Found f = scanOne(ble);
  EXPECT_EQ(f.Name.substr(0, 8), "Tapline ");
  EXPECT_EQ(Suffix(f).size(), 4u);
  EXPECT_EQ(f.RSSI, -52);
  EXPECT_FALSE(f.AppOnly);
  EXPECT_EQ(f.Addr.size(), 17u) << f.Addr;  // the device's address, AA:BB:CC:DD:EE:FF
  EXPECT_EQ(f.ref.rfind("/org/bluez/hci0/dev_", 0), 0u) << f.ref;
  // A second scan hears the already known device through its property changes.
  Found again = scanOne(ble);
  EXPECT_EQ(again.ref, f.ref);
  EXPECT_EQ(again.RSSI, -53);
  EXPECT_EQ(ble.busWatches(), 0);
}

// BlueZ keeps every service UUID it ever saw for a device, so UUIDs lists the CLI
// service long after the board stopped offering it; what the board offers now is in
// its advertisement's service data. A board whose two slots are held (it offers the
// phone app's service alone) is near but app-only, also on a scan after one that
// saw it offer the CLI, while BlueZ's cache still holds that older service data.
TEST_F(BluezTransport, WhatTheBoardOffersNowDecidesNotBlueZsCache) {
  struct Case {
    const char* offers;
    std::vector<bool> appOnly;  // per scan
  };
  for (const Case& c : {Case{"app", {true, true}}, Case{"cli,app", {false, true}},
                        Case{"app,cli", {true, false}}}) {
    SCOPED_TRACE(c.offers);
    fake({{"FAKE_BLUEZ_OFFERS", c.offers}});
    BLE ble;
    for (bool appOnly : c.appOnly) {
      Found f = scanOne(ble);
      EXPECT_EQ(f.AppOnly, appOnly);
      EXPECT_EQ(f.Name.substr(0, 8), "Tapline ");
    }
  }
}

TEST_F(BluezTransport, ConnectFailures) {
  fake({{"FAKE_BLUEZ_CONNECT", "refuse"}});
  BLE ble;
  Found f = scanOne(ble);
  auto refused = ble.Connect(base::Context::background(), f);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "connect to " + f.Name + ": le-connection-abort-by-local");

  Found gone = f;
  gone.ref = "/org/bluez/hci0/dev_00_11_22_33_44_55";
  gone.Addr = "00:11:22:33:44:55";
  auto unknown = ble.Connect(base::Context::background(), gone);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "connect to " + f.Name + ": Connect failed: no peer with address: 00:11:22:33:44:55");

  auto unscanned = ble.Connect(base::Context::background(), Found{"Tapline 6AD5"});
  ASSERT_FALSE(unscanned.ok());
  EXPECT_EQ(unscanned.error().message(), "board not found: scan again");

  // A context that is already over is not outlived by the call.
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto cancelled = ble.Connect(ctx, f);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().message().find(base::kCanceled), std::string::npos);
}

// Frames of every length around the 20-byte value go out (with and without
// response) and the board's answer frames come back whole, on both notification
// paths.
TEST_F(BluezTransport, FramesBothWaysAtTheSmallestMtu) {
  for (const char* notify : {"fd", "value"}) {
    SCOPED_TRACE(notify);
    fake({{"FAKE_BLUEZ_MTU", "23"}, {"FAKE_BLUEZ_NOTIFY", notify}});
    BLE ble;
    Found f = scanOne(ble);
    auto link = ble.Connect(base::Context::background(), f);
    ASSERT_TRUE(link.ok()) << link.error().message();
    // In its pairing window the board answers PAIR with PAIRED: 55 bytes, three
    // values at this MTU, joined here. PAIR itself (49 bytes) goes with response.
    proto::Key32 pub{9};  // X25519's base point: a valid public key
    proto::ClientId client{1, 2, 3};
    auto paired = [&] {
      auto got = (*link)->Recv().recvFor(10s);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), 55u);
      EXPECT_EQ(static_cast<uint8_t>((*got)[0]), 0x81);
    };
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE((*link)->Write(proto::pairFrame(pub, client)).ok());
      paired();
    }
    // The board takes one frame per write: a frame longer than one write with
    // response carries is refused before anything is sent, and the link stays up.
    // The longest write carries 512 bytes whatever the MTU.
    for (size_t size : {size_t{513}, size_t{1500}}) {
      auto refused = (*link)->Write(std::string(size, '\x7f'));
      ASSERT_FALSE(refused.ok()) << size;
      EXPECT_EQ(refused.error().message(), "frame of " + std::to_string(size) +
                                               " bytes does not fit one Bluetooth write (at "
                                               "most 512 bytes)");
    }
    EXPECT_TRUE((*link)->Write(std::string(512, '\x7f')).ok());
    ASSERT_TRUE((*link)->Write(proto::pairFrame(pub, client)).ok());
    paired();
    EXPECT_TRUE((*link)->Close().ok());
    EXPECT_EQ((*link)->Write("x").error().message(), proto::kSessionLost);
    EXPECT_EQ(ble.busWatches(), 0);
  }
}

TEST_F(BluezTransport, DeviceDisconnectEndsTheLink) {
  fake({{"FAKE_BLUEZ_DROP_AFTER", "2"}});
  BLE ble;
  auto link = ble.Connect(base::Context::background(), scanOne(ble));
  ASSERT_TRUE(link.ok()) << link.error().message();
  proto::ClientId client{};
  proto::Nonce16 nonce{};
  ASSERT_TRUE((*link)->Write(proto::helloFrame(client, nonce)).ok());
  ASSERT_TRUE((*link)->Recv().recvFor(10s).has_value());
  (void)(*link)->Write(proto::helloFrame(client, nonce));  // the second frame: the board leaves
  // The queue ends (no more frames, closed), and writes say the session is lost.
  for (int i = 0; i < 100; i++) {
    auto f = (*link)->Recv().recvFor(100ms);
    if (!f && (*link)->Recv().closed()) break;
  }
  EXPECT_TRUE((*link)->Recv().closed());
  EXPECT_EQ((*link)->Write("x").error().message(), proto::kSessionLost);
  (void)(*link)->Close();
  EXPECT_EQ(ble.busWatches(), 0);
}

TEST_F(BluezTransport, HundredConnectionsLeaveNothingBehind) {
  fake();
  BLE ble;
  Found f = scanOne(ble);
  auto cycle = [&] {
    auto link = ble.Connect(base::Context::background(), f);
    ASSERT_TRUE(link.ok()) << link.error().message();
    proto::ClientId client{};
    proto::Nonce16 nonce{};
    ASSERT_TRUE((*link)->Write(proto::helloFrame(client, nonce)).ok());
    ASSERT_TRUE((*link)->Recv().recvFor(10s).has_value());
    ASSERT_TRUE((*link)->Close().ok());
  };
  cycle();  // the bus connection and its thread exist from here on
  int fds = openFds();
  auto rules = busMatchRules();
  for (int i = 0; i < 100; i++) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(ble.busWatches(), 0);
  if (rules) {
    EXPECT_EQ(busMatchRules(), rules);
  } else {
    std::fprintf(stderr, "this bus keeps no match-rule statistics; counted our own watches only\n");
  }
}

}  // namespace
}  // namespace tapline::carrier
