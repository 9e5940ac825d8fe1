#pragma once
// A temporary home with a resources folder whose "agent CLI" is a small shell script,
// so that the runner and the operations can be driven through every reply the real CLI
// gives without a board. The script logs each call's arguments, one line per call.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "rudix/agent_cli/agent_cli.h"
#include "rudix/agent_cli/runner.h"
#include "rudix/manifest/format.h"

namespace rudix::agent_cli::testing {

// One branch of the script: the exact arguments (as "$*" joins them), and the shell
// commands run for it. Unmatched calls print an error envelope that no row classifies.
struct Reply {
  std::string pattern;
  std::string commands;
};

// Shell commands printing `json` as one line.
inline std::string print(const std::string& json) {
  std::string quoted;
  for (char c : json) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "/usr/bin/printf '%s\\n' '" + quoted + "'";
}
inline std::string ok(const std::string& data) {
  return print(R"({"status":"ok","data":)" + data + "}");
}
inline std::string fail(const std::string& text) {
  return print(R"({"status":"error","error":")" + text + R"("})") + "; exit 1";
}

class FakeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("rudix_agent_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    home_ = base_ / "home";
    resources_ = base_ / "resources";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(resources_ / "bin");
    root_ = home_ / ".rudix-assistant";
    log_ = base_ / "calls.log";
    ship_decoder("decoder bytes\n");
    ship_cli({});
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Writes the shipped CLI script answering with `replies`.
  void ship_cli(const std::vector<Reply>& replies, const std::string& prologue = "") {
    std::string s = "#!/bin/sh\n/usr/bin/printf '%s\\n' \"$*\" >> '" + log_.string() + "'\n" +
                    prologue + "case \"$*\" in\n";
    for (const auto& r : replies) s += "  \"" + r.pattern + "\")\n    " + r.commands + "\n    ;;\n";
    s += "  *)\n    " + fail("fake CLI: unexpected call") + "\n    ;;\nesac\n";
    write(resources_ / "bin" / kCliName, s, 0755);
    cli_hash_ = manifest::sha256_hex(s);
  }
  void ship_decoder(const std::string& bytes) {
    write(resources_ / "bin" / kDecoderName, bytes, 0755);
    decoder_hash_ = manifest::sha256_hex(bytes);
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.root = root_;
    o.resources = resources_;
    o.cli_hash = cli_hash_;
    o.decoder_hash = decoder_hash_;
    o.cli_version = "main-0123456789ab";
    o.quarantined = [](const std::filesystem::path&) { return false; };
    return o;
  }
  RunnerConfig config() const { return RunnerConfig{root_, cli_hash_, decoder_hash_, {}}; }

  // The shipped files installed as install() would, for tests of the runner alone.
  void install_copies() {
    ProcessAgentCli cli(options());
    auto done = cli.install();
    ASSERT_TRUE(done.ok()) << error::kind_name(done.error().kind);
    std::filesystem::remove(log_);  // install's own calls are not the test's
  }

  // The argument lines the fake CLI was called with, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    auto text = base::readFile(log_.string());
    if (!text.ok()) return lines;
    std::string line;
    for (char c : *text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return lines;
  }

  static void write(const std::filesystem::path& path, const std::string& data,
                    mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(base::writeFileAtomic(path.string(), data, mode).ok()) << path;
  }

  std::filesystem::path base_, home_, resources_, root_, log_;
  std::string cli_hash_, decoder_hash_;
};

}  // namespace rudix::agent_cli::testing
