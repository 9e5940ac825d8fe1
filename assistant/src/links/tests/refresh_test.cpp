// Refresh against a local HTTPS server that plays the repository's REST API.
#include <httplib.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "rudix/links/links.h"

namespace rudix::links {
namespace {

namespace fs = std::filesystem;

// Forty hex digits, the length that is_commit_sha demands.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kDate = "2026-12-01T10:00:00Z";  // newer than the built-in table

// Works out the Git id separately from the code under test, with the one-shot SHA1 call, so that
// the two check each other. The NUL is added as a one-character string because appending the
// literal "\0" would add nothing.
std::string blob_sha(const std::string& bytes) {
  std::string data = "blob " + std::to_string(bytes.size()) + std::string(1, '\0') + bytes;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The REST "contents" answer for a file, base64 wrapped at 60 columns as the API does.
nlohmann::json document(const std::string& path, const std::string& bytes) {
  std::string b64 = base::base64Encode(bytes), wrapped;
  // The last line may be shorter: 136 base64 characters become lines of 60, 60 and 16. This makes
  // resolve strip newlines before it decodes.
  for (std::size_t i = 0; i < b64.size(); i += 60) wrapped += b64.substr(i, 60) + "\n";
  return {{"path", path},
          {"sha", blob_sha(bytes)},
          {"size", bytes.size()},
          {"content", wrapped},
          {"encoding", "base64"}};
}

std::string commits(const std::string& sha, const std::string& date) {
  // The explicit array() keeps the outer level a list with one commit. Inside it, braces holding
  // string-keyed pairs turn into objects.
  return nlohmann::json::array({{{"sha", sha}, {"commit", {{"committer", {{"date", date}}}}}}})
      .dump();
}

std::string testflightInvite(const std::string& code) {
  return "https://" + default_hosts().testflight + "/join/" + code;
}
std::string apk(const std::string& v) {
  return default_hosts().repository + "/releases/download/android-app-" + v +
         "/orvena-ai-android-" + v + "-oss.apk";
}

// Gives each test an empty home folder and its own HTTPS server on a free local port. Answers are
// looked up by the path after /repos/o/r/, so a test replaces the ones it cares about and calls
// run(). The handler works on the server's threads while the test changes answers and reads
// requests, which is why mu_ guards both containers.
class RefreshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = fs::temp_directory_path() / ("links-tls-" + std::to_string(::getpid()));
    fs::create_directories(keys_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (keys_ / "key.pem").string() + " -out " + (keys_ / "cert.pem").string() +
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  }
  static void TearDownTestSuite() { fs::remove_all(keys_); }

  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("links-home-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    server_ = std::make_unique<httplib::SSLServer>((keys_ / "cert.pem").c_str(),
                                                   (keys_ / "key.pem").c_str());
    server_->Get(R"(/repos/o/r/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.matches[1].str();
      if (key.starts_with("commits")) key = "commits";  // the query string is checked below
      std::lock_guard lock(mu_);
      // Only the sha and ref parameters are recorded, so per_page from the commit request does not
      // show up in requests_.
      requests_.push_back(req.path + (req.params.empty() ? "" : "?") +
                          (req.has_param("sha") ? "sha=" + req.get_param_value("sha") : "") +
                          (req.has_param("ref") ? "ref=" + req.get_param_value("ref") : ""));
      auto it = answers_.find(key);
      // An unknown path becomes a 404, which the fetcher reports as no answer.
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    // Binding comes before the thread starts, so the port is known when the API address is built
    // below.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Only the API address and the CA file are replaced. Repository and invitation host keep their
    // defaults, as the links in the answers are built from them.
    hosts_ = default_hosts();
    hosts_.api = "https://127.0.0.1:" + std::to_string(port_) + "/repos/o/r";
    hosts_.ca_file = (keys_ / "cert.pem").string();
    good_answers();
  }
  void TearDown() override {
    // stop() makes the listening call return so that join() can finish. The thread must be joined
    // before the fixture is destroyed, since destroying a joinable std::thread ends the program.
    server_->stop();
    thread_.join();
    fs::remove_all(home_);
  }

  void answer(const std::string& key, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[key] = body;
  }
  // Installs a consistent set of three answers for one commit. Tests call it again to change the
  // commit or to undo an earlier replacement.
  void good_answers(const std::string& sha = kSha, const std::string& date = kDate) {
    answer("commits", commits(sha, date));
    answer("contents/README.md",
           document("README.md", "# App\n\niPhone: " + testflightInvite("Nw4Code9") + "\n中文说明\n").dump());
    answer("contents/android/README.md",
           document("android/README.md", "Get it: " + apk("0.3.1") + "\n").dump());
  }

  // Takes the whole path, from the TLS request through parsing and validation to the file on disk.
  std::optional<LinkManifest> run() { return refresh(home_, https_fetch(hosts_), hosts_); }
  fs::path checkpoint() const { return home_ / ".rudix-assistant" / "links.json"; }

  // Static because the suite-wide setup fills it before any fixture object exists.
  static inline fs::path keys_;
  fs::path home_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  Hosts hosts_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
  std::vector<std::string> requests_;           // guarded by mu_
};

TEST_F(RefreshTest, GoodAnswersGiveANewTableAndACheckpoint) {
  auto table = run();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->links.at("iphone"), testflightInvite("Nw4Code9"));
  EXPECT_EQ(table->links.at("android"),
            default_hosts().repository + "/releases/tag/android-app-0.3.1");
  // The docs link is carried over from the built-in table rather than read from an answer.
  EXPECT_EQ(table->links.at("docs"), builtin().links.at("docs"));
  EXPECT_EQ(table->source, default_hosts().repository + "/tree/" + kSha);
  EXPECT_EQ(table->updated_at, kDate);
  EXPECT_EQ(table->version, *unix_seconds(kDate));
  {
    std::lock_guard lock(mu_);
    // Three requests in a fixed order: the commit list first, then both files pinned to the commit
    // it named.
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[0], "/repos/o/r/commits?sha=main");
    EXPECT_EQ(requests_[1], "/repos/o/r/contents/README.md?ref=" + kSha);
    EXPECT_EQ(requests_[2], "/repos/o/r/contents/android/README.md?ref=" + kSha);
  }
  // The checkpoint is pretty-printed, private, and is what a restarted assistant reads.
  std::ifstream in(checkpoint());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, to_json(*table).dump(2));
  EXPECT_EQ(read_checkpoint(checkpoint()), table);
  struct stat st;
  ASSERT_EQ(::stat(checkpoint().c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(home_ / ".rudix-assistant" / "links.lock"));
}

