#include "intake.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace rudix::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// The page's heads are a few hundred bytes; one this large is not the page.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (a malformed one is kept as it is); in a query '+' is a space.
std::string percent_decoded(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Sets `slot` the first time; a second value marks the credentials as ambiguous.
void keep(std::optional<std::string>& slot, std::string value, Credentials& c) {
  if (slot) c.duplicate = true;
  slot = std::move(value);
}

void read_query(std::string_view query, Credentials& c) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key = percent_decoded(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), true);
    if (key == "token") keep(c.url_token, std::move(value), c);
    if (key == "code") keep(c.url_code, std::move(value), c);
  }
}

bool read_request_line(std::string_view line, Credentials& c) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.front() != '/') return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  c.method = std::string(method);
  auto q = target.find('?');
  c.path = percent_decoded(target.substr(0, q), false);
  if (q != std::string_view::npos) read_query(target.substr(q + 1), c);
  return true;
}

bool read_header_line(std::string_view line, Credentials& c) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  std::string name = lower(line.substr(0, colon));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "host") keep(c.host, std::move(value), c);
  if (name == "origin") keep(c.origin, std::move(value), c);
  if (name == lower(kTokenHeader)) keep(c.token, std::move(value), c);
  if (name == "cookie") keep(c.cookie_header, std::move(value), c);
  return true;
}

std::string refusal(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

std::optional<Head> parse_head(std::string_view text) {
  Head head;
  bool first = true;
  while (!text.empty() || first) {
    auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    if (first) {
      if (!read_request_line(line, head.credentials)) return std::nullopt;
      first = false;
      continue;
    }
    if (!read_header_line(line, head.credentials)) return std::nullopt;
  }
  return head;
}

struct Intake::Loop {
  struct Pending {
    int fd = -1;
    std::string received;
    Clock::time_point deadline;
    bool draining = false;  // answered and refused: read until the client is gone
  };

  int listen_fd = -1;
  int wake[2] = {-1, -1};
  IntakeOptions options;
  Gatekeeper* gate = nullptr;
  Deliver deliver;
  std::vector<Pending> pending;  // oldest first; only the loop's thread touches it

  ~Loop() {
    for (Pending& p : pending) close(p);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  static void close(Pending& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), poll_timeout_ms());
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      // Only the connections polled above: accepting appends to `pending`.
      const std::size_t polled = fds.size() - 2;
      for (std::size_t i = 0; i < polled; ++i) {
        if (fds[i + 2].revents) on_readable(pending[i]);
      }
      if (fds[1].revents & POLLIN) accept_all();
      expire(Clock::now());
      pending.erase(
          std::remove_if(pending.begin(), pending.end(), [](const Pending& p) { return p.fd < 0; }),
          pending.end());
    }
  }

  int poll_timeout_ms() const {
    if (pending.empty()) return -1;
    auto first = std::min_element(pending.begin(), pending.end(), [](auto& a, auto& b) {
                   return a.deadline < b.deadline;
                 })->deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count() + 1));
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest head still on its way makes room.
        if ((errno == EMFILE || errno == ENFILE) && drop_oldest()) continue;
        return;
      }
      // Answers are small: without this, delayed acknowledgements add tens of ms to each.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (live() >= options.max_pending) drop_oldest();
      pending.push_back({fd, {}, Clock::now() + options.header_deadline, false});
    }
  }

  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(pending.begin(), pending.end(), [](const Pending& p) { return p.fd >= 0; }));
  }

  bool drop_oldest() {
    for (Pending& p : pending) {
      if (p.fd >= 0) {
        close(p);
        return true;
      }
    }
    return false;
  }

  void on_readable(Pending& p) {
    if (p.fd < 0) return;
    char buf[4096];
    ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return close(p);
    if (p.draining) return;
    p.received.append(buf, static_cast<std::size_t>(n));
    auto end = p.received.find(kEndOfHead);
    if (end == std::string::npos) {
      if (p.received.size() > kMaxHead)
        refuse(p, refusal(431, "Request Header Fields Too Large", "head too large"));
      return;
    }
    if (end > kMaxHead)
      return refuse(p, refusal(431, "Request Header Fields Too Large", "head too large"));
    auto head = parse_head(std::string_view(p.received).substr(0, end));
    if (!head) return refuse(p, refusal(400, "Bad Request", "bad request"));
    Credentials& c = head->credentials;
    Verdict verdict = gate->admit(c);
    if (!permits(verdict.grant, c.method, c.path))
      return refuse(p, refusal(403, "Forbidden", "forbidden"));
    Admitted a{p.fd, std::move(p.received), std::move(c.method), std::move(c.path), verdict};
    p.fd = -1;
    deliver(std::move(a));
  }

  // Answers here and stops listening; the connection stays until the client has read
  // the answer and gone (or a deadline), so that closing with its request unread does
  // not reset the connection before the answer arrives.
  void refuse(Pending& p, const std::string& answer) {
    [[maybe_unused]] ssize_t sent = ::send(p.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(p.fd, SHUT_WR);
    p.draining = true;
    p.received.clear();
    p.deadline = Clock::now() + options.header_deadline;
  }

  void expire(Clock::time_point now) {
    for (Pending& p : pending) {
      if (p.fd >= 0 && p.deadline <= now) close(p);
    }
  }
};

Intake::Intake(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Intake::~Intake() {
  stop();
}

base::Result<std::unique_ptr<Intake>> Intake::start(int listen_fd, IntakeOptions options,
                                                    Gatekeeper& gate, Deliver deliver) {
  auto loop = std::make_unique<Loop>();
  if (::pipe2(loop->wake, O_NONBLOCK | O_CLOEXEC) != 0)
    return base::Error("bridge: cannot create a pipe");
  loop->listen_fd = listen_fd;
  loop->options = options;
  loop->gate = &gate;
  loop->deliver = std::move(deliver);
  std::unique_ptr<Intake> intake(new Intake(std::move(loop)));
  Loop* raw = intake->loop_.get();
  intake->thread_ = std::thread([raw] { raw->run(); });
  return intake;
}

void Intake::stop() {
  if (!thread_.joinable()) return;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(loop_->wake[1], &b, 1);
  thread_.join();
}

}  // namespace rudix::bridge
