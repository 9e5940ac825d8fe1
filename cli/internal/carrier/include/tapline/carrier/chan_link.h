#pragma once
// chanLink: the one Link implementation shared by every carrier. The carrier's
// reader hands whole frames to deliver (never blocks: BLE callbacks and the
// simulator pipe drop on a full queue) or deliverWait (TCP: back-pressure), and
// calls drop when the carrier dies.

#include <functional>
#include <mutex>

#include "base/context.h"
#include "tapline/proto/frames.h"

namespace tapline::carrier {

using proto::Bytes;

// Room for bursts of video notifications without blocking the BLE callback thread.
inline constexpr size_t kQueueFrames = 8192;
// How long deliverWait sleeps between tries on a full queue.
inline constexpr auto kDeliverRetry = std::chrono::milliseconds(5);

class chanLink : public proto::Link {
 public:
  using WriteFn = std::function<base::Status(std::string_view)>;
  using CloseFn = std::function<void()>;

  chanLink(WriteFn write, CloseFn close, size_t capacity = kQueueFrames)
      : ch(capacity), write(std::move(write)), close(std::move(close)) {}
  ~chanLink() override { (void)Close(); }

  // drop, then the carrier's tear-down, once. Never fails.
  base::Status Close() override;
  base::Chan<Bytes>& Recv() override { return ch; }
  // "session lost (reconnect)" once the link is dead; the carrier is not touched.
  base::Status Write(std::string_view frame) override;

  // Enqueues without waiting; a frame that finds the queue full or the link dead is
  // discarded (the session's counters notice).
  void deliver(Bytes frame);
  // Enqueues, waiting in 5 ms steps while the queue is full. False when the link is
  // dead or stop ended first.
  bool deliverWait(Bytes frame, const base::Context& stop);
  // Marks the link dead and closes the queue (readers see its end).
  void drop();

 private:
  base::Chan<Bytes> ch;
  std::once_flag once;
  std::mutex mu;
  bool shut = false;  // guarded by mu
  WriteFn write;
  CloseFn close;
};

}  // namespace tapline::carrier
