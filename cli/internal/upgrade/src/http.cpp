// HTTP GET through libcurl, bounded in time (the caller's context) and in size.

#include "base/strings.h"
#include "libraries.h"
#include "tapline/upgrade/upgrade.h"

namespace tapline::upgrade {

namespace {

// Streams the body of one GET to the caller's sink piece by piece instead of collecting it.
// httpGet keeps a Transfer on its stack and hands libcurl its address; while easy_perform runs,
// the callbacks read the limit and the context from it, and onBody notes there why it stopped. A
// callback can only tell libcurl to abort, so httpGet checks those notes before the result code to
// return the real cause.
struct Transfer {
  const CurlApi* api;
  const base::Context* ctx;
  int64_t limit;
  const std::function<base::Status(std::string_view)>* sink;
  CURL* curl;
  int64_t received = 0;
  bool tooLarge = false;
  std::optional<base::Error> sinkError;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long code = 0;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return 0;  // an error page is not the document; the status says why
  if (t->received == 0) {
    // A declared size over the cap is refused before a byte of it is stored.
    curl_off_t declared = -1;
    // Without a declared length this stays -1 and passes, so the running count below has to
    // enforce the limit.
    if (t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > t->limit) {
      t->tooLarge = true;
      return 0;
    }
  }
  // With limit 100 and 90 received, a chunk of 25 passes 10 bytes to the sink and then aborts. A
  // body of exactly 100 bytes succeeds.
  int64_t room = t->limit - t->received;
  size_t take = len;
  if (static_cast<int64_t>(len) > room) {
    take = static_cast<size_t>(room);
    t->tooLarge = true;
  }
  t->received += static_cast<int64_t>(take);
  if (take > 0) {
    if (auto st = (*t->sink)(std::string_view(data, take)); !st.ok()) {
      t->sinkError = st.error();
      return 0;
    }
  }
  // Any count other than len makes libcurl stop with CURLE_WRITE_ERROR.
  return t->tooLarge ? 0 : len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this even while no data arrives, so a stalled transfer can still be cancelled.
  return t->ctx->done() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace

base::Status httpGet(const base::Context& ctx, const std::string& url, int64_t limit,
                     const std::function<base::Status(std::string_view)>& sink) {
  TRY(const CurlApi* api, curlApi());
  if (auto err = ctx.err()) return err->wrap(url);
  std::unique_ptr<CURL, decltype(api->easy_cleanup)> curl(api->easy_init(), api->easy_cleanup);
  if (!curl) return base::Error(url + ": cannot start an HTTP client");
  Transfer t{api, &ctx, limit, &sink, curl.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  // The address comes from a downloaded list: it may name a web server and
  // nothing else (no local files, no other protocols), redirects included.
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  if (auto deadline = ctx.deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    // At least 1, because libcurl takes 0 as no timeout: a deadline that has just passed would
    // otherwise lift the bound.
    api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this onProgress would never run.
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(c, CURLOPT_USERAGENT, "tapline-upgrade");

  CURLcode rc = api->easy_perform(c);
  long code = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (t.tooLarge) return base::Error(kTooLarge, base::ErrorKind::kTooLarge);
  if (t.sinkError) return *t.sinkError;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.err()) return ctx.err()->wrap(url);
  // onBody refused the body of a non-200 answer, so the status explains more than the write error.
  if (rc == CURLE_WRITE_ERROR && code != 200)
    return base::Error(url + ": HTTP " + std::to_string(code));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : api->easy_strerror(rc);
    return base::Error(url + ": " + why);
  }
  // An error answer with an empty body never reaches onBody and ends with CURLE_OK.
  if (code != 200) return base::Error(url + ": HTTP " + std::to_string(code));
  return base::Ok();
}

}  // namespace tapline::upgrade
