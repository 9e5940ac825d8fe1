#pragma once
// Command and reply texts carried in control records.
//
//   CLI → board, kind 'c':  "<id> <command>"        e.g. "7 move 12 0"
//   board → CLI, kind 'r':  "<id> <reply>"          e.g. "7 ok", "8 err no phone"
//   board → CLI, kind 's':  one JSON status object
//   kinds 'v' and 'a' come only from video and audio records.

#include <cstdint>
#include <string>
#include <string_view>

namespace tapline::proto {

inline constexpr uint8_t kKindCommand = 'c';
inline constexpr uint8_t kKindReply = 'r';
inline constexpr uint8_t kKindStatus = 's';
inline constexpr uint8_t kKindVideo = 'v';
inline constexpr uint8_t kKindAudio = 'a';

// The board's command words, as the board spells them.
namespace cmd {
inline constexpr std::string_view kStreamOn = "stream on";
inline constexpr std::string_view kListenRawOn = "listen raw on";
inline constexpr std::string_view kListenRawOff = "listen raw off";
inline constexpr std::string_view kHeard = "heard";
inline constexpr std::string_view kSnap = "snap";
inline constexpr std::string_view kPace = "pace";
inline constexpr std::string_view kNet = "net";
inline constexpr std::string_view kCrash = "crash";
inline constexpr std::string_view kLogs = "logs";  // "logs %d 200"
inline constexpr std::string_view kMove = "move";  // "move %d %d"
inline constexpr std::string_view kAbs = "abs";    // "abs %d %d" and "abs %d %d 400"
inline constexpr std::string_view kClick = "click";
inline constexpr std::string_view kPress = "press";
inline constexpr std::string_view kRelease = "release";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kHome = "home";
inline constexpr std::string_view kHomeScreen = "homescreen";
}  // namespace cmd

// A reply that begins with this means the phone app owns the board.
inline constexpr std::string_view kBusyReplyPrefix = "err busy: the app";
// An error reply that says this means the board's firmware lacks the command.
inline constexpr std::string_view kUnknownCommandWords = "unknown command";
// What every caller is told in that case.
inline constexpr const char* kAppBusy =
    "busy: the app is using the board; try again when it's closed";

// "<id> <command>"
std::string CommandText(uint64_t id, std::string_view command);

// A reply payload split at its first space; without a space the whole text is the
// id and the reply is empty.
struct IdReply {
  std::string id;
  std::string reply;
};
IdReply SplitReply(std::string_view payload);

// What a reply means to the caller.
struct Reply {
  enum Kind { kOk, kBusy, kBoardBusy, kUnknown, kErr } kind = kErr;
  // kOk: the result ("ok" → "", "ok x" → "x", one leading space removed);
  // kBusy: the shared busy text; otherwise the message without "err ", or the whole
  // reply when it has neither form, which is kBoardBusy when it begins with "busy",
  // kUnknown when it says "unknown command", and kErr else.
  std::string text;
};
Reply ParseReply(std::string_view reply);

// Whether a board error message says the board is busy in words other than the app's
// busy reply: "heard" counts any such answer as the app holding the board.
bool SaysBusy(std::string_view message);

}  // namespace tapline::proto
