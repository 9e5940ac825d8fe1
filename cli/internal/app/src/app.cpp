/*
 * Carries a command line from typed words to an exit code. Main finds the agent home, Run looks
 * the first word up in the command table, and the handler found there parses its flags and builds
 * a Request. Handlers that need nothing from the reply pass the request to App::call, which
 * forwards the answer; the screenshot and screencapture handlers use the client themselves, since
 * picture bytes must end up in a file or on the raw descriptor. Failures are printed as JSON
 * envelopes on the same stream as results and give exit code 1.
 */
#include "tapline/app/app.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "command_flags.h"
#include "net_join.h"
#include "tapline/app/commands.h"
#include "tapline/config/config.h"

#ifndef TAPLINE_VERSION
#define TAPLINE_VERSION "dev-000000000000"
#endif

namespace tapline::app {

using base::Error;
using base::Json;
using base::Result;
using daemon::Request;

static const char* kUnsupported = "not supported on Tapline";

const std::string& BuildVersion() {
  static const std::string v = TAPLINE_VERSION;
  return v;
}

// The environment is read on each call and only supplies the default, so a typed --device wins.
// With neither set the device is the empty string.
base::FlagSet newFS() {
  base::FlagSet fs("tapline");
  const char* dev = std::getenv("TAPLINE_DEVICE");
  fs.addString("device", dev ? dev : "", "board id");
  return fs;
}

Result<std::vector<std::string>> parse(base::FlagSet& fs, const std::vector<std::string>& args) {
  return base::parseArgs(fs, args);
}

// The count is checked before any number is parsed: "1,2,3" with n = 2 fails on its length. Ranges
// are not checked, so negative values pass.
Result<std::vector<double>> coords(const std::string& text, size_t n) {
  auto parts = base::split(text, ",");
  if (parts.size() != n)
    return Error("expected " + std::to_string(n) + " comma-separated numbers, got " +
                 base::quote(text));
  std::vector<double> out;
  for (auto& p : parts) {
    // Trimming lets "100, 200" through, which is also what runIo gets when the shell splits the
    // pair at the space.
    auto v = base::parseFloat(base::trimSpace(p));
    if (!v) return Error("bad coordinate " + base::quote(p));
    // inf and nan parse as numbers but are no place on a screen (and JSON has no form for them).
    if (!std::isfinite(*v))
      return Error("bad coordinate " + base::quote(p) + ": not a finite number");
    out.push_back(*v);
  }
  return out;
}

Result<std::string> saveScreenshot(const std::string& output, const std::string& device,
                                   const std::string& format, std::string_view bytes) {
  constexpr mode_t kShotMode = 0644;
  // Only the text of the path decides: "shots" is a file to write, "shots/" a folder. The file
  // system is not asked here.
  if (!output.empty() && output.back() != '/') {
    std::string path = base::absPath(output);
    TRY_STATUS(base::writeFileAt(path, bytes, kShotMode));
    return path;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Fourteen digits and the closing NUL take 15 of the 16 bytes. The time is local, to the second,
  // so two shots within one second start from the same name.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string stem = base::absPath(base::joinPath(output, "screenshot-" + device + "-" + stamp));
  // Stem and extension go in separately, leaving room for a number between them. A format other
  // than "jpeg" is named .png.
  return base::writeNewFile(stem, format == "jpeg" ? ".jpg" : ".png", bytes, kShotMode);
}

// Returns 0 whatever the envelope says, so a caller reporting a failure must return 1 itself, as
// fail does.
int App::printLine(const std::string& envelope) {
  *out << envelope << "\n";
  out->flush();
  return 0;
}

int App::fail(const std::string& text) {
  printLine(base::errorEnvelope(text));
  return 1;
}

void App::printHelp() {
  *err << helpText();
  err->flush();
}

// The reply is decoded only to learn its status for the exit code. What gets printed is the
// daemon's own text, so fields this program does not know survive; a newline is added only when
// the reply lacks one.
int App::call(const Request& req) {
  auto reply = client.Call(req);
  if (!reply.ok()) return fail(reply.error().message());
  auto resp = daemon::Response::Decode(*reply);
  if (!resp.ok()) return fail("bad response from the daemon");
  *out << *reply;
  if (reply->empty() || reply->back() != '\n') *out << "\n";
  out->flush();
  return resp->status == "ok" ? 0 : 1;
}

// Arguments are rejoined with single spaces, so spacing inside a quoted argument survives but the
// gaps between arguments do not. A start past the last word gives an empty string.
static std::string joinWords(const std::vector<std::string>& words, size_t from) {
  if (from >= words.size()) return "";
  return base::join(std::vector<std::string>(words.begin() + static_cast<long>(from), words.end()),
                    " ");
}

int App::Run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    printHelp();
    return 0;
  }
  const Command* command = findCommand(args[0]);
  if (!command) return fail(kUnsupported);
  // The typed name goes along because one table entry can serve several names.
  return command->run(*this, args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}

// Parsing serves only to reject bad flags; extra words are ignored.
int App::runVersion(const std::vector<std::string>& args) {
  auto fs = newFS();
  if (auto pos = parse(fs, args); !pos.ok()) return fail(pos.error().message());
  printLine(base::okEnvelope(Json{{"version", BuildVersion()}}));
  return 0;
}

int App::notBuilt(const std::string& cmd, const std::vector<std::string>&) {
  return fail("tapline " + cmd + ": not built yet");
}

int App::runSimple(const std::string& cmd, const std::vector<std::string>& args) {
  auto fs = newFS();
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  return call(Request{.cmd = cmd, .device = fs.str("device")});
}

int App::runDevice(const std::vector<std::string>& args) {
  auto fs = newFS();
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  const auto& w = *pos;
  if (w.size() == 1 && w[0] == "info")
    return call(Request{.cmd = "info", .device = fs.str("device")});
  if (w.size() >= 2 && w[0] == "send")
    return call(Request{.cmd = "send", .device = fs.str("device"), .text = joinWords(w, 1)});
  // Also reached by "send" without text and by "info" with extra words.
  return fail(kUnsupported);
}

int App::runNet(const std::vector<std::string>& args) {
  auto fs = newFS();
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  const auto& w = *pos;
  // Must come before the text is built: a bare "join" has no network name to send, so runNetJoin
  // takes over.
  if (w.size() == 1 && w[0] == "join") return runNetJoin(*this, fs.str("device"));
  std::string text = joinWords(w, 0);
  // "net join home my pass" becomes "join home", a NUL, then "my pass". With no password words the
  // NUL is still there and nothing follows it. The string is built from a count because a "\0"
  // literal would append nothing.
  if (w.size() >= 2 && w[0] == "join") {
    // The password travels after a NUL byte so that spaces in it survive.
    text = "join " + w[1] + std::string(1, '\0') + joinWords(w, 2);
  }
  return call(Request{.cmd = "net", .device = fs.str("device"), .text = text});
}

int App::runListen(const std::vector<std::string>& args) {
  auto fs = newFS();
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  return call(Request{.cmd = "listen", .device = fs.str("device"), .text = joinWords(*pos, 0)});
}

void ioFlags(base::FlagSet& fs) {
  fs.addBool("aim", false, "find the pointer on screen and correct a miss before tapping");
  fs.addBool("strict", false,
             "with --aim: don't tap when the pointer isn't found (default: tap at the calibrated "
             "position)");
  fs.addInt("count", 1, "taps in a row at the point (2: double tap)");
  fs.addInt("duration", 1000, "long press, ms");
  // Coordinates may come from a scaled screenshot: the same flags as screenshot's
  // say which, and the daemon reads them against that picture's size.
  fs.addFloat("scale", 0, "the --scale of the screenshot the coordinates come from");
  fs.addInt("max-size", 0, "the --max-size of the screenshot the coordinates come from");
}

// The subcommand itself becomes the daemon verb, so it must be matched against the known names
// before the request is sent.
int App::runIo(const std::vector<std::string>& args) {
  auto fs = newFS();
  ioFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  const auto& w = *pos;
  if (w.empty()) return fail("usage: tapline io tap|longpress|swipe|text|keys|button ...");
  const std::string& sub = w[0];
  Request req{.cmd = sub,
              .device = fs.str("device"),
              .text = joinWords(w, 1),
              .ms = fs.integer("duration"),
              .scale = fs.number("scale"),
              .max_size = fs.integer("max-size"),
              .aim = fs.boolean("aim"),
              .strict = fs.boolean("strict"),
              .count = fs.integer("count")};
  if (sub == "text" || sub == "keys" || sub == "button") {
    if (w.size() < 2) return fail("usage: tapline io " + sub + " VALUE");
  } else if (sub == "tap" || sub == "longpress" || sub == "swipe") {
    // The joined words are parsed, so "tap 100, 200" works while "tap 100 200" fails as a single
    // piece. A swipe needs four numbers: start and end.
    auto pts = coords(req.text, sub == "swipe" ? 4 : 2);
    if (!pts.ok()) return fail(pts.error().message());
    req.pts = *pts;
  } else {
    return fail(kUnsupported);
  }
  return call(req);
}

void screenshotFlags(base::FlagSet& fs) {
  fs.addString("format", "png", "png or jpeg");
  fs.addInt("quality", 90, "JPEG quality 1-100");
  fs.addFloat("scale", 1, "0-1");
  fs.addInt("max-size", 0, "max(width, height) in pixels");
  fs.addString("output", "", "file, directory/, or - for stdout");
}

int App::runScreenshot(const std::vector<std::string>& args) {
  auto fs = newFS();
  screenshotFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  if (!std::isfinite(fs.number("scale"))) return fail("bad --scale: not a finite number");
  // "jpg" is only an alias; other values go to the daemon unchecked.
  std::string format = fs.str("format") == "jpg" ? "jpeg" : fs.str("format");
  Request req{.cmd = "screenshot",
              .device = fs.str("device"),
              .format = format,
              .quality = fs.integer("quality"),
              .scale = fs.number("scale"),
              .max_size = fs.integer("max-size")};
  auto reply = client.Call(req);
  if (!reply.ok()) return fail(reply.error().message());

  // One parse, no copies: the reply is mostly the base64 picture.
  auto resp = daemon::Response::Decode(*reply);
  if (!resp.ok()) return fail(resp.error().message());
  if (resp->status != "ok") {
    printLine(resp->Encode());
    return 1;
  }

  // Keys of the reply's data are matched without regard to case.
  static const base::OrderedJson kNoData = base::OrderedJson::object();
  // This refers into resp, or to a static empty object when the reply has no data object, so the
  // lookups below are valid only while resp lives.
  const base::OrderedJson& data = resp->data && resp->data->is_object() ? *resp->data : kNoData;
  // Only the reply's keys are lowered, so callers must ask in lower case.
  auto get = [&](const std::string& key) -> const base::OrderedJson* {
    for (const auto& item : data.items())
      if (base::toLower(item.key()) == key) return &item.value();
    return nullptr;
  };
  static const std::string kNone;
  // Returns a reference to avoid copying the picture text; the static empty string keeps that
  // reference valid when the key is missing or not a string.
  auto str = [&](const std::string& key) -> const std::string& {
    const auto* v = get(key);
    return v && v->is_string() ? v->get_ref<const std::string&>() : kNone;
  };
  // A missing or non-numeric value reads as 0.
  auto num = [&](const std::string& key) -> long long {
    const auto* v = get(key);
    return v && v->is_number() ? v->get<long long>() : 0;
  };

  auto bytes = base::base64Decode(str("data"));
  if (!bytes) return fail("illegal base64 data in the screenshot reply");
  std::string output = fs.str("output");
  if (output == "-") {
    (void)base::writeAll(outFd, *bytes);
    return 0;
  }
  // Format and device come from the reply, not from the flags: --device may have been left empty.
  std::string replyFormat = str("format");
  auto saved = saveScreenshot(output, str("device"), replyFormat, *bytes);
  if (!saved.ok()) return fail(saved.error().message());
  const std::string& path = *saved;
  Json result = {{"format", replyFormat},
                 {"filePath", path},
                 {"width", num("width")},
                 {"height", num("height")}};
  // The stale fields appear only with a warning, so their absence means the daemon gave none.
  if (std::string warning = str("warning"); !warning.empty()) {
    result["stale"] = true;
    result["video_age_ms"] = num("video_age_ms");
    result["warning"] = warning;
  }
  printLine(base::okEnvelope(result));
  return 0;
}

void screencaptureFlags(base::FlagSet& fs) {
  fs.addString("format", "mjpeg", "h264 or mjpeg");
  fs.addInt("quality", 80, "JPEG quality (mjpeg)");
}

int App::runScreencapture(const std::vector<std::string>& args) {
  auto fs = newFS();
  screencaptureFlags(fs);
  auto pos = parse(fs, args);
  if (!pos.ok()) return fail(pos.error().message());
  Request req{.cmd = "screencapture",
              .device = fs.str("device"),
              .format = fs.str("format"),
              .quality = fs.integer("quality")};
  // The stream writes straight to the descriptor, so text still buffered in out would otherwise
  // land after it.
  out->flush();
  auto res = client.Stream(outFd, req);
  if (!res.ok()) return fail(res.error().message());
  auto header = daemon::Response::Decode(res->header);
  if (!header.ok()) return 0;  // not JSON: nothing to report
  if (header->status == "ok") return 0;
  printLine(header->Encode());
  return 1;
}

int Main(const std::vector<std::string>& args) {
  auto home = config::Dir();
  if (!home.ok()) {
    std::cout << base::errorEnvelope(home.error().message()) << "\n";
    return 1;
  }
  // The initializers follow the field order of App; inFd and exe keep their defaults.
  App a{&std::cout, &std::cerr, &std::cin, 1, daemon::Client{*home, BuildVersion()}, *home};
  return a.Run(args);
}

}  // namespace tapline::app
