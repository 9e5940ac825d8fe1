#include "rudix/bridge/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "access.h"
#include "intake.h"

namespace rudix::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// A page that stops reading its stream loses it (and reconnects) rather than letting
// events pile up without bound.
constexpr std::size_t kMaxQueuedEvents = 4096;
constexpr std::size_t kMaxRequestBody = 4u << 20;
// How long one read of a request body, or one write of an answer, may wait for the
// other side; a stream nobody reads ends after this.
constexpr std::chrono::milliseconds kIoTimeout{5000};
constexpr int kListenBacklog = 128;

// One admitted connection as the HTTP library reads and writes it: the bytes the intake
// already took off the socket come first. The socket is non-blocking; every wait is a
// poll with kIoTimeout.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string received) : fd_(fd), received_(std::move(received)) {}

  bool is_readable() const override { return pos_ < received_.size() || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < received_.size()) {
      size_t n = std::min(size, received_.size() - pos_);
      std::memcpy(ptr, received_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    return io(POLLIN, [&] { return ::recv(fd_, ptr, size, 0); });
  }

  ssize_t write(const char* ptr, size_t size) override {
    return io(POLLOUT, [&] { return ::send(fd_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events) const {
    pollfd p{fd_, events, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(kIoTimeout.count()));
    while (n < 0 && errno == EINTR);
    return n > 0;
  }

  template <class Op>
  ssize_t io(short events, Op op) {
    auto end = Clock::now() + kIoTimeout;
    for (;;) {
      ssize_t n = op();
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (Clock::now() >= end || !wait(events)) return -1;
    }
  }

  template <class Name>
  void address(Name name, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int fd_;
  std::string received_;
  std::size_t pos_ = 0;
};

// The HTTP library's parsing, routing and answers for connections the intake admitted.
class Router final : public httplib::Server {
 public:
  // Runs the one request `a` holds; the connection closes after its answer.
  void serve(Admitted& a) {
    ConnectionStream stream(a.fd, std::move(a.received));
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
  // The library ends streamed answers once its listening socket is gone; ours is not its
  // own, so it is told here whether the bridge still serves.
  void serving(int listen_fd) { svr_sock_ = listen_fd; }
  void stopping() { svr_sock_ = INVALID_SOCKET; }
};

// The connection a worker is serving right now, for the routing checks.
thread_local const Admitted* t_serving = nullptr;

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

base::Result<int> listen_on(const std::string& host, int port, int* bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    return base::Error("bridge: cannot listen on " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("bridge: cannot listen on " + host);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return base::Error("bridge: cannot listen on " + host);
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Reply bridge_error(std::string_view text) {
  return Reply{kBridgeError, nlohmann::json{{"bridgeError", std::string(text)}}.dump()};
}

std::string content_security_policy(std::string_view origin) {
  return "default-src 'self'; connect-src 'self' " + std::string(origin) +
         "; img-src 'self' data:; style-src 'self'";
}

std::string sse_frame(std::string_view name, const nlohmann::ordered_json& payload) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  // One line: dump() without indentation never emits a raw line feed.
  out += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "\n\n";
  return out;
}

base::Result<std::string> random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::Error("secure random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

struct Bridge::Impl {
  struct Stream {
    std::deque<std::string> queue;  // guarded by Impl::mu
    bool closed = false;            // guarded by Impl::mu
    int fd = -1;                    // open while the stream is listed in Impl::streams
  };
  // The event stream a stream worker is serving right now.
  static thread_local std::shared_ptr<Stream> t_stream;

  Handler* handler = nullptr;
  AssetTable assets;
  Options options;
  int port = 0;
  int listen_fd = -1;
  std::string host;    // what the Host header must say
  std::string origin;  // what an Origin header may say
  std::string csp;
  std::unique_ptr<Gatekeeper> gate;

  Router router;
  std::unique_ptr<Intake> intake;
  // Commands and event streams run on pools of their own, so that streams (which last
  // as long as their page) never take the workers that commands need.
  std::unique_ptr<httplib::ThreadPool> commands;
  std::unique_ptr<httplib::ThreadPool> stream_pool;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Streams waiting for or running on the stream pool, oldest first; guarded by mu.
  std::list<std::shared_ptr<Stream>> streams;
  bool stopping = false;  // guarded by mu

  // The routing check, on the request as the HTTP library parsed it: what the intake let
  // in must be what is about to run.
  bool still_allowed(const httplib::Request& req) const {
    return t_serving && req.get_header_value_count("Host") == 1 &&
           req.get_header_value_count("Origin") <= 1 &&
           gate->names_this_bridge(req.get_header_value("Host"),
                                   req.has_header("Origin")
                                       ? std::optional<std::string>(req.get_header_value("Origin"))
                                       : std::nullopt) &&
           permits(t_serving->verdict.grant, req.method, req.path);
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) const {
    std::string_view path = req.path;
    if (path == "/") path = "/index.html";
    path.remove_prefix(1);
    for (const Asset& a : assets) {
      if (a.path == path) {
        res.set_content(a.data.data(), a.data.size(),
                        std::string(content_type_for(a.path)).c_str());
        return;
      }
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
  }

  // The stream was listed when its connection was admitted (see deliver).
  void open_stream(httplib::Response& res) {
    if (!t_stream) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::shared_ptr<Stream> stream = t_stream;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
          std::string out;
          {
            std::unique_lock lk(mu);
            cv.wait_for(lk, options.ping,
                        [&] { return stopping || stream->closed || !stream->queue.empty(); });
            if (stopping || stream->closed) return false;
            if (stream->queue.empty()) {
              out = ": ping\n\n";
            } else {
              for (auto& f : stream->queue) out += f;
              stream->queue.clear();
            }
          }
          return sink.write(out.data(), out.size());
        });
  }

  // Ends a stream now, even one stuck writing to a page that does not read. Under mu,
  // while the stream is listed (its connection is still open).
  static void end_stream(Stream& s) {
    s.closed = true;
    ::shutdown(s.fd, SHUT_RDWR);
  }

  void emit(std::string_view name, const nlohmann::ordered_json& payload) {
    std::string frame = sse_frame(name, payload);
    {
      std::lock_guard lk(mu);
      for (auto& s : streams) {
        if (s->queue.size() >= kMaxQueuedEvents) {
          s->closed = true;
          continue;
        }
        s->queue.push_back(frame);
      }
    }
    cv.notify_all();
  }

  void run(Admitted& a) {
    t_serving = &a;
    router.serve(a);
    t_serving = nullptr;
    close_connection(a.fd);
  }

  void run_stream(Admitted& a, const std::shared_ptr<Stream>& stream) {
    t_serving = &a;
    t_stream = stream;
    router.serve(a);
    t_stream = nullptr;
    t_serving = nullptr;
    {
      std::lock_guard lk(mu);
      streams.remove(stream);  // before its connection closes: see end_stream
    }
    close_connection(a.fd);
  }

  // Hands an admitted connection to its pool. An event stream is listed at once, so
  // that at the stream limit the oldest one, running or waiting, makes room: the newest
  // is the page that is looking.
  void deliver(Admitted a) {
    auto job = std::make_shared<Admitted>(std::move(a));
    if (job->method != "GET" || job->path != "/events") {
      commands->enqueue([this, job] { run(*job); });
      return;
    }
    auto stream = std::make_shared<Stream>();
    stream->fd = job->fd;
    stream->queue.push_back(": open\n\n");  // lets the page (and tests) see the stream is live
    {
      std::lock_guard lk(mu);
      if (stopping) return close_connection(job->fd);
      std::size_t live = 0;
      for (auto& s : streams) live += s->closed ? 0 : 1;
      for (auto it = streams.begin(); live >= options.streams && it != streams.end(); ++it) {
        if ((*it)->closed) continue;
        end_stream(**it);
        --live;
      }
      streams.push_back(stream);
    }
    cv.notify_all();
    stream_pool->enqueue([this, job, stream] { run_stream(*job, stream); });
  }

  void install_routes() {
    router.set_payload_max_length(kMaxRequestBody);
    router.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!still_allowed(req)) {
        res.status = kForbidden;
        res.set_content("forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (t_serving->verdict.set_cookie) {
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + gate->cookie() +
                                         "; HttpOnly; SameSite=Strict; Path=/");
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    router.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", csp);
      res.set_header("X-Content-Type-Options", "nosniff");
      // The first URL carries a secret: never pass it on.
      res.set_header("Referrer-Policy", "no-referrer");
      if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    });
    router.Post(R"(/invoke/([A-Za-z0-9_]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  Reply r = handler->invoke(req.matches[1].str(), req.body);
                  res.status = r.status;
                  res.set_content(r.body, "application/json");
                });
    router.Get("/events",
               [this](const httplib::Request&, httplib::Response& res) { open_stream(res); });
    // The page asks for its token here after every load, so a reload keeps its session.
    router.Get(std::string(kSessionPath), [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"token", gate->token()}}.dump(), "application/json");
    });
    router.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
  }

  void shutdown() {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      for (auto& s : streams) end_stream(*s);
    }
    cv.notify_all();
    if (intake) intake->stop();
    router.stopping();
    // Both pools finish what they were given: commands already running run to their end.
    if (stream_pool) stream_pool->shutdown();
    if (commands) commands->shutdown();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }
};

