/*
 * Serves one connection at a time on a background thread: it reads one line, answers it and closes
 * the connection. A version request is answered from the constructor's string and leaves no
 * record. The test's thread and the serving thread share the request list and the replier, both
 * under one mutex.
 */
#include "testsupport/fake_daemon.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "base/strings.h"

namespace testsupport {

FakeDaemon::FakeDaemon(const std::string& home, std::string version)
    : version_(std::move(version)) {
  // Must come before the thread starts: calling an empty std::function throws.
  setReply("{\"status\":\"ok\"}\n");
  auto listener = base::listenUnix(base::joinPath(home, "daemon.sock"));
  if (!listener.ok()) {
    // Every test using it would fail in a less telling way.
    std::cerr << "fake daemon: " << listener.error().message() << "\n";
    std::abort();
  }
  listener_ = std::move(*listener);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // Wakes the blocked accept, which then fails and ends the thread.
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

std::vector<std::string> FakeDaemon::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<base::Json> FakeDaemon::requestJson() {
  std::vector<base::Json> out;
  // requests() hands over a copy made under the lock, so parsing runs without holding it.
  for (const auto& line : requests()) {
    if (auto j = base::parseJson(line)) out.push_back(*j);
  }
  return out;
}

void FakeDaemon::setReply(std::string text) {
  setReplier([text = std::move(text)](const base::Json&) { return text; });
}

void FakeDaemon::setReplier(Replier replier) {
  std::lock_guard lk(mu_);
  replier_ = std::move(replier);
}

void FakeDaemon::serve() {
  for (;;) {
    int c = ::accept(listener_.get(), nullptr, nullptr);
    if (c < 0) return;
    base::UniqueFd fd(c);
    auto line = base::readLine(c, SIZE_MAX);
    if (!line.ok() || line->empty()) continue;  // a bare dial
    (void)base::writeAll(c, replyTo(base::trimSpace(*line)));
  }
}

std::string FakeDaemon::replyTo(const std::string& line) {
  auto req = base::parseJson(line);
  base::Json request = req ? *req : base::Json();
  if (request.is_object() && request.contains("cmd") && request["cmd"] == "version") {
    return base::okEnvelope(base::Json{{"version", version_}}) + "\n";
  }
  // The request is recorded before its reply is built, so a client that has its answer finds it in
  // requests(). The replier is copied and called unlocked, so it may itself call requests() or
  // setReply().
  Replier replier;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(line);
    replier = replier_;
  }
  return replier(request);
}

}  // namespace testsupport
