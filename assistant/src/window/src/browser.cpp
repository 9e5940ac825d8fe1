/*
 * Writes a small page that forwards to a given address, hands it to the desktop's opener, and
 * builds the user agent and start-up trace texts. open_in_browser gets the page from
 * write_launch_page and passes on nothing but its path; the page stays on disk after success.
 */
#include <iostream>
#include <string_view>

#include "base/files.h"
#include "base/opener.h"
#include "rudix/paths/guard.h"
#include "rudix/window/window.h"

namespace rudix::window {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = ".rudix-assistant";
constexpr const char* kLaunchPageName = "open-page.html";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kLaunchPageMode = 0600;

// The result goes inside double-quoted attributes, where a bare quote would end the value early:
// a&b"c becomes a&amp;b&quot;c. Single quotes pass unchanged, so it does not suit single-quoted
// attributes.
std::string html_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Error guard_refused(const fs::path& path) {
  return base::Error("cannot write " + path.string() + " safely");
}

}  // namespace

base::Result<fs::path> write_launch_page(const fs::path& home, std::string_view url) {
  const fs::path folder = home / kFolderName;
  const fs::path page = folder / kLaunchPageName;
  // The guard comes before makeDirs, so a refused path leaves no new folder behind.
  if (!paths::checked(home, page).ok()) return guard_refused(page);
  TRY_STATUS(base::makeDirs(folder.string(), kFolderMode));
  const std::string target = html_escaped(url);
  const std::string text =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      target +
      "\">\n"
      "<title>鲁迪助手</title></head>\n"
      "<body><p><a href=\"" +
      target + "\">鲁迪助手</a></p></body></html>\n";
  TRY_STATUS(base::writeFileAtomic(page.string(), text, kLaunchPageMode));
  return page;
}

base::Result<fs::path> open_in_browser(const std::string& url, const fs::path& home) {
  TRY(fs::path page, write_launch_page(home, url));
  if (auto st = base::openWithDesktop(page.string()); !st.ok()) {
    std::error_code ec;
    // After a failure the caller gets no path to clean up, so the page is removed here. The
    // error_code form keeps a failed removal from throwing and hiding the opener's error.
    fs::remove(page, ec);
    return st.error();
  }
  return page;
}

std::string user_agent_token(std::string_view version) {
  return std::string(kUserAgentProduct) + "/" + std::string(user_agent_version(version));
}

std::string trace_line(std::chrono::steady_clock::duration since_start, std::string_view what) {
  // The cast drops fractions, so 1.9 milliseconds prints as 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  return "rudix-window: " + std::to_string(ms) + " ms " + std::string(what);
}

void trace(const WindowSpec& spec, std::string_view what) {
  if (spec.trace) std::cerr << trace_line(std::chrono::steady_clock::now() - spec.started, what) << std::endl;
}

}  // namespace rudix::window
