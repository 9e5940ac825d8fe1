// Without a usable libcrypto every cryptographic step fails with an error that
// names the library, and none pretends to succeed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/shared_library.h"
#include "tapline/libcrypto/libcrypto.h"
#include "tapline/proto/crypto.h"

namespace tapline::proto {
namespace {

// Loads libcrypto from the named file while it lives.
class LibcryptoFileForTest {
 public:
  explicit LibcryptoFileForTest(std::string file) { libcrypto::useLibrary(std::move(file)); }
  ~LibcryptoFileForTest() { libcrypto::useLibrary(""); }
};

// One step and the error it gave, or "" when it succeeded.
struct CryptoStep {
  const char* name;
  std::function<std::string()> run;
};

template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

std::vector<CryptoStep> everyFallibleStep() {
  const Key32 priv{};
  Key32 peer{};
  peer[0] = 9;  // the curve's base point: a valid public key
  return {
      {"randomFixed", [] { return errorOf(randomFixed<16>()); }},
      {"newKeyPair", [] { return errorOf(newKeyPair()); }},
      {"publicKeyOf", [priv] { return errorOf(publicKeyOf(priv)); }},
      {"x25519", [priv, peer] { return errorOf(x25519(priv, peer)); }},
      {"derive", [] { return errorOf(derive("secret", "salt", "info")); }},
      {"NewAEAD", [] { return errorOf(NewAEAD(std::string(16, 'k'))); }},
  };
}

TEST(CryptoLibrary, EveryStepNamesAMissingLibcrypto) {
  struct Case {
    std::string file;
    std::string why;  // part of the reason
  };
  const std::string absent = base::sharedLibraryFile("tapline-absent-crypto", "3");
  // A library that loads but lacks libcrypto's functions.
  const std::string other = base::sharedLibraryFile("m", "6");
  for (const Case& c : {Case{absent, absent}, Case{other, "ERR_get_error"}}) {
    LibcryptoFileForTest use(c.file);
    for (const CryptoStep& step : everyFallibleStep()) {
      SCOPED_TRACE(c.file + " " + step.name);
      std::string msg = step.run();
      EXPECT_NE(msg.find("OpenSSL 3's libcrypto (" + c.file + "), which could not be loaded ("),
                std::string::npos)
          << msg;
      EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
      EXPECT_NE(msg.find("install OpenSSL 3 with your system's package manager"), std::string::npos)
          << msg;
    }
    // A proof cannot be refused, but it must match no peer.
    EXPECT_EQ(mac("key", {"message"}), Proof{});
  }
  // The usual library again: the failed loads left nothing behind.
  for (const CryptoStep& step : everyFallibleStep()) EXPECT_EQ(step.run(), "") << step.name;
  EXPECT_NE(mac("key", {"message"}), Proof{});
}

}  // namespace
}  // namespace tapline::proto
