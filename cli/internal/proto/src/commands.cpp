/*
 * Converts between command or reply texts and their parts by plain string work, with no shared
 * state; the reply half that SplitReply yields is the form ParseReply expects.
 */
#include "tapline/proto/commands.h"

#include "base/strings.h"

namespace tapline::proto {

std::string CommandText(uint64_t id, std::string_view command) {
  std::string out = std::to_string(id);
  out.push_back(' ');
  out.append(command);
  return out;
}

IdReply SplitReply(std::string_view payload) {
  auto sp = payload.find(' ');
  if (sp == std::string_view::npos) return {std::string(payload), ""};
  return {std::string(payload.substr(0, sp)), std::string(payload.substr(sp + 1))};
}

Reply ParseReply(std::string_view reply) {
  if (reply == "ok") return {Reply::kOk, ""};
  if (base::startsWith(reply, "ok ")) return {Reply::kOk, std::string(reply.substr(3))};
  // This test must come before "err " is stripped: without it the app's reply would be left
  // beginning with "busy" and be classed as kBoardBusy.
  if (base::startsWith(reply, kBusyReplyPrefix)) return {Reply::kBusy, kAppBusy};
  std::string text(base::startsWith(reply, "err ") ? reply.substr(4) : reply);
  if (base::startsWith(text, "busy")) return {Reply::kBoardBusy, std::move(text)};
  bool unknown = text.find(kUnknownCommandWords) != std::string::npos;
  return {unknown ? Reply::kUnknown : Reply::kErr, std::move(text)};
}

bool SaysBusy(std::string_view message) {
  return message.find("busy") != std::string_view::npos;
}

}  // namespace tapline::proto
