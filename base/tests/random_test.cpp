// Random bytes: the read loop over a scripted source (interruptions, short reads,
// failures) and the real sources of both platform forms.
#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/platform.h"

namespace {

// One answer of the scripted source: give this many bytes, or fail with err.
struct RandomStep {
  ssize_t give;
  int err;
};

std::vector<RandomStep> randomScript;  // answers still to give, first first
size_t randomCalls = 0;
unsigned char nextRandomByte = 0;

// Gives the next scripted answer; the bytes count up across calls, so a caller
// that writes a read to the wrong place leaves a gap or an overlap.
ssize_t scriptedSource(void* out, size_t n) {
  randomCalls++;
  if (randomScript.empty()) {
    errno = EIO;  // asked more often than the case expects
    return -1;
  }
  RandomStep step = randomScript.front();
  randomScript.erase(randomScript.begin());
  if (step.give < 0) {
    errno = step.err;
    return -1;
  }
  size_t give = std::min(static_cast<size_t>(step.give), n);
  auto* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < give; i++) p[i] = nextRandomByte++;
  return static_cast<ssize_t>(give);
}

struct RandomCase {
  const char* name;
  std::vector<RandomStep> script;
  size_t calls;       // reads the loop should make
  const char* error;  // nullptr: the 16 bytes arrive in order
};

class FillRandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(FillRandomTest, ReadsUntilFullOrFailure) {
  const RandomCase& c = GetParam();
  randomScript = c.script;
  randomCalls = 0;
  nextRandomByte = 1;
  unsigned char out[16] = {};
  auto st = base::fillRandom(out, sizeof out, scriptedSource);
  EXPECT_EQ(randomCalls, c.calls);
  if (c.error != nullptr) {
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (size_t i = 0; i < sizeof out; i++) EXPECT_EQ(out[i], i + 1) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillRandomTest,
    ::testing::Values(
        RandomCase{"whole", {{16, 0}}, 1, nullptr},
        RandomCase{"short_reads", {{5, 0}, {1, 0}, {10, 0}}, 3, nullptr},
        RandomCase{"interrupted", {{-1, EINTR}, {7, 0}, {-1, EINTR}, {9, 0}}, 4, nullptr},
        RandomCase{"no_system_call", {{4, 0}, {-1, ENOSYS}}, 2, std::strerror(ENOSYS)},
        RandomCase{"gives_nothing", {{0, 0}}, 1, "gave no bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// More than getentropy's 256-byte limit, so the portable form must loop.
constexpr size_t kRandomBig = 1000;

TEST(SecureRandom, BothPlatformFormsFillTheBuffer) {
  for (base::RandomSource source : {base::readSystemRandom, base::posix::readSystemRandom}) {
    std::string a(kRandomBig, '\0'), b(kRandomBig, '\0');
    ASSERT_TRUE(base::fillRandom(a.data(), a.size(), source).ok());
    ASSERT_TRUE(base::fillRandom(b.data(), b.size(), source).ok());
    EXPECT_NE(a, b);
    // The last bytes are filled too: 16 zero bytes in a row are not random.
    EXPECT_NE(a.substr(kRandomBig - 16), std::string(16, '\0'));
  }
  unsigned char id[16] = {};
  ASSERT_TRUE(base::secureRandom(id, sizeof id).ok());
  EXPECT_NE(std::string(reinterpret_cast<char*>(id), sizeof id), std::string(16, '\0'));
}

}  // namespace
