#pragma once
// An in-memory Link for tests: frames written by the code under test go to a
// handler (a scripted peer), frames the peer sends are pushed into the queue.

#include <functional>
#include <mutex>
#include <vector>

#include "tapline/proto/frames.h"

namespace tapline::proto::testing {

class MemLink : public Link {
 public:
  std::function<void(const Bytes&)> onWrite;

  base::Status Close() override {
    q_.close();
    return base::Ok();
  }
  base::Chan<Bytes>& Recv() override { return q_; }
  base::Status Write(std::string_view frame) override {
    if (q_.closed()) return base::Error(kSessionLost);
    Bytes f(frame);
    {
      std::lock_guard lk(mu_);
      written_.push_back(f);
    }
    if (onWrite) onWrite(f);
    return base::Ok();
  }

  // What the peer says.
  void push(Bytes frame) { q_.trySend(std::move(frame)); }

  std::vector<Bytes> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  base::Chan<Bytes> q_{1024};
  std::mutex mu_;
  std::vector<Bytes> written_;  // guarded by mu_
};

inline Bytes unhex(std::string_view h) {
  return *base::hexDecode(h);
}

template <size_t N>
Fixed<N> fixedHex(std::string_view h) {
  return *fixedFromHex<N>(h);
}

}  // namespace tapline::proto::testing
