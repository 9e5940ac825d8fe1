// HTTPS GET with libcurl, limited the way a best-effort background refresh should be:
// short deadlines, a size cap, HTTPS only, no redirects and no user configuration.

#include <curl/curl.h>

#include <mutex>

#include "rudix/links/links.h"

namespace rudix::links {

namespace {

constexpr long kConnectTimeoutSeconds = 2;
constexpr long kTotalTimeoutSeconds = 4;
constexpr const char* kUserAgent = "rudix-assistant-links";

struct Body {
  std::string data;
  bool too_large = false;
};

// The server may not announce its length (chunked answers), so the cap is enforced
// on the bytes as they arrive too; returning less than given aborts the transfer.
std::size_t collect(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body->data.size() + n > kMaxAnswerBytes) {
    body->too_large = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> get(const std::string& url, const std::string& ca_file) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Body body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/vnd.github+json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || body.too_large) return std::nullopt;
  return std::move(body.data);
}

}  // namespace

Fetch https_fetch(const Hosts& hosts) {
  return [ca = hosts.ca_file](const std::string& url) { return get(url, ca); };
}

}  // namespace rudix::links
