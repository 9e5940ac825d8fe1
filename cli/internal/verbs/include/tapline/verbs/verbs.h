#pragma once
// The daemon's requests, one handler each: what a verb does with the board it
// names (or, for a few, without one). The table at the end is the daemon's
// whole list of verbs; the server dispatches by it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tapline/board/board.h"
#include "tapline/board/boards.h"
#include "tapline/daemon/protocol.h"
#include "tapline/history/history.h"
#include "tapline/verbs/screen.h"
#include "tapline/video/image.h"

namespace tapline::verbs {

using board::Board;
using daemon::Request;
using daemon::Response;

// A raw command, a log page or a question about what was heard gets this bound:
// a board that never answers must not hold the caller forever.
inline constexpr auto kSendLimit = std::chrono::seconds(15);

// Called after every phone action with its outcome, whatever it was.
using ActionHook = std::function<void(Board&, const Request&, const base::Status&)>;

// How far a long request has come (typed characters of a text, so far).
using ProgressHook = std::function<void(const daemon::Progress&)>;

// The action history: one recorder for the agent home's runs, made on first
// use. Recording never fails a request; a problem is only logged.
class History {
 public:
  explicit History(const std::string& home) : home_(home) {}
  history::Recorder& recorder();
  // A screenshot looked at: the unscaled frame and the size it was sent at.
  void recordShot(const video::Image& frame, int width, int height);
  // A phone action and how it ended (err null: success). Coordinates are kept
  // as fractions of the screenshot they were taken from.
  void recordAction(Board& b, const base::Error* err, const Request& req);

 private:
  const std::string& home_;  // read at first use: the daemon's home may be set late
  std::mutex mu_;
  std::unique_ptr<history::Recorder> rec_;  // made under mu_; has its own lock
};

// What handlers use besides the board: the daemon's settings, its boards, the
// history, and the hook after phone actions (empty: none).
struct Env {
  const board::Setup& setup;
  board::Boards& boards;
  History& history;
  const ActionHook& onAction;
  // This request's progress, for a client that asked for it; empty: nobody listens.
  ProgressHook progress;
};

// One verb. Exactly one of serve, onBoard and stream is set.
struct Verb {
  std::string_view name;
  // Served without a board.
  Response (*serve)(const base::Context&, Env&, const Request&) = nullptr;
  // Served with the board the request names, opened or reused first.
  Response (*onBoard)(const base::Context&, Env&, Board&, const Request&) = nullptr;
  // Streamed to the client until it hangs up; there is no reply line of its own.
  void (*stream)(const base::Context&, Env&, Board&, const Request&, const StreamWriter&) = nullptr;
  // What is wrong with the request before a board is opened; null: nothing is checked.
  base::Status (*check)(const Request&) = nullptr;
};

// Every verb the daemon serves.
const std::vector<Verb>& Table();
// The verb of that name; null when there is none.
const Verb* Find(std::string_view name);

// The handlers, each with its request's fields as arguments.
Response info(Env& env, Board& b);
Response send(const base::Context& ctx, Board& b, const std::string& text);
Response screenshot(const base::Context& ctx, Env& env, Board& b, const Request& req);
// Phone actions: tap, longpress, swipe, text, keys, button.
Response io(const base::Context& ctx, Env& env, Board& b, const Request& req);
// Measures the pointer afresh and checks it at one point.
Response calibrate(const base::Context& ctx, Env& env, Board& b);
// The link and the board's Wi-Fi, the preference, joining a network or opening the hotspot.
Response net(const base::Context& ctx, Board& b, const std::string& text);
// The board's log and the words of its last reset.
Response boardlog(const base::Context& ctx, Board& b);
// The listen setting and what the phone played.
Response listen(const base::Context& ctx, Env& env, Board& b, const std::string& text);
base::OrderedJson heard(const base::Context& ctx, Env& env, Board& b, bool on,
                        const std::string& mode, const std::string& second);

// The record of a phone action: "action" and its keys, coordinates as fractions
// of a w x h screen. Nothing for verbs that are not recorded, for a pointer
// action without a known size (w or h <= 0) or with too few coordinates.
std::optional<base::Json> stepFields(const Request& req, int w, int h);

// The size of the picture a screenshot with the request's scale and max size has
// for a w x h frame (the same rule as encoding it): the space of its coordinates.
std::pair<int, int> shotSize(int w, int h, const Request& req);

// Takes the Wi-Fi password out of the board's answer to "net" (it holds it while
// joined to a network); true when there was one.
bool withoutPassword(base::Json& board);
// The reply to a raw command as a client may see it: the board's answer to the
// status command "net" without the password, anything else unchanged.
std::string rawReplyWithoutPassword(std::string_view command, const std::string& reply);

// What is wrong with a phone-action request before anything is sent (too few
// coordinates); ok when nothing is.
base::Status checkIoRequest(const Request& req);

// One page of the board's log: the offset after it, the log's size and the text.
struct BoardLogPage {
  long long next = 0;
  long long total = 0;
  std::string text;
};
// "NEXT TOTAL [TEXT]"; in TEXT a backslash and n is a newline, a backslash and
// any other character is that character.
base::Result<BoardLogPage> parseBoardLogPage(std::string_view page);
std::string unescapeBoardLog(std::string_view text);

}  // namespace tapline::verbs
