// Decode of whatever a board (or anything pretending to be one) sends. Each input is
// split into frames at 0xFF 0xFF markers so one run walks the counters through
// several records of one session.
#include <cstdint>
#include <string_view>

#include "tapline/proto/session.h"

namespace {

class NullLink : public tapline::proto::Link {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Chan<tapline::proto::Bytes>& Recv() override { return q_; }
  base::Status Write(std::string_view) override { return base::Ok(); }

 private:
  base::Chan<tapline::proto::Bytes> q_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::proto;
  static const AEAD key = *NewAEAD(AeadKey{});
  Session s(std::make_shared<NullLink>(), BoardId{}, key, key);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    auto cut = in.find("\xff\xff");
    auto frame = in.substr(0, cut);
    // Also feed a correctly sealed record built from the fuzz bytes, so that the
    // counter logic past authentication is reached.
    if (frame.size() >= 5) {
      uint32_t ctr = getU32(frame, 1);
      auto type = static_cast<uint8_t>(frame[0]) % 3;
      uint8_t dirs[] = {kDirBoard, kDirVideo, kDirAudio};
      (void)s.Decode(
          key.Seal(dirs[type], static_cast<uint8_t>(kControl + type), ctr, frame.substr(5)));
    }
    (void)s.Decode(frame);
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 2);
  }
  return 0;
}
