// tapline-eldclip: encodes a WAV file (16-bit PCM, 44.1 kHz, stereo) as AAC-ELD
// the way the phone sends its sound: 480-sample frames, no SBR, raw access units.
//
//   tapline-eldclip IN.wav OUT.clip
//
// OUT.clip holds each access unit as a 2-byte little-endian length and the unit,
// which the simulated board plays (SIM_AUDIO_CLIP). The encoder's
// AudioSpecificConfig must be F8 E8 50 00, the one the daemon's FLV writer
// announces to ffmpeg; any other configuration is refused, since the clip would
// then not be what the board sends.

#include <fdk-aac/aacenc_lib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
// Samples per channel, so one stereo frame holds 960 interleaved values.
constexpr int kFrameSamples = 480;
constexpr int kAotEld = 39;
constexpr int kBitrate = 64000;
constexpr unsigned char kExpectedConfig[] = {0xF8, 0xE8, 0x50, 0x00};

// Little-endian number of up to 4 bytes: 44 AC 00 00 gives 0xAC44, which is 44100. The caller must
// make sure that at + bytes lies within b.
uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// The interleaved samples of a 16-bit 44.1 kHz stereo PCM WAV file.
base::Result<std::vector<int16_t>> readWav(const std::string& path) {
  TRY(auto b, base::readFile(path));
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return base::Error(path + ": not a RIFF/WAVE file");
  bool haveFmt = false;
  size_t at = 12;
  // Walks the RIFF chunks from byte 12, after the file header; chunks other than "fmt " and "data"
  // are stepped over. The loop condition leaves room for the 8-byte chunk header, so b.size() -
  // body below cannot wrap around.
  while (at + 8 <= b.size()) {
    std::string id = b.substr(at, 4);
    size_t size = le(b, at + 4, 4);
    size_t body = at + 8;
    if (size > b.size() - body) size = b.size() - body;  // writers that stream leave it open
    if (id == "fmt ") {
      // The fields read below reach up to byte 16 of the chunk. As size is already cut to what the
      // file holds, this test also catches a file that ends inside the chunk.
      if (size < 16) return base::Error(path + ": short fmt chunk");
      int format = static_cast<int>(le(b, body, 2)),
          channels = static_cast<int>(le(b, body + 2, 2));
      int rate = static_cast<int>(le(b, body + 4, 4)), bits = static_cast<int>(le(b, body + 14, 2));
      if (format != 1 || channels != kChannels || rate != kRate || bits != 16)
        return base::Error(path + ": need 16-bit PCM, 44100 Hz, stereo (got format " +
                           std::to_string(format) + ", " + std::to_string(rate) + " Hz, " +
                           std::to_string(channels) + " channels, " + std::to_string(bits) +
                           " bits)");
      haveFmt = true;
    } else if (id == "data") {
      // The samples are returned as soon as they are found, so the format has to be checked before
      // this point.
      if (!haveFmt) return base::Error(path + ": data before fmt");
      // An odd last byte is dropped by the division. The copy keeps the file's byte order, which
      // matches int16_t on a little-endian host.
      std::vector<int16_t> s(size / 2);
      std::memcpy(s.data(), b.data() + body, s.size() * 2);
      return s;
    }
    // RIFF pads chunks to an even length without counting the pad byte: a 5-byte chunk with its
    // body at 20 puts the next header at 26.
    at = body + size + (size & 1);
  }
  return base::Error(path + ": no data chunk");
}

// Owns the encoder handle, so that each early return in encode closes it.
struct Encoder {
  HANDLE_AACENCODER h = nullptr;
  ~Encoder() {
    if (h) aacEncClose(&h);
  }
};

base::Status setParam(HANDLE_AACENCODER h, AACENC_PARAM p, UINT v, const char* name) {
  if (aacEncoder_SetParam(h, p, v) != AACENC_OK)
    return base::Error(std::string("encoder setting ") + name);
  return base::Ok();
}

