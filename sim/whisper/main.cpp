// tapline-fake-whisper: a stand-in for whisper.cpp's "whisper-cli" in tests. It takes
// the arguments the daemon passes,
//
//   -m MODEL -l LANG -f WAV -np -oj -of PREFIX [--prompt TEXT]
//
// checks them the way the real program would fail on them (the model file must
// exist, the WAV must be a plain 44-byte-header PCM file, 16 kHz mono 16-bit),
// checks that the sound lasts as long as the test says it should, and writes
// PREFIX.json as whisper.cpp does, with the words the test gives.
//
// Environment:
//   FAKE_WHISPER_WORDS      the words "recognized" (required)
//   FAKE_WHISPER_SECONDS    the sound's expected length; unset: any length
//   FAKE_WHISPER_TOLERANCE  how far off it may be, in seconds (default 0.5)
//   FAKE_WHISPER_LANGUAGE   the language detected for "-l auto" (default "en");
//                           any other -l is taken as given
//   FAKE_WHISPER_FAIL       a message: fail with it, as a broken install would
//   FAKE_WHISPER_LOG        a file to which each run appends one JSON line: the
//                           arguments, the sound's length in seconds and its level

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

constexpr int kRate = 16000;
constexpr size_t kHeader = 44;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "whisper (stand-in): %s\n", why.c_str());
  std::exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// The PCM of a WAV file as the daemon must write it, or a failure saying what is off.
std::string checkedPcm(const std::string& path) {
  auto b = base::readFile(path);
  if (!b.ok()) fail("cannot read " + path + ": " + b.error().message());
  const std::string& w = *b;
  if (w.size() < kHeader) fail(path + ": shorter than a WAV header");
  struct Field {
    size_t at;
    int bytes;
    uint32_t want;
    const char* what;
  };
  if (w.compare(0, 4, "RIFF") || w.compare(8, 8, "WAVEfmt ") || w.compare(36, 4, "data"))
    fail(path + ": not a 44-byte-header RIFF/WAVE file");
  const Field fields[] = {
      {4, 4, static_cast<uint32_t>(w.size() - 8), "RIFF size"},
      {16, 4, 16, "fmt chunk size"},
      {20, 2, 1, "format (PCM)"},
      {22, 2, 1, "channels"},
      {24, 4, kRate, "sample rate"},
      {28, 4, kRate * 2, "byte rate"},
      {32, 2, 2, "block align"},
      {34, 2, 16, "bits per sample"},
      {40, 4, static_cast<uint32_t>(w.size() - kHeader), "data size"},
  };
  for (const auto& f : fields) {
    auto got = le(w, f.at, f.bytes);
    if (got != f.want)
      fail(path + ": " + f.what + " is " + std::to_string(got) + ", expected " +
           std::to_string(f.want));
  }
  return w.substr(kHeader);
}

double levelDb(const std::string& pcm) {
  size_t n = pcm.size() / 2;
  if (!n) return -160;
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    double v = static_cast<int16_t>(le(pcm, 2 * i, 2)) / 32768.0;
    sum += v * v;
  }
  double rms = std::sqrt(sum / static_cast<double>(n));
  return rms > 0 ? std::max(-160.0, 20 * std::log10(rms)) : -160;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-np" || a == "-oj") {
      opt[a] = "1";
    } else if (a == "-m" || a == "-l" || a == "-f" || a == "-of" || a == "--prompt") {
      if (i + 1 >= args.size()) fail(a + " needs a value");
      opt[a] = args[++i];
    } else {
      fail("unknown argument " + base::quote(a));
    }
  }
  for (const char* need : {"-m", "-l", "-f", "-of", "-oj"})
    if (!opt.count(need)) fail(std::string("missing ") + need);
  if (auto msg = env("FAKE_WHISPER_FAIL"); !msg.empty()) fail(msg);
  if (!base::fileExists(opt["-m"])) fail("failed to open the model " + opt["-m"]);

  std::string pcm = checkedPcm(opt["-f"]);
  double seconds = static_cast<double>(pcm.size()) / (2.0 * kRate);
  double level = levelDb(pcm);
  if (auto log = env("FAKE_WHISPER_LOG"); !log.empty()) {
    base::Json line = {{"args", args}, {"seconds", seconds}, {"level_db", level}};
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.dump().c_str());
      std::fclose(f);
    }
  }
  if (auto want = env("FAKE_WHISPER_SECONDS"); !want.empty()) {
    double expected = base::parseFloat(want).value_or(-1);
    double tolerance = base::parseFloat(env("FAKE_WHISPER_TOLERANCE")).value_or(0.5);
    if (std::fabs(seconds - expected) > tolerance)
      fail("the sound lasts " + std::to_string(seconds) + " s, expected " + want + " s");
  }
  std::string words = env("FAKE_WHISPER_WORDS");
  if (words.empty()) fail("FAKE_WHISPER_WORDS is not set");

  std::string language = opt["-l"];
  if (language == "auto")
    language = env("FAKE_WHISPER_LANGUAGE").empty() ? "en" : env("FAKE_WHISPER_LANGUAGE");
  base::Json out = {{"result", {{"language", language}}},
                    {"transcription", base::Json::array({{{"text", " " + words}}})}};
  if (auto st = base::writeFileAtomic(opt["-of"] + ".json", out.dump(2), 0644); !st.ok())
    fail("cannot write " + opt["-of"] + ".json: " + st.error().message());
  return 0;
}
