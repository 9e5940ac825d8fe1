// `tapline upgrade`: installs the newest listed release over this executable.

#include <climits>
#include <cstdlib>

#include "base/json.h"
#include "base/platform.h"
#include "command_flags.h"
#include "tapline/app/app.h"
#include "tapline/upgrade/upgrade.h"

namespace tapline::app {

namespace {

// One context with this limit covers both fetching the version list and installing the release.
constexpr auto kUpgradeLimit = std::chrono::minutes(5);

// The executable with every symbolic link resolved, so that the rename replaces
// the file itself and not a link to it.
base::Result<std::string> resolvedExecutable(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    auto exe = base::executablePath();
    if (!exe.ok()) return exe.error();
    path = *exe;
  }
  // realpath also fails when the file does not exist, so a wrong path ends here and not in the
  // middle of an install.
  if (path.empty()) return base::Error("cannot find executable path");
  // realpath requires a caller's buffer to hold at least PATH_MAX bytes.
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return base::Error("cannot find executable path: " + path);
  return std::string(buf);
}

}  // namespace

void upgradeFlags(base::FlagSet& fs) {
  fs.addBool("check", false, "only report whether a newer version exists");
  fs.addBool("force", false, "install the latest even if it is not newer (or this is a dev build)");
}

// Fetches the version list, decides whether to go on, finds the build for this platform, installs
// it over the executable and then stops the daemon. Nothing on disk is touched here before the
// Install call.
int App::runUpgrade(const std::vector<std::string>& args) {
  auto fs = newFS();
  upgradeFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());

  auto ctx = base::Context::background().withTimeout(kUpgradeLimit);
  auto idx = upgrade::Fetch(ctx, upgrade::VersionsURL());
  if (!idx.ok()) return fail("could not read the version list: " + idx.error().message());
  const std::string& current = client.Version;
  const std::string& latest = idx->Latest;
  // A version that does not parse counts as a development build. It has no place in the order of
  // releases, so newer stays false and only --force installs.
  bool release = upgrade::ParseVersion(current).has_value();
  bool newer = release && upgrade::Compare(latest, current) > 0;

  // Tested before --force, so giving both flags only reports.
  if (fs.boolean("check")) {
    base::Json data{{"current", current}, {"latest", latest}, {"update_available", newer}};
    if (!release) data["note"] = "development build: tapline upgrade --force installs " + latest;
    return printLine(base::okEnvelope(data));
  }
  // With current and latest both 1.2.0, newer is false and the command succeeds with "already up
  // to date"; a development build fails with a hint instead. --force skips both, even when the
  // listed latest is older than the current version.
  if (!newer && !fs.boolean("force")) {
    if (!release)
      return fail("this is a development build (" + current +
                  "); tapline upgrade --force installs " + latest);
    return printLine(base::okEnvelope(
        base::Json{{"current", current}, {"latest", latest}, {"message", "already up to date"}}));
  }

  // Points into idx->Versions, so idx must stay alive and unchanged while rel is used. If a
  // version were listed twice, the last entry would win.
  const upgrade::Release* rel = nullptr;
  for (const auto& r : idx->Versions)
    if (r.Version == latest) rel = &r;
  if (!rel) return fail("version " + latest + " is not in the version list");
  std::string platform = upgrade::PlatformKey();
  auto asset = rel->Assets.find(platform);
  if (asset == rel->Assets.end())
    return fail("version " + latest + " has no build for " + platform);
  auto path = resolvedExecutable(exe);
  if (!path.ok()) return fail(path.error().message());
  auto installed = upgrade::Install(ctx, asset->second.URL, asset->second.SHA256, *path);
  if (!installed.ok()) {
    const auto& e = installed.error();
    if (e.permission)
      return fail(e.error.message() +
                  " (install the new version with the same rights as the old one)");
    return fail(e.error.message());
  }
  // A running process keeps the code it started with, so the daemon is stopped once the new file
  // is in place. A failed install returns earlier and leaves the daemon running.
  bool stopped = client.StopRunning();
  return printLine(base::okEnvelope(base::Json{
      {"previous", current}, {"version", latest}, {"path", *path}, {"daemon_stopped", stopped}}));
}

}  // namespace tapline::app
