/*
 * Runs a flash job from reservation to a board running its new firmware, and switches the link of
 * a running board. A job is reserved first, which yields an id, and then run once under that id:
 * the image is checked, the board is brought into its loader, written, verified, reset and
 * awaited. A single job slot keeps flashes and stand-alone link switches apart, and an atomic byte
 * shared with the job settles whether a cancel or the write comes first. Where locks nest, the job
 * lock is taken before the selection or flashed-board lock.
 */
#include "rudix/flash/flash_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/strings.h"
#include "rudix/device/mock_hardware.h"
#include "rudix/device/system_ports.h"
#include "rudix/flash/mock_flasher.h"
#include "rudix/flash/reenumeration.h"
#include "rudix/manifest/format.h"

namespace rudix::flash {

using device::Board;
using device::Link;
using device::Mode;
using error::ErrorKind;
using error::fail;
using Clock = std::chrono::steady_clock;

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::VerifyImage:
      return "verify_image";
    case Stage::EnterBootloader:
      return "enter_bootloader";
    case Stage::ManualBoot:
      return "manual_boot";
    case Stage::Connect:
      return "connect";
    case Stage::Erase:
      return "erase";
    case Stage::Write:
      return "write";
    case Stage::Verify:
      return "verify";
    case Stage::Reset:
      return "reset";
  }
  // Reached only for a value outside the enum. The switch has no default case, so a compiler can
  // warn when a new stage is left without a name.
  return "reset";
}

// Looks for the label as a prefix of the image. The size test has to come first, because the
// comparison reads label.size() bytes from the image without checking for its end.
bool is_test_image(Image image) {
  const std::string_view label = manifest::kTestImageLabel;
  return image.size() >= label.size() &&
         std::equal(label.begin(), label.end(), image.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::string sha256_hex(Image image) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(image.data(), image.size(), digest, &len, EVP_sha256(), nullptr);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {

bool is_cancelled(const std::shared_ptr<CancelByte>& cancel) {
  return cancel->load(std::memory_order_acquire) == kCancelled;
}

// Turns AA:BB or AA-BB into aabb, the form in which MACs are compared here.
std::string without_separators(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ':' && c != '-') out.push_back(c);
  }
  return base::toLower(out);
}

// The agent CLI names a board by its Bluetooth address: the USB MAC with its last
// byte plus one.
bool matches_hint(const Board& board, const std::string& hint) {
  // The MAC is handled as twelve hex digits without separators, so position 10 starts the last
  // byte. For 0a1b2c3d4e0f the tail is 0f + 1 = 10, and the hint 0A1B2C3D4E10 matches; a last byte
  // of ff wraps to 00.
  auto mac = device::board_mac(board);
  if (!mac) return false;
  unsigned last = static_cast<unsigned>(std::stoul(mac->substr(10), nullptr, 16));
  char tail[3];
  std::snprintf(tail, sizeof tail, "%02x", (last + 1) % 256);
  return mac->substr(0, 10) + tail == base::toLower(hint);
}

bool is_flashed_board(const Board& board, const std::optional<Board>& flashed) {
  if (!flashed) return false;
  if (board == *flashed) return true;
  // A restart can change the port id, so the MAC serves as the fallback. It needs a serial number
  // on the recorded board; without one only the exact match counts.
  auto mac = device::board_mac(board);
  return mac && flashed->serial_number && *mac == without_separators(*flashed->serial_number);
}

}  // namespace

FlashService::FlashService(std::shared_ptr<device::PortWatcher> watcher,
                           std::shared_ptr<Flasher> flasher, Timing timing)
    : watcher_(std::move(watcher)), flasher_(std::move(flasher)), timing_(timing) {}

std::unique_ptr<FlashService> FlashService::create(bool mock, const std::string& scenario) {
  if (mock) {
    // The watcher and the flasher must share this one object, so that both work on the same
    // simulated boards.
    auto hardware = std::make_shared<device::MockHardware>(scenario);
    return std::make_unique<FlashService>(hardware, std::make_shared<MockFlasher>(hardware),
                                          Timing::mock());
  }
  auto ports = std::make_shared<device::SystemPorts>();
  return std::make_unique<FlashService>(ports, std::make_shared<SerialFlasher>(ports),
                                        Timing::real());
}

// Stores the choice only when the port is listed; a failed call leaves the earlier selection in
// place.
error::Result<Board> FlashService::select(const std::string& port_id) {
  TRY(std::vector<Board> boards, watcher_->list());
  for (const Board& b : boards) {
    if (b.port_id == port_id) {
      std::lock_guard lk(selected_mu_);
      selected_ = b;
      return b;
    }
  }
  return fail(ErrorKind::NoDevice);
}

error::Result<Board> FlashService::auto_select(const std::string& port_id) {
  {
    std::lock_guard lk(selected_mu_);
    // The earlier choice is dropped before anything can fail, and the lone board is returned
    // without being stored. If a second board is plugged in later, reserve() then answers
    // MultipleDevices instead of relying on an automatic pick.
    selected_.reset();
  }
  TRY(std::vector<Board> boards, watcher_->list());
  if (boards.empty()) return fail(ErrorKind::NoDevice);
  if (boards.size() > 1) return fail(ErrorKind::MultipleDevices);
  if (boards[0].port_id != port_id) return fail(ErrorKind::NoDevice);
  return boards[0];
}

