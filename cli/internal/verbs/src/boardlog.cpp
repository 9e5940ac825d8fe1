// "boardlog": the board's own log, fetched page by page, and its last reset.

#include "base/strings.h"
#include "tapline/verbs/verbs.h"
#include "tapline/proto/commands.h"

namespace tapline::verbs {

namespace {

constexpr int kPageSize = 200;  // bytes a board sends per page
// A 40 KB ring of text at most: the bound keeps a board that always claims more
// from holding the request for ever.
constexpr int kMaxPages = 200;
constexpr const char* kNoLog = "this firmware keeps no log (needs 0.2.3 or later)";

}  // namespace

std::string unescapeBoardLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out.push_back(next == 'n' ? '\n' : next);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

base::Result<BoardLogPage> parseBoardLogPage(std::string_view page) {
  auto bad = [&] { return base::Error("bad log page " + base::quote(page)); };
  size_t first = page.find(' ');
  if (first == std::string_view::npos) return bad();
  size_t second = page.find(' ', first + 1);
  std::string_view next = page.substr(0, first);
  std::string_view total = page.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  auto n = base::parseInt(next);
  auto t = base::parseInt(total);
  if (!n || !t) return bad();
  BoardLogPage out{*n, *t, ""};
  if (second != std::string_view::npos) out.text = unescapeBoardLog(page.substr(second + 1));
  return out;
}

Response boardlog(const base::Context& ctx, Board& c) {
  auto crash = c.Send(ctx.withTimeout(kSendLimit), std::string(proto::cmd::kCrash));
  std::string crashText = crash.ok() ? *crash : "";
  std::string log;
  long long offset = 0;
  for (int page = 0; page < kMaxPages; page++) {
    auto asked = c.Ask(ctx.withTimeout(kSendLimit), std::string(proto::cmd::kLogs) + " " +
                                                        std::to_string(offset) + " " +
                                                        std::to_string(kPageSize));
    // No answer at all (a dropped link, no reply in time) says nothing about the
    // firmware: only a board that answers the first page with an error is old.
    if (!asked.ok()) return Response::Fail(asked.error().message());
    auto reply = c.readReply(*asked);
    if (!reply.ok()) {
      if (page == 0)
        return Response::Ok(base::Json{{"crash", crashText}, {"log", ""}, {"note", kNoLog}});
      return Response::Fail(reply.error().message());
    }
    auto parsed = parseBoardLogPage(*reply);
    if (!parsed.ok()) return Response::Fail(parsed.error().message());
    log += parsed->text;
    if (parsed->next >= parsed->total || parsed->next == offset) break;
    offset = parsed->next;
  }
  return Response::Ok(base::Json{{"crash", crashText}, {"log", log}});
}

}  // namespace tapline::verbs
