#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "tapline/app/app.h"

namespace tapline::app {

namespace {

constexpr size_t kDescColumn = 35;  // descriptions start in the 36th column
constexpr size_t kWidth = 100;      // long descriptions wrap here

const std::vector<std::pair<std::string, std::string>>& usageForms() {
  static const std::vector<std::pair<std::string, std::string>> forms = {
      {"devices", "boards nearby"},
      {"pair | unpair", "pair this computer (within 3 min of plugging the board in)"},
      {"screenshot [--format png|jpeg] [--quality N] [--scale F] [--max-size N] [--output PATH|-]", ""},
      {"io tap X,Y [--aim [--strict]] [--count N]",
       "coordinates are screenshot pixels; --count 2 double-taps"},
      {"io longpress X,Y [--duration MS]", ""},
      {"io swipe X1,Y1,X2,Y2", ""},
      {"io text 'TEXT'", "ASCII; Chinese is typed as pinyin"},
      {"io keys COMBO", "enter, esc, tab, backspace, space, up, cmd+a, ..."},
      {"io button HOME", ""},
      {"screencapture --format h264|mjpeg", "video to stdout"},
      {"device info", "board status"},
      {"net", "the CLI's link (BLE or Wi-Fi) and the board's Wi-Fi"},
      {"net via auto|ble", "auto: move to Wi-Fi when this computer reaches the board (default)"},
      {"net join",
       "the board joins your Wi-Fi: asks for its name and password, sends them over Bluetooth, then "
       "moves the link to Wi-Fi (the iPhone mirrors over it too)"},
      {"net join SSID [PASSWORD]", "the same, non-interactive"},
      {"net hotspot", "the board opens its own hotspot again"},
      {"calibrate", "measure the pointer (automatic on the first tap)"},
      {"listen", "what the iPhone played in the last 30 s, as words (or why it can't be heard)"},
      {"listen on|off", "hear the phone's sound while it mirrors (off by default)"},
      {"listen mode phone|local",
       "phone: the Tapline app's words (default); local: whisper.cpp on this computer, over Wi-Fi "
       "(brew install whisper-cpp, plus a model)"},
      {"listen lang CODE|none", "local: the language besides English (e.g. zh); default this computer's"},
      {"history list | show RUN | new", "what was done on the phone (runs; a new one after 10 min idle)"},
      {"intent list | show NAME", "saved intents (the app's format)"},
      {"intent save --name N --prompt P [--hint H ...] [--from-run RUN [--steps 1,3,4]]", ""},
      {"intent delete NAME", ""},
      {"intent export NAME... [--screenshots] [--output FILE]", ".intent file for the iOS app"},
      {"intent import FILE", ""},
      {"memory list | search TEXT", "what the agent remembers (the app's MEMORY.md, same format)"},
      {"memory add TEXT [--kind preference|fact|app] [--topic APP]", ""},
      {"memory rm ID", ""},
      {"memory export [--output FILE]", "MEMORY.md for the app (Settings \xE2\x80\xBA Memory \xE2\x80\xBA Import)"},
      {"memory import FILE", "fold in the app's export: same id or words keep the newer"},
      {"report --intent NAME [--screenshots]", "prepare a mail to the developer with one intent; you send it"},
      {"upgrade [--check] [--force]", "install the latest release"},
      {"mcp", "MCP server on stdio"},
      {"skill install", "agent skill for Claude Code / Codex"},
      {"logs [--board] [--save]", "the CLI's log; --board the board's; --save one file for support"},
      {"daemon [stop]", "the background process (started automatically)"},
      {"version", ""},
  };
  return forms;
}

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

}  // namespace

std::string helpText() {
  std::string out = "tapline: see and drive an iPhone through a Tapline board, over Bluetooth.\n\n";
  for (auto& [usage, desc] : usageForms()) {
    std::string line = "  " + usage;
    if (desc.empty()) {
      out += line + "\n";
      continue;
    }
    size_t column = line.size() < kDescColumn ? kDescColumn : line.size() + 3;
    line.resize(column, ' ');
    auto lines = wrap(desc, kWidth - kDescColumn);
    out += line + lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); i++) out += std::string(column, ' ') + lines[i] + "\n";
  }
  out += "\n--device ID or TAPLINE_DEVICE when several boards are around.\n";
  out +=
      "Android phone (board flashed --android): in the Orvena app, Settings \xE2\x80\xBA Board \xE2\x80\xBA "
      "Share screen with the computer.\n";
  return out;
}

}  // namespace tapline::app
