#pragma once
// The cryptographic steps of the board protocol, each one function, so that the
// handshakes read as their algorithm and known-answer tests can check every step.
// Everything goes through OpenSSL's libcrypto, loaded on the first call: X25519,
// HKDF-SHA-256, HMAC-SHA-256, AES-128-GCM.

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/result.h"
#include "tapline/proto/bytes.h"

namespace tapline::proto {

// The GCM tag is cut to 12 bytes to keep records short on BLE.
inline constexpr size_t kTagSize = 12;
// type (1) + counter (4)
inline constexpr size_t kRecordHeader = 5;
// A record shorter than this never authenticates.
inline constexpr size_t kMinRecord = kRecordHeader + kTagSize;

inline constexpr const char* kNotAuthentic = "frame does not authenticate";

struct Opened {
  uint32_t counter = 0;
  Bytes plaintext;
};

// One AES-128-GCM key. Copies share the key and its cached cipher contexts, which
// are locked per call, so an AEAD may be used from several threads.
class AEAD {
 public:
  // The whole record: type, counter (LE), ciphertext, 12-byte tag. The 5-byte header
  // is the additional authenticated data.
  Bytes Seal(uint8_t direction, uint8_t type, uint32_t counter, std::string_view plaintext) const;
  // Seal into out (replacing its contents), reusing its capacity.
  void SealInto(Bytes& out, uint8_t direction, uint8_t type, uint32_t counter,
                std::string_view plaintext) const;
  // Counter and plaintext, or "frame does not authenticate".
  base::Result<Opened> Open(uint8_t direction, std::string_view record) const;

  struct Impl;

 private:
  friend base::Result<AEAD> NewAEAD(std::string_view key);
  std::shared_ptr<Impl> impl_;
};

// key must be 16 bytes.
base::Result<AEAD> NewAEAD(std::string_view key);
inline base::Result<AEAD> NewAEAD(const AeadKey& key) {
  return NewAEAD(view(key));
}

// byte 0 = direction, bytes 1-7 zero, bytes 8-11 the counter (LE).
Fixed<12> nonce(uint8_t direction, uint32_t counter);

// HKDF-SHA-256 with 32 bytes of output.
base::Result<Key32> derive(std::string_view secret, std::string_view salt, std::string_view info);
// HMAC-SHA-256 over the concatenated parts, first 16 bytes.
Proof mac(std::string_view key, std::initializer_list<std::string_view> parts);
// Constant-time comparison of a proof with 16 received bytes.
bool proofEqual(const Proof& expected, std::string_view got);

base::Status randomFill(uint8_t* out, size_t n);
template <size_t N>
base::Result<Fixed<N>> randomFixed() {
  Fixed<N> out;
  TRY_STATUS(randomFill(out.data(), N));
  return out;
}

struct KeyPair {
  Key32 priv;
  Key32 pub;
};
base::Result<KeyPair> newKeyPair();
base::Result<Key32> publicKeyOf(const Key32& priv);
// Refuses a peer key that yields the all-zero secret (a low-order point).
base::Result<Key32> x25519(const Key32& priv, const Key32& peerPub);

// Pairing key = HKDF(secret = shared, salt = pairing label, info = CLI pub ‖ board pub).
base::Result<Key32> PairKey(const Key32& shared, const Key32& cliPub, const Key32& boardPub);
// Proof in PAIRED: mac(pairing key, pairing tag, client ID).
Proof PairMAC(const Key32& key, const ClientId& client);
// Proof in WELCOME: mac(pairing key, hello tag, CLI nonce, board nonce).
Proof HelloMAC(const Key32& key, const Nonce16& cliNonce, const Nonce16& boardNonce);

// Two AES keys from one HKDF output: the first 16 bytes for what the CLI sends, the
// last 16 for what the peer (board or phone) sends.
struct DirectionKeys {
  AeadKey fromCli;
  AeadKey toCli;
};
// material = HKDF(secret = pairing key, salt = CLI nonce ‖ board nonce, info = session label)
base::Result<DirectionKeys> SessionKeys(const Key32& key, const Nonce16& cliNonce,
                                        const Nonce16& boardNonce);
// Proof of the phone: mac(offer key, screen-welcome tag, CLI nonce, phone nonce).
Proof ScreenWelcomeMAC(const Fixed<16>& key, const Nonce16& cliNonce, const Nonce16& phoneNonce);
// material = HKDF(secret = offer key, salt = CLI nonce ‖ phone nonce, info = screen label)
base::Result<DirectionKeys> ScreenKeys(const Fixed<16>& key, const Nonce16& cliNonce,
                                       const Nonce16& phoneNonce);

}  // namespace tapline::proto
