#include "rudix/manifest/format.h"

#include <openssl/evp.h>

#include <limits>

#include "base/strings.h"

namespace rudix::manifest {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json artifact_json(const Artifact& a) {
  ordered_json j = ordered_json::object();
  j["path"] = a.path;
  j["version"] = a.version;
  j["size"] = a.size;
  j["sha256"] = a.sha256;
  return j;
}

// Returns a pointer into j, so the parsed document must outlive it. A value that is not an object
// has no keys to find and reports the key as missing.
base::Result<const json*> member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return base::Error(std::string("missing key ") + key);
  return &*it;
}

base::Result<std::string> text_member(const json& j, const char* key) {
  TRY(const json* v, member(j, key));
  if (!v->is_string()) return base::Error(std::string(key) + ": expected a string");
  return v->get<std::string>();
}

// The parser stores non-negative integers as unsigned, so 12 passes while -1, 1.5 and "12" are
// refused.
base::Result<std::uint64_t> unsigned_member(const json& j, const char* key) {
  TRY(const json* v, member(j, key));
  if (!v->is_number_unsigned()) return base::Error(std::string(key) + ": expected an unsigned integer");
  return v->get<std::uint64_t>();
}

// Fills a in place; after an error it may hold some members already read, so callers drop it.
base::Status read_artifact(const json& j, Artifact& a) {
  if (!j.is_object()) return base::Error("artifact: expected an object");
  TRY(a.path, text_member(j, "path"));
  TRY(a.version, text_member(j, "version"));
  TRY(a.size, unsigned_member(j, "size"));
  TRY(a.sha256, text_member(j, "sha256"));
  return base::Ok();
}

base::Result<Firmware> read_firmware(const json& j) {
  Firmware f;
  TRY_STATUS(read_artifact(j, f));
  TRY(f.target, text_member(j, "target"));
  TRY(f.upstream_commit, text_member(j, "upstreamCommit"));
  TRY(std::uint64_t offset, unsigned_member(j, "offset"));
  // Checked before narrowing: 4294967296 would otherwise wrap to 0 and look like a valid offset.
  if (offset > std::numeric_limits<std::uint32_t>::max()) return base::Error("offset: out of range");
  f.offset = static_cast<std::uint32_t>(offset);
  return f;
}

// xorshift64*: a fixed, portable byte stream so test images are identical on every build.
class DeterministicBytes {
 public:
  // Zero is a fixed point of the shifts and xors and would yield zero bytes forever, hence the
  // swap to 1.
  explicit DeterministicBytes(std::uint64_t seed) : state_(seed ? seed : 1) {}
  std::uint8_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    // Only the top 8 bits of the 64-bit product are used.
    return static_cast<std::uint8_t>((state_ * 0x2545F4914F6CDD1DULL) >> 56);
  }

 private:
  std::uint64_t state_;
};

}  // namespace

// Needs ordered_json throughout: plain json sorts its keys, and the text is compared byte for byte
// on load.
ordered_json to_json_value(const ResourceManifest& m) {
  ordered_json j = ordered_json::object();
  j["mock"] = m.mock;
  ordered_json firmware = ordered_json::array();
  for (const auto& f : m.firmware) {
    ordered_json e = artifact_json(f);
    e["target"] = f.target;
    e["upstreamCommit"] = f.upstream_commit;
    e["offset"] = f.offset;
    firmware.push_back(std::move(e));
  }
  j["firmware"] = std::move(firmware);
  j["cli"] = artifact_json(m.cli);
  j["decoder"] = artifact_json(m.decoder);
  return j;
}

base::Result<ResourceManifest> parse_manifest(std::string_view text) {
  // With exceptions off, bad text gives a discarded value instead of a throw.
  auto j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("manifest: not JSON");
  if (!j.is_object()) return base::Error("manifest: expected an object");
  ResourceManifest m;
  TRY(const json* mock, member(j, "mock"));
  if (!mock->is_boolean()) return base::Error("mock: expected true or false");
  m.mock = mock->get<bool>();
  TRY(const json* firmware, member(j, "firmware"));
  if (!firmware->is_array()) return base::Error("firmware: expected an array");
  for (const auto& e : *firmware) {
    auto f = read_firmware(e);
    if (!f) return f.error().wrap("firmware");
    m.firmware.push_back(std::move(f).value());
  }
  TRY(const json* cli, member(j, "cli"));
  if (auto st = read_artifact(*cli, m.cli); !st) return st.error().wrap("cli");
  TRY(const json* decoder, member(j, "decoder"));
  if (auto st = read_artifact(*decoder, m.decoder); !st) return st.error().wrap("decoder");
  return m;
}

std::string manifest_text(const ResourceManifest& manifest) {
  return to_json_value(manifest).dump(2) + "\n";
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL; nothing sensible follows.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  // SHA-256 sets len to 32, giving 64 digits.
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string test_firmware_image(std::string_view target) {
  // The head carries the label and varied bytes (so compression and verification see real
  // work); the rest is erased flash (0xFF), as in a real image's unused space.
  constexpr std::size_t kVariedBytes = 256 * 1024;
  std::string image;
  image.reserve(kFirmwareImageSize);
  image.append(kTestImageLabel);
  image.append(target);
  image.push_back('\n');
  std::uint64_t seed = 0x52554449'58544553ULL;  // "RUDIXTES"
  // Mixes the target into the seed with wrapping unsigned arithmetic, so each name gets its own
  // byte stream.
  for (char c : target) seed = seed * 131 + static_cast<unsigned char>(c);
  DeterministicBytes bytes(seed);
  while (image.size() < kVariedBytes) image.push_back(static_cast<char>(bytes.next()));
  // Pads from 262144 bytes, label included, up to 8388608.
  image.resize(kFirmwareImageSize, static_cast<char>(0xFF));
  return image;
}

}  // namespace rudix::manifest
