#include <cmath>

#include "base/strings.h"
#include "tapline/audio/audio.h"

namespace tapline::audio {

namespace {

void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

constexpr uint8_t kTagAudio = 8;
constexpr size_t kTagHeader = 11;
// Sound format 10 (AAC), 44 kHz, 16-bit, stereo; ffmpeg takes the real
// parameters from the AudioSpecificConfig.
constexpr char kAacSoundByte = '\xAF';
constexpr char kAacConfig = 0x00, kAacRaw = 0x01;
// AudioSpecificConfig: object type 39 (ER AAC-ELD), 44.1 kHz, 2 channels,
// 480-sample frames.
constexpr std::string_view kEldConfig{"\xF8\xE8\x50\x00", 4};
// The data size field has 3 bytes.
constexpr size_t kMaxTagData = 0xFFFFFF;

void putTag(std::string& out, uint32_t ms, char kind, std::string_view payload) {
  size_t size = 2 + payload.size();
  out.push_back(static_cast<char>(kTagAudio));
  putBE(out, size, 3);
  putBE(out, ms & 0xFFFFFF, 3);
  out.push_back(static_cast<char>(ms >> 24));
  putBE(out, 0, 3);  // stream id
  out.push_back(kAacSoundByte);
  out.push_back(kind);
  out.append(payload);
  putBE(out, size + kTagHeader, 4);
}

}  // namespace

std::string FLV(const std::vector<std::string>& frames) {
  std::string out;
  size_t total = 9 + 4 + kTagHeader + 6 + 4;
  for (const auto& f : frames) total += kTagHeader + 2 + f.size() + 4;
  out.reserve(total);
  out.append("FLV");
  out.push_back(1);     // version
  out.push_back(0x04);  // audio only
  putBE(out, 9, 4);     // header size
  putBE(out, 0, 4);     // no tag before the first
  putTag(out, 0, kAacConfig, kEldConfig);
  for (size_t i = 0; i < frames.size(); i++) {
    // A frame too big for one tag would corrupt every tag after it; such a thing
    // is not AAC, so it is left out.
    if (frames[i].size() + 2 > kMaxTagData) continue;
    auto ms = static_cast<uint32_t>(static_cast<uint64_t>(i) * kFrameSamples * 1000 / kSampleRate);
    putTag(out, ms, kAacRaw, frames[i]);
  }
  return out;
}

std::string WAV(std::string_view pcm, int rate) {
  constexpr int kChannels = 1, kBytesPerSample = 2;
  std::string out;
  out.reserve(44 + pcm.size());
  out.append("RIFF");
  putLE(out, 36 + pcm.size(), 4);
  out.append("WAVEfmt ");
  putLE(out, 16, 4);  // fmt chunk size
  putLE(out, 1, 2);   // PCM
  putLE(out, kChannels, 2);
  putLE(out, static_cast<uint32_t>(rate), 4);
  putLE(out, static_cast<uint64_t>(rate) * kChannels * kBytesPerSample, 4);
  putLE(out, kChannels * kBytesPerSample, 2);
  putLE(out, 8 * kBytesPerSample, 2);
  out.append("data");
  putLE(out, pcm.size(), 4);
  out.append(pcm);
  return out;
}

double Level(std::string_view pcm) {
  size_t n = pcm.size() / 2;
  if (n == 0) return kSilentDb;
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    auto s = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) |
                                  static_cast<uint8_t>(pcm[2 * i + 1]) << 8);
    double v = s / 32768.0;
    sum += v * v;
  }
  double rms = std::sqrt(sum / static_cast<double>(n));
  if (rms == 0) return kSilentDb;
  return std::max(kSilentDb, 20 * std::log10(rms));
}

std::string Lang(std::string_view text) {
  std::string s = base::toLower(base::trimSpace(text));
  auto cut = s.find_first_of("-_");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}

}  // namespace tapline::audio