TEST_F(RefreshTest, BadAnswersChangeNothing) {
  const std::string readme = "iPhone: " + testflightInvite("Nw4Code9") + "\n";
  auto wrong_sha = document("README.md", readme);
  // A well-formed id, but of other bytes, so the refusal must come from comparing hashes and not
  // from the id's format.
  wrong_sha["sha"] = blob_sha(readme + " ");
  auto wrong_size = document("README.md", readme);
  // Content and hash stay correct; only the announced size is off by one.
  wrong_size["size"] = readme.size() + 1;
  auto wrong_path = document("README.md", readme);
  wrong_path["path"] = "docs/README.md";
  auto wrong_encoding = document("README.md", readme);
  wrong_encoding["encoding"] = "utf-8";
  // A lone 0xE9 byte before a newline is not valid UTF-8. document() computes size and hash from
  // these same bytes, so those checks pass and only the encoding check can refuse it.
  auto latin1 = document("README.md", readme + "\xe9\n");
  auto padded = document("README.md", readme);
  // The extra member would be ignored if the answer were small enough, so size is the only reason
  // for refusal.
  padded["padding"] = std::string(kMaxAnswerBytes, 'x');  // whole answer over 256 KiB
  struct Case {
    const char* what;
    const char* key;
    std::string body;
  } cases[] = {
      {"malformed commit list", "commits", "[{\"sha\": "},
      {"empty commit list", "commits", "[]"},
      {"short sha", "commits", commits("0123abc", kDate)},
      {"bad date", "commits", commits(kSha, "2026-12-01 10:00")},
      {"commit older than the built-in table", "commits", commits(kSha, "2020-01-01T00:00:00Z")},
      {"blob hash mismatch", "contents/README.md", wrong_sha.dump()},
      {"decoded size differs", "contents/README.md", wrong_size.dump()},
      {"other path", "contents/README.md", wrong_path.dump()},
      {"not base64", "contents/README.md", wrong_encoding.dump()},
      {"not UTF-8", "contents/README.md", latin1.dump()},
      {"oversize answer", "contents/README.md", padded.dump()},
      {"README without link", "contents/README.md", document("README.md", "nothing\n").dump()},
      {"two different invitations", "contents/README.md",
       document("README.md", testflightInvite("Nw4Code9") + " " + testflightInvite("Nw4Code8")).dump()},
      {"apk name of another version", "contents/android/README.md",
       document("android/README.md",
                default_hosts().repository +
                    "/releases/download/android-app-1.2.3/orvena-ai-android-1.2.4-oss.apk")
           .dump()},
  };
  for (const auto& c : cases) {
    // Restores all three good answers first, so that just one is bad in each round.
    good_answers();
    answer(c.key, c.body);
    EXPECT_EQ(run(), std::nullopt) << c.what;
    // The home folder starts out empty, so a checkpoint here could only come from a refused
    // answer.
    EXPECT_FALSE(fs::exists(checkpoint())) << c.what;
  }
}

