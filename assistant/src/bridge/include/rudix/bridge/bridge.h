#pragma once
// The page's way into the back end: a small HTTP server on the loopback address.
//
//   POST /invoke/<command>  JSON object of named arguments -> the command's reply
//   GET  /events            Server-Sent Events: every event emitted, to every open page
//   GET  / and other paths  the embedded page assets
//
//   GET  /session           {"token": ...} for the page's session cookie
//
// Every request must name the bridge itself in its Host header ("127.0.0.1:PORT"),
// must not come from a page of another origin, and must carry the per-launch token as
// the X-Rudix-Token header. Page assets also open with the session cookie, which the
// first load gets for the token or a one-time code in its URL; with that cookie the
// page asks /session for its token, so a reload keeps the session and the token is
// never in an address after start-up. Anything else is answered 403 before any handler
// runs. No CORS headers are ever sent.
//
// One thread reads every request head, with a deadline for the whole head, and answers
// refusals itself: a client that sends its head slowly, or lacks the token, never holds
// a worker. Commands and event streams run on pools of their own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "rudix/bridge/assets.h"

namespace rudix::bridge {

// What a command invocation answers: an HTTP status and a JSON text.
struct Reply {
  int status = 200;
  std::string body;
};

// HTTP statuses of the protocol.
inline constexpr int kOk = 200;
inline constexpr int kBridgeError = 400;  // {"bridgeError": "..."}
inline constexpr int kForbidden = 403;
inline constexpr int kCommandFailed = 409;  // the AppError object

// {"bridgeError": text} with status 400.
Reply bridge_error(std::string_view text);

// Runs named commands. Called on the server's worker threads, several at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Reply invoke(std::string_view command, std::string_view body) = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // How often an idle event stream gets a ": ping" comment.
  std::chrono::milliseconds ping{15000};
  // Threads that run commands, one command each.
  std::size_t workers = 32;
  // Event streams served at once; one more ends the oldest.
  std::size_t streams = 8;
  // A request's whole head must have arrived this long after its connection opened.
  std::chrono::milliseconds header_deadline{3000};
  // Connections whose heads are still on their way; one more drops the oldest.
  std::size_t max_pending = 256;
};

class Bridge {
 public:
  // Binds, then serves on a thread of its own until stop() or destruction.
  static base::Result<std::unique_ptr<Bridge>> start(Handler& handler, AssetTable assets,
                                                     Options options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const;
  const std::string& token() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  // origin + "/?token=" + token: the start-up address for a caller that also needs the
  // token itself (--no-window prints it on standard output).
  std::string url() const;
  // origin + "/?code=" + a new one-time code: the address a window or browser opens.
  // The code gets one page load in; the page then asks /session for the token.
  base::Result<std::string> launch_url();

  // Queues one event for every open stream; never blocks on a slow page.
  void emit(std::string_view name, const nlohmann::ordered_json& payload);
  // Event streams open right now.
  std::size_t streams() const;

  void stop();

  struct Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the system's secure source, as 64 lowercase hex digits.
base::Result<std::string> random_token();

// The policy the page runs under: only its own origin for scripts, styles, fetches.
std::string content_security_policy(std::string_view origin);

// "event: NAME\ndata: JSON\n\n" with the JSON on one line.
std::string sse_frame(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace rudix::bridge
