#pragma once
// The top-level commands of `tapline`, one entry each: what the help shows, the
// flags it takes, how it runs and which daemon requests it can send. App::Run
// and helpText() both read this table, so a command is spelled once.

#include <string>
#include <vector>

#include "base/flags.h"
#include "tapline/app/app.h"

namespace tapline::app {

// One line of the help: a usage form, and what it does (may be empty).
struct HelpLine {
  std::string usage;
  std::string description;
};

struct Command {
  // The names it answers to. Commands that differ only in the verb they send
  // (pair and unpair) share an entry; run gets the name that was typed.
  std::vector<std::string> names;
  // In the order the help prints them; aliases (intents, --version) have none.
  std::vector<HelpLine> help;
  // Flags beyond --device; the run function defines them with the same function.
  void (*flags)(base::FlagSet&) = nullptr;
  int (*run)(App& a, const std::string& name, const std::vector<std::string>& args) = nullptr;
  // Every daemon request verb it can send itself. The client's own handshake
  // requests are not listed, and `mcp` sends only what the tool table says.
  std::vector<std::string> verbs;
};

// Every command, in the order of the help.
const std::vector<Command>& commands();
// The command with that name or alias; nullptr when there is none.
const Command* findCommand(const std::string& name);
// A flag set named "tapline" with --device and the command's own flags.
base::FlagSet commandFlags(const Command& c);

// Every daemon verb the command line and the MCP tools can send, sorted, each once.
std::vector<std::string> daemonVerbsSent();

}  // namespace tapline::app
