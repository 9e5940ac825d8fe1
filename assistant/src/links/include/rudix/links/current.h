#pragma once
// The back end's current link table: starts as the built-in one and only moves forward.

#include <mutex>

#include "rudix/links/links.h"

namespace rudix::links {

class CurrentLinks {
 public:
  CurrentLinks() : table_(builtin()) {}

  LinkManifest get() const;
  // Takes a refreshed table when it is at least as new as the current one; the current
  // table afterwards.
  LinkManifest offer(const std::optional<LinkManifest>& refreshed);
  // `links_refresh`: in mock mode the network is never touched.
  LinkManifest refresh_command(const std::filesystem::path& home, bool mock, const Fetch& fetch,
                               const Hosts& hosts = default_hosts());
  // `open_external`'s lookup: the current table first, then the built-in one.
  error::Result<std::string> resolve(std::string_view id,
                                     std::optional<std::string_view> expected) const;

 private:
  mutable std::mutex mu_;
  LinkManifest table_;  // guarded by mu_
};

}  // namespace rudix::links
