// Screenshots and screen capture end to end: the real tapline and its daemon, the
// simulated board with its drawn phone mirrored as H.264, ffmpeg both ways. What the
// daemon returns is checked against what the simulator says it drew.

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "sim_home.h"
#include "tapline/video/image.h"
#include "tapline/video/picture_diff.h"

using namespace std::chrono_literals;
namespace video = tapline::video;

namespace {

constexpr int kW = 1170, kH = 2532;  // the simulated phone's default screen
constexpr double kAbsMax = 32767;    // the pen's coordinate range

using Diff = video::PictureDiff;

// Video coding blurs edges a little; a different picture is far beyond this.
bool sameScreen(const Diff& d) {
  return d.mean < 3 && d.farFraction < 0.02;
}

// Mean difference per colour byte in the square of half size `half` around (cx, cy):
// large when the pointer is drawn there in one picture and not in the other.
double regionDiff(const video::Image& a, const video::Image& b, int cx, int cy, int half = 16) {
  double sum = 0;
  int n = 0;
  for (int y = std::max(0, cy - half); y <= std::min(a.height - 1, cy + half); y++) {
    for (int x = std::max(0, cx - half); x <= std::min(a.width - 1, cx + half); x++) {
      for (int c = 0; c < 3; c++) sum += std::abs(a.at(x, y)[c] - b.at(x, y)[c]);
      n += 3;
    }
  }
  return n ? sum / n : 0;
}
constexpr double kPointerThere = 10;  // regionDiff above this: the pointer is in one only

// Pen coordinates of a point given as fractions of the screen, and its pixel.
struct Point {
  double fx, fy;
  int absX() const { return static_cast<int>(std::lround(fx * kAbsMax)); }
  int absY() const { return static_cast<int>(std::lround(fy * kAbsMax)); }
  int px() const { return static_cast<int>(std::lround(fx * (kW - 1))); }
  int py() const { return static_cast<int>(std::lround(fy * (kH - 1))); }
};
// Two points on the plain background below the app icons.
constexpr Point kLeft{0.15, 0.85}, kRight{0.6, 0.85};

class Screen : public e2e::SimHome {
 protected:
  // A screenshot into a file of its own, decoded.
  video::Image screenshot(const std::string& name) {
    std::string path = root_.string() + "/" + name + ".png";
    auto r = tapline({"screenshot", "--output", path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return decodeFile(path);
  }

  // Without an action the daemon does not wait for a change to come through: take
  // screenshots until one shows what the phone drew, with the pointer at `at`.
  video::Image shotOnceShown(const std::string& name, Point at, Diff* last) {
    video::Image shot;
    for (int i = 0; i < 20; i++) {
      shot = screenshot(name);
      auto sim = drawn(name);
      *last = video::pictureDiff(shot, sim);
      if (sameScreen(*last) && regionDiff(shot, sim, at.px(), at.py()) < kPointerThere) break;
      std::this_thread::sleep_for(250ms);
    }
    return shot;
  }

  // What the simulated phone drew last, as it tells it.
  video::Image drawn(const std::string& name) {
    std::string path = root_.string() + "/" + name + ".sim.png";
    EXPECT_EQ(send("sim png " + path), "");
    return decodeFile(path);
  }

  void penAt(Point p) { send("abs " + std::to_string(p.absX()) + " " + std::to_string(p.absY())); }
  // The board glides the pen there over ms, answering at once.
  void glideTo(Point p, int ms) {
    send("abs " + std::to_string(p.absX()) + " " + std::to_string(p.absY()) + " " +
         std::to_string(ms));
  }

  // With no action since the last screenshot, a screenshot takes the picture at hand:
  // while the pen glides from `from` to `to` it must show the pen still on its way.
  // That can be told only when the screenshot came back before the glide ended, so a
  // round the machine was too busy for is tried again, the other way. The glide is
  // shorter than the daemon's longest settle wait (3 s): a daemon that waited for the
  // screen to settle would return only after the glide ended, in every round, and fail.
  // Returns where the pen rests afterwards.
  Point expectShotDoesNotWaitForGlide(Point from, Point to) {
    constexpr auto kGlide = 2800ms;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; round++) {
      auto started = std::chrono::steady_clock::now();
      glideTo(to, static_cast<int>(kGlide.count()));
      auto during = screenshot("during");
      bool beforeTheEnd = std::chrono::steady_clock::now() - started < kGlide;
      penAt(to);  // answered once the glide has ended
      auto arrived = drawn("arrived");
      if (beforeTheEnd) {
        EXPECT_GT(regionDiff(during, arrived, to.px(), to.py()), kPointerThere)
            << "the screenshot waited for the pen to arrive";
        return to;
      }
      std::swap(from, to);
    }
    ADD_FAILURE() << "no screenshot came back before the end of a glide in " << kRounds
                  << " rounds";
    return from;
  }

  // Runs a command that streams until it is stopped; what it wrote by then.
  std::string streamFor(const std::vector<std::string>& args, std::chrono::seconds howLong) {
    base::proc::Options o;
    o.env = env();
    o.cwd = root_.string();
    auto r = base::proc::run(base::Context::background(), TAPLINE_BIN, args, "", howLong, o);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "";
    EXPECT_TRUE(r->timedOut) << "the stream ended by itself: " << r->out.substr(0, 300);
    return r->out;
  }

  // The number of times the board logged a "snap" command.
  int snapsLogged() {
    std::string page = send("logs 0 65536");
    int n = 0;
    for (size_t at = page.find("] snap\\n"); at != std::string::npos;
         at = page.find("] snap\\n", at + 1))
      n++;
    return n;
  }
};

TEST_F(Screen, ScreenshotShowsWhatThePhoneDrew) {
  pair();
  auto shot = screenshot("home");
  auto sim = drawn("home");
  ASSERT_EQ(shot.width, kW);
  ASSERT_EQ(shot.height, kH);
  ASSERT_EQ(sim.width, kW);
  ASSERT_EQ(sim.height, kH);
  Diff d = video::pictureDiff(shot, sim);
  EXPECT_TRUE(sameScreen(d)) << "mean " << d.mean << " far " << d.farFraction;

  // The same measure tells another screen apart: open Notes with the pen.
  penAt(Point{0.14, 0.13});
  send("click");
  EXPECT_NE(send("state").find("\"view\":\"app:Notes\""), std::string::npos);
  Diff now;
  auto notes = shotOnceShown("notes", Point{0.14, 0.13}, &now);
  EXPECT_TRUE(sameScreen(now)) << "mean " << now.mean << " far " << now.farFraction;
  Diff other = video::pictureDiff(shot, notes);
  EXPECT_FALSE(sameScreen(other)) << "mean " << other.mean << " far " << other.farFraction;
}

TEST_F(Screen, FormatsAndSizes) {
  pair();
  struct Case {
    std::vector<std::string> flags;
    std::string format;  // in the reply
    int w, h;
  } cases[] = {
      {{}, "png", kW, kH},
      {{"--format", "jpeg", "--quality", "50"}, "jpeg", kW, kH},
      {{"--format", "jpg"}, "jpeg", kW, kH},
      {{"--scale", "0.5"}, "png", 585, 1266},
      {{"--max-size", "500"}, "png", 231, 500},
      {{"--max-size", "5000"}, "png", kW, kH},  // max size only ever shrinks
      {{"--scale", "1.5"}, "png", kW, kH},      // outside (0, 1]: full size
  };
  std::map<std::string, size_t> jpegBytes;
  for (const auto& c : cases) {
    std::string label = base::join(c.flags, " ");
    std::vector<std::string> args{"screenshot", "--output", root_.string() + "/"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = tapline(args);
    ASSERT_EQ(r.exitCode, 0) << label << ": " << r.out;
    auto data = r.json()["data"];
    EXPECT_EQ(data["format"], c.format) << label;
    EXPECT_EQ(data["width"], c.w) << label;
    EXPECT_EQ(data["height"], c.h) << label;
    std::string path = data["filePath"];
    EXPECT_TRUE(base::endsWith(path, c.format == "jpeg" ? ".jpg" : ".png")) << path;
    auto bytes = *base::readFile(path);
    std::string magic =
        c.format == "jpeg" ? std::string("\xFF\xD8\xFF", 3) : std::string("\x89PNG", 4);
    EXPECT_EQ(bytes.substr(0, magic.size()), magic) << label;
    auto img = video::decodeImage(bytes);
    ASSERT_TRUE(img.ok()) << label;
    EXPECT_EQ(img->width, c.w) << label;
    EXPECT_EQ(img->height, c.h) << label;
    if (c.format == "jpeg") jpegBytes[label] = bytes.size();
  }
  // Quality 50 is the one asked for, not the default 90.
  EXPECT_LT(jpegBytes["--format jpeg --quality 50"], jpegBytes["--format jpg"]);
}

TEST_F(Screen, OutputDashWritesOnlyTheImage) {
  pair();
  auto r = tapline({"screenshot", "--output", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GT(r.out.size(), 12u);
  EXPECT_EQ(r.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Ends with the image's own end chunk: nothing was printed after it.
  EXPECT_EQ(r.out.substr(r.out.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  auto img = video::decodePng(r.out);
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->width, kW);
  for (auto& entry : std::filesystem::directory_iterator(root_))
    EXPECT_FALSE(base::startsWith(entry.path().filename().string(), "screenshot-")) << entry.path();
}

// Ten screenshots at once into one folder: ten replies name ten files, and all
// ten are there, each a whole picture.
TEST_F(Screen, TenShotsAtOnceIntoOneFolderAreTenFiles) {
  pair();
  constexpr int kShots = 10;
  std::string folder = root_.string() + "/shots/";
  std::filesystem::create_directories(folder);
  std::vector<e2e::Outcome> outcomes(kShots);
  std::vector<std::thread> threads;
  for (int i = 0; i < kShots; i++)
    threads.emplace_back([&, i] {
      outcomes[static_cast<size_t>(i)] = tapline({"screenshot", "--output", folder});
    });
  for (auto& t : threads) t.join();
  std::set<std::string> named;
  for (const auto& o : outcomes) {
    ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
    named.insert(o.json()["data"]["filePath"].get<std::string>());
  }
  EXPECT_EQ(named.size(), static_cast<size_t>(kShots));
  size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(folder)) {
    files++;
    EXPECT_TRUE(named.count(entry.path().string())) << entry.path();
    auto img = video::decodePng(*base::readFile(entry.path().string()));
    ASSERT_TRUE(img.ok()) << entry.path() << ": " << img.error().message();
    EXPECT_EQ(img->width, kW);
  }
  EXPECT_EQ(files, static_cast<size_t>(kShots));
}

TEST_F(Screen, BadFormatsAreRefused) {
  pair();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"screenshot", "--format", "gif"}, "format must be png or jpeg"},
      {{"screencapture", "--format", "gif"}, "format must be h264 or mjpeg"},
  };
  for (const auto& c : cases) {
    auto r = tapline(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.json()["status"], "error") << r.out;
    EXPECT_EQ(r.json()["error"], c.error) << r.out;
  }
}

// The simulator's video settings give the daemon's fixed explanations, for both the
// screenshot and the live stream.
TEST_F(Screen, VideoSettingsGiveTheirMessages) {
  struct Case {
    const char* var;
    const char* value;
    std::string error;
  } cases[] = {
      {"SIM_MIRRORING", "off",
       "screen mirroring is off: on the iPhone open Control Center > Screen Mirroring > Tapline"},
      {"SIM_FROZEN", "1",
       "video frozen: restart Screen Mirroring on the iPhone (Control Center > Screen Mirroring > "
       "Stop "
       "Mirroring, then Tapline)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    extraEnv_[c.var] = c.value;
    pair();
    for (const char* verb : {"screenshot", "screencapture"}) {
      auto r = tapline({verb});
      EXPECT_EQ(r.exitCode, 1) << verb << ": " << r.out;
      EXPECT_EQ(r.json()["error"], c.error) << verb;
    }
    tapline({"daemon", "stop"});
    extraEnv_.erase(c.var);
  }
}

// A phone that says it mirrors but sends nothing: the daemon waits, asks the board
// for a picture once, waits again and gives up.
TEST_F(Screen, StalledFromTheStartAsksForASnapOnce) {
  extraEnv_["SIM_STALLED"] = "1";
  pair();
  auto r = tapline({"screenshot"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.json()["error"], "no video from the board yet; try again");
  EXPECT_EQ(snapsLogged(), 1);
}

// Without an action since the last screenshot there is nothing to wait for: the
// picture is the one at hand, here with the pen still on its way.
TEST_F(Screen, ShotWithoutAnActionDoesNotWait) {
  pair();
  penAt(kRight);
  Diff d;
  shotOnceShown("before", kRight, &d);
  ASSERT_TRUE(sameScreen(d));

  Point rest = expectShotDoesNotWaitForGlide(kRight, kLeft);
  // Once the video has caught up, a screenshot shows the pen where it came to rest.
  Diff after;
  auto shot = shotOnceShown("after", rest, &after);
  EXPECT_TRUE(sameScreen(after)) << "mean " << after.mean << " far " << after.farFraction;
  EXPECT_LT(regionDiff(shot, drawn("rest"), rest.px(), rest.py()), kPointerThere);
}

// After an action the screenshot shows the screen once it has stopped changing;
// the pen glides on after the action, so an early picture would show it underway.
TEST_F(Screen, ShotAfterAnActionWaitsForTheScreenToSettle) {
  pair();
  penAt(kLeft);
  Diff d;
  auto before = shotOnceShown("before", kLeft, &d);
  ASSERT_TRUE(sameScreen(d));

  glideTo(kRight, 1500);
  auto action = tapline({"io", "keys", "esc"});
  ASSERT_EQ(action.exitCode, 0) << action.out;
  auto settled = screenshot("settled");
  auto sim = drawn("settled");
  d = video::pictureDiff(settled, sim);
  EXPECT_TRUE(sameScreen(d)) << "mean " << d.mean << " far " << d.farFraction;
  EXPECT_LT(regionDiff(settled, sim, kRight.px(), kRight.py()), kPointerThere);
  EXPECT_GT(regionDiff(before, sim, kRight.px(), kRight.py()), kPointerThere);
  // That the next screenshot, with no action since, takes the picture at hand is
  // ShotWithoutAnActionDoesNotWait's case.
}

// The pointer moved, then the phone stopped sending: the screenshot still comes,
// flagged stale with the explanation.
TEST_F(Screen, StalledVideoAfterAMoveIsFlaggedStale) {
  pair();
  (void)screenshot("live");
  auto cal = tapline({"calibrate"});
  ASSERT_EQ(cal.exitCode, 0) << cal.out;
  send("sim stall on");
  auto tap = tapline({"io", "tap", std::to_string(kLeft.px()) + "," + std::to_string(kLeft.py())});
  ASSERT_EQ(tap.exitCode, 0) << tap.out;
  std::this_thread::sleep_for(4500ms);  // a stall counts from 4 s after the move
  auto r = tapline({"screenshot", "--output", root_.string() + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto data = r.json()["data"];
  EXPECT_EQ(data["stale"], true) << r.out;
  long long ageMs = data.value("video_age_ms", 0LL);
  EXPECT_GE(ageMs, 4000);
  std::smatch m;
  std::string warning = data.value("warning", "");
  ASSERT_TRUE(std::regex_match(
      warning, m,
      std::regex(
          "video stale: the board has had no frame from Screen Mirroring for ([0-9]+) s although "
          "the pointer moved \\(the iPhone stopped sending; it often resumes within a minute\\)\\. "
          "Wait and retry, or restart Screen Mirroring \\(Control Center > Screen Mirroring > "
          "Stop Mirroring, then Tapline\\)")))
      << warning;
  EXPECT_NEAR(std::stod(m[1]), ageMs / 1000.0, 1.0);
}

// Splits Annex B bytes into NAL unit types, in order.
std::vector<int> nalTypes(std::string_view h264) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < h264.size(); i++) {
    if (h264[i] == 0 && h264[i + 1] == 0 && h264[i + 2] == 1) {
      types.push_back(static_cast<uint8_t>(h264[i + 3]) & 0x1f);
      i += 3;
    }
  }
  return types;
}

// The capture is stopped at an arbitrary moment, so its last access unit may be cut
// short (even right after its parameter sets). Keeps the bytes before the last picture
// and the non-picture units that lead into it: whole access units only.
std::string_view wholeAccessUnits(std::string_view h264) {
  std::vector<std::pair<size_t, int>> units;  // start code offset, type
  for (size_t i = 0; i + 3 < h264.size(); i++) {
    if (h264[i] == 0 && h264[i + 1] == 0 && h264[i + 2] == 1) {
      size_t at = i > 0 && h264[i - 1] == 0 ? i - 1 : i;
      units.emplace_back(at, static_cast<uint8_t>(h264[i + 3]) & 0x1f);
      i += 3;
    }
  }
  size_t last = units.size();
  while (last > 0 && units[last - 1].second != 1 && units[last - 1].second != 5) last--;
  if (last == 0) return h264.substr(0, 0);
  last--;  // the last picture, perhaps cut short
  while (last > 0 && units[last - 1].second != 1 && units[last - 1].second != 5) last--;
  return h264.substr(0, units[last].first);
}

TEST_F(Screen, H264CaptureStartsAtAKeyFrameAndDecodes) {
  pair();
  (void)screenshot("live");  // the video is flowing
  std::string stream = streamFor({"screencapture", "--format", "h264"}, 5s);
  ASSERT_GT(stream.size(), 100u);
  EXPECT_EQ(stream.substr(0, 4), std::string("\0\0\0\1", 4)) << "not Annex B from the first byte";
  auto types = nalTypes(stream);
  ASSERT_GE(types.size(), 3u);
  // Parameter sets (7, 8), then a key frame (5) before any other picture (1).
  EXPECT_EQ(types[0], 7);
  auto firstPicture =
      std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
  ASSERT_NE(firstPicture, types.end());
  EXPECT_EQ(*firstPicture, 5);
  EXPECT_NE(std::find(types.begin(), firstPicture, 8), firstPicture) << "no picture parameter set";

  std::string file = root_.string() + "/capture.h264";
  ASSERT_TRUE(base::writeFileAtomic(file, stream, 0644).ok());
  auto probe = base::proc::run(
      base::Context::background(), "/usr/bin/ffprobe",
      {"-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "json", file},
      "", 60s);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->exitCode, 0) << probe->out;
  auto info = base::parseJson(probe->out);
  ASSERT_TRUE(info) << probe->out;
  auto s = (*info)["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["width"], kW);
  EXPECT_EQ(s["height"], kH);
  EXPECT_GE(std::stoi(s.value("nb_read_frames", "0")), 1) << probe->out;

  // And its whole access units decode without complaint from the first byte.
  auto whole = wholeAccessUnits(stream);
  ASSERT_GE(nalTypes(whole).size(), 3u);
  ASSERT_TRUE(base::writeFileAtomic(file, std::string(whole), 0644).ok());
  auto decode =
      base::proc::run(base::Context::background(), "/usr/bin/ffmpeg",
                      {"-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"}, "", 60s);
  ASSERT_TRUE(decode.ok());
  EXPECT_EQ(decode->exitCode, 0);
  EXPECT_EQ(decode->err, "");
}

TEST_F(Screen, MjpegCaptureIsWellFormedParts) {
  pair();
  (void)screenshot("live");
  glideTo(kRight, 3000);  // a moving pen makes pictures to send
  std::string stream = streamFor({"screencapture", "--format", "mjpeg"}, 5s);
  const std::string head = "--BoundaryString\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  size_t pos = 0;
  int parts = 0;
  while (pos < stream.size()) {
    ASSERT_EQ(stream.compare(pos, head.size(), head), 0) << "part " << parts << " at byte " << pos;
    size_t lenEnd = stream.find("\r\n\r\n", pos + head.size());
    if (lenEnd == std::string::npos) break;  // the last part, cut off when the stream stopped
    auto len = base::parseInt(stream.substr(pos + head.size(), lenEnd - pos - head.size()));
    ASSERT_TRUE(len && *len > 0) << "part " << parts;
    size_t body = lenEnd + 4;
    if (body + static_cast<size_t>(*len) + 2 > stream.size()) break;  // cut off likewise
    std::string_view jpeg = std::string_view(stream).substr(body, static_cast<size_t>(*len));
    auto img = video::decodeJpeg(jpeg);
    ASSERT_TRUE(img.ok()) << "part " << parts << ": " << img.error().message();
    EXPECT_EQ(img->width, kW);
    EXPECT_EQ(img->height, kH);
    ASSERT_EQ(stream.substr(body + jpeg.size(), 2), "\r\n") << "part " << parts;
    pos = body + jpeg.size() + 2;
    parts++;
  }
  EXPECT_GE(parts, 2);
}

}  // namespace
