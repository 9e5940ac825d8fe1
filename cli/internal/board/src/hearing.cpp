/*
 * Turns a session's audio into text on a thread of its own. Audio enters through onAudio, the
 * segmenter cuts it up under mu_, and handOn passes closed segments to queue_ without waiting. The
 * worker takes them from there, transcribes them and files each text in recent_ under the
 * segment's start time. start launches the worker at most once, and stop ends it for good. The
 * free functions at the end work out the user's second language from the system's settings.
 */
#include "tapline/board/hearing.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "tapline/daemon/log.h"

namespace tapline::board {

using daemon::logLine;

Hearing::Hearing(std::string id, LocalFn local) : id_(std::move(id)), local_(std::move(local)) {}

Hearing::~Hearing() {
  stop();
}

// stop cancels quit_ before it takes stopMu_. Whichever side gets the mutex first, either this
// sees quit_ done and makes no thread, or stop sees a joinable worker and joins it.
void Hearing::start() {
  std::call_once(started_, [this] {
    std::lock_guard lk(stopMu_);
    if (quit_.done()) return;  // stopped before it started
    worker_ = std::thread([this] { transcriber(); });
  });
}

// Cancelling and closing come before the join, since the worker may be blocked in recv or inside a
// transcription. The thread id check keeps the worker from joining itself if it is the one
// calling.
void Hearing::stop() {
  quit_.cancel();
  queue_.close();
  std::lock_guard lk(stopMu_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool Hearing::rawWanted() const {
  return local_ && local_().has_value();
}

// mu_ covers only the segmenter; handOn runs after it is released.
void Hearing::onAudio(std::string_view payload, bool lost, audio::Time now) {
  if (!local_) return;
  audio::Segmenter::Outcome out;
  {
    std::lock_guard lk(mu_);
    out = segmenter_.Add(now, payload, lost);
  }
  handOn(out);
}

void Hearing::sessionEnded(audio::Time now) {
  audio::Segmenter::Outcome out;
  {
    std::lock_guard lk(mu_);
    out = segmenter_.Flush(now);
  }
  handOn(out);
}

// Closed segments are settled before the newly opened one is begun. The start time is copied first
// because trySend moves the segment away, and it is the key for finishing the entry with empty
// text when the queue won't take it.
void Hearing::handOn(audio::Segmenter::Outcome& out) {
  for (auto& seg : out.Closed) {
    audio::Time start = seg.Start;
    recent_.SetEnd(start, seg.End);
    // Never wait here: this is the session reader, and a slow transcriber must not
    // hold up replies and video.
    if (!queue_.trySend(std::move(seg))) recent_.Finish(start, "");
  }
  if (out.Opened) recent_.Begin(*out.Opened);
}

void Hearing::transcriber() {
  while (auto seg = queue_.recv(quit_)) transcribe(*seg);
}

// Settings are asked for again with each segment, so they can change or vanish while segments wait
// in the queue. Every way out calls Finish for the segment's start, with empty text on failure, so
// that no entry stays open.
void Hearing::transcribe(const audio::Segment& seg) {
  auto settings = local_();
  if (!settings) {
    recent_.Finish(seg.Start, "");
    return;
  }
  auto started = base::Clock::now();
  auto text = settings->Transcribe(quit_.withTimeout(audio::kProgramLimit), seg);
  if (!text.ok()) {
    logLine("listen: " + text.error().message());
    recent_.Finish(seg.Start, "");
    return;
  }
  using namespace std::chrono;
  auto took = duration_cast<milliseconds>(base::Clock::now() - started);
  // Rounds to the nearest 10 ms for the log: 1234 becomes 1230 and 1235 becomes 1240.
  took = milliseconds((took.count() + 5) / 10 * 10);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                duration_cast<duration<double>>(seg.End - seg.Start).count());
  logLine(std::string("listen: ") + seconds + " s segment transcribed in " +
          base::formatDuration(took));
  if (seg.Gaps > 0)
    logLine("listen: that segment had " + std::to_string(seg.Gaps) + " gaps (records lost)");
  recent_.Finish(seg.Start, *text);
}

std::string modelPath(const std::string& home) {
  return base::joinPath(home, kModelFile);
}

std::string langCode(std::string_view text) {
  std::string code = audio::Lang(text);
  // A locale's codeset and modifier ("C.UTF-8", "de_DE@euro") are not part of it.
  code = code.substr(0, code.find_first_of(".@"));
  // Only one to eight letters from a to z pass; anything else gives an empty string, which
  // isSecond turns down.
  if (code.empty() || code.size() > 8) return "";
  for (char c : code)
    if (c < 'a' || c > 'z') return "";
  return code;
}

namespace {

bool isSecond(const std::string& code) {
  return !code.empty() && code != "en" && code != "c" && code != "posix";
}

#ifdef __APPLE__
// The user's preferred languages in the order System Settings lists them.
std::vector<std::string> appleLanguages() {
  // A failed, late or non-zero run yields an empty list, and systemSecond goes on with the
  // environment.
  auto out = base::proc::run(base::Context::background(), "defaults",
                             {"read", "-g", "AppleLanguages"}, "", std::chrono::seconds(5));
  std::vector<std::string> langs;
  if (!out.ok() || out->exitCode != 0) return langs;
  std::string word;
  // The output is a parenthesised list of quoted names, so brackets, commas, quotes and blanks all
  // end a word. The added newline flushes a last word that has no separator after it.
  for (char c : out->out + "\n") {
    if (c == '(' || c == ')' || c == ',' || c == '"' || c == '\n' || c == ' ') {
      if (!word.empty()) langs.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return langs;
}
#endif

}  // namespace

std::string systemSecond() {
  std::vector<std::string> candidates;
#ifdef __APPLE__
  candidates = appleLanguages();
#endif
  // LANGUAGE is a colon-separated preference list; LC_ALL overrides LANG.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    for (auto& part : base::split(v, ":")) candidates.push_back(part);
  }
  // The first usable candidate wins, so the order in which the list was filled is the order of
  // preference. English and the C and POSIX locales are passed over, and an empty result means
  // that no second language was found.
  for (auto& c : candidates) {
    auto code = langCode(c);
    if (isSecond(code)) return code;
  }
  return "";
}

}  // namespace tapline::board
