// The daemon's verbs in one table, and the few handlers too small for a file of
// their own.

#include "base/strings.h"
#include "tapline/verbs/verbs.h"

namespace tapline::verbs {

using base::Json;

namespace {

Response version(const base::Context&, Env& env, const Request&) {
  return Response::Ok(Json{{"version", env.setup.Version}});
}

// The server stops once this reply has gone out.
Response stop(const base::Context&, Env&, const Request&) {
  return Response::Ok(Json{{"message", "daemon stopping"}});
}

// A board's own result as a reply: its data, or its error's text.
template <typename T>
Response reply(const base::Result<T>& r) {
  if (!r.ok()) return Response::Fail(r.error().message());
  return Response::Ok(*r);
}

Response pair(const base::Context& ctx, Env& env, const Request& req) {
  return reply(env.boards.pair(ctx, req.device));
}

Response unpair(const base::Context&, Env& env, const Request& req) {
  return reply(env.boards.unpair(req.device));
}

Response devices(const base::Context& ctx, Env& env, const Request&) {
  return reply(env.boards.devices(ctx));
}

std::vector<Verb> makeTable() {
  std::vector<Verb> t = {
      {.name = "version", .serve = version},
      {.name = "stop", .serve = stop},
      {.name = "pair", .serve = pair},
      {.name = "unpair", .serve = unpair},
      {.name = "devices", .serve = devices},
      {.name = "info",
       .onBoard = [](const base::Context&, Env& env, Board& b,
                     const Request&) { return info(env, b); }},
      {.name = "send",
       .onBoard = [](const base::Context& ctx, Env&, Board& b,
                     const Request& req) { return send(ctx, b, req.text); }},
      {.name = "screenshot",
       .onBoard = [](const base::Context& ctx, Env& env, Board& b,
                     const Request& req) { return screenshot(ctx, env, b, req); }},
      {.name = "calibrate",
       .onBoard = [](const base::Context& ctx, Env& env, Board& b,
                     const Request&) { return calibrate(ctx, env, b); }},
      {.name = "net",
       .onBoard = [](const base::Context& ctx, Env&, Board& b,
                     const Request& req) { return net(ctx, b, req.text); }},
      {.name = "boardlog",
       .onBoard = [](const base::Context& ctx, Env&, Board& b,
                     const Request&) { return boardlog(ctx, b); }},
      {.name = "listen",
       .onBoard = [](const base::Context& ctx, Env& env, Board& b,
                     const Request& req) { return listen(ctx, env, b, req.text); }},
      {.name = "screencapture",
       .stream = [](const base::Context& ctx, Env&, Board& b, const Request& req,
                    const StreamWriter& out) { screencapture(ctx, b, req, out); }},
  };
  for (std::string_view name : {"tap", "longpress", "swipe", "text", "keys", "button"})
    t.push_back({.name = name, .onBoard = io, .check = checkIoRequest});
  return t;
}

}  // namespace

const std::vector<Verb>& Table() {
  static const std::vector<Verb> table = makeTable();
  return table;
}

const Verb* Find(std::string_view name) {
  for (const auto& v : Table())
    if (v.name == name) return &v;
  return nullptr;
}

Response info(Env& env, Board& b) {
  auto [status, age] = b.Status();
  Json data = status;
  data["id"] = b.ID;
  data["name"] = b.Name;
  auto l = env.setup.Config->GetListen();
  data["listen"] = Json{{"on", l.on}, {"mode", l.mode == "local" ? "local" : "phone"}};
  if (age >= 0) data["age_ms"] = age;
  return Response::Ok(data);
}

Response send(const base::Context& ctx, Board& b, const std::string& text) {
  // The pointer cannot know what a raw command did to its position.
  b.forgetPointer();
  // A raw command gets a bound of its own: a board that never answers must not
  // hold the caller forever.
  auto reply = b.Send(ctx.withTimeout(kSendLimit), text);
  if (!reply.ok()) return Response::Fail(reply.error().message());
  return Response::Ok(Json{{"reply", rawReplyWithoutPassword(text, *reply)}});
}

}  // namespace tapline::verbs
