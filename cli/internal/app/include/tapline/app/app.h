#pragma once
// The command-line face of tapline: turns arguments into a daemon request or
// local work and prints exactly one JSON reply.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/result.h"
#include "tapline/daemon/client.h"

namespace tapline::app {

// The build's version ("main-ac93b7c43819" for development builds).
const std::string& BuildVersion();

struct App {
  std::ostream* out;  // replies (standard output)
  std::ostream* err;  // help text and prompts (standard error)
  std::istream* in;
  int outFd = 1;  // raw streams (screencapture) bypass the ostream
  daemon::Client client;
  std::string home;
  int inFd = 0;  // the MCP server reads its messages here
  // The executable `upgrade` replaces; empty: this program (tests point it elsewhere).
  std::string exe;

  int Run(const std::vector<std::string>& args);

  // Sends one request and prints the daemon's reply as received.
  int call(const daemon::Request& req);
  int fail(const std::string& text);
  void printHelp();

  // The commands' run functions, reached through the command table (commands.h).
  int runScreenshot(const std::vector<std::string>& args);
  int runScreencapture(const std::vector<std::string>& args);
  int runIo(const std::vector<std::string>& args);
  int runDevice(const std::vector<std::string>& args);
  int runNet(const std::vector<std::string>& args);
  int runListen(const std::vector<std::string>& args);
  int runDaemon(const std::vector<std::string>& args);
  int runHistory(const std::vector<std::string>& args);
  int runMcp(const std::vector<std::string>& args);
  int runLogs(const std::vector<std::string>& args);
  int runUpgrade(const std::vector<std::string>& args);
  int runSkill(const std::vector<std::string>& args);
  int runSimple(const std::string& cmd, const std::vector<std::string>& args);
  int runVersion(const std::vector<std::string>& args);

 private:
  int runBoardLog(const std::string& device);
  int runSaveLogs(const std::string& output, const std::string& device);
  int notBuilt(const std::string& cmd, const std::vector<std::string>& args);
  int printLine(const std::string& envelope);
};

// Resolves the agent home, then runs; prints an error envelope when the home fails.
int Main(const std::vector<std::string>& args);

// A flag set named "tapline" with --device (default TAPLINE_DEVICE).
base::FlagSet newFS();
// Positional arguments after handing the flags to fs.
base::Result<std::vector<std::string>> parse(base::FlagSet& fs,
                                             const std::vector<std::string>& args);
// n comma-separated numbers: X,Y or X1,Y1,X2,Y2.
base::Result<std::vector<double>> coords(const std::string& text, size_t n);
// Writes a screenshot where output says: a path as given (through a link, into
// a FIFO or device, or replacing a regular file atomically), or into the folder
// output/ (empty: the current one) as screenshot-DEVICE-TIME.ext, taking -1, -2 ...
// when that name exists or another writer claims it first. The absolute path.
base::Result<std::string> saveScreenshot(const std::string& output, const std::string& device,
                                         const std::string& format, std::string_view bytes);
// The help text, exactly as printed.
std::string helpText();

// The last n pieces of a file split after every newline (a text ending in a
// newline has an empty last piece); empty when the file cannot be read.
std::string tail(const std::string& path, long long n);
// Text for a support person with secrets taken out: every known secret wherever it
// occurs, the values of password, key and token fields (and those values wherever
// else they occur), and 64-digit hex keys.
std::string redactSecrets(const std::string& text, const std::vector<std::string>& known);
// The pairing keys stored in the agent home's config.json.
std::vector<std::string> storedKeys(const std::string& home);
// The support file: version and platform, the board's state, its log and the CLI
// log. info and boardlog are the daemon's replies or why they failed.
std::string supportText(const std::string& version, const base::Result<std::string>& info,
                        const base::Result<std::string>& boardlog, const std::string& home);

// The agent skill document written by `skill install`.
extern const std::string_view kSkillText;

}  // namespace tapline::app
