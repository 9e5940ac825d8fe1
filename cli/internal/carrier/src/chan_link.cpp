/*
 * Connects a carrier to its user: arriving frames queue on a bounded channel, while writes and the
 * close go to the carrier's callbacks. The shut flag, guarded by mu, is set before the channel
 * closes.
 */
#include "tapline/carrier/chan_link.h"

namespace tapline::carrier {

base::Status chanLink::Close() {
  std::call_once(once, [this] {
    drop();
    if (close) close();
  });
  return base::Ok();
}

base::Status chanLink::Write(std::string_view frame) {
  {
    // Released before write() runs, so a slow write can't hold up deliver() or drop().
    std::lock_guard lk(mu);
    if (shut) return proto::SessionLost();
  }
  return write(frame);
}

void chanLink::deliver(Bytes frame) {
  std::lock_guard lk(mu);
  if (shut) return;
  (void)ch.trySend(std::move(frame));
}

bool chanLink::deliverWait(Bytes frame, const base::Context& stop) {
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (shut) return false;
      if (ch.size() < ch.capacity()) return ch.trySend(std::move(frame));
    }
    if (!stop.sleep(kDeliverRetry)) return false;
  }
}

void chanLink::drop() {
  std::lock_guard lk(mu);
  if (shut) return;
  shut = true;
  ch.close();
}

}  // namespace tapline::carrier
