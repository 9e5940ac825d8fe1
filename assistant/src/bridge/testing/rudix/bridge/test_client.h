#pragma once
// Test helpers that talk to a running bridge the way the page does: commands with the
// token header, and the event stream read in the background.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace rudix::bridge::testing {

struct HttpReply {
  int status = -1;  // -1: no answer at all
  std::string body;
  httplib::Headers headers;
  nlohmann::json json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
};

class Client {
 public:
  Client(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // How long a command may take to be answered before the reply counts as none.
  void set_timeout(std::chrono::seconds t) { timeout_ = t; }

  // POST /invoke/<command> with the token header; `extra` headers may replace Host etc.
  HttpReply invoke(const std::string& command,
                   const nlohmann::json& args = nlohmann::json::object(),
                   httplib::Headers extra = {}, bool with_token = true) const {
    httplib::Headers h = std::move(extra);
    if (with_token && !h.count("X-Rudix-Token")) h.emplace("X-Rudix-Token", token_);
    return post_raw("/invoke/" + command, args.dump(), h);
  }

  HttpReply post_raw(const std::string& path, const std::string& body,
                     const httplib::Headers& h) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(timeout_);
    auto r = c.Post(path.c_str(), h, body, "application/json");
    return wrap(r);
  }

  HttpReply get(const std::string& path, const httplib::Headers& h = {}) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return wrap(c.Get(path.c_str(), h));
  }

  const std::string& token() const { return token_; }
  int port() const { return port_; }

 private:
  static HttpReply wrap(const httplib::Result& r) {
    if (!r) return {};
    return HttpReply{r->status, r->body, r->headers};
  }
  int port_;
  std::string token_;
  std::chrono::seconds timeout_{120};
};

struct Event {
  std::string name;
  nlohmann::json data;
};

// Reads GET /events in a thread and keeps every event it parses.
class EventReader {
 public:
  EventReader(int port, std::string token, httplib::Headers extra = {}) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(std::chrono::seconds(60));
    thread_ = std::thread([this, token = std::move(token), extra = std::move(extra)] {
      httplib::Client& c = *client_;
      httplib::Headers h = extra;
      if (!token.empty()) h.emplace("X-Rudix-Token", token);
      auto r = c.Get(
          "/events", h,
          [this](const httplib::Response& res) {
            std::lock_guard lk(mu_);
            status_ = res.status;
            cv_.notify_all();
            return res.status == 200;
          },
          [this](const char* data, size_t len) {
            std::lock_guard lk(mu_);
            buffer_.append(data, len);
            parse();
            cv_.notify_all();
            return !stop_;
          });
      std::lock_guard lk(mu_);
      if (status_ < 0 && r) status_ = r->status;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventReader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    client_->stop();  // closes the socket so the blocked read returns now
    thread_.join();
  }

  // Waits until the stream has answered (its status, or -1 when it never did).
  int wait_open(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] {
      return (status_ == 200 && opened_) || ended_ || (status_ > 0 && status_ != 200);
    });
    return status_;
  }

  // Waits until `pred` holds for the events seen so far; returns whether it did.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until at least `n` comment blocks (": open", ": ping") have arrived.
  bool wait_comments(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return comments_ >= n; });
  }
  int comments() {
    std::lock_guard lk(mu_);
    return comments_;
  }

 private:
  void parse() {  // under mu_
    for (;;) {
      auto end = buffer_.find("\n\n");
      if (end == std::string::npos) return;
      std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (block.rfind(":", 0) == 0) {
        ++comments_;
        opened_ = true;
        continue;
      }
      Event e;
      std::size_t pos = 0;
      while (pos <= block.size()) {
        auto nl = block.find('\n', pos);
        std::string line =
            block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0)
          e.data = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      events_.push_back(std::move(e));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;         // guarded by mu_
  std::vector<Event> events_;  // guarded by mu_
  int comments_ = 0;           // guarded by mu_
  int status_ = -1;            // guarded by mu_
  bool opened_ = false;        // guarded by mu_
  bool ended_ = false;         // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
};

// One plain TCP connection to the bridge, for clients that misbehave on purpose:
// heads sent a byte at a time, streams never read.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether all of `data` went out (false once the bridge has closed the connection).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the bridge closes the connection or `timeout` passes (a limit for a
  // broken bridge, not a measurement); returns what came and whether it was closed.
  std::pair<std::string, bool> read_until_closed(std::chrono::milliseconds timeout) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {out, false};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {out, true};
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Keeps heads coming a byte at a time, never finishing them, until destroyed: the way a
// client that does not know the token can try to wear the bridge down.
class Dribbler {
 public:
  Dribbler(int port, int connections) {
    const std::string head =
        "POST /invoke/progress_save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nX-Slow: ";
    for (int i = 0; i < connections; ++i) {
      conns_.push_back(std::make_unique<RawConnection>(port));
      conns_.back()->send(head);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : conns_) c->send("a");
        // The pace of the attack (a byte per connection per round), not a wait for the bridge.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Dribbler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens `n` event streams with the token that nobody ever reads.
inline std::vector<std::unique_ptr<RawConnection>> unread_streams(int port,
                                                                  const std::string& token,
                                                                  std::size_t n) {
  const std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Rudix-Token: " + token + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawConnection>(port));
    out.back()->send(head);
  }
  return out;
}

}  // namespace rudix::bridge::testing
