// The listen request: the hearing setting and what the phone played.

#include "base/strings.h"
#include "tapline/board/hearing.h"
#include "tapline/verbs/verbs.h"
#include "tapline/proto/commands.h"
#include "tapline/video/decoder.h"

namespace tapline::verbs {

using base::OrderedJson;

namespace {

// Shorter than kSendLimit because listen sends the switch and then, in phone mode, asks for the
// heard words as well: the two limits add up to 5 + 15 = 20 s.
constexpr auto kRawSwitchLimit = std::chrono::seconds(5);
// Lines the phone app writes for the computer that are not words it heard.
constexpr std::string_view kOfferPrefix = "orvena-screen/1 ";

constexpr const char* kOff =
    "Phone audio: listening is off (tapline listen on), so the phone's sound is not heard.";
constexpr const char* kNeedsWifi =
    "Phone audio: transcribing on this computer needs the board's Wi-Fi link (tapline net), so "
    "sound is not heard now.";
// The 30 s is wording only: heard does no age filtering itself, it hands the current time to
// audio::Block and shows this text when the block comes back empty.
constexpr const char* kLocalQuiet = "Phone audio: listening; no sound in the last 30 s.";
constexpr const char* kAppBusyHeard =
    "Phone audio: the Tapline app is using the board, so the computer can't hear the phone now; "
    "try again when it's done.";
constexpr const char* kOldFirmware =
    "Phone audio: the board's firmware can't pass on what the app hears; update the board in the "
    "app.";
constexpr const char* kAudioNotShared =
    "Phone audio: the Tapline app is not sharing what it hears (in the app: Settings › Listen to "
    "phone audio, Share with the computer), so the phone's sound is not heard.";
constexpr const char* kPhoneQuiet = "Phone audio: the app is listening; no words in the last 30 s.";
constexpr const char* kPhoneSource =
    "words transcribed on the phone by the Tapline app, the surer of English and its second "
    "language kept and labelled";

constexpr const char* kUsage = "usage: listen [on|off | mode phone|local | lang CODE|none]";
constexpr const char* kModeUsage = "usage: listen mode phone|local";
constexpr const char* kLangUsage =
    "usage: listen lang CODE|none (the language besides English, e.g. zh)";

// The phone app's recent lines as heard items, or the reason there are none.
base::Result<std::vector<audio::Heard>> phoneLines(std::string_view reply, audio::Time now) {
  // A reply that is not a JSON object, or has no numeric "app", is taken as coming from firmware
  // that can't pass the lines on.
  auto doc = base::parseJson(reply);
  if (!doc || !doc->is_object()) return base::Error(kOldFirmware);
  auto app = doc->find("app");
  if (app == doc->end() || !app->is_number()) return base::Error(kOldFirmware);
  // Tested before the lines, so that an app that shares nothing is told apart from one that shares
  // but heard no words.
  if (app->get<double>() == 0) return base::Error(kAudioNotShared);
  std::vector<audio::Heard> items;
  // Without a "lines" array the result is an empty list, not an error; heard then reports a quiet
  // phone.
  auto lines = doc->find("lines");
  if (lines == doc->end() || !lines->is_array()) return items;
  // Walked from the back, so the items come out in the opposite order to the reply's. Malformed
  // entries are skipped one by one and don't spoil the rest.
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (!it->is_object()) continue;
    auto t = it->find("t");
    if (t == it->end() || !t->is_string()) continue;
    auto text = t->get<std::string>();
    if (base::startsWith(text, kOfferPrefix)) continue;
    // A line without a numeric age counts as heard right now.
    long long ago = 0;
    if (auto a = it->find("ago"); a != it->end() && a->is_number())
      ago = static_cast<long long>(a->get<double>());
    // Ages are in milliseconds before now: with "ago" 12000 at 12:00:30 the line is placed at
    // 12:00:18. Only one time is known, so it serves as both start and end.
    auto at = now - std::chrono::milliseconds(ago);
    items.push_back(audio::Heard{.Start = at, .End = at, .Text = text, .Final = true});
  }
  return items;
}

}  // namespace



