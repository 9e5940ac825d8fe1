/*
 * Turns a recorded segment into text with two outside programs. Transcribe writes the frames as an
 * FLV file, has ffmpeg decode it to raw 16 kHz mono samples, stops early on quiet sound and passes
 * the rest as a WAV file to whisper.cpp, whose JSON output is read back. Both programs go through
 * run, which turns a timeout or nonzero exit into an error. The files of one call share a
 * temporary folder that goes away when the call returns.
 */
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "tapline/audio/audio.h"

namespace tapline::audio {

namespace {

constexpr int kWhisperRate = 16000;  // what whisper.cpp wants: 16 kHz mono
constexpr const char* kModelURL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin";
// Nudges whisper.cpp to write Mandarin in simplified characters.
constexpr const char* kMandarinPrompt = "以下是普通话的句子。";

// A temporary folder removed with this object.
class TempDir {
 public:
  static base::Result<TempDir> make(const std::string& prefix) {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = base::joinPath(env && *env ? env : "/tmp", prefix + "-XXXXXX");
    // mkdtemp fills in the X's in tmpl itself, so the path kept below is that of the folder
    // created.
    if (!::mkdtemp(tmpl.data())) return base::Error("temporary folder: " + base::errnoText(errno));
    return TempDir(tmpl);
  }
  // The old path is cleared because a moved-from string may keep its value, and the source's
  // destructor would then delete the folder the new object still uses.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The single-quoted form of s for a command a user copies into a shell.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote can't be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace

base::Result<base::proc::Output> Local::run(const base::Context& ctx, const std::string& path,
                                            const std::vector<std::string>& args) const {
  base::proc::Output out;
  if (Run) {
    TRY(out, Run(ctx, path, args));
  } else {
    TRY(out, base::proc::run(ctx, path, args, "", kProgramLimit));
  }
  if (out.timedOut)
    return base::Error("stopped after " + base::formatDuration(kProgramLimit) + ": " +
                       base::trimSpace(out.err));
  if (out.exitCode != 0)
    return base::Error("exit status " + std::to_string(out.exitCode) + ": " +
                       base::trimSpace(out.err));
  return out;
}

base::Result<Local::Pass> Local::whisper(const base::Context& ctx, const std::string& folder,
                                         const std::string& wav,
                                         const std::string& language) const {
  // With the language in the name, a second pass writes out-en.json beside out-auto.json instead
  // of over it.
  std::string outStem = base::joinPath(folder, "out-" + language);
  std::vector<std::string> args = {"-m", Model, "-l",  language, "-f",
                                   wav,  "-np", "-oj", "-of",    outStem};
  // Depends on Second, not on the language asked for, so the "auto" pass gets the prompt too.
  if (Second == "zh") {
    args.push_back("--prompt");
    args.push_back(kMandarinPrompt);
  }
  auto ran = run(ctx, Whisper, args);
  if (!ran) return ran.error().wrap("whisper");
  auto text = base::readFile(outStem + ".json");
  if (!text) return text.error().wrap("whisper");
  std::string why;
  auto doc = base::parseJson(*text, &why);
  if (!doc || !doc->is_object()) return base::Error("whisper output: " + why);
  Pass pass;
  try {
    if (auto r = doc->find("result"); r != doc->end() && r->is_object()) {
      if (auto l = r->find("language"); l != r->end() && l->is_string())
        pass.language = l->get<std::string>();
    }
    std::string joined;
    if (auto t = doc->find("transcription"); t != doc->end() && t->is_array()) {
      for (const auto& piece : *t) {
        if (!piece.is_object()) continue;
        if (auto s = piece.find("text"); s != piece.end() && s->is_string())
          joined += s->get<std::string>();
      }
    }
    pass.text = base::trimSpace(joined);
  } catch (const std::exception& e) {
    return base::Error(std::string("whisper output: ") + e.what());
  }
  // When the output names no language, the requested one stands in. After an "auto" pass that is
  // "auto", which normally matches neither accepted language and so leads Transcribe to a second
  // pass.
  if (pass.language.empty()) pass.language = language;
  return pass;
}

base::Result<std::string> Local::Transcribe(const base::Context& ctx, const Segment& seg) const {
  if (seg.Frames.empty()) return std::string();
  TRY(auto dir, TempDir::make("tapline-audio"));
  std::string flv = base::joinPath(dir.path(), "in.flv");
  TRY_STATUS(base::writeFileAtomic(flv, FLV(seg.Frames), 0600));
  auto decoded = run(ctx, FFmpeg,
                     {"-hide_banner", "-loglevel", "error", "-i", flv, "-ac", "1", "-ar",
                      std::to_string(kWhisperRate), "-f", "s16le", "-"});
  if (!decoded) return decoded.error().wrap("ffmpeg");
  const std::string& pcm = decoded->out;
  // Empty output also ends here, since Level gives -160 for it. The -50 dB limit is an rms of
  // about 104 on the 16-bit scale.
  if (Level(pcm) < kQuietDb) return std::string();
  std::string wav = base::joinPath(dir.path(), "in.wav");
  TRY_STATUS(base::writeFileAtomic(wav, WAV(pcm, kWhisperRate), 0600));
  TRY(auto pass, whisper(ctx, dir.path(), wav, "auto"));
  // Detection may settle on a language that isn't expected. With Second "zh", a detected "de" is
  // run again as "zh"; with Second empty, it is run again as "en". The second result replaces the
  // first.
  if (pass.language != "en" && pass.language != Second) {
    TRY(pass, whisper(ctx, dir.path(), wav, Second.empty() ? "en" : Second));
  }
  if (!pass.text.empty() && !Second.empty()) return "[" + pass.language + "] " + pass.text;
  return pass.text;
}

base::Status Local::Check() const {
  // Collects everything that is missing, so one message lists all the installs needed.
  std::vector<std::string> missing;
  if (FFmpeg.empty() || !base::proc::lookPath(FFmpeg))
    missing.push_back("ffmpeg (brew install ffmpeg)");
  if (Whisper.empty() || !base::proc::lookPath(Whisper))
    missing.push_back("whisper.cpp (brew install whisper-cpp)");
  if (Model.empty() || !base::fileExists(Model)) {
    missing.push_back("the model " + Model + " (curl -L --create-dirs -o " + shellQuote(Model) +
                      " " + kModelURL + ")");
  }
  if (missing.empty()) return base::Ok();
  return base::Error("transcribing on this computer needs " + base::join(missing, ", "));
}

std::string FindWhisper() {
  for (const char* name : {"whisper-cli", "whisper-cpp"})
    if (auto p = base::proc::lookPath(name)) return *p;
  return "";
}

}  // namespace tapline::audio
