#pragma once
// OpenSSL's libcrypto, loaded on first use: only the board session and the
// upgrade's checksum need it, and every other command starts faster without
// relocating its tables and running its start-up code. The OpenSSL headers give
// the types and constants only; every call goes through the table.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <string>

#include "base/result.h"

namespace tapline::libcrypto {

// The libcrypto functions tapline calls. Each is a real function in OpenSSL 3
// (the HKDF setters were macros before it), so its address can be taken.
struct Api {
  // errors
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_error_string_n) err_error_string_n;
  decltype(&ERR_clear_error) err_clear_error;
  // random
  decltype(&RAND_bytes) rand_bytes;
  // digests and MACs
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
  decltype(&HMAC) hmac;
  // AES-128-GCM
  decltype(&EVP_aes_128_gcm) aes_128_gcm;
  decltype(&EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&EVP_EncryptInit_ex) encrypt_init;
  decltype(&EVP_EncryptUpdate) encrypt_update;
  decltype(&EVP_EncryptFinal_ex) encrypt_final;
  decltype(&EVP_DecryptInit_ex) decrypt_init;
  decltype(&EVP_DecryptUpdate) decrypt_update;
  decltype(&EVP_DecryptFinal_ex) decrypt_final;
  // keys: X25519 and HKDF
  decltype(&EVP_PKEY_new_raw_private_key) pkey_new_raw_private_key;
  decltype(&EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&EVP_PKEY_get_raw_public_key) pkey_get_raw_public_key;
  decltype(&EVP_PKEY_free) pkey_free;
  decltype(&EVP_PKEY_CTX_new) pkey_ctx_new;
  decltype(&EVP_PKEY_CTX_new_id) pkey_ctx_new_id;
  decltype(&EVP_PKEY_CTX_free) pkey_ctx_free;
  decltype(&EVP_PKEY_derive_init) derive_init;
  decltype(&EVP_PKEY_derive_set_peer) derive_set_peer;
  decltype(&EVP_PKEY_derive) derive;
  decltype(&EVP_PKEY_CTX_set_hkdf_md) set_hkdf_md;
  decltype(&EVP_PKEY_CTX_set1_hkdf_salt) set1_hkdf_salt;
  decltype(&EVP_PKEY_CTX_set1_hkdf_key) set1_hkdf_key;
  decltype(&EVP_PKEY_CTX_add1_hkdf_info) add1_hkdf_info;
};

// The library file the next api() loads from (empty: the default); tests name
// one that is missing.
std::string defaultLibrary();
void useLibrary(std::string file);

// The table for the file last named, loaded once per file; an error says that
// libcrypto is missing and what to install.
base::Result<const Api*> api();

}  // namespace tapline::libcrypto
