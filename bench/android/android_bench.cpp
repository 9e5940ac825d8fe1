// How long an Android frame takes from the phone app's send to the daemon's frame
// state: the JPEG record is sealed and written on loopback TCP, read and opened by
// the share's reader, decoded, stored, and Fresh returns it. The bench plays the
// phone app itself so that nothing but that path is timed. p50/p95 counters in ms.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "answering_board.h"
#include "base/net.h"
#include "tapline/board/conn.h"
#include "tapline/board/phone.h"
#include "tapline/proto/crypto.h"
#include "tapline/proto/screen.h"
#include "tapline/video/image.h"

namespace {

using namespace tapline;
using Clock = std::chrono::system_clock;

std::string le64(int64_t v) {
  std::string out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return out;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// A picture with some texture, so that the JPEG is about as large as a phone's.
std::string screenJpeg(int w, int h, int variant) {
  video::Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      auto* p = img.at(x, y);
      p[0] = static_cast<uint8_t>((x * 7 + variant * 31) & 0xff);
      p[1] = static_cast<uint8_t>((y / 16 * 40) & 0xff);
      p[2] = static_cast<uint8_t>(((x / 40 + y / 40) % 2) * 200);
      p[3] = 255;
    }
  return *video::encodeJpeg(img, 80);
}

// The phone side of one share on an accepted socket, up to the session.
std::shared_ptr<proto::ScreenSession> phoneHandshake(int fd, const proto::Fixed<16>& key) {
  auto rw = std::make_shared<proto::FdStream>(fd);
  auto first = proto::readFrame(*rw);
  if (!first.ok() || first->size() != 17) return nullptr;
  auto cliNonce = *proto::fixedFrom<16>(std::string_view(*first).substr(1));
  auto phoneNonce = *proto::randomFixed<16>();
  std::string welcome(1, static_cast<char>(proto::kScreenWelcome));
  welcome += proto::view(phoneNonce);
  welcome += proto::view(proto::ScreenWelcomeMAC(key, cliNonce, phoneNonce));
  if (!proto::WriteRecord(*rw, welcome).ok()) return nullptr;
  auto sess = proto::newScreenSession(rw, key, cliNonce, phoneNonce, true);
  if (!sess.ok() || !(*sess)->Recv().ok()) return nullptr;
  return *sess;
}

void BM_AndroidFrameToFresh(benchmark::State& state) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::string jpegs[2] = {screenJpeg(w, h, 0), screenJpeg(w, h, 1)};

  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  auto key = *proto::randomFixed<16>();
  std::string offer = std::string(proto::kOfferPrefix) +
                      "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " " + proto::hexOf(key);

  auto phone = std::async(std::launch::async, [&]() -> std::shared_ptr<proto::ScreenSession> {
    int fd = ::accept(listener.get(), nullptr, nullptr);
    if (fd < 0) return nullptr;
    auto sess = phoneHandshake(fd, key);
    // The first message the computer waits for.
    if (sess && !sess->Send('v', le64(nowMs()) + std::string(1, '\0') + jpegs[0]).ok())
      return nullptr;
    return sess;
  });

  auto conn = std::make_shared<board::Conn>("a1b2c3d4e5f6", "Tapline e5f6", "");
  conn->onStatus(R"({"abs":1})");
  board::answering::AnsweringBoard board(conn, [&](const std::string&) {
    return "ok " + base::Json{{"lines", {{{"t", offer}}}}}.dump();
  });
  auto ctx = base::Context::background();
  auto st = conn->phoneScreen(ctx.withTimeout(std::chrono::seconds(10)));
  auto sess = phone.get();
  if (!st.ok() || !sess) {
    state.SkipWithError(st.ok() ? "the phone side failed" : st.error().message().c_str());
    return;
  }

  std::vector<double> ms;
  int step = 1;
  for (auto _ : state) {
    auto before = Clock::now();
    std::string payload = le64(nowMs()) + std::string(1, '\0') + jpegs[step++ % 2];
    if (!sess->Send('v', payload).ok()) {
      state.SkipWithError("send failed");
      break;
    }
    // The capture time is the phone's reading mapped to local time, never before the
    // smallest offset's: any frame after `before` less a millisecond of rounding.
    auto img =
        conn->frames().Fresh(ctx, before - std::chrono::milliseconds(1), std::chrono::seconds(5));
    auto done = Clock::now();
    if (!img) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(done - before).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the capture time move on
  }
  conn->closePhone();
  if (ms.empty()) {
    state.SkipWithError("no frame arrived");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["jpeg_kb"] = static_cast<double>(jpegs[0].size()) / 1024;
}
BENCHMARK(BM_AndroidFrameToFresh)
    ->Args({480, 960})
    ->Args({1080, 2400})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
