// Link extraction from README texts. The rules are strict on purpose: a README that
// names a malformed or a second, different link gives no link at all, so a typo or an
// injected line in the repository can never send users somewhere unexpected.

#include "rudix/links/links.h"

#include <vector>

namespace rudix::links {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Applies `link_of` to every piece that starts with `prefix`: all must give a link and
// all the same one.
template <typename LinkOf>
std::optional<std::string> single_link(std::string_view text, const std::string& prefix,
                                       LinkOf link_of) {
  std::optional<std::string> found;
  for (std::string_view piece : pieces(text)) {
    if (!piece.starts_with(prefix)) continue;
    std::optional<std::string> link = link_of(piece.substr(prefix.size()));
    if (!link || (found && *found != *link)) return std::nullopt;
    found = std::move(link);
  }
  return found;
}

}  // namespace

bool valid_android_version(std::string_view text) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (is_digit(c) && run < 5) {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0 && parts == 2;
}

std::optional<std::string> iphone_link(std::string_view text, const Hosts& hosts) {
  const std::string prefix = "https://" + hosts.testflight + "/join/";
  return single_link(text, prefix, [&](std::string_view rest) -> std::optional<std::string> {
    if (rest.size() != 8) return std::nullopt;
    for (char c : rest) {
      if (!is_alnum(c)) return std::nullopt;
    }
    return prefix + std::string(rest);
  });
}

std::optional<std::string> android_link(std::string_view text, const Hosts& hosts) {
  const std::string prefix = hosts.repository + "/releases/download/android-app-";
  return single_link(text, prefix, [&](std::string_view rest) -> std::optional<std::string> {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view version = rest.substr(0, slash);
    if (!valid_android_version(version)) return std::nullopt;
    std::string file = "orvena-ai-android-" + std::string(version) + "-oss.apk";
    if (rest.substr(slash + 1) != file) return std::nullopt;
    return hosts.repository + "/releases/tag/android-app-" + std::string(version);
  });
}

}  // namespace rudix::links
