#include "rudix/mcp/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"
#include "rudix/paths/guard.h"

namespace rudix::mcp {

namespace {

using error::ErrorKind;

error::AppError write_failed() {
  return error::fail(ErrorKind::ConfigWriteFailed);
}

std::optional<std::string> digest_of(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return digest(*bytes);
}

bool folder_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a client's file after the path guard: none when it does not exist.
error::Result<std::optional<std::string>> read_guarded(const Mcp& mcp, const fs::path& file) {
  TRY(fs::path checkedPath, paths::checked(mcp.home, file));
  return read_config(checkedPath);
}

error::Result<std::string> snippet_of(ClientId id, const std::optional<std::string>& bytes) {
  TRY(auto current, client_entry(id, bytes));
  return snippet(id, current);
}

void clear_previews(Mcp& mcp) {
  mcp.applyPreviews.clear();
  mcp.previewErrors.clear();
  mcp.restorePreviews.clear();
}

// Creates the missing folders of `folder` below the home as the clients do on their first
// run (mode 0777 less the umask), each one through the path guard.
error::Status create_client_folders(const fs::path& home, const fs::path& folder) {
  TRY(fs::path checkedFolder, paths::checked(home, folder));
  fs::path at = home;
  for (const auto& part : checkedFolder.lexically_relative(home)) {
    at /= part;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return write_failed();
    if (!folder_exists(at)) return write_failed();
  }
  return error::ok();
}

// The body of preview for one client; fills `row` and returns what apply must re-check.
// A client that is installed but has not made its folder yet (a fresh install) gets the
// folder and the file from apply, as its own tool would make them.
error::Result<ApplyPreview> preview_one(const Mcp& mcp, ClientId id, ConfigPatch& row) {
  fs::path file = path(mcp, id);
  Json want = desired(mcp, id);
  TRY(row.after, snippet(id, want));
  if (auto link = link_on_path(mcp.home, file)) {
    // Writing would replace the link with a file, or change a file elsewhere that the
    // person keeps on purpose; the page says so and offers the snippet instead.
    row.link = link->string();
    return error::AppError::make(ErrorKind::ConfigWriteFailed, "symbolic link: " + *row.link);
  }
  TRY(fs::path checkedPath, paths::checked(mcp.home, file));
  if (!installed(mcp, id, checkedPath)) return error::fail(ErrorKind::ClientNotInstalled);
  TRY(auto bytes, read_config(checkedPath));
  TRY(row.before, snippet_of(id, bytes));
  return ApplyPreview{digest_of(bytes), std::move(want)};
}

error::Result<std::optional<fs::path>> apply_one(Mcp& mcp, Journal& journal, ClientId id) {
  if (auto err = mcp.previewErrors.find(id); err != mcp.previewErrors.end()) {
    error::AppError e = err->second;
    mcp.previewErrors.erase(err);
    return e;
  }
  auto found = mcp.applyPreviews.find(id);
  if (found == mcp.applyPreviews.end()) return write_failed();
  ApplyPreview seen = std::move(found->second);
  mcp.applyPreviews.erase(found);

  fs::path file = path(mcp, id);
  TRY(fs::path checkedPath, paths::checked(mcp.home, file));
  if (!installed(mcp, id, checkedPath)) return error::fail(ErrorKind::ClientNotInstalled);
  TRY(auto bytes, read_config(checkedPath));
  Json want = desired(mcp, id);
  if (digest_of(bytes) != seen.digest || !same_value(want, seen.desired)) return write_failed();

  TRY(auto current, client_entry(id, bytes));
  if (current && same_value(*current, want)) return std::optional<fs::path>();

  if (id == ClientId::ClaudeCode && mcp.claudeCli) {
    TRY_STATUS(confirm_cli_shape(*mcp.claudeCli, want, journal.folder(), mcp.cliTimeout));
  }
  TRY(std::string text, client_edit(id, bytes, want));
  if (!bytes) TRY_STATUS(create_client_folders(mcp.home, checkedPath.parent_path()));
  std::optional<Record> previous;
  if (auto old = journal.index().find(id); old != journal.index().end()) previous = old->second;
  TRY(auto archived, journal.record(id, checkedPath, bytes, text, want));
  if (mcp.stageHook) mcp.stageHook("recorded");
  if (auto written = atomic(checkedPath, text, bytes); !written.ok()) {
    // Nothing was written: the journal goes back to what it said before, so the client is
    // not reported as managed for a change it never got.
    (void)journal.put_back(id, previous);
    return written.error();
  }
  TRY_STATUS(journal.prune(id));
  return archived;
}

// Puts a client's file back as the journal's record says, keeping what the user changed
// since when the record asks for it.
error::Status undo(Mcp& mcp, Journal& journal, ClientId id) {
  auto rec = journal.index().find(id);
  if (rec == journal.index().end()) return error::ok();
  auto seen = mcp.restorePreviews.find(id);
  if (seen == mcp.restorePreviews.end()) return write_failed();
  RestorePreview preview = std::move(seen->second);
  mcp.restorePreviews.erase(seen);
  if (!(rec->second == preview.record)) return write_failed();
  const Record record = rec->second;

  TRY(RestorePlan plan, restore_plan(mcp, id, record));
  if (digest_of(plan.current) != preview.digest) return write_failed();
  TRY(fs::path file, paths::checked(mcp.home, path(mcp, id)));

  if (!plan.current) {
    if (plan.target) TRY_STATUS(atomic(file, *plan.target, std::nullopt));
    TRY_STATUS(journal.forget(id));
    if (plan.target) TRY_STATUS(journal.prune(id));
    return error::ok();
  }
  if (plan.target && *plan.target == *plan.current) return journal.forget(id);

  TRY(auto archived, journal.archive(id, file, plan.current));
  (void)archived;
  if (plan.target) {
    TRY_STATUS(atomic(file, *plan.target, plan.current));
  } else {
    TRY(auto again, read_config(file));
    if (again != plan.current) return write_failed();
    if (::unlink(file.c_str()) != 0) return write_failed();
  }
  TRY_STATUS(journal.forget(id));
  return journal.prune(id);
}

}  // namespace

void sweep_leftovers(const Mcp& mcp) {
  auto opened = Journal::open_if_free(mcp.home);
  if (!opened.ok() || !opened->has_value()) return;
  Journal& journal = **opened;
  (void)journal.sweep_temporaries();

  // Our temporary copies next to the clients' files carry our mark; nothing else there is
  // ours to remove.
  std::set<fs::path> folders;
  for (ClientId id : kAllClients) folders.insert(path(mcp, id).parent_path());
  for (const auto& folder : folders) {
    if (!paths::checked(mcp.home, folder).ok()) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_temp_name(it->path().filename().string(), kTempMark)) continue;
      if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
      ::unlink(it->path().c_str());
    }
  }

  // A record whose file still holds the original it names was saved by a run that stopped
  // before writing: nothing of ours is in the file, so there is nothing to manage.
  for (ClientId id : kAllClients) {
    auto rec = journal.index().find(id);
    if (rec == journal.index().end() || rec->second.preceding_sha) continue;
    auto current = read_guarded(mcp, path(mcp, id));
    if (!current.ok()) continue;
    auto sha = digest_of(*current);
    if (sha == rec->second.original_sha && sha != rec->second.updated_sha) (void)journal.forget(id);
  }
}

