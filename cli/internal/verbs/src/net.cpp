// The daemon's "net" request and the making of each board's Wi-Fi manager.

#include "base/strings.h"
#include "tapline/board/wifi.h"
#include "tapline/verbs/verbs.h"
#include "tapline/proto/commands.h"

namespace tapline::verbs {

using base::Error;
using base::Json;

namespace {

constexpr const char* kNetUsage = "usage: net [via auto|ble | join SSID [PASSWORD] | hotspot]";

// The board's answer to "net" with the link's side of things around it.
Response netStatus(const base::Context& ctx, Board& c, board::WifiLink& w) {
  auto reply = c.Send(ctx, std::string(proto::cmd::kNet));
  if (!reply.ok()) return Response::Fail(reply.error().message());
  auto board = base::parseJson(*reply);
  if (!board || !board->is_object())
    return Response::Fail("board firmware too old for net: update the board in the app");
  withoutPassword(*board);
  auto st = w.state();
  std::string via = c.Via();
  Json data = {{"via", via}, {"prefer", st.mode}, {"board", *board}};
  if (!st.lastErr.empty() && via != "wifi") data["wifi_error"] = st.lastErr;
  return Response::Ok(data);
}

// Sends "net" + the board's JSON arguments; the board's error text on failure.
base::Status sendNet(const base::Context& ctx, Board& c, const base::OrderedJson& args) {
  auto reply = c.Send(ctx, std::string(proto::cmd::kNet) + " " + args.dump());
  if (!reply.ok()) return reply.error();
  return base::Ok();
}

}  // namespace

// The board reports the password of the network it joined; it goes no further.
bool withoutPassword(Json& board) {
  if (!board.is_object()) return false;
  auto mode = board.find("mode");
  if (mode == board.end() || *mode != "sta" || !board.contains("pass")) return false;
  board.erase("pass");
  return true;
}

std::string rawReplyWithoutPassword(std::string_view command, const std::string& reply) {
  auto words = base::split(base::trimSpace(command), " ");
  if (words.size() != 1 || words[0] != proto::cmd::kNet) return reply;
  auto board = base::parseJson(reply);
  if (!board || !withoutPassword(*board)) return reply;
  return board->dump();
}


Response net(const base::Context& parent, Board& c, const std::string& text) {
  base::Context ctx = parent.withTimeout(board::kNetLimit);
  auto w = c.wifi();
  if (!w) return Response::Fail("net: this board has no Wi-Fi manager");
  // Blanks around the words are dropped, but not around the network name and
  // password of "join": a password may well end in a space.
  auto from = text.find_first_not_of(" \t\r\n");
  std::string arg = from == std::string::npos ? "" : text.substr(from);
  auto sp = arg.find(' ');
  std::string word = arg.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : arg.substr(sp + 1);
  word = base::trimSpace(word);
  if (word != "join") rest = base::trimSpace(rest);

  if (word.empty()) return netStatus(ctx, c, *w);
  if (word == "via") {
    if (rest != "auto" && rest != "ble") return Response::Fail("usage: net via auto|ble");
    // Back to BLE at once, so that the answer already shows it.
    c.preferLink(rest);
    return netStatus(ctx, c, *w);
  }
  if (word == "join") {
    // The name and the password are separated by a NUL byte, so both may hold spaces.
    auto nul = rest.find('\0');
    std::string ssid = rest.substr(0, nul);
    std::string pass = nul == std::string::npos ? "" : rest.substr(nul + 1);
    if (ssid.empty()) return Response::Fail("usage: net join SSID [PASSWORD]");
    base::OrderedJson args;
    args["mode"] = "sta";
    args["pass"] = pass;
    args["ssid"] = ssid;
    if (auto st = sendNet(ctx, c, args); !st.ok()) return Response::Fail(st.error().message());
    c.preferLink(board::TransportMode());
    return netStatus(ctx, c, *w);
  }
  if (word == "hotspot") {
    base::OrderedJson args;
    args["mode"] = "ap";
    if (auto st = sendNet(ctx, c, args); !st.ok()) return Response::Fail(st.error().message());
    c.preferLink(board::TransportMode());
    return netStatus(ctx, c, *w);
  }
  return Response::Fail(kNetUsage);
}

}  // namespace tapline::verbs
