/*
 * Opens OpenSSL's libcrypto as a shared library at run time and fills a table of function pointers
 * from it by symbol name. A caller may name the library file with useLibrary(); api() then takes
 * that file, or the default when none is set, and asks the table store for it, passing
 * loadLibcrypto as the way to build a table. One mutex covers both the chosen file and the tables.
 * A failed open and a failed bind end in the same kind of error, which tells the user what to
 * install.
 */
#include "tapline/libcrypto/libcrypto.h"

#include <mutex>

#include "base/shared_library.h"

namespace tapline::libcrypto {

namespace {

std::mutex libcryptoMu;
std::string libcryptoFile;                 // guarded by libcryptoMu; empty: the default
base::LibraryTables<Api> libcryptoTables;  // guarded by libcryptoMu

base::Error missingLibcrypto(const std::string& file, const base::Error& why) {
  return base::Error("encryption and checksums need OpenSSL 3's libcrypto (" + file +
                     "), which could not be loaded (" + why.message() +
                     "); install OpenSSL 3 with your system's package manager");
}

// api() passes this on while it holds libcryptoMu, so nothing in here may call api() or
// useLibrary(): the mutex is not recursive.
base::Result<Api> loadLibcrypto(const std::string& file) {
  auto lib = base::SharedLibrary::open(file);
  if (!lib.ok()) return missingLibcrypto(file, lib.error());
  Api a{};
  base::Error why;
  // The chain stops at the first symbol that does not bind, so why describes that one. A function
  // added to Api needs its own bind here, or its pointer stays as Api a{} left it.
  bool all = lib->bind(a.err_get_error, "ERR_get_error", why) &&
             lib->bind(a.err_error_string_n, "ERR_error_string_n", why) &&
             lib->bind(a.err_clear_error, "ERR_clear_error", why) &&
             lib->bind(a.rand_bytes, "RAND_bytes", why) && lib->bind(a.sha256, "EVP_sha256", why) &&
             lib->bind(a.md_ctx_new, "EVP_MD_CTX_new", why) &&
             lib->bind(a.md_ctx_free, "EVP_MD_CTX_free", why) &&
             lib->bind(a.digest_init, "EVP_DigestInit_ex", why) &&
             lib->bind(a.digest_update, "EVP_DigestUpdate", why) &&
             lib->bind(a.digest_final, "EVP_DigestFinal_ex", why) &&
             lib->bind(a.hmac, "HMAC", why) && lib->bind(a.aes_128_gcm, "EVP_aes_128_gcm", why) &&
             lib->bind(a.cipher_ctx_new, "EVP_CIPHER_CTX_new", why) &&
             lib->bind(a.cipher_ctx_free, "EVP_CIPHER_CTX_free", why) &&
             lib->bind(a.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl", why) &&
             lib->bind(a.encrypt_init, "EVP_EncryptInit_ex", why) &&
             lib->bind(a.encrypt_update, "EVP_EncryptUpdate", why) &&
             lib->bind(a.encrypt_final, "EVP_EncryptFinal_ex", why) &&
             lib->bind(a.decrypt_init, "EVP_DecryptInit_ex", why) &&
             lib->bind(a.decrypt_update, "EVP_DecryptUpdate", why) &&
             lib->bind(a.decrypt_final, "EVP_DecryptFinal_ex", why) &&
             lib->bind(a.pkey_new_raw_private_key, "EVP_PKEY_new_raw_private_key", why) &&
             lib->bind(a.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key", why) &&
             lib->bind(a.pkey_get_raw_public_key, "EVP_PKEY_get_raw_public_key", why) &&
             lib->bind(a.pkey_free, "EVP_PKEY_free", why) &&
             lib->bind(a.pkey_ctx_new, "EVP_PKEY_CTX_new", why) &&
             lib->bind(a.pkey_ctx_new_id, "EVP_PKEY_CTX_new_id", why) &&
             lib->bind(a.pkey_ctx_free, "EVP_PKEY_CTX_free", why) &&
             lib->bind(a.derive_init, "EVP_PKEY_derive_init", why) &&
             lib->bind(a.derive_set_peer, "EVP_PKEY_derive_set_peer", why) &&
             lib->bind(a.derive, "EVP_PKEY_derive", why) &&
             lib->bind(a.set_hkdf_md, "EVP_PKEY_CTX_set_hkdf_md", why) &&
             lib->bind(a.set1_hkdf_salt, "EVP_PKEY_CTX_set1_hkdf_salt", why) &&
             lib->bind(a.set1_hkdf_key, "EVP_PKEY_CTX_set1_hkdf_key", why) &&
             lib->bind(a.add1_hkdf_info, "EVP_PKEY_CTX_add1_hkdf_info", why);
  // One missing symbol refuses the whole library, so a half-filled table does not get out.
  if (!all) return missingLibcrypto(file, why);
  return a;
}

}  // namespace

std::string defaultLibrary() {
  return base::sharedLibraryFile("crypto", "3");
}

// Takes effect at the next api() call. An empty string goes back to the default library.
void useLibrary(std::string file) {
  std::lock_guard lock(libcryptoMu);
  libcryptoFile = std::move(file);
}

base::Result<const Api*> api() {
  std::lock_guard lock(libcryptoMu);
  // The default is worked out on each call rather than stored, which lets an empty libcryptoFile
  // go on meaning "the default".
  std::string file = libcryptoFile.empty() ? defaultLibrary() : libcryptoFile;
  return libcryptoTables.get(file, loadLibcrypto);
}

}  // namespace tapline::libcrypto
