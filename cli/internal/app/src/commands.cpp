// The command table: every top-level command, in the order of the help.
#include "tapline/app/commands.h"

#include <algorithm>

#include "command_flags.h"
#include "intent_memory.h"
#include "tapline/app/mcp.h"

namespace tapline::app {

namespace {

using Args = std::vector<std::string>;

// Commands whose whole job is one daemon verb named like the command.
int runNamedVerb(App& a, const std::string& name, const Args& args) {
  // The name passed in goes on as the verb, so one row can serve several verbs: the pair row lists
  // pair and unpair in both names and verbs, and the name picks between them. A row that uses this
  // runner needs the same words in both lists.
  return a.runSimple(name, args);
}

// Each row ties the names findCommand matches to the help forms, the function that declares the
// flags, the runner and the daemon verbs that runner sends. Nothing here dispatches on verbs;
// daemonVerbsSent gathers them, so a runner that starts to send another verb needs it added to its
// row. That is why logs lists info beside boardlog: --save asks for both. history and intent list
// none because they work on files in the home folder. The initializers keep the order names, help,
// flags, run, verbs, since C++20 wants designated initializers in member order.
std::vector<Command> buildCommands() {
  return {
      {.names = {"devices"},
       .help = {{"devices", "boards nearby"}},
       .run = runNamedVerb,
       .verbs = {"devices"}},
      {.names = {"pair", "unpair"},
       .help = {{"pair | unpair", "pair this computer (within 3 min of plugging the board in)"}},
       .run = runNamedVerb,
       .verbs = {"pair", "unpair"}},
      {.names = {"screenshot"},
       .help = {{"screenshot [--format png|jpeg] [--quality N] [--scale F] [--max-size N] "
                 "[--output PATH|-]",
                 ""}},
       .flags = screenshotFlags,
       .run = [](App& a, const std::string&, const Args& args) { return a.runScreenshot(args); },
       .verbs = {"screenshot"}},
      {.names = {"io"},
       .help = {{"io tap X,Y [--aim [--strict]] [--count N]",
                 "coordinates are screenshot pixels; --count 2 double-taps"},
                {"io longpress X,Y [--duration MS]", ""},
                {"io swipe X1,Y1,X2,Y2", ""},
                {"io text 'TEXT'", "ASCII; Chinese is typed as pinyin"},
                {"io keys COMBO", "enter, esc, tab, backspace, space, up, cmd+a, ..."},
                {"io button HOME", ""}},
       .flags = ioFlags,
       .run = [](App& a, const std::string&, const Args& args) { return a.runIo(args); },
       .verbs = {"tap", "longpress", "swipe", "text", "keys", "button"}},
      {.names = {"screencapture"},
       .help = {{"screencapture --format h264|mjpeg", "video to stdout"}},
       .flags = screencaptureFlags,
       .run = [](App& a, const std::string&, const Args& args) { return a.runScreencapture(args); },
       .verbs = {"screencapture"}},
      // The help shows `device info` only; `device send` hands its text to the board as is.
      {.names = {"device"},
       .help = {{"device info", "board status"}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runDevice(args); },
       .verbs = {"info", "send"}},
      {.names = {"net"},
       .help = {{"net", "the CLI's link (BLE or Wi-Fi) and the board's Wi-Fi"},
                {"net via auto|ble",
                 "auto: move to Wi-Fi when this computer reaches the board (default)"},
                {"net join",
                 "the board joins your Wi-Fi: asks for its name and password, sends them over "
                 "Bluetooth, then moves the link to Wi-Fi (the iPhone mirrors over it too)"},
                {"net join SSID [PASSWORD]", "the same, non-interactive"},
                {"net hotspot", "the board opens its own hotspot again"}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runNet(args); },
       // The interactive join watches for mirroring with info.
       .verbs = {"net", "info"}},
      {.names = {"calibrate"},
       .help = {{"calibrate", "measure the pointer (automatic on the first tap)"}},
       .run = runNamedVerb,
       .verbs = {"calibrate"}},
      {.names = {"listen"},
       .help = {{"listen",
                 "what the iPhone played in the last 30 s, as words (or why it can't be heard)"},
                {"listen on|off", "hear the phone's sound while it mirrors (off by default)"},
                {"listen mode phone|local",
                 "phone: the Tapline app's words (default); local: whisper.cpp on this computer, "
                 "over Wi-Fi (brew install whisper-cpp, plus a model)"},
                {"listen lang CODE|none",
                 "local: the language besides English (e.g. zh); default this computer's"}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runListen(args); },
       .verbs = {"listen"}},
      {.names = {"history"},
       .help = {{"history list | show RUN | new",
                 "what was done on the phone (runs; a new one after 10 min idle)"}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runHistory(args); }},
      {.names = {"intent", "intents"},
       .help = {{"intent list | show NAME", "saved intents (the app's format)"},
                {"intent save --name N --prompt P [--hint H ...] [--from-run RUN [--steps 1,3,4]]",
                 ""},
                {"intent delete NAME", ""},
                {"intent export NAME... [--screenshots] [--output FILE]",
                 ".intent file for the iOS app"},
                {"intent import FILE", ""}},
       .flags = intentFlags,
       .run = [](App& a, const std::string&, const Args& args) { return runIntent(a, args); }},
      {.names = {"memory"},
       .help = {{"memory list | search TEXT",
                 "what the agent remembers (the app's MEMORY.md, same format)"},
                {"memory add TEXT [--kind preference|fact|app] [--topic APP]", ""},
                {"memory rm ID", ""},
                {"memory export [--output FILE]",
                 "MEMORY.md for the app (Settings \xE2\x80\xBA Memory \xE2\x80\xBA Import)"},
                {"memory import FILE",
                 "fold in the app's export: same id or words keep the newer"}},
       .flags = memoryFlags,
       .run = [](App& a, const std::string&, const Args& args) { return runMemory(a, args); }},
      {.names = {"report"},
       .help = {{"report --intent NAME [--screenshots]",
                 "prepare a mail to the developer with one intent; you send it"}},
       .flags = reportFlags,
       .run = [](App& a, const std::string&, const Args& args) { return runReport(a, args); }},
      {.names = {"upgrade"},
       .help = {{"upgrade [--check] [--force]", "install the latest release"}},
       .flags = upgradeFlags,
       .run = [](App& a, const std::string&, const Args& args) { return a.runUpgrade(args); },
       // The old daemon goes once the new program is in place.
       .verbs = {"stop"}},
      {.names = {"mcp"},
       .help = {{"mcp", "MCP server on stdio"}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runMcp(args); }},
      {.names = {"skill"},
       .help = {{"skill install", "agent skill for Claude Code / Codex"}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runSkill(args); }},
      {.names = {"logs"},
       .help = {{"logs [--board] [--save]",
                 "the CLI's log; --board the board's; --save one file for support"}},
       .flags = logsFlags,
       .run = [](App& a, const std::string&, const Args& args) { return a.runLogs(args); },
       .verbs = {"boardlog", "info"}},
      {.names = {"daemon"},
       .help = {{"daemon [stop]", "the background process (started automatically)"}},
       .flags = daemonFlags,
       .run = [](App& a, const std::string&, const Args& args) { return a.runDaemon(args); },
       .verbs = {"stop"}},
      {.names = {"version", "--version"},
       .help = {{"version", ""}},
       .run = [](App& a, const std::string&, const Args& args) { return a.runVersion(args); }},
  };
}

}  // namespace

// Built on the first call, once even if several threads arrive together, and kept until the
// process exits. The table is const and never grows, so the pointers findCommand hands out stay
// valid. Being built on demand, it can also be used from the initializers of other statics.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = buildCommands();
  return table;
}

