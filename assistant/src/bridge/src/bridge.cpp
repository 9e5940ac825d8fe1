#include "rudix/bridge/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/strings.h"

namespace rudix::bridge {

namespace {

constexpr std::string_view kTokenHeader = "X-Rudix-Token";
constexpr std::string_view kCookieName = "rudix_session";
// A page that stops reading its stream loses it (and reconnects) rather than letting
// events pile up without bound.
constexpr std::size_t kMaxQueuedEvents = 4096;
constexpr std::size_t kMaxRequestBody = 4u << 20;

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name)
      return trim(part.substr(eq + 1));
  }
  return std::nullopt;
}

bool is_api_path(std::string_view path) {
  return path == "/events" || path.rfind("/invoke/", 0) == 0 || path == "/invoke";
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
  };

  Handler* handler = nullptr;
  AssetTable assets;
  Options options;
  std::string token;
  std::string cookie;  // value of the session cookie, as secret as the token
  int port = 0;
  std::string host;    // what the Host header must say
  std::string origin;  // what an Origin header may say
  std::string csp;

  httplib::Server server;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Stream>> streams;  // guarded by mu
  bool stopping = false;                       // guarded by mu

  bool allowed(const httplib::Request& req, bool* set_cookie) const {
    if (req.get_header_value("Host") != host) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin) return false;
    if (req.has_header(std::string(kTokenHeader).c_str()) &&
        same_secret(req.get_header_value(std::string(kTokenHeader).c_str()), token))
      return true;
    // Page assets only: the first load brings the token in its URL; what that page
    // then loads by itself (script and style tags cannot send headers) brings the cookie.
    if (req.method != "GET" || is_api_path(req.path)) return false;
    if (req.has_param("token") && same_secret(req.get_param_value("token"), token)) {
      *set_cookie = true;
      return true;
    }
    const std::string cookies = req.get_header_value("Cookie");
    auto c = cookie_value(cookies, kCookieName);
    return c && same_secret(*c, cookie);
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

  void open_stream(httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    stream->queue.push_back(": open\n\n");  // lets the page (and tests) see the stream is live
    {
      std::lock_guard lk(mu);
      streams.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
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
        },
        [this, stream](bool) {
          std::lock_guard lk(mu);
          streams.remove(stream);
        });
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

  void install_routes() {
    server.set_payload_max_length(kMaxRequestBody);
    // Replies are small: without this, delayed acknowledgements add tens of ms to each.
    server.set_tcp_nodelay(true);
    std::size_t workers = options.workers;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      bool set_cookie = false;
      if (!allowed(req, &set_cookie)) {
        res.status = kForbidden;
        res.set_content("forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (set_cookie) {
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie +
                                         "; HttpOnly; SameSite=Strict; Path=/");
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", csp);
      res.set_header("X-Content-Type-Options", "nosniff");
      // The first URL carries the token: never pass it on.
      res.set_header("Referrer-Policy", "no-referrer");
      if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
    });
    server.Post(R"(/invoke/([A-Za-z0-9_]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  Reply r = handler->invoke(req.matches[1].str(), req.body);
                  res.status = r.status;
                  res.set_content(r.body, "application/json");
                });
    server.Get("/events",
               [this](const httplib::Request&, httplib::Response& res) { open_stream(res); });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
  }

  void shutdown() {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
    }
    cv.notify_all();
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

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
  TRY(impl->token, random_token());
  TRY(impl->cookie, random_token());
  impl->install_routes();
  if (options.port == 0) {
    impl->port = impl->server.bind_to_any_port(options.host);
  } else {
    impl->port = impl->server.bind_to_port(options.host, options.port) ? options.port : -1;
  }
  if (impl->port <= 0) return base::Error("bridge: cannot listen on " + options.host);
  impl->host = options.host + ":" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  impl->csp = content_security_policy(impl->origin);
  Impl* raw = impl.get();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([raw, returned] {
    raw->server.listen_after_bind();
    *returned = true;
  });
  // stop() is a no-op until the server loop runs: wait for it, or an early stop would
  // leave the accept thread blocked for good.
  while (!impl->server.is_running() && !*returned)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

int Bridge::port() const {
  return impl_->port;
}
const std::string& Bridge::token() const {
  return impl_->token;
}
std::string Bridge::origin() const {
  return impl_->origin;
}
std::string Bridge::url() const {
  return impl_->origin + "/?token=" + impl_->token;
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