std::vector<ConfigPatch> preview(Mcp& mcp, const std::vector<ClientId>& clients) {
  clear_previews(mcp);
  std::vector<ConfigPatch> rows;
  for (ClientId id : clients) {
    ConfigPatch row;
    row.clientId = id;
    row.path = path(mcp, id).string();
    row.method = id == ClientId::ClaudeCode && mcp.claudeCli ? "cli" : "file";
    auto seen = preview_one(mcp, id, row);
    if (seen.ok()) {
      mcp.applyPreviews[id] = std::move(*seen);
    } else {
      row.error = seen.error();
      mcp.previewErrors[id] = seen.error();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

error::Result<std::vector<ApplyResult>> apply(Mcp& mcp, const std::vector<ClientId>& clients) {
  TRY(Journal journal, Journal::open(mcp.home));
  std::vector<ApplyResult> out;
  for (ClientId id : clients) {
    ApplyResult r;
    r.clientId = id;
    auto done = apply_one(mcp, journal, id);
    r.ok = done.ok();
    if (!done.ok()) {
      r.error = done.error();
    } else if (done->has_value()) {
      r.backupPath = (*done)->string();
    }
    out.push_back(std::move(r));
  }
  return out;
}

error::Result<RestorePlan> restore_plan(const Mcp& mcp, ClientId id, const Record& record) {
  TRY(auto originalBytes, original(mcp.home, id, record));
  TRY(auto current, read_guarded(mcp, path(mcp, id)));
  RestorePlan plan{current, std::nullopt};
  if (!current && !originalBytes) return plan;

  auto currentSha = digest_of(current);
  if (current && (current == originalBytes ||
                  (!record.keep_later_edits &&
                   (currentSha == record.updated_sha || currentSha == record.preceding_sha)))) {
    plan.target = originalBytes;
    return plan;
  }

  TRY(auto now, client_entry(id, current));
  TRY(auto then, client_entry(id, originalBytes));
  if ((!now && !then) || (now && then && same_value(*now, *then))) {
    plan.target = current;
    return plan;
  }
  bool precededByUs = currentSha && currentSha == record.preceding_sha;
  if (!now) {
    if (!precededByUs) return write_failed();
  } else if (!same_value(*now, record.installed_entry) && !precededByUs) {
    return write_failed();  // the user replaced our entry with their own
  }
  TRY(std::string text, client_edit(id, current, then));
  plan.target = std::move(text);
  return plan;
}

std::vector<ConfigPatch> preview_restore(Mcp& mcp, const std::vector<ClientId>& clients) {
  clear_previews(mcp);
  auto index = Journal::snapshot(mcp.home);
  std::vector<ConfigPatch> rows;
  for (ClientId id : clients) {
    ConfigPatch row;
    row.clientId = id;
    row.path = path(mcp, id).string();
    row.method = "file";
    auto fill = [&]() -> error::Status {
      if (!index.ok()) return index.error();
      auto rec = index->find(id);
      if (rec == index->end()) return write_failed();
      TRY(RestorePlan plan, restore_plan(mcp, id, rec->second));
      TRY(row.before, snippet_of(id, plan.current));
      TRY(row.after, snippet_of(id, plan.target));
      row.removeFile = !plan.target && plan.current;
      mcp.restorePreviews[id] = RestorePreview{rec->second, digest_of(plan.current)};
      return error::ok();
    };
    auto filled = fill();
    if (!filled.ok()) row.error = filled.error();
    rows.push_back(std::move(row));
  }
  return rows;
}

error::Result<std::vector<ApplyResult>> remove(
    Mcp& mcp, const std::optional<std::vector<ClientId>>& clients) {
  mcp.applyPreviews.clear();
  mcp.previewErrors.clear();
  TRY(Journal journal, Journal::open(mcp.home));
  std::vector<ClientId> targets;
  if (clients) {
    targets = *clients;
  } else {
    for (const auto& [id, rec] : journal.index()) targets.push_back(id);
  }
  std::vector<ApplyResult> out;
  for (ClientId id : targets) {
    ApplyResult r;
    r.clientId = id;
    auto done = undo(mcp, journal, id);
    r.ok = done.ok();
    if (!done.ok()) r.error = done.error();
    out.push_back(std::move(r));
  }
  return out;
}

error::Status restore_backup(Mcp& mcp, ClientId id) {
  mcp.applyPreviews.erase(id);
  mcp.previewErrors.erase(id);
  TRY(Journal journal, Journal::open(mcp.home));
  return undo(mcp, journal, id);
}

}  // namespace rudix::mcp
