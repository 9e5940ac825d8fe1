/*
 * Implements the record cipher, key agreement, key derivation and proofs on top of a table of
 * libcrypto functions. For pairing, newKeyPair and x25519 lead to PairKey, whose result keys the
 * proofs and, together with both nonces, SessionKeys; each direction key can then go to NewAEAD.
 * Lasting state sits in AEAD::Impl, where sealing and opening have separate contexts and locks and
 * so do not block each other. Callers supply the record counters and must not repeat one under the
 * same key and direction, because GCM loses its protection when a nonce recurs.
 */
#include "tapline/proto/crypto.h"

#include <mutex>

#include "tapline/libcrypto/libcrypto.h"
#include "tapline/proto/labels.h"

namespace tapline::proto {

namespace {

using libcrypto::Api;

// Takes the oldest entry of OpenSSL's error queue for the message, then empties the queue so that
// leftovers are not reported as the cause of a later failure. With nothing queued the text ends in
// "unknown error".
std::string sslError(const Api& c, std::string_view what) {
  unsigned long code = c.err_get_error();
  char buf[256] = "unknown error";
  if (code != 0) c.err_error_string_n(code, buf, sizeof buf);
  c.err_clear_error();
  return std::string(what) + ": " + buf;
}

// The table, or the error that names the missing library after what needed it.
base::Result<const Api*> crypto(std::string_view what) {
  auto c = libcrypto::api();
  if (!c.ok()) return base::Error(std::string(what) + ": " + c.error().message());
  return *c;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// A cipher context keeps the expanded key between records; each call only sets
// the nonce. One context per direction of use, each behind its own lock.
struct AEAD::Impl {
  explicit Impl(const Api& api) : c(api) {}
  const Api& c;  // a loaded table stays for the life of the process
  std::mutex sealMu;
  // The deleter is read from c, so c must stay declared above both contexts: members are
  // initialised in declaration order.
  CipherCtx seal{nullptr, c.cipher_ctx_free};  // guarded by sealMu
  std::mutex openMu;
  CipherCtx open{nullptr, c.cipher_ctx_free};  // guarded by openMu
};

base::Result<AEAD> NewAEAD(std::string_view key) {
  if (key.size() != 16) {
    return base::Error("AES-128-GCM needs a 16-byte key, got " + std::to_string(key.size()));
  }
  TRY(const Api* c, crypto("AES-GCM setup"));
  auto impl = std::make_shared<AEAD::Impl>(*c);
  impl->seal.reset(c->cipher_ctx_new());
  impl->open.reset(c->cipher_ctx_new());
  // The key is set once here with a null IV; the later init calls pass a null cipher and key,
  // which keeps both and changes only the nonce. No IV length is set, so GCM's default of 12 bytes
  // applies, which is the size nonce() returns.
  if (!impl->seal || !impl->open ||
      c->encrypt_init(impl->seal.get(), c->aes_128_gcm(), nullptr, u8(key), nullptr) != 1 ||
      c->decrypt_init(impl->open.get(), c->aes_128_gcm(), nullptr, u8(key), nullptr) != 1) {
    return base::Error(sslError(*c, "AES-GCM setup"));
  }
  AEAD a;
  a.impl_ = std::move(impl);
  return a;
}

// Direction 0x43 with counter 0x01020304 gives 43, seven zero bytes, then 04 03 02 01. The
// direction byte keeps nonces distinct when streams under one key reach the same counter value.
Fixed<12> nonce(uint8_t direction, uint32_t counter) {
  Fixed<12> n{};
  n[0] = direction;
  for (int i = 0; i < 4; i++) n[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

void AEAD::SealInto(Bytes& out, uint8_t direction, uint8_t type, uint32_t counter,
                    std::string_view plaintext) const {
  // GCM ciphertext is as long as its plaintext, so 10 bytes of plaintext make a record of 5 + 10 +
  // 12 = 27 bytes, with the ciphertext at offset 5 and the tag at 15. The plaintext must not point
  // into out, which is resized and overwritten from here on.
  out.resize(kRecordHeader + plaintext.size() + kTagSize);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = type;
  for (int i = 0; i < 4; i++) p[1 + i] = static_cast<unsigned char>(counter >> (8 * i));
  auto iv = nonce(direction, counter);
  const Api& c = impl_->c;
  // Held from setting the nonce to reading the tag, because the context carries the state of the
  // record in progress and interleaved calls would mix two records.
  std::lock_guard lk(impl_->sealMu);
  EVP_CIPHER_CTX* ctx = impl_->seal.get();
  // The update with a null output buffer feeds in the header as additional authenticated data,
  // which GCM needs before any plaintext. The tag can be read only after encrypt_final.
  int len = 0;
  // With the key already set these calls cannot fail for valid sizes; a failure
  // would mean a broken library, so the record is left unauthenticatable.
  bool ok = c.encrypt_init(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
            c.encrypt_update(ctx, nullptr, &len, p, kRecordHeader) == 1 &&
            c.encrypt_update(ctx, p + kRecordHeader, &len, u8(plaintext),
                             static_cast<int>(plaintext.size())) == 1 &&
            c.encrypt_final(ctx, p + kRecordHeader + plaintext.size(), &len) == 1 &&
            c.cipher_ctx_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                              p + kRecordHeader + plaintext.size()) == 1;
  if (!ok) {
    c.err_clear_error();
    std::fill(out.begin() + kRecordHeader + plaintext.size(), out.end(), 0);
  }
}

Bytes AEAD::Seal(uint8_t direction, uint8_t type, uint32_t counter,
                 std::string_view plaintext) const {
  Bytes out;
  SealInto(out, direction, type, counter, plaintext);
  return out;
}

base::Result<Opened> AEAD::Open(uint8_t direction, std::string_view record) const {
  // This check also keeps the unsigned subtraction below from wrapping and the tag copy inside the
  // record. A record of exactly 17 bytes passes and has an empty plaintext.
  if (record.size() < kMinRecord) return base::Error(kNotAuthentic);
  Opened o;
  // Read before anything is verified, but it enters both the nonce and the authenticated header,
  // so an altered counter fails the tag check. Whether the counter is new or repeated is left to
  // the caller to judge.
  o.counter = getU32(record, 1);
  size_t n = record.size() - kMinRecord;
  o.plaintext.resize(n);
  auto iv = nonce(direction, o.counter);
  auto* out = reinterpret_cast<unsigned char*>(o.plaintext.data());
  // OpenSSL takes the expected tag through a non-const pointer.
  unsigned char tag[kTagSize];
  std::memcpy(tag, record.data() + kRecordHeader + n, kTagSize);
  const Api& c = impl_->c;
  std::lock_guard lk(impl_->openMu);
  EVP_CIPHER_CTX* ctx = impl_->open.get();
  int len = 0;
  // The expected tag has to be set before decrypt_final, which does the comparison. Until that
  // call succeeds the bytes in o.plaintext are unverified, so a failure returns only the error.
  bool ok =
      c.decrypt_init(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
      c.decrypt_update(ctx, nullptr, &len, u8(record), kRecordHeader) == 1 &&
      c.decrypt_update(ctx, out, &len, u8(record) + kRecordHeader, static_cast<int>(n)) == 1 &&
      c.cipher_ctx_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      c.decrypt_final(ctx, out + n, &len) == 1;
  if (!ok) {
    c.err_clear_error();
    return base::Error(kNotAuthentic);
  }
  return o;
}

base::Result<Key32> derive(std::string_view secret, std::string_view salt, std::string_view info) {
  TRY(const Api* c, crypto("HKDF"));
  PkeyCtx ctx(c->pkey_ctx_new_id(EVP_PKEY_HKDF, nullptr), c->pkey_ctx_free);
  Key32 out;
  // Goes in as the buffer size and comes back as the number of bytes written; anything other than
  // 32 is treated as a failure.
  size_t outLen = out.size();
  if (!ctx || c->derive_init(ctx.get()) != 1 || c->set_hkdf_md(ctx.get(), c->sha256()) != 1 ||
      c->set1_hkdf_salt(ctx.get(), u8(salt), static_cast<int>(salt.size())) != 1 ||
      c->set1_hkdf_key(ctx.get(), u8(secret), static_cast<int>(secret.size())) != 1 ||
      c->add1_hkdf_info(ctx.get(), u8(info), static_cast<int>(info.size())) != 1 ||
      c->derive(ctx.get(), out.data(), &outLen) != 1 || outLen != out.size()) {
    return base::Error(sslError(*c, "HKDF"));
  }
  return out;
}

// The parts are joined without separators or lengths, so "ab", "c" and "a", "bc" give the same
// proof. PairMAC, HelloMAC and ScreenWelcomeMAC stay unambiguous because each passes a fixed tag
// followed by fixed-size values.
Proof mac(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string msg;
  for (auto p : parts) msg.append(p);
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Proof out{};
  // Every handshake draws its nonce (randomFill) before it computes a proof, so a
  // missing libcrypto has been reported by then.
  auto c = libcrypto::api();
  if (!c.ok()) return out;
  if ((*c)->hmac((*c)->sha256(), key.data(), static_cast<int>(key.size()), u8(msg), msg.size(),
                 full, &len) == nullptr) {
    // HMAC-SHA-256 with a valid key cannot fail; an all-zero proof matches no peer.
    (*c)->err_clear_error();
    return out;
  }
  std::memcpy(out.data(), full, out.size());
  return out;
}

// Differences are gathered over all bytes with no early exit, so the time taken does not show
// where the first mismatch lies. Only a wrong length returns early.
bool proofEqual(const Proof& expected, std::string_view got) {
  if (got.size() != expected.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    diff |= static_cast<uint8_t>(expected[i] ^ static_cast<uint8_t>(got[i]));
  }
  return diff == 0;
}

base::Status randomFill(uint8_t* out, size_t n) {
  TRY(const Api* c, crypto("secure random"));
  if (c->rand_bytes(out, static_cast<int>(n)) != 1)
    return base::Error(sslError(*c, "secure random"));
  return base::Ok();
}

base::Result<Key32> publicKeyOf(const Key32& priv) {
  TRY(const Api* c, crypto("X25519 public key"));
  Pkey key(c->pkey_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()),
           c->pkey_free);
  Key32 pub;
  size_t len = pub.size();
  if (!key || c->pkey_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::Error(sslError(*c, "X25519 public key"));
  }
  return pub;
}

base::Result<KeyPair> newKeyPair() {
  KeyPair kp;
  // The random bytes serve as the private key unchanged, since X25519 itself clamps the scalar
  // whenever it is used.
  TRY(kp.priv, randomFixed<32>());
  TRY(kp.pub, publicKeyOf(kp.priv));
  return kp;
}

base::Result<Key32> x25519(const Key32& priv, const Key32& peerPub) {
  TRY(const Api* c, crypto("X25519"));
  Pkey own(c->pkey_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()),
           c->pkey_free);
  Pkey peer(c->pkey_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()),
            c->pkey_free);
  if (!own || !peer) return base::Error(sslError(*c, "X25519 key"));
  PkeyCtx ctx(c->pkey_ctx_new(own.get(), nullptr), c->pkey_ctx_free);
  Key32 shared;
  size_t len = shared.size();
  // OpenSSL refuses the all-zero result itself, so a low-order peer key fails here.
  if (!ctx || c->derive_init(ctx.get()) != 1 || c->derive_set_peer(ctx.get(), peer.get()) != 1 ||
      c->derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return base::Error(sslError(*c, "X25519"));
  }
  return shared;
}

// The raw X25519 output is not uniformly random, so it goes through HKDF before it serves as a
// key. Both ends must pass the CLI's public key first: swapping the two gives a different key.
base::Result<Key32> PairKey(const Key32& shared, const Key32& cliPub, const Key32& boardPub) {
  std::string info(view(cliPub));
  info.append(view(boardPub));
  return derive(view(shared), labels::kPairing, info);
}

Proof PairMAC(const Key32& key, const ClientId& client) {
  return mac(view(key), {labels::kPairingTag, view(client)});
}

// Both nonces have the same type, so the compiler accepts them swapped, but the proof would then
// not match the peer's.
Proof HelloMAC(const Key32& key, const Nonce16& cliNonce, const Nonce16& boardNonce) {
  return mac(view(key), {labels::kHelloTag, view(cliNonce), view(boardNonce)});
}

namespace {

// The label separates board keys from screen keys even for equal inputs. Bytes 0-15 become fromCli
// and 16-31 toCli, so the peer seals with toCli and opens with fromCli. Fresh nonces give every
// handshake new keys, which lets record counters start over without repeating a nonce under one
// key.
base::Result<DirectionKeys> splitKeys(std::string_view secret, const Nonce16& cliNonce,
                                      const Nonce16& peerNonce, std::string_view label) {
  std::string salt(view(cliNonce));
  salt.append(view(peerNonce));
  TRY(Key32 material, derive(secret, salt, label));
  DirectionKeys k;
  std::memcpy(k.fromCli.data(), material.data(), 16);
  std::memcpy(k.toCli.data(), material.data() + 16, 16);
  return k;
}

}  // namespace

base::Result<DirectionKeys> SessionKeys(const Key32& key, const Nonce16& cliNonce,
                                        const Nonce16& boardNonce) {
  return splitKeys(view(key), cliNonce, boardNonce, labels::kSession);
}

Proof ScreenWelcomeMAC(const Fixed<16>& key, const Nonce16& cliNonce, const Nonce16& phoneNonce) {
  return mac(view(key), {labels::kScreenWelcomeTag, view(cliNonce), view(phoneNonce)});
}

base::Result<DirectionKeys> ScreenKeys(const Fixed<16>& key, const Nonce16& cliNonce,
                                       const Nonce16& phoneNonce) {
  return splitKeys(view(key), cliNonce, phoneNonce, labels::kScreenSession);
}

}  // namespace tapline::proto
