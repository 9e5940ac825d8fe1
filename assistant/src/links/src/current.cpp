/*
 * Keeps one link table behind a mutex: refreshed tables enter through `offer`, which never lets
 * the version go back, and lookups work on a copy from `get`.
 */
#include "rudix/links/current.h"

namespace rudix::links {

LinkManifest CurrentLinks::get() const {
  std::lock_guard lock(mu_);
  return table_;
}

LinkManifest CurrentLinks::offer(const std::optional<LinkManifest>& refreshed) {
  std::lock_guard lock(mu_);
  // An equal version is taken too: 100 replaces 100, while 99 is dropped.
  if (refreshed && refreshed->version >= table_.version) table_ = *refreshed;
  return table_;
}

LinkManifest CurrentLinks::refresh_command(const std::filesystem::path& home, bool mock,
                                           const Fetch& fetch, const Hosts& hosts) {
  if (mock) return get();
  // The slow part runs without the lock; only the swap is guarded.
  return offer(refresh(home, fetch, hosts));
}

error::Result<std::string> CurrentLinks::resolve(std::string_view id,
                                                 std::optional<std::string_view> expected) const {
  // Also fails when `expected` differs from this table's URL, so a caller still holding the
  // built-in URL succeeds below.
  auto url = target(get(), id, expected);
  if (url.ok()) return url;
  return target(builtin(), id, expected);
}

}  // namespace rudix::links
