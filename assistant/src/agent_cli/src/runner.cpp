/*
 * Runs the installed agent CLI as a child process and turns what it prints into values or typed
 * errors. A run checks the digests of both installed programs, starts the child with its own
 * environment, collects standard output on a second thread and polls until the child ends or the
 * deadline passes. JSON replies go through one envelope parser, which finds the error kind by
 * searching the CLI's text for phrases. A Wi-Fi join also calls the run function from within
 * itself to ask the board whether it has reached the network.
 */
#include "rudix/agent_cli/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "rudix/manifest/format.h"
#include "rudix/state/local_state.h"

namespace rudix::agent_cli {

namespace fs = std::filesystem;
using error::AppError;
using error::ErrorKind;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Phrases must be in lower case: classify_cli lowers the text before the search, so a capital
// letter here could never match.
struct ClassRow {
  ErrorKind kind;
  std::vector<std::string_view> phrases;
};

// Earlier rows win: an error that mentions both a busy board and several boards is
// about the busy one.
const std::vector<ClassRow>& classification() {
  static const std::vector<ClassRow> rows = {
      {ErrorKind::PairWindowClosed, {"pairing window closed", "pairing window expired"}},
      {ErrorKind::NotPaired,
       {"not paired", "0 paired boards", "authentication failed", "board proof does not match",
        "pairing proof does not match"}},
      {ErrorKind::BluetoothSlotsHeld, {"bluetooth slots", "not taking a cli link"}},
      {ErrorKind::BoardBusy, {"busy:"}},
      {ErrorKind::MultipleDevices, {"several boards", "pass --device"}},
      {ErrorKind::NoDevice, {"board not found", "nearby", "not found (is it plugged"}},
      {ErrorKind::NotMirroring,
       {"mirroring is off", "video frozen", "video stale", "no video from the board",
        "isn't sharing its screen", "no frame from the android phone",
        "android phone's screen share", "needs the mirrored screen"}},
      {ErrorKind::PointerNotFound, {"pointer not found"}},
      {ErrorKind::AssistiveMenuMissing, {"assistivetouch button not found", "assistivetouch menu"}},
      {ErrorKind::DecoderMissing, {"ffmpeg"}},
      {ErrorKind::BluetoothDenied,
       {"unauthorized", "not authorized", "permission denied", "access denied"}},
      {ErrorKind::BluetoothOff,
       {"bluetooth unavailable", "powered off", "poweredoff", "radio not available"}},
      {ErrorKind::CableOrDisconnect,
       {"disconnected", "link lost", "deadline exceeded", "session lost"}},
  };
  return rows;
}

AppError internal(std::string_view detail = {}) {
  return AppError::make(ErrorKind::Internal, detail);
}

// True for an empty string too, so the caller has to check the length, as selected does.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Collects a child's standard output on its own thread. Output past the cap is
// drained and dropped so that the child never blocks on a full pipe.
class OutputReader {
 public:
  // Reading starts at once. The descriptor is borrowed, never closed here, and must stay open
  // until finish returns.
  explicit OutputReader(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~OutputReader() { finish(); }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Called once the child is gone: whatever it left in the pipe is still read, but a
  // descendant that inherited the pipe and keeps it open cannot hold the run.
  void finish() {
    // A second call does no harm: run calls finish, the destructor calls it again, and by then the
    // thread is no longer joinable.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Valid after finish.
  bool failed() const { return failed_; }
  bool overflowed() const { return overflowed_; }
  std::string take() { return std::move(out_); }

 private:
  static constexpr int kWaitMs = 25;
  static constexpr std::chrono::seconds kDrainLimit{2};

  // Waits in poll with a short limit instead of blocking in read, because a blocked read would not
  // notice stop_.
  void loop() {
    char buf[65536];
    std::optional<SteadyClock::time_point> drain_until;
    for (;;) {
      // A descendant that keeps writing into the inherited pipe gets a short grace
      // after the child ends, never an unbounded one.
      if (stop_.load()) {
        // Set on the first pass after the stop and then kept, so that later output cannot push the
        // limit further out.
        if (!drain_until) drain_until = SteadyClock::now() + kDrainLimit;
        if (SteadyClock::now() >= *drain_until) return;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, kWaitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return;
      }
      if (ready == 0) {
        if (stop_.load()) return;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failed_ = true;
        return;
      }
      // Keeps one byte more than the cap, which tells an overflow from output of exactly
      // kMaxOutput bytes. With kMaxOutput - 10 bytes held, room is 11: a read of 20 bytes appends
      // 11 and sets overflowed_, and later reads append nothing.
      std::size_t room = kMaxOutput + 1 - std::min(out_.size(), kMaxOutput + 1);
      out_.append(buf, std::min(static_cast<std::size_t>(n), room));
      if (out_.size() > kMaxOutput) overflowed_ = true;
    }
  }

  int fd_;
  std::string out_;          // owned by the reader thread until finish
  bool failed_ = false;      // same
  bool overflowed_ = false;  // same
  // The one field both threads touch while loop runs, hence atomic. The results above are read
  // after the join, which orders the accesses.
  std::atomic<bool> stop_{false};
  // Must stay the last member: members are initialized in this order, and loop uses the others as
  // soon as the thread starts.
  std::thread thread_;
};

// Writes all of data to a pipe whose reader may already be gone, without the
// process-wide SIGPIPE: the signal is blocked on this thread and a pending one is
// consumed before the mask is restored.
bool write_to_pipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok) {
    // With a zero timeout the wait returns at once when no signal is pending, as after an error
    // other than EPIPE.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Puts the old mask back rather than unblocking SIGPIPE, since the caller may have had it
  // blocked already.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// PATH names just our bin folder, so a program looked up by name is found there or not at all. The
// screen value is read again for each run and follows a changed phone kind.
std::map<std::string, std::string> child_environment(const RunnerConfig& config) {
  std::map<std::string, std::string> env{
      {"PATH", (config.root / kBinFolder).string()},
      {"TAPLINE_HOME", (config.root / kAgentFolder).string()},
      {"TAPLINE_SCREEN", screen(config.root)},
  };
  // Test settings add to the three above and never replace them.
  for (const auto& [k, v] : config.test_env) env.emplace(k, v);
  return env;
}

}  // namespace

// Returns the kind of the first row with a phrase anywhere in the text: "Busy: the app is using
// the board" gives BoardBusy. Text without a known phrase, an empty one included, gives Internal.
ErrorKind classify_cli(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : classification())
    for (auto phrase : row.phrases)
      if (lower.find(phrase) != std::string::npos) return row.kind;
  return ErrorKind::Internal;
}

// A missing file, a symbolic link, an unreadable file and a wrong digest all give the same kind.
// lstat is used so that a link is judged as a link and not by its target.
error::Status check(const fs::path& path, std::string_view expected) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return error::fail(ErrorKind::ChecksumMismatch);
  auto bytes = base::readFile(path.string());
  if (!bytes.ok() || manifest::sha256_hex(*bytes) != expected)
    return error::fail(ErrorKind::ChecksumMismatch);
  return error::ok();
}