// The limit is inclusive: collect refuses data only when the total would exceed kMaxAnswerBytes. A
// fill of plain letters will do because fetch returns the body without parsing it.
TEST_F(RefreshTest, AnswerOfExactlyTheLimitPassesOneByteMoreIsRefused) {
  auto fetch = https_fetch(hosts_);
  answer("blob", std::string(kMaxAnswerBytes, 'a'));
  EXPECT_EQ(fetch(hosts_.api + "/blob").value_or("").size(), kMaxAnswerBytes);
  answer("blob", std::string(kMaxAnswerBytes + 1, 'a'));
  EXPECT_EQ(fetch(hosts_.api + "/blob"), std::nullopt);
  EXPECT_EQ(fetch(hosts_.api + "/missing"), std::nullopt) << "HTTP errors give nothing";
}

TEST_F(RefreshTest, OnlyHttpsWithATrustedCertificate) {
  answer("blob", "x");
  // Same host, port and path as the request that succeeds below; only the scheme differs.
  auto plain = "http://127.0.0.1:" + std::to_string(port_) + "/repos/o/r/blob";
  EXPECT_EQ(https_fetch(hosts_)(plain), std::nullopt);
  Hosts untrusted = hosts_;
  // An empty CA file holds no certificate that could vouch for the server, so verification fails.
  untrusted.ca_file = "/dev/null";
  EXPECT_EQ(https_fetch(untrusted)(hosts_.api + "/blob"), std::nullopt);
  // The control case: with the right CA file the same address answers, so the refusals above are
  // not due to a dead server.
  EXPECT_EQ(https_fetch(hosts_)(hosts_.api + "/blob"), "x");
}

TEST_F(RefreshTest, CheckpointNeverMovesBackwards) {
  good_answers(kSha, "2026-12-05T00:00:00Z");
  auto newer = run();
  ASSERT_TRUE(newer);
  // December 1 is older than the stored December 5 but newer than the built-in table. The new
  // table is therefore valid, and the comparison in keep is what refuses it.
  good_answers(std::string(40, 'b'), kDate);  // an older commit than the stored one
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(read_checkpoint(checkpoint()), newer);
}

TEST_F(RefreshTest, SameTableIsNotRewrittenAndADamagedCheckpointIsReplaced) {
  ASSERT_TRUE(run());
  struct stat before, after;
  ASSERT_EQ(::stat(checkpoint().c_str(), &before), 0);
  ASSERT_TRUE(run());
  ASSERT_EQ(::stat(checkpoint().c_str(), &after), 0);
  // store writes a new file and renames it over the old one, so a rewrite would show up as a
  // different inode number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged table is not written again";

  // Cut-off JSON cannot be read as a table, so its large version number does not block the
  // replacement.
  std::ofstream(checkpoint(), std::ios::trunc) << "{\"version\": 99999999999";
  auto table = run();
  ASSERT_TRUE(table);
  EXPECT_EQ(read_checkpoint(checkpoint()), table);
  // The temporary file takes the checkpoint's name on success, so none may be left over after the
  // three runs.
  for (const auto& entry : fs::directory_iterator(home_ / ".rudix-assistant"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

// The link leads to a real, writable folder inside the same home, so neither a missing target nor
// permissions explain the refusal.
TEST_F(RefreshTest, SymlinkedAssistantFolderIsNotWritten) {
  fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, home_ / ".rudix-assistant");
  EXPECT_EQ(run(), std::nullopt);
  // Empty means that not even the lock file was created through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace rudix::links
