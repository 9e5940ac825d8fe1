#pragma once
// The phone app's screen share: an offer line the app leaves with the board, then a
// TCP stream of 4-byte length-prefixed records carrying a handshake much like the
// board's and sealed records that tolerate no gap.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tapline/proto/crypto.h"

namespace tapline::proto {

inline constexpr std::string_view kOfferPrefix = "orvena-screen/1 ";
// A record above this is refused, so a confused peer cannot make us allocate gigabytes.
inline constexpr size_t kMaxScreenRecord = 32u << 20;

inline constexpr uint8_t kScreenHello = 0x21;    // CLI → phone: CLI nonce
inline constexpr uint8_t kScreenWelcome = 0xA1;  // phone → CLI: phone nonce + proof
inline constexpr uint8_t kDirPhone = 0x50;       // 'P', what the phone seals
inline constexpr uint8_t kKindScreenHello = 'h';

// A byte stream (the TCP connection to the phone).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of data, or an error.
  virtual base::Status Write(std::string_view data) = 0;
};

// A stream over a connected socket or pipe descriptor, which it closes when destroyed.
class FdStream : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Offer {
  std::vector<std::string> addrs;  // host:port, at least one
  Fixed<16> key;
};
// "orvena-screen/1 ADDR[,ADDR…] KEY32HEX" and nothing more; nothing otherwise.
std::optional<Offer> ParseOffer(std::string_view line);
// The first parsable offer among the "lines"[]."t" texts of the board's "heard" reply.
std::optional<Offer> FindOffer(std::string_view json);

base::Status WriteRecord(ByteStream& s, std::string_view payload);
base::Result<Bytes> ReadRecord(ByteStream& s);
// The next record that is not empty.
base::Result<Bytes> readFrame(ByteStream& s);

struct ScreenMessage {
  uint8_t kind = 0;
  Bytes payload;
};

class ScreenSession {
 public:
  ScreenSession(std::shared_ptr<ByteStream> rw, AEAD send, AEAD recv, uint8_t sendS, uint8_t recvS)
      : rw(std::move(rw)),
        send(std::move(send)),
        recv(std::move(recv)),
        sendS(sendS),
        recvS(recvS) {}

  base::Status Send(uint8_t kind, std::string_view payload);
  // One reader only.
  base::Result<ScreenMessage> Recv();

 private:
  std::shared_ptr<ByteStream> rw;
  AEAD send;
  AEAD recv;
  uint8_t sendS;
  uint8_t recvS;
  std::mutex mu;
  uint32_t ctrSend = 0;  // guarded by mu
  uint32_t ctrRecv = 0;  // reader only
};

// The CLI side of the handshake; on success the hello payload has been sent (kind h).
base::Result<std::shared_ptr<ScreenSession>> ScreenHello(const std::shared_ptr<ByteStream>& rw,
                                                         const Fixed<16>& key,
                                                         std::string_view hello);
// Both sides' session from the agreed values; phoneSide builds the mirror image.
base::Result<std::shared_ptr<ScreenSession>> newScreenSession(const std::shared_ptr<ByteStream>& rw,
                                                              const Fixed<16>& key,
                                                              const Nonce16& cliNonce,
                                                              const Nonce16& phoneNonce,
                                                              bool phoneSide);

// A phone frame message: capture time (phone ms, signed LE), rotation, image bytes.
struct PhoneFrame {
  int64_t captureMs = 0;
  uint8_t rotation = 0;
  std::string_view image;  // points into the payload
};
std::optional<PhoneFrame> ParseFrame(std::string_view payload);

}  // namespace tapline::proto
