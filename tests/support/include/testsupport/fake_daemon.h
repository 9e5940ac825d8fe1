#pragma once
// Stands in for the daemon on an agent home's socket, so that client code can be
// tested without a board: it answers "version" with the version it is given,
// records every other request and answers it with a reply the test chooses.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net.h"

namespace testsupport {

class FakeDaemon {
 public:
  // Builds the reply text (written as is, newline included) for one request;
  // a request that is no JSON arrives as null.
  using Replier = std::function<std::string(const base::Json& request)>;

  FakeDaemon(const std::string& home, std::string version);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The request lines received so far, without their line ends, oldest first.
  std::vector<std::string> requests();
  // The same requests parsed; lines that are no JSON are left out.
  std::vector<base::Json> requestJson();

  // From now on every request gets this text.
  void setReply(std::string text);
  void setReplier(Replier replier);

 private:
  void serve();
  std::string replyTo(const std::string& line);

  const std::string version_;
  base::UniqueFd listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  Replier replier_;                    // guarded by mu_
};

}  // namespace testsupport
