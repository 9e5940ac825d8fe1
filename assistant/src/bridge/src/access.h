#pragma once
// Who may do what on the bridge. Every request must name the bridge in its Host header
// and come from no other origin; then one of these lets it in:
//  - the token in the X-Rudix-Token header: everything;
//  - the session cookie: the page's files, and GET /session, which tells the page its
//    token again (so that a reload keeps working without the token in any address);
//  - on a GET of a page file only: the token, or an unspent one-time code, in the URL
//    of the first load. The answer sets the session cookie.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rudix::bridge {

inline constexpr std::string_view kTokenHeader = "X-Rudix-Token";
inline constexpr std::string_view kCookieName = "rudix_session";
inline constexpr std::string_view kSessionPath = "/session";

// `s` without the spaces and tabs at either end (header values are read this way).
std::string_view trim(std::string_view s);

// What a request may reach.
enum class Grant { None, PageFiles, PageAndSession, Everything };

struct Verdict {
  Grant grant = Grant::None;
  bool set_cookie = false;  // the answer starts the session
};

// What a request brings, as read from its head. `duplicate` is set when Host, Origin,
// the token header or Cookie appears more than once: which one counts would be a guess.
struct Credentials {
  std::string method;
  std::string path;  // decoded, without the query
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token;
  std::optional<std::string> cookie_header;
  std::optional<std::string> url_token;
  std::optional<std::string> url_code;
  bool duplicate = false;
};

// The paths that reach the back end rather than the page's files.
bool is_api_path(std::string_view path);

// Whether `grant` covers `method` on `path`.
bool permits(Grant grant, std::string_view method, std::string_view path);

// The value of cookie `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// The bridge's secrets and the rules above. Thread-safe.
class Gatekeeper {
 public:
  Gatekeeper(std::string host, std::string origin, std::string token, std::string cookie);

  // What `c` may reach (Grant::None when refused). A one-time code is spent only when it
  // is what lets the request in.
  Verdict admit(const Credentials& c);

  // Host and Origin name this bridge (an absent Origin is a same-origin request).
  bool names_this_bridge(std::string_view host, const std::optional<std::string>& origin) const;

  // A new one-time code for the address a window or browser first loads.
  base::Result<std::string> new_code();

  const std::string& token() const { return token_; }
  const std::string& cookie() const { return cookie_; }

 private:
  bool spend_code(std::string_view code);

  const std::string host_;
  const std::string origin_;
  const std::string token_;
  const std::string cookie_;
  std::mutex mu_;
  std::vector<std::string> codes_;  // unspent; guarded by mu_
};

}  // namespace rudix::bridge
