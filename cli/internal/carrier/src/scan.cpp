/*
 * Collects adverts by device id in a table and turns it into the list of boards. note() merges
 * each advert into its entry; boards() reads the result.
 */
#include "tapline/carrier/scan.h"

#include <set>

#include "base/strings.h"

namespace tapline::carrier {

// "Tapline 6AD5" gives "6ad5"; a name without a space, or whose last word isn't 4 bytes long,
// gives "".
std::string Suffix(const Found& f) {
  auto sp = f.Name.rfind(' ');
  if (sp == std::string::npos) return "";
  std::string last = f.Name.substr(sp + 1);
  if (last.size() != 4) return "";
  return base::toLower(last);
}

void note(SeenTable& table, const Advert& ad) {
  auto [it, fresh] = table.try_emplace(ad.id);
  seen& s = it->second;
  if (fresh) {
    s.found.Addr = ad.id;
    s.found.ref = ad.addr;
  }
  // An advert without a name leaves the name learned earlier.
  if (!ad.name.empty()) s.found.Name = ad.name;
  s.found.RSSI = ad.rssi;
  for (const auto& uuid : ad.services) {
    auto u = base::toLower(uuid);
    if (u == kCliService) s.cli = true;
    if (u == kAppService) s.app = true;
  }
}

std::vector<Found> boards(const SeenTable& table) {
  std::vector<Found> out;
  std::set<std::string> listed;
  for (const auto& [id, s] : table) {
    if (!s.cli) continue;
    Found f = s.found;
    if (f.Name.empty()) f.Name = "Tapline";
    listed.insert(Suffix(f));
    out.push_back(std::move(f));
  }
  // The second pass needs every suffix from the first: an app-only entry is left out when its
  // suffix is empty or already listed.
  for (const auto& [id, s] : table) {
    if (s.cli || !s.app) continue;
    auto suffix = Suffix(s.found);
    if (suffix.empty() || listed.count(suffix)) continue;
    Found f = s.found;
    f.AppOnly = true;
    listed.insert(suffix);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tapline::carrier
