#pragma once
// A stand-in for BlueZ on a private bus, for tests: it owns "org.bluez" and shows one
// adapter with one board behind it, whose CLI service carries the simulated board's
// protocol engine. What it does on the bus follows what the transport relies on:
// ObjectManager, discovery that makes the device appear and report RSSI, Connect and
// Disconnect, the three characteristics with WriteValue, AcquireWrite, AcquireNotify
// and StartNotify, and the limits a real controller has (value length per MTU).

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "tapline/carrier/gatt_chunks.h"

namespace sim::bluez {

enum class Adapter { on, off, none };
// What one advertisement of the board offers: the CLI service (a CLI may connect)
// and the phone app's service, or the app's alone (both Bluetooth slots are held).
enum class Offer { cliAndApp, appOnly };
enum class Notify { fd, value };

struct Settings {
  Adapter adapter = Adapter::on;
  bool refuseConnect = false;
  int dropAfter = 0;  // disconnect on the N-th frame from the CLI, unanswered (0 = never)
  uint16_t mtu = 517;
  std::chrono::milliseconds notifyDelay{0};  // pause before every notification
  Notify notify = Notify::fd;
  int16_t rssi = -52;
  // What each discovery hears, in order; the last one repeats. The board's service
  // data says what it offers now, while Device1.UUIDs keeps every service BlueZ ever
  // saw (the CLI's included), as BlueZ's device cache does.
  std::vector<Offer> offers{Offer::cliAndApp};
  // Benchmarks: a frame of type kFloodFrame from the CLI asks for a burst of frames
  // back instead of going to the board.
  bool flood = false;
};

// 0x7E, count (2 bytes, little-endian), size (2 bytes): count frames of size bytes
// (type 0x7E, then filler) come back as notifications.
inline constexpr unsigned char kFloodFrame = 0x7E;

using Props = std::map<std::string, sdbus::Variant>;
using Ifaces = std::map<std::string, Props>;

class FakeBluez {
 public:
  FakeBluez(sdbus::IConnection& conn, Settings settings, board::Board& board, std::string name);
  ~FakeBluez();

  // Connections accepted so far (a test reads it through the adapter's "Connections").
  int connections() const { return connections_.load(); }

 private:
  struct Session;  // one connection of the CLI

  void exportRoot();
  void exportAdapter();
  void exportDevice();
  void exportGatt();

  void startDiscovery();
  static std::map<std::string, sdbus::Variant> serviceData(Offer offer);
  void connect();
  void disconnect();  // also what the board's end does when a drop fault fires
  // Hands a written value to the board's worker as one frame. False once the link
  // ended (the caller stops reading).
  bool onWrite(const std::string& which, std::string_view value);
  // The board's own thread: frames from the CLI are handled there, never on the
  // bus thread, as the firmware acknowledges a write before it acts on it.
  void work();
  void handle(board::Board::LinkId link, const std::string& frame);
  base::Status toCli(std::string_view frame);
  std::tuple<sdbus::UnixFd, uint16_t> acquire(bool forNotify);
  void readWrites(int fd);

  sdbus::IConnection& conn_;
  const Settings settings_;
  board::Board& board_;
  const std::string name_;
  const std::string adapterPath_ = "/org/bluez/hci0";
  const std::string devicePath_;
  const std::string servicePath_, writePath_, notifyPath_, fastPath_;

  // device_ and below exist once discovery first heard the board.
  std::unique_ptr<sdbus::IObject> root_, adapter_, device_, service_;
  std::unique_ptr<sdbus::IObject> write_, notify_, fast_;

  std::mutex mu_;
  bool discovering_ = false;          // guarded by mu_
  bool deviceShown_ = false;          // guarded by mu_
  int16_t rssi_ = 0;                  // guarded by mu_
  Offer offer_ = Offer::cliAndApp;    // guarded by mu_; what the last advertisement offered
  size_t discoveries_ = 0;            // guarded by mu_
  bool connected_ = false;            // guarded by mu_
  bool notifying_ = false;            // guarded by mu_ (StartNotify)
  int notifyFd_ = -1;                 // guarded by mu_; our end of AcquireNotify
  std::vector<uint8_t> value_;        // guarded by mu_; last notified value
  board::Board::LinkId link_ = -1;    // guarded by mu_
  int framesIn_ = 0;                  // guarded by mu_
  std::vector<std::thread> readers_;  // guarded by mu_; one per AcquireWrite descriptor
  std::vector<int> writeFds_;         // guarded by mu_; our ends of AcquireWrite
  std::deque<std::pair<board::Board::LinkId, std::string>> inbox_;  // guarded by mu_
  std::condition_variable inboxCv_;                                 // with mu_
  bool stopping_ = false;                                           // guarded by mu_
  std::thread worker_;
  std::mutex notifyMu_;  // keeps the pieces of one frame together on the way out
  std::atomic<int> connections_{0};
};

}  // namespace sim::bluez