// Each outcome, even a failed request to the board, ends as text under "heard" in a normal result,
// so listen can answer Ok after a setting was stored.
OrderedJson heard(const base::Context& ctx, Env& env, Board& c, bool on, const std::string& mode,
                          const std::string& second) {
  OrderedJson data;
  data["on"] = on;
  data["mode"] = mode == "local" ? "local" : "phone";
  data["second"] = second;
  // Captures data by reference, so fields changed later, such as "second" in local mode, are still
  // in what it returns.
  auto say = [&](std::string text) {
    data["heard"] = std::move(text);
    return data;
  };
  if (!on) return say(kOff);
  auto now = std::chrono::system_clock::now();
  if (mode == "local") {
    if (c.Via() != "wifi") return say(kNeedsWifi);
    auto settings = env.boards.localHearing();
    // The language local hearing runs with, when there is one, replaces the one passed in, so the
    // reply names what is really used.
    std::string used = settings ? settings->Second : "";
    if (!used.empty()) data["second"] = used;
    std::string source = "words transcribed on this computer by whisper.cpp";
    if (!used.empty()) source += " (English or " + used + ", labelled)";
    // Without a hearing object the block stays empty and reads as quiet.
    auto h = c.hearing();
    auto block = h ? audio::Block(now, h->Items(now), source) : "";
    return say(block.empty() ? kLocalQuiet : block);
  }
  auto reply = c.Send(ctx.withTimeout(kSendLimit), std::string(proto::cmd::kHeard));
  if (!reply.ok()) {
    const auto& e = reply.error();
    // Busy can arrive as one of two error kinds or as a plain board error whose text says so; all
    // three get the "try again" answer.
    bool busy = e.is(base::ErrorKind::kAppBusy) || e.is(base::ErrorKind::kBoardBusy) ||
                (e.is(base::ErrorKind::kBoardError) && proto::SaysBusy(e.message()));
    return say(busy ? kAppBusyHeard : kOldFirmware);
  }
  auto items = phoneLines(*reply, now);
  if (!items.ok()) return say(items.error().message());
  auto block = audio::Block(now, *items, kPhoneSource);
  return say(block.empty() ? kPhoneQuiet : block);
}

Response listen(const base::Context& ctx, Env& env, Board& c, const std::string& text) {
  auto words = base::split(base::trimSpace(text), " ");
  // Drops the empty words left by repeated spaces, so "lang  zh" still has its code at words[1].
  std::erase(words, "");
  auto setting = env.setup.Config->GetListen();
  if (!words.empty()) {
    const std::string& word = words[0];
    if (word == "on" || word == "off") {
      setting.on = word == "on";
    } else if (word == "mode") {
      if (words.size() < 2 || (words[1] != "phone" && words[1] != "local"))
        return Response::Fail(kModeUsage);
      setting.mode = words[1];
    } else if (word == "lang") {
      if (words.size() < 2) return Response::Fail(kLangUsage);
      if (words[1] == "none") {
        setting.second.clear();
      } else if (board::langCode(words[1]).empty()) {
        // The code reaches whisper.cpp's arguments and a file name.
        return Response::Fail("listen lang: " + base::quote(words[1]) +
                              " is not a language code (letters, e.g. zh or zh-Hans)");
      } else {
        setting.second = words[1];
      }
    } else {
      return Response::Fail(kUsage);
    }
    // Checked before the setting is stored, so a missing tool leaves the stored one untouched.
    // Choosing mode local while listening is off skips this; the check then comes with "on".
    if (setting.on && setting.mode == "local") {
      audio::Local need;
      need.FFmpeg = video::FFmpeg().value_or("");
      need.Whisper = audio::FindWhisper();
      need.Model = board::modelPath(env.setup.Dir);
      if (auto st = need.Check(); !st.ok())
        return Response::Fail(st.error().message() + "; staying in mode phone");
    }
    if (auto st = env.setup.Config->SetListen(setting); !st.ok()) return Response::Fail(st.error().message());
    // Chosen after the setting is stored. The result is ignored: a board that doesn't take the
    // switch does not undo the setting.
    auto raw = env.boards.localHearing() ? proto::cmd::kListenRawOn : proto::cmd::kListenRawOff;
    (void)c.Send(ctx.withTimeout(kRawSwitchLimit), std::string(raw));
  }
  // With no words this is a pure query: nothing is stored and no switch is sent.
  return Response::Ok(heard(ctx, env, c, setting.on, setting.mode, setting.second));
}

}  // namespace tapline::verbs
