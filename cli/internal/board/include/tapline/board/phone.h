#pragma once
// The Android phone's screen share: the phone app offers its screen through a line
// it leaves with the board; the daemon dials the phone over TCP, proves nothing
// itself but checks the phone's proof, and reads JPEG frames into the frame state.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "tapline/proto/screen.h"
#include "tapline/video/frame_state.h"

namespace tapline::board {

inline constexpr const char* kNotSharing =
    "the Android phone isn't sharing its screen: in the Orvena app open Settings › Board, turn "
    "on Share screen with the computer and tap Start sharing (Android asks every time), then try "
    "again";
inline constexpr const char* kPhoneAppBusy =
    "busy: the Orvena app on the phone is using the board; try again when its task is done";
inline constexpr const char* kNoPhoneFrame = "no frame from the Android phone yet; try again";
inline constexpr const char* kBadPhoneFrame = "bad frame from the phone";

// Dialling one offered address, connect included.
inline constexpr auto kPhoneDialLimit = std::chrono::seconds(3);
// The handshake, and then every message: a phone silent this long is gone.
inline constexpr auto kPhoneSilence = std::chrono::seconds(5);
inline constexpr auto kPhoneKeepAlive = std::chrono::seconds(2);
// A live share with no frame yet gets this long to send one.
inline constexpr auto kPhoneFirstFrame = std::chrono::seconds(5);

// Message kinds of the screen link.
inline constexpr uint8_t kPhoneFrame = 'v';
inline constexpr uint8_t kPhoneUnchanged = 'n';
inline constexpr uint8_t kPhoneSettings = 's';
inline constexpr uint8_t kPhoneEnded = 'e';
inline constexpr uint8_t kPhonePing = 'p';

// One live share. The reader task is its only reader; sends go through sess.
struct PhoneLink {
  std::shared_ptr<proto::FdStream> nc;  // may be null in tests
  std::shared_ptr<proto::ScreenSession> sess;
  std::optional<int64_t> offset;  // local Unix ms − phone ms, the smallest seen; reader only
  std::atomic<int> rot{0};        // rotation of the last frame, 0..3
  std::string addr;
  std::optional<std::string> ended;  // the app's reason, once it ended the share; reader only
  // Cancelled by close: ends the keep-alive's wait between pings.
  base::Context closed = base::Context::background().withCancel();

  // Wakes the reader and the keep-alive and fails further sends; idempotent.
  void close();
};

// The local time of a phone clock reading. The offset keeps the smallest local −
// phone difference seen (the reading that travelled fastest); the result is never
// later than now, whatever the phone's clock says.
video::SysTime localTime(std::optional<int64_t>& offset, int64_t phoneMs, video::SysTime now);

// The hello payload: {"cli": "tapline " + version}.
std::string phoneHello(const std::string& version);

// Read and write deadlines of a connected socket; zero clears them.
void setReadDeadline(int fd, std::chrono::milliseconds d);
void setWriteDeadline(int fd, std::chrono::milliseconds d);

// A TCP connection to "host:port" (IPv6 literals in brackets) within ctx.
base::Result<std::shared_ptr<proto::FdStream>> dialTcp(const base::Context& ctx,
                                                       const std::string& addr);

}  // namespace tapline::board