// Sets up the encoder, checks the configuration it reports, then feeds the samples frame by frame
// and collects the units in memory. The output file is written only at the end, so a failed run
// leaves no partial clip.
base::Status encode(const std::vector<int16_t>& pcm, const std::string& outPath) {
  Encoder enc;
  if (aacEncOpen(&enc.h, 0, kChannels) != AACENC_OK)
    return base::Error("cannot open the AAC encoder");
  TRY_STATUS(setParam(enc.h, AACENC_AOT, kAotEld, "object type 39 (AAC-ELD)"));
  TRY_STATUS(setParam(enc.h, AACENC_SBR_MODE, 0, "no SBR"));
  TRY_STATUS(setParam(enc.h, AACENC_SAMPLERATE, kRate, "sample rate"));
  TRY_STATUS(setParam(enc.h, AACENC_CHANNELMODE, MODE_2, "stereo"));
  TRY_STATUS(setParam(enc.h, AACENC_GRANULE_LENGTH, kFrameSamples, "480-sample frames"));
  TRY_STATUS(setParam(enc.h, AACENC_TRANSMUX, TT_MP4_RAW, "raw access units"));
  TRY_STATUS(setParam(enc.h, AACENC_BITRATE, kBitrate, "bit rate"));
  // A call with null buffers makes the library apply the settings; it has to come before
  // aacEncInfo, which otherwise has no final configuration to report.
  if (aacEncEncode(enc.h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
    return base::Error("the AAC encoder refused its settings");
  AACENC_InfoStruct info{};
  if (aacEncInfo(enc.h, &info) != AACENC_OK) return base::Error("no encoder information");
  // The size is compared first, so that memcmp stays within the four expected bytes.
  if (info.confSize != sizeof kExpectedConfig ||
      std::memcmp(info.confBuf, kExpectedConfig, info.confSize) != 0) {
    std::string got;
    char hex[4];
    for (UINT i = 0; i < info.confSize; i++) {
      std::snprintf(hex, sizeof hex, "%02X ", info.confBuf[i]);
      got += hex;
    }
    return base::Error("AudioSpecificConfig is " + got +
                       "instead of F8 E8 50 00: not the phone's format");
  }

  std::string clip;
  std::vector<UCHAR> outBuf(8192);
  size_t at = 0;
  const size_t step = static_cast<size_t>(kFrameSamples) * kChannels;
  for (;;) {
    // Once the samples are used up, further passes flush out what the encoder still holds. With
    // 1000 values, the passes take 960, then 40, then flush.
    bool flush = at >= pcm.size();
    std::vector<int16_t> frame(step, 0);
    size_t n = flush ? 0 : std::min(step, pcm.size() - at);
    if (n) std::memcpy(frame.data(), pcm.data() + at, n * 2);
    at += n;
    void* inPtr = frame.data();
    // The buffer sizes are in bytes: a full frame of 960 values is 1920 bytes in elements of 2.
    INT inId = IN_AUDIO_DATA, inSize = static_cast<INT>(n * 2), inElSize = 2;
    void* outPtr = outBuf.data();
    INT outId = OUT_BITSTREAM_DATA, outSize = static_cast<INT>(outBuf.size()), outElSize = 1;
    AACENC_BufDesc in{1, &inPtr, &inId, &inSize, &inElSize};
    AACENC_BufDesc out{1, &outPtr, &outId, &outSize, &outElSize};
    AACENC_InArgs inArgs{};
    // Counts values over both channels, so a full frame is 960 and not 480; -1 tells the library
    // that the input has ended.
    inArgs.numInSamples = flush ? -1 : static_cast<INT>(n);
    AACENC_OutArgs outArgs{};
    auto err = aacEncEncode(enc.h, &in, &out, &inArgs, &outArgs);
    if (err == AACENC_ENCODE_EOF) break;
    if (err != AACENC_OK) return base::Error("encoding failed (error " + std::to_string(err) + ")");
    // A pass may yield no bytes while the encoder is still filling its buffers; that ends the loop
    // only when flushing.
    if (outArgs.numOutBytes > 0) {
      if (outArgs.numOutBytes > 0xFFFF) return base::Error("an access unit too large for the clip");
      // Low byte first: a unit of 300 bytes (0x012C) is preceded by 2C 01. The check above keeps
      // the length within these two bytes.
      clip.push_back(static_cast<char>(outArgs.numOutBytes & 0xFF));
      clip.push_back(static_cast<char>(outArgs.numOutBytes >> 8));
      clip.append(reinterpret_cast<const char*>(outBuf.data()),
                  static_cast<size_t>(outArgs.numOutBytes));
    } else if (flush) {
      break;
    }
  }
  if (clip.empty()) return base::Error("no audio to encode");
  return base::writeFileAtomic(outPath, clip, 0644);
}

}  // namespace

// Exits with 2 for wrong usage and 1 when reading or encoding fails.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tapline-eldclip IN.wav OUT.clip\n");
    return 2;
  }
  auto pcm = readWav(argv[1]);
  if (!pcm.ok()) {
    std::fprintf(stderr, "tapline-eldclip: %s\n", pcm.error().message().c_str());
    return 1;
  }
  if (auto st = encode(*pcm, argv[2]); !st.ok()) {
    std::fprintf(stderr, "tapline-eldclip: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
