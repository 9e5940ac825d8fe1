/*
 * Decides what a request may reach, in two steps. `admit` turns the credentials read from a head
 * into a verdict, trying the strongest proof first, and `permits` then tests that grant against a
 * method and path. Host and Origin must match before any secret is compared. The one-time codes
 * are the only state that changes, so the mutex covers just them.
 */
#include "access.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "rudix/bridge/bridge.h"

namespace rudix::bridge {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// Every code ever handed out stays spendable until used; a window or browser is opened
// a few times per run at most, so this many means something is minting them in a loop.
constexpr std::size_t kMaxUnspentCodes = 16;

// The size test must come first, since CRYPTO_memcmp reads `a.size()` bytes from both sides. Its
// time does not depend on where the bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool matches(const std::optional<std::string>& given, std::string_view secret) {
  return given && same_secret(*given, secret);
}

}  // namespace

bool is_api_path(std::string_view path) {
  return path == "/events" || path == "/invoke" || path.rfind("/invoke/", 0) == 0 ||
         path == kSessionPath;
}

bool permits(Grant grant, std::string_view method, std::string_view path) {
  switch (grant) {
    case Grant::Everything:
      return true;
    case Grant::PageAndSession:
      return method == "GET" && (!is_api_path(path) || path == kSessionPath);
    case Grant::PageFiles:
      return method == "GET" && !is_api_path(path);
    case Grant::None:
      break;
  }
  return false;
}

// The first cookie of that name wins, and the result points into `header`. For "a=1; b=2" and "b",
// the first pass drops "a=1" and the second trims " b=2" and returns "2".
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

Gatekeeper::Gatekeeper(std::string host, std::string origin, std::string token, std::string cookie)
    : host_(std::move(host)),
      origin_(std::move(origin)),
      token_(std::move(token)),
      cookie_(std::move(cookie)) {}

bool Gatekeeper::names_this_bridge(std::string_view host,
                                   const std::optional<std::string>& origin) const {
  return host == host_ && (!origin || *origin == origin_);
}

Verdict Gatekeeper::admit(const Credentials& c) {
  if (c.duplicate || !c.host || !names_this_bridge(*c.host, c.origin)) return {};
  if (matches(c.token, token_)) return {Grant::Everything, false};
  if (c.cookie_header) {
    auto value = cookie_value(*c.cookie_header, kCookieName);
    if (value && same_secret(*value, cookie_)) return {Grant::PageAndSession, false};
  }
  // The address of the first load: page files only, and the answer starts the session.
  if (!permits(Grant::PageFiles, c.method, c.path)) return {};
  if (matches(c.url_token, token_)) return {Grant::PageFiles, true};
  if (c.url_code && spend_code(*c.url_code)) return {Grant::PageFiles, true};
  return {};
}

base::Result<std::string> Gatekeeper::new_code() {
  TRY(std::string code, random_token());
  std::lock_guard lk(mu_);
  // With 16 codes unspent, a new one pushes out the oldest, which then no longer opens the page.
  if (codes_.size() >= kMaxUnspentCodes) codes_.erase(codes_.begin());
  codes_.push_back(code);
  return code;
}

// Search and erase share one lock, so two requests racing with the same code cannot both get in.
bool Gatekeeper::spend_code(std::string_view code) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(codes_.begin(), codes_.end(),
                         [&](const std::string& c) { return same_secret(c, code); });
  if (it == codes_.end()) return false;
  codes_.erase(it);
  return true;
}

}  // namespace rudix::bridge
