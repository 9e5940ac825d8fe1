// AI-client registration: detection, previews, apply, remove and restore, all under the
// back end's `mcp` lock.
#include "src/table.h"

namespace rudix::commands {

namespace {

// All or nothing: a single item that is not a string or not a known client fails the whole
// argument. Order and duplicates are kept, and an empty array gives an empty list.
base::Result<std::vector<mcp::ClientId>> client_ids(const nlohmann::json& v, const char* key) {
  if (!v.is_array()) return Args::wrong(key, "an array of client ids");
  std::vector<mcp::ClientId> out;
  for (const auto& item : v) {
    if (!item.is_string()) return Args::wrong(key, "an array of client ids");
    auto id = mcp::parse_client(item.get<std::string>());
    if (!id) return Args::wrong(key, "an array of client ids");
    out.push_back(*id);
  }
  return out;
}

// Absent and null both count as missing, but an empty array is accepted and passed on as no ids.
base::Result<std::vector<mcp::ClientId>> required_ids(const Args& a, const char* key) {
  const nlohmann::json* v = a.get(key);
  if (!v) return Args::missing(key);
  return client_ids(*v, key);
}

template <typename T>
Json mcp_array(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(mcp::to_json(i));
  return out;
}

// Runs `fn` with the registry under its lock.
template <typename F>
error::Result<Json> with_mcp(const Ctx& ctx, F fn) {
  // Held until fn has returned, so the registry serves one command at a time and the JSON is built
  // before another can change anything. A preview therefore never overlaps an apply or a restore.
  std::lock_guard lk(ctx.backend->mcp_mu);
  // Answers Internal for a back end without a registry, so fn can take a reference and need not
  // test for null.
  if (!ctx.backend->mcp) return error::fail(error::ErrorKind::Internal);
  return fn(*ctx.backend->mcp);
}

}  // namespace

// Arguments are decoded before the lock is taken, so a request with bad ids is refused at once
// even while another registry command is running. Apart from the snippet, the entries here run on
// the pool.
void add_mcp_commands(Table& t) {
  t.emplace_back("mcp_detect", Command{Where::Blocking, [](const Args&) -> base::Result<Body> {
                                         return Body([](const Ctx& ctx) {
                                           return with_mcp(ctx,
                                                           [](mcp::Mcp& m) -> error::Result<Json> {
                                                             // Detection can fail as a whole, in which case the
                                                             // command fails and no partial list is sent.
                                                             TRY(auto clients, mcp::detect(m));
                                                             return mcp_array(clients);
                                                           });
                                         });
                                       }});
  t.emplace_back("mcp_preview", Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                                          TRY(auto ids, required_ids(a, "clientIds"));
                                          // The body copies the ids because it runs after the
                                          // decoder has returned. The inner function may refer to
                                          // that copy, since with_mcp calls it before returning.
                                          return Body([ids](const Ctx& ctx) {
                                            return with_mcp(
                                                ctx, [&](mcp::Mcp& m) -> error::Result<Json> {
                                                  // Preview has no failure of its own to pass on, so
                                                  // its items go straight into the reply.
                                                  return mcp_array(mcp::preview(m, ids));
                                                });
                                          });
                                        }});
  t.emplace_back("mcp_apply", Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                                        TRY(auto ids, required_ids(a, "clientIds"));
                                        return Body([ids](const Ctx& ctx) {
                                          return with_mcp(
                                              ctx, [&](mcp::Mcp& m) -> error::Result<Json> {
                                                // An error from apply itself fails the command here;
                                                // otherwise the reply lists the results it returned.
                                                TRY(auto results, rudix::mcp::apply(m, ids));
                                                return mcp_array(results);
                                              });
                                        });
                                      }});
  t.emplace_back("mcp_remove", Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                                         // Kept optional so that two requests stay distinct:
                                         // leaving out "clientIds" or sending null passes no list
                                         // at all, while [] passes a list with nothing in it.
                                         std::optional<std::vector<mcp::ClientId>> ids;
                                         // A value that is present must still be a valid array of
                                         // ids; a bad one is an error and is not treated as
                                         // absent.
                                         if (const nlohmann::json* v = a.get("clientIds")) {
                                           TRY(auto given, client_ids(*v, "clientIds"));
                                           ids = std::move(given);
                                         }
                                         return Body([ids](const Ctx& ctx) {
                                           return with_mcp(
                                               ctx, [&](mcp::Mcp& m) -> error::Result<Json> {
                                                 TRY(auto results, rudix::mcp::remove(m, ids));
                                                 return mcp_array(results);
                                               });
                                         });
                                       }});
  t.emplace_back("mcp_restore_preview",
                 Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                           TRY(auto ids, required_ids(a, "clientIds"));
                           return Body([ids](const Ctx& ctx) {
                             return with_mcp(ctx, [&](mcp::Mcp& m) -> error::Result<Json> {
                               // Takes several ids at once, unlike mcp_restore_backup, which
                               // restores a single client.
                               return mcp_array(mcp::preview_restore(m, ids));
                             });
                           });
                         }});
  t.emplace_back("mcp_restore_backup",
                 Command{Where::Blocking, [](const Args& a) -> base::Result<Body> {
                           // The key is the singular "clientId" and holds one string. A name that
                           // parse_client does not know is refused below, before the registry is
                           // involved.
                           TRY(std::string key, a.str("clientId"));
                           auto id = mcp::parse_client(key);
                           if (!id) return Args::wrong("clientId", "a client id");
                           return Body([id = *id](const Ctx& ctx) {
                             return with_mcp(ctx, [&](mcp::Mcp& m) -> error::Result<Json> {
                               // A restore has no list to report: success is a null reply, and a
                               // failure is passed on as the command's error.
                               TRY_STATUS(mcp::restore_backup(m, id));
                               return Json(nullptr);
                             });
                           });
                         }});
  // Runs on the calling thread but still takes the registry lock, so it waits there while an apply
  // or another registry command is in progress.
  t.emplace_back("mcp_generic_snippet",
                 Command{Where::Inline, [](const Args&) -> base::Result<Body> {
                           return Body([](const Ctx& ctx) {
                             return with_mcp(ctx, [](mcp::Mcp& m) -> error::Result<Json> {
                               // The snippet is wrapped in an object under "json", so the reply is
                               // an object and not a bare value.
                               return Json{{"json", mcp::generic_snippet(m)}};
                             });
                           });
                         }});
}

}  // namespace rudix::commands