// Matches the whole name, case included, against every alias of a row: "intents" finds the same
// row as "intent", while "Intent" finds none and gives null, which the caller must check. Rows are
// tried in table order, so a name listed in two rows would reach only the earlier one; keep names
// unique across the table.
const Command* findCommand(const std::string& name) {
  for (const auto& c : commands())
    if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) return &c;
  return nullptr;
}

// Starts from the flags newFS gives to each command and adds the row's own. Runners such as
// runIntent and runLogs build their set by the same two steps, so what is returned here equals
// what they parse only while a runner calls the flags function named in its row.
base::FlagSet commandFlags(const Command& c) {
  auto fs = newFS();
  // Rows such as devices and net name no flags function, and an unset one must not be called.
  if (c.flags) c.flags(fs);
  return fs;
}

// The union of what the command runners and the MCP tools send, sorted and without repeats.
// Several rows share a verb: stop stands under upgrade and daemon, info under device, net and
// logs, yet each comes out once.
std::vector<std::string> daemonVerbsSent() {
  std::vector<std::string> verbs;
  for (const auto& c : commands()) verbs.insert(verbs.end(), c.verbs.begin(), c.verbs.end());
  // The mcp row lists no verbs of its own; those of its tools come from the tool table. A tool
  // with an empty verb is skipped so that it adds no blank entry.
  for (const auto& t : mcpToolTable())
    if (!t.verb.empty()) verbs.push_back(t.verb);
  // std::unique drops only equal neighbours, so the sort has to come first; the erase then cuts
  // off the leftover tail.
  std::sort(verbs.begin(), verbs.end());
  verbs.erase(std::unique(verbs.begin(), verbs.end()), verbs.end());
  return verbs;
}

}  // namespace tapline::app
