// The intent and memory tools. Their stores are not part of this build yet:
// every call says so as a tool error the model can read.
#include "tapline/app/mcp.h"

namespace tapline::app {

base::Result<base::OrderedJson> callRecords(const std::string&, const std::string& name,
                                            const base::Json&) {
  if (name.rfind("intent_", 0) == 0) return base::Error("the intent store is not available yet");
  return base::Error("the memory store is not available yet");
}

}  // namespace tapline::app
