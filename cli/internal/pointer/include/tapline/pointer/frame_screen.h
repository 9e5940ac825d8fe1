#pragma once
// A connection's frame state as the pointer's screen: every question goes
// straight to the frame state, which must outlive the adapter.

#include "tapline/pointer/pointer.h"
#include "tapline/video/frame_state.h"

namespace tapline::pointer {

class FrameScreen : public Screen {
 public:
  explicit FrameScreen(video::FrameState& f) : f_(f) {}
  video::ImagePtr Frame() override { return f_.Frame(); }
  video::ImagePtr Fresh(const base::Context& ctx, video::SysTime after,
                        base::Duration limit) override {
    return f_.Fresh(ctx, after, limit);
  }
  bool Live() override { return f_.Live(); }
  void Settled(const base::Context& ctx, base::Duration quiet, base::Duration minWait,
               base::Duration maxWait) override {
    f_.Settled(ctx, quiet, minWait, maxWait);
  }

 private:
  video::FrameState& f_;
};

}  // namespace tapline::pointer
