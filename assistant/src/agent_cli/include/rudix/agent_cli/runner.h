#pragma once
// Running the installed agent CLI as a child process and reading its one reply. The
// pieces are public so that each rule can be tested on its own; the operations in
// agent_cli.h are built from them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rudix/error/error.h"

namespace rudix::agent_cli {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDefaultTimeout = 45s;
inline constexpr std::chrono::milliseconds kJoinTimeout = 65s;
// How often a running child is asked whether it has exited.
inline constexpr std::chrono::milliseconds kPollEvery = 35ms;
// While a Wi-Fi join runs, the board is asked this often whether it has joined, each
// check bounded by kJoinCheckTimeout.
inline constexpr std::chrono::milliseconds kJoinCheckEvery = 1s;
inline constexpr std::chrono::milliseconds kJoinCheckTimeout = 5s;
// A screenshot of a large phone is a few MiB; anything past this is not a reply.
inline constexpr std::size_t kMaxOutput = 24u * 1024 * 1024;

// Where the runner's files live, relative to the root folder.
inline constexpr const char* kBinFolder = "bin";
inline constexpr const char* kAgentFolder = "agent";
inline constexpr const char* kCliName = "tapline";
inline constexpr const char* kDecoderName = "ffmpeg";
inline constexpr const char* kRunsName = "runs";
inline constexpr const char* kSelectedBoardName = "selected-board";
inline constexpr const char* kScreenSourceName = "screen-source";
inline constexpr const char* kSocketName = "daemon.sock";

inline constexpr const char* kHistoryUnavailable = "CLI history path unavailable";
inline constexpr const char* kTimeoutDetail = "CLI timeout";

// The credentials of an interactive Wi-Fi join and the board they are for.
struct JoinInput {
  std::string ssid;
  std::string password;
  std::string board_id;
};

struct RunRequest {
  std::vector<std::string> args;  // after the program name
  std::optional<JoinInput> join;  // given: written on standard input, board watched
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

struct RunOutcome {
  bool success = false;  // the child exited with status 0
  std::string out;       // its standard output
};

// What the runner needs to start the CLI.
struct RunnerConfig {
  std::filesystem::path root;
  std::string cli_hash;
  std::string decoder_hash;
  std::map<std::string, std::string> test_env;  // see ProcessOptions::test_env
};

// Verifies the installed files, protects the history path and runs root/bin/tapline
// with a cleared environment (PATH, TAPLINE_HOME, TAPLINE_SCREEN only, plus test_env),
// root as working folder and standard error discarded. A child still running at the
// time-out is killed: "cable_or_disconnect" ("CLI timeout").
error::Result<RunOutcome> run(const RunnerConfig& config, const RunRequest& request);

// The `data` of a reply, or the error kind it stands for.
error::Result<nlohmann::json> parse_envelope(bool success, std::string_view output);

// run with the default time-out and no input, then parse_envelope.
error::Result<nlohmann::json> call(const RunnerConfig& config, std::vector<std::string> args);

// The error kind an agent CLI error text stands for ("internal" when none matches).
error::ErrorKind classify_cli(std::string_view text);

// A regular file (not a link) whose SHA-256 is exactly `expected`; else
// "checksum_mismatch".
error::Status check(const std::filesystem::path& path, std::string_view expected);
// Creates one folder level with mode 0700, or accepts an existing folder as it is.
error::Status ensure_dir(const std::filesystem::path& path);
// Makes <root>/agent/runs an empty regular file so that the CLI keeps no run records
// (they hold the user's screenshots).
error::Status protect_history(const std::filesystem::path& root);
// "android" when the saved wizard progress says so, else "airplay". `root` is the
// assistant's folder inside the home whose progress is read.
std::string screen(const std::filesystem::path& root);
// The board ID in <root>/agent/selected-board, nothing when the file is missing, or
// "not_paired" when it is not a plain file holding 12 hex digits.
error::Result<std::optional<std::string>> selected(const std::filesystem::path& root);

// True only for a successful "ok" reply whose data says the link is on Wi-Fi and the
// board is a station on exactly `ssid`.
bool joined_network(bool success, std::string_view output, std::string_view ssid);
// SSID 1-32 bytes; password empty or 8-63 characters, under 64 bytes, not ending in
// white space; neither holding NUL, LF or CR. Else "wifi_join_failed".
error::Status validate_network(std::string_view ssid, std::string_view password);

// Width and height from a PNG file's header when `bytes` is a PNG (signature, more
// than 32 bytes, IHDR first, both sides non-zero).
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view bytes);

// Whether this platform marks the file as downloaded (quarantined). Always false where
// there is no such mark.
bool quarantined(const std::filesystem::path& path);

}  // namespace rudix::agent_cli
