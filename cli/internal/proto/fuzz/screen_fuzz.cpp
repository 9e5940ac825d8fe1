// The screen link's record reader, offer parser and phone frame parser on arbitrary
// input.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tapline/proto/screen.h"

namespace {

// Feeds the fuzz bytes to the record reader from memory. The view owns nothing, so the input must
// outlive the stream.
class BufferStream : public tapline::proto::ByteStream {
 public:
  explicit BufferStream(std::string_view in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // With 3 bytes left, a request for 8 copies 3; the next Read returns 0 as a success, not an
    // error.
    n = std::min(n, in_.size());
    std::memcpy(buf, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  base::Status Write(std::string_view) override { return base::Ok(); }

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::proto;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseOffer(in);
  (void)FindOffer(in);
  BufferStream s(in);
  // The stream keeps its position between rounds, and 64 caps the records tried per input.
  for (int i = 0; i < 64; i++) {
    auto r = ReadRecord(s);
    if (!r.ok()) break;
    (void)ParseFrame(*r);
  }
  return 0;
}