std::optional<Board> FlashService::selected() const {
  std::lock_guard lk(selected_mu_);
  return selected_;
}

std::optional<Board> FlashService::flashed() const {
  std::lock_guard lk(flashed_mu_);
  return flashed_;
}

error::Result<std::string> FlashService::reserve(const std::string& port_id) {
  // Held from the slot check to the assignment, so two callers cannot both find the slot empty.
  std::lock_guard job_lock(job_mu_);
  if (job_) return fail(ErrorKind::PortBusy);
  TRY(std::vector<Board> boards, watcher_->list());
  auto it = std::find_if(boards.begin(), boards.end(),
                         [&](const Board& b) { return b.port_id == port_id; });
  if (it == boards.end()) return fail(ErrorKind::NoDevice);
  if (boards.size() > 1) {
    std::lock_guard lk(selected_mu_);
    // An empty selection differs from every board, so with several boards listed an explicit
    // select() of this one is required.
    if (selected_ != *it) return fail(ErrorKind::MultipleDevices);
  }
  std::string id = std::to_string(next_job_.fetch_add(1));
  {
    std::lock_guard lk(flashed_mu_);
    // Recorded at reservation, so flashed() names this board even if the job later fails. A
    // successful job replaces it with the board as it came back.
    flashed_ = *it;
  }
  job_ = Job{id, *it, std::make_shared<CancelByte>(kCancellable), false};
  return id;
}

// Succeeds once at most: a second call finds the byte no longer kCancellable and fails like an
// unknown job id.
error::Status FlashService::cancel(const std::string& job_id) {
  std::lock_guard job_lock(job_mu_);
  if (!job_ || job_->id != job_id) return fail(ErrorKind::FlashFailed);
  std::uint8_t expected = kCancellable;
  // Either this or the job's 0 -> 1 wins; once writing has begun it runs to its end.
  if (!job_->cancel->compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel))
    return fail(ErrorKind::FlashFailed);
  return error::ok();
}

void FlashService::release(const std::string& job_id) {
  std::lock_guard job_lock(job_mu_);
  // The id is compared so that a late release of an old job cannot free the slot of a newer one.
  if (job_ && job_->id == job_id) job_.reset();
}

error::Status FlashService::run_with_hid(const std::string& job_id, Image image,
                                         const std::string& sha256, std::optional<Link> link,
                                         const ProgressFn& progress) {
  Board board;
  std::shared_ptr<CancelByte> cancel;
  {
    std::lock_guard job_lock(job_mu_);
    if (!job_ || job_->id != job_id || job_->started) return fail(ErrorKind::FlashFailed);
    // Marks the job as taken, so a second run with the same id fails. Board and cancel byte are
    // copied out because the job lock is not held during the flash; cancel() needs that lock.
    job_->started = true;
    board = job_->board;
    cancel = job_->cancel;
  }
  auto run = [&]() -> error::Status {
    TRY_STATUS(program(board, cancel, image, sha256, progress));
    // Without a hint the target is the flashed board, which program() has just updated. program()
    // has also given up the flashed-board lock by now, which configure_hid() takes itself. The job
    // still fills the slot, so hid_mode() answers PortBusy meanwhile.
    if (link) TRY_STATUS(configure_hid(*link, std::nullopt));
    progress(Stage::Reset, 100);
    return error::ok();
  };
  error::Status result = run();
  // Runs after success and after a returned error alike, since a job left in the slot would block
  // later ones.
  release(job_id);
  return result;
}

// Returns the board as it was connected to and hands the open session back through `session`,
// which is set only on success.
error::Result<Board> FlashService::connect_board(const Board& board,
                                                 const std::vector<Board>& before,
                                                 const std::shared_ptr<CancelByte>& cancel,
                                                 const ProgressFn& progress,
                                                 std::unique_ptr<FlashSession>& session) {
  auto cancelled = [&] { return is_cancelled(cancel); };
  progress(Stage::EnterBootloader, 5);
  Board loader = board;
  if (board.mode == Mode::Running) {
    TRY(loader, after_touch(*watcher_, before, board, timing_, progress, cancelled));
  }
  // The wait for the loader has no time limit of its own, so a cancel may well have arrived during
  // it.
  if (cancelled()) return fail(ErrorKind::FlashCancelled);
  progress(Stage::Connect, 10);
  auto connected = flasher_->connect(loader);
  // Only a board first listed as a loader gets this second try; a running one has already been
  // touched above.
  if (!connected.ok() && board.mode == Mode::Bootloader &&
      connected.error().kind == ErrorKind::BootloaderTimeout) {
    // Listed as a loader but silent: old firmware that answers to the touch.
    progress(Stage::EnterBootloader, 5);
    TRY(loader, after_touch(*watcher_, before, board, timing_, progress, cancelled));
    if (cancelled()) return fail(ErrorKind::FlashCancelled);
    progress(Stage::Connect, 10);
    connected = flasher_->connect(loader);
  }
  if (!connected.ok()) return connected.error();
  session = std::move(connected.value());
  return loader;
}

