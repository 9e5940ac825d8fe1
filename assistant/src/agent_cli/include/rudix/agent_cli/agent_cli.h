#pragma once
// The board operations the setup screens need. The assistant never speaks the board's
// protocol: `ProcessAgentCli` runs its own installed copy of the agent CLI for each
// operation; `MockAgentCli` answers from a fixture file for mock mode and never runs a
// process. Every operation blocks: call it from a worker thread, never the UI thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rudix/agent_cli/records.h"
#include "rudix/error/error.h"

namespace rudix::manifest {
struct Resources;
}

namespace rudix::agent_cli {

class AgentCli {
 public:
  virtual ~AgentCli() = default;

  // True when the installed CLI and decoder match the shipped digests (files only).
  virtual bool installed() = 0;
  // Copies the CLI and the decoder from the resources into <root>/bin when they differ,
  // and restarts the CLI's daemon when the phone kind changed.
  virtual error::Result<CliInstall> install() = 0;
  // Boards nearby.
  virtual error::Result<std::vector<PairDevice>> devices() = 0;
  // Pairs the named board (ID compared ignoring case) or the only one nearby, and
  // selects it for the operations below.
  virtual error::Result<PairResult> pair(const std::optional<std::string>& board_id) = 0;
  // Unpairs the selected board and forgets the selection.
  virtual error::Status unpair() = 0;
  // Status of the selected board; the empty status when none is selected.
  virtual error::Result<BoardStatus> status() = 0;
  // Moves the selected board onto the given Wi-Fi. One join at a time: a second one
  // while the first runs fails at once with "wifi_join_failed".
  virtual error::Status wifi_join(const std::string& ssid, const std::string& password) = 0;
  // A PNG screenshot of the phone through the selected board.
  virtual error::Result<Screenshot> screenshot() = 0;
  // Presses Home on the phone through the selected board.
  virtual error::Status press_home() = 0;
  // The selected board's ID, or nothing (files only).
  virtual error::Result<std::optional<std::string>> selected_id() = 0;
};

// Settings of the real runner.
struct ProcessOptions {
  std::filesystem::path root;       // the assistant's folder: <home>/.rudix-assistant
  std::filesystem::path resources;  // the resources folder holding bin/tapline and bin/ffmpeg
  std::string cli_hash;             // SHA-256 of the shipped CLI, 64 lowercase hex digits
  std::string decoder_hash;         // SHA-256 of the shipped decoder, same form
  std::string cli_version;          // reported by install
  // Variables added to the child's otherwise empty environment. The assistant never
  // sets this; end-to-end tests use it to point the CLI at the simulated board. Nothing
  // from the user's own environment reaches the child.
  std::map<std::string, std::string> test_env;
  // Whether a file carries the quarantine mark of downloaded files (unset: this
  // platform's check).
  std::function<bool(const std::filesystem::path&)> quarantined;
};

class ProcessAgentCli : public AgentCli {
 public:
  explicit ProcessAgentCli(ProcessOptions options);

  // The runner for the user's home and the loaded resources: root <home>/.rudix-assistant,
  // digests from the manifest, version from the build's source lock (an unreadable
  // source lock makes install fail with "internal").
  static std::unique_ptr<ProcessAgentCli> for_home(const std::filesystem::path& home,
                                                   const manifest::Resources& resources);

  bool installed() override;
  error::Result<CliInstall> install() override;
  error::Result<std::vector<PairDevice>> devices() override;
  error::Result<PairResult> pair(const std::optional<std::string>& board_id) override;
  error::Status unpair() override;
  error::Result<BoardStatus> status() override;
  error::Status wifi_join(const std::string& ssid, const std::string& password) override;
  error::Result<Screenshot> screenshot() override;
  error::Status press_home() override;
  error::Result<std::optional<std::string>> selected_id() override;

  // Asks the CLI's daemon to stop when its socket exists.
  error::Status stop_daemon();

  const ProcessOptions& options() const { return options_; }

 private:
  ProcessOptions options_;
  std::mutex pairing_mu_;                 // held for a whole pair or unpair
  std::optional<std::string> selection_;  // guarded by pairing_mu_
  std::mutex wifi_mu_;                    // held for a whole Wi-Fi join
};

// The fixture state of mock mode, kept in <home>/.rudix-assistant/mock-board.json.
struct MockBoardState {
  bool installed = false;
  std::optional<std::string> selected;  // board ID
  bool wifi = false;                    // the board has joined a Wi-Fi

  bool operator==(const MockBoardState&) const = default;
};

// Mock mode's operations. Scenarios: "happy" (one board, everything works),
// "two-devices" (two boards nearby), "pair-window-closed" (pairing fails with
// "pair_window_closed"), "board-busy" (the status says busy, screenshot and Home fail
// with "board_busy"), "not-mirroring" (the status says not mirroring, screenshot fails
// with "not_mirroring"). Unknown scenarios behave as "happy".
class MockAgentCli : public AgentCli {
 public:
  MockAgentCli(std::filesystem::path home, std::string scenario);

  // The boards every scenario offers: the first alone, or both for "two-devices".
  // Like real boards, each one's ID is the MAC its USB serial reports (the mock
  // hardware's a0b1c2d3e401 and a0b1c2d3e402) with the last byte plus one, so the
  // keyboard/mouse link switch finds the paired board on USB.
  static constexpr const char* kFirstBoard = "a0b1c2d3e402";
  static constexpr const char* kSecondBoard = "a0b1c2d3e403";

  bool installed() override;
  error::Result<CliInstall> install() override;
  error::Result<std::vector<PairDevice>> devices() override;
  error::Result<PairResult> pair(const std::optional<std::string>& board_id) override;
  error::Status unpair() override;
  error::Result<BoardStatus> status() override;
  error::Status wifi_join(const std::string& ssid, const std::string& password) override;
  error::Result<Screenshot> screenshot() override;
  error::Status press_home() override;
  error::Result<std::optional<std::string>> selected_id() override;

  std::filesystem::path state_file() const;
  MockBoardState load_state() const;

 private:
  error::Status save_state(const MockBoardState& state) const;

  std::filesystem::path home_;
  std::string scenario_;
  std::mutex mu_;  // serialises read-modify-write of the fixture file
};

}  // namespace rudix::agent_cli
