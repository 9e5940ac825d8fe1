#pragma once
// Test fixtures for the upgrade path: release archives made in memory and a
// small web server on the loopback interface that serves them.

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/strings.h"

namespace upgrade_fixtures {

struct Entry {
  std::string path;
  std::string body;
  bool dir = false;
};

// A .tar.gz (or .zip) holding the entries, as bytes.
inline std::string makeArchive(const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  std::string out;
  out.resize(4 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, e.dir ? 0755 : 0755);
    archive_entry_set_size(en, e.dir ? 0 : static_cast<la_int64_t>(e.body.size()));
    archive_write_header(a, en);
    if (!e.dir) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Serves fixed bodies by path; "/huge" answers a declared body of hugeSize zero
// bytes, produced as it is read (nothing that size is ever held or written).
class WebServer {
 public:
  static constexpr size_t kHugeSize = 201u << 20;
  static constexpr size_t kTrickleSize = 100u << 20;

  WebServer() {
    srv_.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = bodies_.find(req.matches[1]);
      if (it == bodies_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    srv_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kHugeSize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(64 * 1024, '\0');
                                 size_t n = std::min(length, zeros.size());
                                 (void)offset;
                                 return sink.write(zeros.data(), n);
                               });
    });
    // A download within the limit that keeps going: 64 KiB every 50 ms, for
    // over a minute, until the client goes away.
    srv_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kTrickleSize, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(64 * 1024, '\0');
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    });
    srv_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the join would wait for ever.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~WebServer() {
    srv_.stop();
    thread_.join();
  }

  void put(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    bodies_[name] = std::move(body);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;  // guarded by mu_
};

}  // namespace upgrade_fixtures
