// rudix-assistant: the desktop setup assistant. Serves the page and its commands on a
// loopback bridge and shows it in the native window (or the browser).
//
//   rudix-assistant [--no-window] [--resources=DIR]
//
// --no-window prints the page's URL as one line on standard output and serves until
// SIGTERM or SIGINT; nothing is opened. It exists for tests and headless use.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/platform.h"
#include "base/process.h"
#include "rudix/bridge/bridge.h"
#include "rudix/commands/dispatcher.h"
#include "rudix/flash/simulated_board.h"
#include "rudix/manifest/manifest.h"
#include "rudix/window/window.h"

namespace fs = std::filesystem;

namespace {

struct Flags {
  bool no_window = false;
  std::optional<fs::path> resources;
  std::map<std::string, std::string> agent_test_env;
  std::optional<rudix::flash::SimulatedBoardPorts> flash_test_board;
};

void usage() {
  std::cerr
      << "usage: rudix-assistant [--no-window] [--resources=DIR]\n"
         "  (tests only: [--agent-test-env=NAME=VALUE]... [--flash-test-board=LOADER,CONSOLE])\n";
}

std::optional<Flags> parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 && a.rfind("-", 0) == 0) a = "-" + a;  // one or two dashes
    if (a == "--no-window") {
      f.no_window = true;
    } else if (a.rfind("--resources=", 0) == 0) {
      f.resources = fs::path(a.substr(12));
    } else if (a == "--resources" && i + 1 < argc) {
      f.resources = fs::path(argv[++i]);
    } else if (a.rfind("--agent-test-env=", 0) == 0) {
      // Test-only: a variable for the agent CLI child (to reach the simulated board).
      std::string kv = a.substr(17);
      auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) return std::nullopt;
      f.agent_test_env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a.rfind("--flash-test-board=", 0) == 0) {
      // Test-only: flash the simulated ROM loader and console ports instead of USB boards.
      f.flash_test_board = rudix::flash::parse_simulated_board(a.substr(19));
      if (!f.flash_test_board) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

// The application's resource folder: given, next to the program, or the one this build packed.
std::optional<fs::path> resources_folder(const Flags& flags) {
  if (flags.resources) return flags.resources;
  std::error_code ec;
  if (auto exe = base::proc::executablePath(); exe.ok()) {
    fs::path dir = fs::path(*exe).parent_path();
    for (const fs::path& p :
         {dir / "resources", dir / ".." / "share" / "rudix-assistant" / "resources"}) {
      if (fs::is_directory(p, ec)) return p;
    }
  }
  fs::path built = rudix::manifest::build_resources_folder();
  if (fs::is_directory(built, ec)) return built;
  return std::nullopt;
}

class BridgeShell final : public rudix::commands::Shell {
 public:
  void attach(rudix::bridge::Bridge* bridge) {
    std::lock_guard lk(mu_);
    bridge_ = bridge;
  }
  void close() {
    open_ = false;
    std::lock_guard lk(mu_);
    bridge_ = nullptr;
  }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lk(mu_);
    if (bridge_) bridge_->emit(name, payload);
  }
  bool open() const override { return open_; }

 private:
  std::atomic<bool> open_{true};
  std::mutex mu_;
  rudix::bridge::Bridge* bridge_ = nullptr;  // guarded by mu_
};

// Set once SIGINT or SIGTERM arrives; the window (if any) is asked to close too.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu

  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped; });
  }
  void raise() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();
    rudix::window::quit();
  }
};

// The window, or else the browser, opens the page with a one-time code: the token is in
// no address and no process argument.
bool show_page(rudix::bridge::Bridge& bridge, StopSignal& stop,
               std::chrono::steady_clock::time_point started) {
  auto launch = bridge.launch_url();
  if (!launch.ok()) {
    std::cerr << "rudix-assistant: " << launch.error().message() << "\n";
    return false;
  }
  if (rudix::window::native_available()) {
    rudix::window::WindowSpec spec;
    spec.version = std::string(rudix::commands::kAppVersion);
    // RUDIX_WINDOW_TRACE=1 reports the window's start-up milestones (for the benchmark).
    const char* trace = std::getenv("RUDIX_WINDOW_TRACE");
    spec.trace = trace && std::string_view(trace) == "1";
    spec.started = started;
    rudix::window::trace(spec, "bridge serving");
    auto r = rudix::window::run_native(*launch, spec);
    if (r.ok()) return true;
    std::cerr << "rudix-assistant: " << r.error().message() << "; opening the browser\n";
    // The window may have spent the code before it failed.
    launch = bridge.launch_url();
    if (!launch.ok()) {
      std::cerr << "rudix-assistant: " << launch.error().message() << "\n";
      return false;
    }
  }
  const char* home = std::getenv("HOME");
  if (!home || !fs::path(home).is_absolute()) {
    std::cerr << "rudix-assistant: cannot open the browser: HOME is not set\n";
    return false;
  }
  auto page = rudix::window::open_in_browser(*launch, home);
  if (!page.ok()) {
    std::cerr << "rudix-assistant: cannot open the browser: " << page.error().message() << "\n";
    return false;
  }
  std::cerr << "rudix-assistant: the page is open in your browser; press Ctrl-C to quit\n";
  stop.wait();
  std::error_code ec;
  fs::remove(*page, ec);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  auto flags = parse(argc, argv);
  if (!flags) {
    usage();
    return 2;
  }

  // SIGINT/SIGTERM only note themselves on a pipe (all a handler may safely do); a
  // thread turns that into an orderly stop. Libraries may start threads of their own
  // before main, so masking the signals would not be enough.
  static int stop_pipe[2] = {-1, -1};
  if (::pipe(stop_pipe) != 0) {
    std::cerr << "rudix-assistant: cannot create a pipe\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
  };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  StopSignal stop;
  std::thread([&stop] {
    char b;
    while (::read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    stop.raise();
  }).detach();

  auto env = rudix::commands::Environment::process(resources_folder(*flags));
  env.agent_test_env = flags->agent_test_env;
  if (auto ports = flags->flash_test_board) {
    env.make_flash = [ports = *ports](bool mock, const std::string& scenario) {
      return mock ? rudix::flash::FlashService::create(true, scenario)
                  : rudix::flash::simulated_board_service(ports);
    };
  }
  auto shell = std::make_shared<BridgeShell>();
  rudix::commands::Dispatcher dispatcher(std::move(env), shell);
  auto bridge = rudix::bridge::Bridge::start(dispatcher, rudix::bridge::embedded_page_assets());
  if (!bridge.ok()) {
    std::cerr << "rudix-assistant: " << bridge.error().message() << "\n";
    return 1;
  }
  shell->attach(bridge->get());

  if (flags->no_window) {
    std::cout << (*bridge)->url() << std::endl;
    stop.wait();
  } else if (!show_page(**bridge, stop, started)) {
    return 1;
  }

  shell->close();
  (*bridge)->stop();
  return 0;
}