error::Status FlashService::program(const Board& board, const std::shared_ptr<CancelByte>& cancel,
                                    Image image, const std::string& sha256,
                                    const ProgressFn& progress) {
  // A cancel can arrive between reserve() and the start of the run.
  if (is_cancelled(cancel)) return fail(ErrorKind::FlashCancelled);
  progress(Stage::VerifyImage, 0);
  // The cheap size tests come before hashing. The digests are compared as text, so the expected
  // one must use the same letter case as sha256_hex().
  if (image.empty() || image.size() > kMaxImage || sha256_hex(image) != sha256)
    return fail(ErrorKind::ChecksumMismatch);
  // A build without board firmware packs labelled test images; on a real board one
  // would leave nothing bootable behind, so it only ever goes to a simulated loader.
  if (is_test_image(image) && !flasher_->simulated()) {
    return error::AppError::make(ErrorKind::ChecksumMismatch,
                                 "the packed firmware is a test image, not board firmware: "
                                 "build with real firmware images to flash a board");
  }

  // This snapshot from before any restart is what after_touch() and wait_running() compare later
  // listings with.
  TRY(std::vector<Board> before, watcher_->list());
  if (std::find(before.begin(), before.end(), board) == before.end())
    return fail(ErrorKind::CableOrDisconnect);
  // Checked again because another board may have been plugged in since reserve().
  if (before.size() > 1 && selected() != board) return fail(ErrorKind::MultipleDevices);

  std::unique_ptr<FlashSession> session;
  TRY(Board loader, connect_board(board, before, cancel, progress, session));
  (void)loader;
  // A flash of unknown size is given the benefit of the doubt; the write fails
  // plainly should it be too small.
  if (auto size = session->capacity(); size && *size < kMinimumFlash)
    return fail(ErrorKind::UnsupportedChip);

  // The last point at which a cancel can win. Once the byte is kWriting, cancel() fails, so the
  // flash is not abandoned half written on request.
  std::uint8_t expected = kCancellable;
  if (!cancel->compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
    (void)session->reset();  // leave the board running its old firmware
    return fail(ErrorKind::FlashCancelled);
  }
  progress(Stage::Erase, 15);
  // Maps the write's 0..100 onto 20..85 of the whole job: p = 50 gives 20 + 3250 / 100 = 52.
  TRY_STATUS(session->write(image, [&](int p) { progress(Stage::Write, 20 + p * 65 / 100); }));
  progress(Stage::Verify, 90);
  TRY_STATUS(session->verify(image));
  progress(Stage::Reset, 95);
  TRY_STATUS(session->reset());
  session.reset();  // the port is closed before the board comes back
  TRY(Board running, wait_running(*watcher_, before, board, timing_));
  std::lock_guard lk(flashed_mu_);
  flashed_ = running;
  return error::ok();
}

error::Status FlashService::hid_mode(Link wanted, const std::optional<std::string>& hint) {
  std::lock_guard job_lock(job_mu_);
  if (job_) return fail(ErrorKind::PortBusy);
  return configure_hid(wanted, hint);  // under the job lock: no flash job can start meanwhile
}

// Callers either hold the job lock with no job present or are the running job, so two switches
// cannot overlap. The flashed-board lock is kept through the whole wait, so flashed() blocks until
// the switch ends.
error::Status FlashService::configure_hid(Link wanted, const std::optional<std::string>& hint) {
  std::lock_guard flashed_lock(flashed_mu_);
  TRY(std::vector<Board> before, watcher_->list());
  std::optional<Board> target;
  for (const Board& b : before) {
    if (b.mode != Mode::Running) continue;
    // A hint replaces the flashed board as the criterion altogether; the two are not combined.
    bool qualifies = hint ? matches_hint(b, *hint) : is_flashed_board(b, flashed_);
    if (!qualifies) continue;
    if (target) return fail(ErrorKind::MultipleDevices);
    target = b;
  }
  if (!target) return fail(ErrorKind::NoDevice);

  TRY(Link reported, watcher_->hid_mode(*target, wanted));
  // The link was already the wanted one, so there is no restart to wait for.
  if (reported == wanted) return error::ok();

  // The board took the switch and restarts; wait until it runs with the new link.
  const auto start = Clock::now();
  for (;;) {
    // Checked once per round, before the sleep, so the last round may end somewhat after the
    // limit.
    if (Clock::now() - start >= timing_.limit) return fail(ErrorKind::CableOrDisconnect);
    std::this_thread::sleep_for(timing_.poll);
    TRY(std::vector<Board> now, watcher_->list());
    // An ambiguous match ends the wait with an error at once, while a board not yet back only
    // means another round.
    TRY(std::optional<Board> found, reappeared(before, now, *target, Mode::Running));
    if (!found) continue;
    // A failed query is not returned, since the console may not answer right after the restart; it
    // is asked again until the limit.
    auto link = watcher_->hid_mode(*found, std::nullopt);
    if (link.ok() && *link == wanted) return error::ok();
  }
}

}  // namespace rudix::flash
