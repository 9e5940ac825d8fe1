#pragma once
// The stream carriers (the simulator's pipe and TCP) frame the board protocol as a
// 2-byte little-endian length followed by that many bytes.

#include <optional>
#include <string>

#include "tapline/carrier/chan_link.h"

namespace tapline::carrier {

inline constexpr size_t kMaxStreamFrame = 65535;

// Two-byte length + frame; "bad frame size" for an empty frame or one that does not
// fit the length field.
base::Result<Bytes> encodeFrame(std::string_view frame);

// Cuts a byte stream into frames. A zero-length frame comes out as an empty string
// (the caller decides: end of stream for the simulator, keep-alive for TCP).
class FrameReader {
 public:
  void feed(std::string_view bytes);
  std::optional<Bytes> next();
  // Bytes held that do not yet form a whole frame.
  size_t pending() const { return buf_.size() - off_; }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// TCP tuning, fixed by the board's firmware.
inline constexpr auto kKeepAliveEvery = std::chrono::seconds(2);
inline constexpr auto kSilenceLimit = std::chrono::seconds(5);
inline constexpr auto kWriteLimit = std::chrono::seconds(5);

// The carrier's keep-alive period and silence limit: the firmware's values, which
// tests shorten to run in milliseconds.
struct StreamTiming {
  base::Duration keepAliveEvery = kKeepAliveEvery;
  base::Duration silenceLimit = kSilenceLimit;
};

// The TCP carrier to any port (DialWiFi uses the board's).
base::Result<std::shared_ptr<proto::Link>> dialStream(const base::Context& ctx,
                                                      const std::string& host, uint16_t port,
                                                      StreamTiming timing = {});

// The same carrier over a connected TCP socket it now owns (the board's side of a
// Wi-Fi link, in the simulated board and in tests).
std::shared_ptr<proto::Link> wrapStream(int fd, StreamTiming timing = {});

// "host:port", with IPv6 literals in brackets.
std::string joinHostPort(const std::string& host, uint16_t port);

}  // namespace tapline::carrier
