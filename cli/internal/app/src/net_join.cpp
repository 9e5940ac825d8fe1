/*
 * Asks for a Wi-Fi name and password, sends both to the board through the daemon, then polls until
 * the link runs over Wi-Fi. runNetJoin drives the sequence: a plain net request to prove the link
 * is up, two lines of input, the join request and a polling loop. Once the link has moved,
 * waitForMirroring polls info until Screen Mirroring starts or its time runs out. Prompts and
 * progress go to a.err and daemon replies to a.out, so a script can read the result apart from the
 * dialogue. savedTerm and echoOff are shared with the signal handler, which can take no other
 * arguments.
 */
#include "net_join.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"

namespace tapline::app {

namespace {

// The terminal's settings while the password is read without echo, so that an
// interrupt does not leave the user's terminal silent.
struct termios savedTerm;
// Written by readSecret and read inside a signal handler, hence volatile sig_atomic_t.
volatile std::sig_atomic_t echoOff = 0;

// Restores the terminal, then puts the default action back and raises the signal again, so the
// process still ends by that signal and its parent sees it.
void restoreAndRaise(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// One line without its trailing carriage returns and line feeds; nothing at the
// end of the input.
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  // A last line without a newline still counts as read. An empty line gives an empty string, not
  // nullopt, and runNetJoin relies on that difference to accept an open network.
  if (!std::getline(in, line)) {
    if (line.empty()) return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The password from the terminal with echo off; the echo comes back whatever
// happens. Echo goes off before the prompt shows, so that nothing typed after it
// is ever shown.
std::optional<std::string> readSecret(std::istream& in, std::ostream& err, const char* prompt) {
  // No terminal settings to change: the line is read as it comes, with the prompt still shown.
  if (::tcgetattr(STDIN_FILENO, &savedTerm) != 0) {
    err << prompt << std::flush;
    return readLine(in);
  }
  struct termios quiet = savedTerm;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The handlers and the flag are in place before echo goes off. An interrupt that lands in
  // between merely restores settings that have not changed yet.
  auto oldInt = std::signal(SIGINT, restoreAndRaise);
  auto oldTerm = std::signal(SIGTERM, restoreAndRaise);
  echoOff = 1;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  err << prompt << std::flush;
  auto line = readLine(in);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  // Cleared after the terminal is restored and before the old handlers return; the reverse order
  // would leave a moment in which an interrupt ends the process with echo still off.
  echoOff = 0;
  std::signal(SIGINT, oldInt);
  std::signal(SIGTERM, oldTerm);
  return line;
}

// Keeps the raw line beside the parsed form, so the daemon's answer can be printed exactly while
// fields are looked up in the JSON.
struct Reply {
  std::string line;  // as the daemon sent it, newline included
  base::Json json;
};

// One daemon request; nothing when it could not be made or did not succeed.
std::optional<Reply> ask(App& a, const daemon::Request& req) {
  auto r = a.client.Call(req);
  if (!r.ok()) return std::nullopt;
  auto j = base::parseJson(*r);
  if (!j || !j->is_object() || j->value("status", "") != "ok") return std::nullopt;
  return Reply{*r, *j};
}

// Walks nested objects by key. A missing key, a step that is not an object or a final value that
// is not a string all give "", so callers need no separate checks: data, board, ip on a reply
// without a board is simply empty.
std::string textAt(const base::Json& j, std::initializer_list<const char*> path) {
  const base::Json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

// An unanswered info request counts as not mirroring, so a caller that polls just tries again. The
// name is written only when a reply came, and a null pointer skips it.
bool mirroring(App& a, const std::string& device, std::string* name) {
  auto info = ask(a, daemon::Request{.cmd = "info", .device = device});
  if (!info) return false;
  if (name) *name = textAt(info->json, {"data", "name"});
  return textAt(info->json, {"data", "ap"}) == "streaming";
}

// Returns nothing because mirroring is optional: running out of time prints a hint and does not
// make the join fail.
void waitForMirroring(App& a, const std::string& device, const NetJoinTimes& t) {
  std::ostream& err = *a.err;
  std::string name;
  if (mirroring(a, device, &name)) {
    err << "Screen Mirroring is on. Ready.\n" << std::flush;
    return;
  }
  if (name.empty()) name = "Tapline";
  err << "Next, on the iPhone (on the same Wi-Fi): Control Center \u2192 Screen Mirroring \u2192 "
      << base::quote(name) << ".\nWaiting for it (Ctrl+C to skip)...\n"
      << std::flush;
  auto until = std::chrono::steady_clock::now() + t.mirrorLimit;
  while (std::chrono::steady_clock::now() < until) {
    // Sleeps first, since the state was asked just above. With the default times, 120 s at 2 s a
    // step, this makes at most 60 checks.
    std::this_thread::sleep_for(t.pollEvery);
    if (mirroring(a, device, nullptr)) {
      err << "Screen Mirroring is on. Ready: try tapline screenshot.\n" << std::flush;
      return;
    }
  }
  err << "No mirroring yet. Is the iPhone on the same Wi-Fi as the board? Start it later the same "
         "way.\n"
      << std::flush;
}

}  // namespace

int runNetJoin(App& a, const std::string& device, const NetJoinTimes& t) {
  std::ostream& err = *a.err;
  // The daemon and the board link must be up before anything is asked.
  auto first = a.client.Call(daemon::Request{.cmd = "net", .device = device});
  if (!first.ok()) return a.fail(first.error().message());
  auto firstResp = daemon::Response::Decode(*first);
  if (!firstResp.ok()) return a.fail("bad response from the daemon");
  if (firstResp->status != "ok") {
    *a.out << *first;
    a.out->flush();
    return 1;
  }

  std::istream& in = *a.in;
  // Both tests are needed: readSecret changes the settings of descriptor 0, which must not happen
  // when a.in is another stream, as in the tests, even if they run in a terminal.
  bool terminal = a.in == &std::cin && ::isatty(STDIN_FILENO);

  err << "Wi-Fi name (SSID): " << std::flush;
  auto ssid = readLine(in);
  // Missing input from a pipe gets the longer hint on how to call the command; end of input at a
  // terminal or an empty name falls to the short message below.
  if (!ssid && !terminal)
    return a.fail(
        "net join: standard input is not a terminal and holds no Wi-Fi name: give two lines "
        "(name, then password) or run tapline net join SSID [PASSWORD]");
  if (!ssid || ssid->empty()) return a.fail("no Wi-Fi name given");
  const char* passPrompt = "Password (empty for an open network): ";
  std::optional<std::string> pass;
  if (terminal) {
    pass = readSecret(in, err, passPrompt);
    // With echo off the user's Enter did not show, so the prompt's line is ended here.
    err << "\n" << std::flush;
  } else {
    err << passPrompt << std::flush;
    pass = readLine(in);
  }
  if (!pass)
    return a.fail(
        "net join: no password line on standard input (an empty line joins an open network)");

  // A NUL byte separates name from password, so both may hold spaces. It is built with
  // std::string(1, '\0') because appending the literal "\0" would add nothing. Name home and
  // password secret give "join home", NUL, "secret"; an open network ends at the NUL.
  auto joined = a.client.Call(daemon::Request{
      .cmd = "net", .device = device, .text = "join " + *ssid + std::string(1, '\0') + *pass});
  if (!joined.ok()) return a.fail(joined.error().message());
  auto joinedResp = daemon::Response::Decode(*joined);
  if (!joinedResp.ok()) return a.fail("bad response from the daemon");
  if (joinedResp->status != "ok") {
    *a.out << *joined;
    a.out->flush();
    return 1;
  }
  err << "Sent over Bluetooth. The board is joining " << base::quote(*ssid)
      << "; put the iPhone on the same Wi-Fi to mirror.\n"
      << std::flush;

  // The newest good reply, printed on a timeout so that the caller still sees the last known
  // state.
  std::optional<Reply> last;
  std::string shownIp;  // the board's address as last told, so that each is told once
  auto until = std::chrono::steady_clock::now() + t.moveLimit;
  while (std::chrono::steady_clock::now() < until) {
    // A poll without a good reply is skipped and does not end the wait.
    if (auto r = ask(a, daemon::Request{.cmd = "net", .device = device})) {
      last = r;
      std::string ip = textAt(r->json, {"data", "board", "ip"});
      if (textAt(r->json, {"data", "via"}) == "wifi") {
        err << "Done: commands and video now go over Wi-Fi (" << ip << ").\n" << std::flush;
        // The reply is printed only after this wait, which can take all of mirrorLimit; the exit
        // code is 0 either way.
        waitForMirroring(a, device, t);
        *a.out << r->line;
        a.out->flush();
        return 0;
      }
      if (textAt(r->json, {"data", "board", "mode"}) == "sta" && !ip.empty() && ip != "0.0.0.0" &&
          ip != shownIp) {
        err << "board is on Wi-Fi at " << ip << "; moving the link...\n" << std::flush;
        shownIp = ip;
      }
    }
    std::this_thread::sleep_for(t.pollEvery);
  }
  if (last) *a.out << last->line;
  return a.fail(
      "the link did not move to Wi-Fi in " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.moveLimit).count()) +
      " s: is this computer on the same Wi-Fi, and the password right? (tapline net shows the "
      "board's state; commands still work over BLE)");
}

}  // namespace tapline::app
