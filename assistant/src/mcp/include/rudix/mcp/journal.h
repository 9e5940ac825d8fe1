#pragma once
// The backup journal in ~/.rudix-assistant/backups and the guarded write used for every
// file the registration replaces. A client's file is archived and the journal index saved
// before the file is written, so an interrupted apply always leaves a consistent original
// to go back to.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "rudix/error/error.h"
#include "rudix/mcp/client.h"

namespace rudix::mcp {

namespace fs = std::filesystem;

// One client's entry in index.json.
struct Record {
  std::optional<std::string> filename;       // archived copy of the file before our first change
  std::optional<std::string> original_sha;   // digest of that original (null: no file then)
  std::string updated_sha;                   // digest of what we last wrote
  std::optional<std::string> preceding_sha;  // digest just before our last re-apply
  bool keep_later_edits = false;             // someone else changed the file between our writes
  Json installed_entry;                      // the entry we last installed

  bool operator==(const Record& other) const;
};

using Index = std::map<ClientId, Record>;

// index.json text (two-space indentation, clients in enumeration order) and back.
std::string index_text(const Index& index);
error::Result<Index> parse_index(std::string_view text);

// Reads a file without following a link at its last component: none when it does not exist;
// config_write_failed when it cannot be read or is not a regular file.
error::Result<std::optional<std::string>> read_config(const fs::path& path);

// Replaces `path` with `bytes` only if it still holds `expected` (none: it must not exist),
// through a temporary file in the same folder, fsync and rename, then fsync of the folder.
// On any failure the target is untouched, the temporary file removed, and the error is
// config_write_failed without detail.
error::Status atomic(const fs::path& path, std::string_view bytes,
                     const std::optional<std::string>& expected);

// The original bytes a record refers to (none when the file did not exist then), read from
// the client's archive folder or its "active" folder and checked against the record's
// digest. Needs no lock: archived copies are never rewritten.
error::Result<std::optional<std::string>> original(const fs::path& home, ClientId id,
                                                   const Record& record);

class Journal {
 public:
  // Creates the journal folder, takes the exclusive lock on ".index.lock" (waiting for
  // another holder) and reads the index.
  static error::Result<Journal> open(const fs::path& home);
  // The index as it is now, without the lock.
  static error::Result<Index> snapshot(const fs::path& home);
  // open, but only when the journal exists and no other instance holds its lock; none
  // otherwise. Creates nothing.
  static error::Result<std::optional<Journal>> open_if_free(const fs::path& home);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;
  ~Journal();

  static fs::path folder_of(const fs::path& home);
  const fs::path& folder() const { return folder_; }
  const Index& index() const { return index_; }

  // Writes the index over index.json, only if the file still holds what was last read or
  // saved (a concurrent edit fails the save instead of being lost).
  error::Status save();
  // Archives `content` (none: nothing) under the client's folder; the archived path.
  error::Result<std::optional<fs::path>> archive(ClientId id, const fs::path& configPath,
                                                 const std::optional<std::string>& content);
  // The original bytes a record refers to, checked against its digest.
  error::Result<std::optional<std::string>> original(ClientId id, const Record& record) const;
  // Archives `before`, builds the client's new record (inheriting the original when our entry
  // is still in place) and saves the index. The archived path, if one was made.
  error::Result<std::optional<fs::path>> record(ClientId id, const fs::path& configPath,
                                                const std::optional<std::string>& before,
                                                std::string_view after, const Json& entry);
  error::Status forget(ClientId id);
  // Sets the client's record back to `record` (none: no record) and saves the index.
  error::Status put_back(ClientId id, const std::optional<Record>& record);
  // Removes the temporary files and scratch folders an interrupted run left in the journal
  // folder. Only with the lock held: then no run of ours is writing any.
  error::Status sweep_temporaries() const;
  // Keeps the newest 10 archived copies; the one the record names moves to "active".
  error::Status prune(ClientId id);

 private:
  Journal() = default;
  error::Result<fs::path> guarded(const fs::path& p) const;

  fs::path home_;
  fs::path folder_;
  std::optional<std::string> indexBytes_;
  Index index_;
  int lockFd_ = -1;
};

// Number of archived copies kept per client.
inline constexpr std::size_t kKeptCopies = 10;

}  // namespace rudix::mcp
