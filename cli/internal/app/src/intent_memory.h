#pragma once
// The intent, memory and report commands, and the record tools the MCP server
// offers. The command line and the tools share these so that both give the same
// data for the same store.

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tapline/app/app.h"
#include "tapline/intent/intent.h"

namespace tapline::app {

// Where the prepared report mail goes.
inline constexpr const char* kIntentsAddress = "intents@tapline.example";

// Prints {"status":"ok","data":data} and returns the exit code 0.
inline int printData(App& a, const base::OrderedJson& data) {
  *a.out << "{\"status\":\"ok\",\"data\":" << base::dumpJson(data) << "}\n";
  a.out->flush();
  return 0;
}

int runIntent(App& a, const std::vector<std::string>& args);
int runMemory(App& a, const std::vector<std::string>& args);
int runReport(App& a, const std::vector<std::string>& args);

// {"intents": [{"id","name","prompt","hints": count,"steps": count}]}
base::Result<base::OrderedJson> intentList(const std::string& home);
// The shown form: id, name, prompt, hints (null when none), steps with the full
// path of each reference screen, from_run when set.
base::OrderedJson shown(const std::string& home, const intent::Intent& in);
// The intent with that name or id, found in the store.
base::Result<intent::Intent> find(const std::string& home, const std::string& nameOrID);
base::Result<base::OrderedJson> intentShow(const std::string& home, const std::string& nameOrID);
base::Result<base::OrderedJson> intentSave(const std::string& home, const std::string& name,
                                           const std::string& prompt,
                                           const std::vector<std::string>& hints,
                                           const std::string& fromRun,
                                           const std::vector<long long>& steps);
// {"memories": the entries most related to query}; limit <= 0 means 5.
base::Result<base::OrderedJson> memoryRecall(const std::string& home, const std::string& query,
                                             long long limit);
// The stored entry.
base::Result<base::OrderedJson> memoryAdd(const std::string& home, const std::string& text,
                                          const std::string& kind, const std::string& topic);

// The exchange file's name for these intents: the one name, or "Intents".
std::string fileName(const std::vector<intent::Intent>& intents);
// Encodes and writes the exchange file (0600), refusing more than the app takes.
base::Status writeArchive(const std::string& path, const std::vector<intent::Item>& items,
                          const std::string& note);

// Query-component escaping for mailto: spaces as %20, colons left as they are.
std::string esc(const std::string& text);
// The copy of an item that leaves the computer: IPv4 addresses and typed text
// hidden, screenshots remade with the status bar blacked out.
intent::Item redacted(const intent::Item& item);
std::string redactIPv4(const std::string& text);

}  // namespace tapline::app
