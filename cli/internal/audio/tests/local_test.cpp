/*
 * Tests how Local turns a segment into text, finds its programs and reports what is missing. For
 * Transcribe, a fake run function logs the calls, looks at the FLV while the temporary folder
 * still exists, and answers from what the test has filled in. The tests then compare the text or
 * error, the logged arguments and what is left on disk. The others use real files in the temporary
 * directory, and the last runs the real ffprobe when it is installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "tapline/audio/audio.h"
#include "transcriber_fakes.h"

namespace tapline::audio {
namespace {

namespace fs = std::filesystem;

using fakes::argAfter;
using fakes::tone;

// Stands in for ffmpeg and whisper.cpp: ffmpeg checks the FLV it was given and
// answers with pcm; whisper.cpp answers per requested language with the JSON
// file it would write.
struct FakePrograms {
  // Loud by default, so that Transcribe goes on to whisper.cpp; silence would stop it after
  // ffmpeg.
  std::string pcm = tone();
  std::map<std::string, std::string> whisperJson;  // requested language → file text
  // A nonzero exit still comes back as a successful Result, so the error a test sees has to be
  // made by Transcribe.
  base::proc::Output ffmpegFails{.exitCode = 0};   // used when exitCode != 0
  base::proc::Output whisperFails{.exitCode = 0};
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  std::vector<std::string> flvSeen;
  std::string folder;
  bool expectAnswer = true;  // false: a run without an answer leaves no file

  // The function keeps a pointer to this object, so the fake must stay where it is and outlive any
  // use of a Local built from it.
  RunFn fn() {
    return [this](const base::Context&, const std::string& path,
                  const std::vector<std::string>& args) -> base::Result<base::proc::Output> {
      calls.emplace_back(path, args);
      base::proc::Output out;
      out.exitCode = 0;
      if (path == "FFMPEG") {
        if (ffmpegFails.exitCode != 0) return ffmpegFails;
        auto in = argAfter(args, "-i");
        // The folder's name is not known beforehand, so it is taken from the input path; tests use
        // it to build the expected arguments and to see that it is gone.
        folder = base::dirName(in);
        struct stat st {};
        EXPECT_EQ(::stat(in.c_str(), &st), 0);
        // Checked during the run because the file is gone once Transcribe returns. 0600 lets no
        // other ordinary user read the recording.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        flvSeen.push_back(base::readFile(in).value_or(""));
        out.out = pcm;
        return out;
      }
      if (whisperFails.exitCode != 0) return whisperFails;
      auto lang = argAfter(args, "-l");
      auto it = whisperJson.find(lang);
      if (expectAnswer) {
        EXPECT_NE(it, whisperJson.end()) << "unexpected language " << lang;
      }
      if (it != whisperJson.end()) fakes::answerAsWhisper(args, it->second);
      return out;
    };
  }
};

// Joins the texts without escaping, so they must not hold quotes or backslashes. The comma goes
// before each entry but the first: the texts a and b give [{"text": "a"},{"text": "b"}].
std::string json(const std::string& lang, const std::vector<std::string>& texts) {
  std::string s = R"({"result": {"language": ")" + lang + R"("}, "transcription": [)";
  for (size_t i = 0; i < texts.size(); i++)
    s += (i ? "," : "") + std::string(R"({"text": ")") + texts[i] + "\"}";
  return s + "]}";
}

Local local(FakePrograms& fake, std::string second) {
  return Local{.FFmpeg = "FFMPEG",
               .Whisper = "WHISPER",
               .Model = "/models/ggml-base.bin",
               .Second = std::move(second),
               .Run = fake.fn()};
}

Segment seg() {
  return Segment{.Frames = {"f1", "f2"}};
}

// The first pass lets whisper.cpp detect the language. English or the second language is accepted
// as it is; anything else is run again, in the second language if there is one and in English if
// not. With second "zh" and detected "ja", the runs are auto and then zh. A label appears only
// when there is a second language and the text has words.
TEST(Transcribe, Passes) {
  struct Case {
    const char* name;
    std::string second;
    std::map<std::string, std::string> answers;
    std::vector<std::string> languages;  // whisper runs, in order
    std::string want;
  };
  const Case cases[] = {
      {"english in one pass",
       "",
       {{"auto", json("en", {" Hello", " world. "})}},
       {"auto"},
       "Hello world."},
      {"other language, no second: again in English",
       "",
       {{"auto", json("fr", {"bonjour"})}, {"en", json("en", {" hello"})}},
       {"auto", "en"},
       "hello"},
      {"second language detected: labelled",
       "zh",
       {{"auto", json("zh", {"你好"})}},
       {"auto"},
       "[zh] 你好"},
      {"english with a second language is labelled too",
       "de",
       {{"auto", json("en", {"hi"})}},
       {"auto"},
       "[en] hi"},
      {"neither: again in the second",
       "zh",
       {{"auto", json("ja", {"x"})}, {"zh", json("", {"好"})}},
       {"auto", "zh"},
       "[zh] 好"},
      {"no words, no label", "zh", {{"auto", json("zh", {" "})}}, {"auto"}, ""},
  };
  for (const auto& c : cases) {
    FakePrograms fake;
    fake.whisperJson = c.answers;
    auto got = local(fake, c.second).Transcribe(base::Context::background(), seg());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    ASSERT_EQ(fake.calls.size(), 1 + c.languages.size()) << c.name;
    EXPECT_EQ(fake.calls[0].second,
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i",
                                        fake.folder + "/in.flv", "-ac", "1", "-ar", "16000", "-f",
                                        "s16le", "-"}))
        << c.name;
    ASSERT_EQ(fake.flvSeen.size(), 1u);
    EXPECT_EQ(fake.flvSeen[0], FLV({"f1", "f2"})) << c.name;
    for (size_t i = 0; i < c.languages.size(); i++) {
      const auto& [path, args] = fake.calls[1 + i];
      EXPECT_EQ(path, "WHISPER");
      std::vector<std::string> want = {"-m",  "/models/ggml-base.bin",
                                       "-l",  c.languages[i],
                                       "-f",  fake.folder + "/in.wav",
                                       "-np", "-oj",
                                       "-of", fake.folder + "/out-" + c.languages[i]};
      // The prompt depends on the second language, not on the one being run, so with "zh" the auto
      // pass carries it too.
      if (c.second == "zh") want.insert(want.end(), {"--prompt", "以下是普通话的句子。"});
      EXPECT_EQ(args, want) << c.name;
    }
    // An empty name would make the exists check below pass without proving anything.
    EXPECT_FALSE(fake.folder.empty());
    EXPECT_NE(fake.folder.find("tapline-audio"), std::string::npos);
    EXPECT_FALSE(fs::exists(fake.folder)) << c.name << ": temporary folder left behind";
  }
}

// An empty segment ends before any program runs. Silence still costs the ffmpeg run, since it
// shows only in the decoded samples: here 32000 zero bytes, one second at 16 kHz and 16 bits.
TEST(Transcribe, NothingToHear) {
  FakePrograms fake;
  auto none = local(fake, "").Transcribe(base::Context::background(), Segment{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(fake.calls.empty());

  fake.pcm = std::string(32000, '\0');  // silence: whisper.cpp is never run
  auto quiet = local(fake, "").Transcribe(base::Context::background(), seg());
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(*quiet, "");
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST(Transcribe, Errors) {
  struct Case {
    const char* name;
    int ffmpegExit, whisperExit;
    std::string whisperFile;
    std::string prefix;  // of the error text
  };
  const Case cases[] = {
      {"ffmpeg fails", 1, 0, "", "ffmpeg: exit status 1: no decoder"},
      {"whisper fails", 0, 2, "", "whisper: exit status 2: no decoder"},
      {"whisper writes nothing", 0, 0, "", "whisper: "},
      {"whisper writes garbage", 0, 0, "{not json", "whisper output: "},
  };
  for (const auto& c : cases) {
    FakePrograms fake;
    fake.ffmpegFails = {.exitCode = c.ffmpegExit, .err = "no decoder\n"};
    // The blanks in front must be trimmed for the prefix to match; those at the end are not
    // checked, as the comparison stops at the prefix.
    fake.whisperFails = {.exitCode = c.whisperExit, .err = "  no decoder "};
    if (!c.whisperFile.empty())
      fake.whisperJson["auto"] = c.whisperFile;
    else
      fake.expectAnswer = false;  // succeeds but leaves no output file
    auto got = local(fake, "").Transcribe(base::Context::background(), seg());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u)
        << c.name << ": " << got.error().message();
  }
}

TEST(Check, NamesWhatIsMissingInOrder) {
  auto model = fs::temp_directory_path() / ("audio-model-" + std::to_string(::getpid()));
  ASSERT_TRUE(base::writeFileAtomic(model.string(), "m").ok());
  Local all{.FFmpeg = "/bin/sh", .Whisper = "/bin/sh", .Model = model.string()};
  EXPECT_TRUE(all.Check().ok());

  // The quote in the model's name checks the shell quoting in the download command: the quoted
  // string is closed, an escaped quote added and the string opened again, so it's becomes it'\''s.
  Local none{.FFmpeg = "", .Whisper = "/no/such/whisper-cli", .Model = "/no/such/it's.bin"};
  auto st = none.Check();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "transcribing on this computer needs ffmpeg (brew install ffmpeg), whisper.cpp (brew "
            "install whisper-cpp), the model /no/such/it's.bin (curl -L --create-dirs -o "
            "'/no/such/it'\\''s.bin' "
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin)");

  Local noWhisper{.FFmpeg = "/bin/sh", .Whisper = "", .Model = model.string()};
  EXPECT_EQ(noWhisper.Check().error().message(),
            "transcribing on this computer needs whisper.cpp (brew install whisper-cpp)");
  fs::remove(model);
}

TEST(FindWhisper, PrefersWhisperCliOnThePath) {
  auto dir = fs::temp_directory_path() / ("audio-path-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("PATH", dir.c_str(), 1);
  EXPECT_EQ(FindWhisper(), "");
  auto make = [&](const char* name) {
    ASSERT_TRUE(base::writeFileAtomic((dir / name).string(), "#!/bin/sh\n", 0700).ok());
  };
  // whisper-cpp is made first to show that it is accepted alone; whisper-cli then wins although
  // both are there.
  make("whisper-cpp");
  EXPECT_EQ(FindWhisper(), (dir / "whisper-cpp").string());
  make("whisper-cli");
  EXPECT_EQ(FindWhisper(), (dir / "whisper-cli").string());
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tapline::audio

namespace tapline::audio {
namespace {

TEST(FLV, FfprobeSeesAacEldStereo) {
  // The container and its AudioSpecificConfig as the real ffmpeg reads them.
  auto ffprobe = base::proc::lookPath("ffprobe");
  if (!ffprobe) GTEST_SKIP() << "ffprobe not installed";
  auto file = fs::temp_directory_path() / ("audio-probe-" + std::to_string(::getpid()) + ".flv");
  ASSERT_TRUE(base::writeFileAtomic(file.string(),
                                    FLV(std::vector<std::string>(20, std::string(100, '\0'))))
                  .ok());
  auto out = base::proc::run(
      base::Context::background(), *ffprobe,
      {"-v", "error", "-show_entries", "stream=codec_type,codec_name,profile,sample_rate,channels",
       "-of", "default=noprint_wrappers=1", file.string()},
      "", std::chrono::seconds(60));
  // Removed before the checks, so a failed assertion does not leave it behind.
  fs::remove(file);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exitCode, 0) << out->err;
  // The newline ends each value, so channels=2 cannot match a longer number such as channels=24.
  for (const char* want : {"codec_name=aac\n", "profile=ELD\n", "codec_type=audio\n",
                           "sample_rate=44100\n", "channels=2\n"})
    EXPECT_NE(out->out.find(want), std::string::npos) << want << " not in:\n" << out->out;
}

}  // namespace
}  // namespace tapline::audio