// Makes one level only, so the parent must exist. A folder already there is accepted with its mode
// unchanged; a file or a link in its place is refused.
error::Status ensure_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The process mask may have taken bits away; a folder of ours is 0700 exactly.
    if (::chmod(path.c_str(), 0700) != 0) return internal();
    return error::ok();
  }
  if (errno != EEXIST) return internal();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return internal();
  return error::ok();
}

// Holds the place of the run history with an empty regular file. O_EXCL makes the open fail on
// whatever is there already, and the lstat below then accepts nothing but such an empty file.
error::Status protect_history(const fs::path& root) {
  fs::path runs = root / kAgentFolder / kRunsName;
  int fd = ::open(runs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ::close(fd);
    return error::ok();
  }
  struct stat st;
  // errno has to be tested before lstat, which may overwrite it. Other failures, such as a missing
  // agent folder, are errors.
  if (errno == EEXIST && ::lstat(runs.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return error::ok();
  return internal(kHistoryUnavailable);
}

// The local state belongs to the folder that contains root, hence parent_path.
std::string screen(const fs::path& root) {
  state::LocalState local(root.parent_path());
  return local.load().phone == state::Phone::Android ? "android" : "airplay";
}

// No file means no board chosen, which is a success with an empty value. Content that is not an id
// gives NotPaired, and a failed read gives Internal.
error::Result<std::optional<std::string>> selected(const fs::path& root) {
  fs::path file = root / kAgentFolder / kSelectedBoardName;
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return error::fail(ErrorKind::NotPaired);
  }
  // 13 bytes are the 12 digits and a line end; the size is tested before the file is read into
  // memory.
  if (!S_ISREG(st.st_mode) || st.st_size > 13) return error::fail(ErrorKind::NotPaired);
  auto text = base::readFile(file.string());
  if (!text.ok()) return internal();
  std::string id = base::trimSpace(*text);
  if (id.size() != 12 || !is_hex(id)) return error::fail(ErrorKind::NotPaired);
  return std::optional<std::string>(id);
}

// A non-zero exit is not an error here: the outcome carries the output along with the success
// flag, because a failed CLI call still prints an envelope that parse_envelope classifies.
error::Result<RunOutcome> run(const RunnerConfig& config, const RunRequest& request) {
  // Every CLI call of the assistant has one to seven arguments; anything else is a
  // fault of the caller, not something to hand to the CLI.
  if (request.args.empty() || request.args.size() > kMaxArgs) return internal();
  fs::path bin = config.root / kBinFolder;
  // Both programs are checked on every run, not just at install, so a copy changed since then is
  // not started.
  TRY_STATUS(check(bin / kCliName, config.cli_hash));
  TRY_STATUS(check(bin / kDecoderName, config.decoder_hash));
  TRY_STATUS(protect_history(config.root));

  base::proc::Options opts;
  opts.pipeStdin = request.join.has_value();
  opts.pipeStdout = true;
  opts.pipeStderr = false;
  opts.env = child_environment(config);
  opts.cwd = config.root.string();
  // The child's standard error is discarded, so an error text can reach us through standard output
  // alone.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return internal(base::errnoText(errno));
  opts.stderrFd = devnull;
  auto started = base::proc::Child::start((bin / kCliName).string(), request.args, opts);
  ::close(devnull);
  if (!started.ok()) return internal(started.error().message());
  auto& child = *started;
  // Reads before the join lines are written, so a child that prints first cannot block on a full
  // pipe.
  OutputReader reader(child->stdoutFd());

  // The order matters: finish allows only a bounded time for what is left, so the child must be
  // killed and reaped first.
  auto abandon = [&] {
    child->kill();
    child->wait();
    reader.finish();
  };

  if (request.join) {
    // Each value takes one line, so neither may hold a line break; validate_network refuses those.
    std::string lines = request.join->ssid + "\n" + request.join->password + "\n";
    bool written = write_to_pipe(child->stdinFd(), lines);
    child->closeStdin();
    if (!written) {
      abandon();
      return error::fail(ErrorKind::WifiJoinFailed);
    }
  }

  auto now = SteadyClock::now();
  auto deadline = now + request.timeout;
  auto next_check = now + kJoinCheckEvery;
  for (;;) {
    // Tested before the deadline, so a child that has ended is not reported as timed out when this
    // thread wakes late.
    if (auto code = child->poll()) {
      reader.finish();
      if (reader.failed() || reader.overflowed()) return internal();
      return RunOutcome{*code == 0, reader.take()};
    }
    now = SteadyClock::now();
    if (now >= deadline) {
      abandon();
      return AppError::make(ErrorKind::CableOrDisconnect, kTimeoutDetail);
    }
    // The join child may keep running after the board has joined, so the board itself is asked.
    // The probe carries no join, which keeps the recursion one level deep. A failed probe does not
    // fail the join; the next one tries again.
    if (request.join && now >= next_check) {
      RunRequest probe{
          {"net", "--device", request.join->board_id}, std::nullopt, kJoinCheckTimeout};
      auto state = run(config, probe);
      if (state.ok() && joined_network(state->success, state->out, request.join->ssid)) {
        abandon();
        // The caller gets the probe's reply, not the output of the join child just killed.
        return std::move(state).value();
      }
      // Counted from the end of the probe, so slow probes still leave a pause between them.
      next_check = SteadyClock::now() + kJoinCheckEvery;
      continue;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

// An error status is classified whatever the exit code was, while data needs success, status "ok"
// and a data key together. An ok envelope from a failed run is therefore Internal.
error::Result<nlohmann::json> parse_envelope(bool success, std::string_view output) {
  auto reply = nlohmann::json::parse(output, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return internal();
  auto status = reply.find("status");
  if (status != reply.end() && *status == "error") {
    auto text = reply.find("error");
    std::string message = text != reply.end() && text->is_string() ? text->get<std::string>() : "";
    return error::fail(classify_cli(message));
  }
  auto data = reply.find("data");
  if (success && status != reply.end() && *status == "ok" && data != reply.end()) return *data;
  return internal();
}

error::Result<nlohmann::json> call(const RunnerConfig& config, std::vector<std::string> args) {
  TRY(auto outcome, run(config, RunRequest{std::move(args), std::nullopt, kDefaultTimeout}));
  return parse_envelope(outcome.success, outcome.out);
}

// The link must run over Wi-Fi and the board must be in "sta" mode on exactly this network. With
// via "ble" the answer is no, even if the name matches. A reply of another shape counts as not
// joined.
bool joined_network(bool success, std::string_view output, std::string_view ssid) {
  if (!success) return false;
  auto data = parse_envelope(true, output);
  if (!data.ok() || !data->is_object()) return false;
  auto via = data->find("via");
  auto board = data->find("board");
  if (via == data->end() || *via != "wifi" || board == data->end() || !board->is_object())
    return false;
  auto mode = board->find("mode");
  auto name = board->find("ssid");
  // is_string has to come before get_ref, which throws on another type.
  return mode != board->end() && *mode == "sta" && name != board->end() && name->is_string() &&
         name->get_ref<const std::string&>() == ssid;
}

error::Status validate_network(std::string_view ssid, std::string_view password) {
  auto refused = [] { return error::fail(ErrorKind::WifiJoinFailed); };
  auto has_breaks = [](std::string_view s) {
    // The length is given because the literal starts with a NUL and would otherwise be taken as
    // empty.
    return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
  };
  if (ssid.empty() || ssid.size() > 32 || has_breaks(ssid) || has_breaks(password))
    return refused();
  if (password.empty()) return error::ok();
  // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx.
  std::size_t chars = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) chars++;
  // Characters and bytes are limited separately. Seven two-byte letters are 14 bytes but only 7
  // characters and are refused; 40 of them are within the character range but take 80 bytes and
  // are refused too.
  if (chars < 8 || chars > 63 || password.size() >= 64) return refused();
  if (std::isspace(static_cast<unsigned char>(password.back()))) return refused();
  return error::ok();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Signature, length, type, 13 data bytes and checksum make 33 bytes, so the reads at 16 and 20
  // stay in range. The size is tested first because substr throws when it starts past the end.
  if (bytes.size() <= 32 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    // Big-endian: the bytes 00 00 04 92 give 1170. Without the unsigned cast a byte from 0x80 up
    // could be sign-extended and spoil the higher bits.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::uint32_t width = be32(16), height = be32(20);
  if (width == 0 || height == 0) return std::nullopt;
  return std::make_pair(width, height);
}

}  // namespace rudix::agent_cli