thread_local std::shared_ptr<Bridge::Impl::Stream> Bridge::Impl::t_stream;

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  stop();
}

base::Result<std::unique_ptr<Bridge>> Bridge::start(Handler& handler, AssetTable assets,
                                                    Options options) {
  // A page that goes away mid-stream must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->handler = &handler;
  impl->assets = assets;
  impl->options = options;
  TRY(std::string token, random_token());
  TRY(std::string cookie, random_token());
  TRY(impl->listen_fd, listen_on(options.host, options.port, &impl->port));
  impl->host = options.host + ":" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  impl->csp = content_security_policy(impl->origin);
  impl->gate = std::make_unique<Gatekeeper>(impl->host, impl->origin, token, cookie);
  impl->install_routes();
  impl->router.serving(impl->listen_fd);
  impl->commands = std::make_unique<httplib::ThreadPool>(std::max<std::size_t>(1, options.workers));
  impl->stream_pool =
      std::make_unique<httplib::ThreadPool>(std::max<std::size_t>(1, options.streams));
  IntakeOptions intake;
  intake.header_deadline = options.header_deadline;
  intake.max_pending = options.max_pending;
  Impl* raw = impl.get();
  TRY(impl->intake, Intake::start(impl->listen_fd, intake, *impl->gate,
                                  [raw](Admitted a) { raw->deliver(std::move(a)); }));
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

int Bridge::port() const {
  return impl_->port;
}
const std::string& Bridge::token() const {
  return impl_->gate->token();
}
std::string Bridge::origin() const {
  return impl_->origin;
}
std::string Bridge::url() const {
  return impl_->origin + "/?token=" + impl_->gate->token();
}
base::Result<std::string> Bridge::launch_url() {
  TRY(std::string code, impl_->gate->new_code());
  return impl_->origin + "/?code=" + code;
}

void Bridge::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  impl_->emit(name, payload);
}

std::size_t Bridge::streams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

void Bridge::stop() {
  if (impl_) impl_->shutdown();
}

}  // namespace rudix::bridge
