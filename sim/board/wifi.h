#pragma once
// The simulated board's Wi-Fi side: once it has "joined" a network or opened its
// hotspot it takes TCP links on loopback (the only network it can reach), each a
// link to the board with a session of its own.

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "board.h"
#include "tapline/proto/frames.h"

namespace sim::board {

class WifiServer {
 public:
  // port 0 picks a free one; the board reports it in its status as "wport".
  // reportIp is the address the board gives as its own (it always listens on
  // loopback): another one makes it unreachable, "0.0.0.0" a board without one.
  WifiServer(Board& board, int port, std::string reportIp = "127.0.0.1")
      : board_(board), port_(port), reportIp_(std::move(reportIp)) {}
  ~WifiServer();

  // Listens while the Wi-Fi mode is "sta" or "ap", stops otherwise.
  void apply(const base::Json& net);
  // Ends every Wi-Fi link now (the board keeps listening).
  void dropLinks();

 private:
  void start();
  void stop();
  void acceptLoop(int listenFd);
  void serve(std::shared_ptr<tapline::proto::Link> link);

  Board& board_;
  const int port_;
  const std::string reportIp_;
  std::mutex mu_;
  int listenFd_ = -1;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;                                    // guarded by mu_
  std::list<std::shared_ptr<tapline::proto::Link>> links_;  // guarded by mu_
  std::list<std::thread> servers_;                          // guarded by mu_
};

}  // namespace sim::board
