#include <string>
#include <vector>

#include "base/strings.h"
#include "tapline/app/app.h"
#include "tapline/app/commands.h"

namespace tapline::app {

namespace {

constexpr size_t kDescColumn = 35;  // descriptions start in the 36th column
constexpr size_t kWidth = 100;      // long descriptions wrap here

// Splits text into lines of at most width bytes at spaces.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (auto& word : base::split(text, " ")) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The usage form indented by two; the description from the 36th column (or three
// spaces after a longer form), wrapped, its later lines under its first.
std::string formatHelpLine(const std::string& usage, const std::string& desc) {
  std::string line = "  " + usage;
  if (desc.empty()) return line + "\n";
  size_t column = line.size() < kDescColumn ? kDescColumn : line.size() + 3;
  line.resize(column, ' ');
  auto lines = wrap(desc, kWidth - kDescColumn);
  std::string out = line + lines[0] + "\n";
  for (size_t i = 1; i < lines.size(); i++) out += std::string(column, ' ') + lines[i] + "\n";
  return out;
}

}  // namespace

std::string helpText() {
  std::string out = "tapline: see and drive an iPhone through a Tapline board, over Bluetooth.\n\n";
  for (const auto& command : commands())
    for (const auto& line : command.help) out += formatHelpLine(line.usage, line.description);
  out += "\n--device ID or TAPLINE_DEVICE when several boards are around.\n";
  out +=
      "Android phone (board flashed --android): in the Orvena app, Settings \xE2\x80\xBA Board \xE2\x80\xBA "
      "Share screen with the computer.\n";
  return out;
}

}  // namespace tapline::app
