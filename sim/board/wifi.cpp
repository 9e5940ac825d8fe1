/*
 * Runs a loopback TCP listener that is switched on and off by the Wi-Fi mode. One thread accepts
 * connections and gives each link a thread of its own, which feeds incoming frames to the board
 * until the link ends. Stopping closes the links, waits for the threads and then withdraws the
 * address from the board.
 */
#include "wifi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "tapline/carrier/stream.h"

namespace sim::board {

WifiServer::~WifiServer() {
  stop();
}

void WifiServer::apply(const base::Json& net) {
  std::string mode = net.value("mode", "off");
  if (mode == "sta" || mode == "ap") {
    start();
  } else {
    stop();
  }
}

void WifiServer::start() {
  std::lock_guard lk(mu_);
  // Applying a listening mode again keeps the current socket, port and links.
  if (listenFd_ >= 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof a;
  // getsockname puts the port really bound into a, which matters when port_ is 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Not reachable over Wi-Fi then: an empty address keeps the CLI from dialling
    // whatever else holds the port.
    std::fprintf(stderr, "tapline-sim: wifi: cannot listen on 127.0.0.1:%d: %s\n", port_,
                 base::errnoText(errno).c_str());
    if (fd >= 0) ::close(fd);
    board_.setWifiAddress("", 0);
    return;
  }
  listenFd_ = fd;
  // Cleared before the thread starts, or acceptLoop could return at once after an earlier stop.
  stopping_ = false;
  acceptor_ = std::thread([this, fd] { acceptLoop(fd); });
  board_.setWifiAddress(reportIp_, ntohs(a.sin_port));
}

// The threads are moved out under the lock but joined without it: acceptLoop takes mu_ itself, so
// joining it while holding the lock could deadlock.
void WifiServer::stop() {
  std::thread acceptor;
  std::list<std::thread> servers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    acceptor.swap(acceptor_);
    for (auto& l : links_) (void)l->Close();  // their serve loops end
    servers.swap(servers_);
  }
  if (acceptor.joinable()) acceptor.join();
  for (auto& t : servers) {
    // A link's own thread may have asked for this (through "net"); it ends by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself.
      t.detach();
    } else {
      t.join();
    }
  }
  std::lock_guard lk(mu_);
  links_.clear();
  // Closed only after the acceptor has been joined, so it never polls a descriptor number that has
  // been reused.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    board_.setWifiAddress("", 0);
  }
}

void WifiServer::dropLinks() {
  std::lock_guard lk(mu_);
  for (auto& l : links_) (void)l->Close();
}

void WifiServer::acceptLoop(int listenFd) {
  while (!stopping_) {
    pollfd p{listenFd, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto link = tapline::carrier::wrapStream(fd);
    std::lock_guard lk(mu_);
    // Checked again under the lock, because stop() may have emptied the lists since the accept; a
    // thread added now would miss its join.
    if (stopping_) {
      (void)link->Close();
      break;
    }
    links_.push_back(link);
    servers_.emplace_back([this, link] { serve(link); });
  }
}

void WifiServer::serve(std::shared_ptr<tapline::proto::Link> link) {
  auto id = board_.addLink([link](std::string_view f) { return link->Write(f); }, "wifi");
  while (auto frame = link->Recv().recv()) {
    if (!board_.onFrame(id, *frame)) break;
  }
  board_.removeLink(id);
  (void)link->Close();
}

}  // namespace sim::board
