// Flashing through the command surface: devices_list, device_select and flash_start
// against the simulated ROM loader on a pseudo-terminal, and cancelling in mock mode.
#include <gtest/gtest.h>

#include "rudix/device/fixed_ports.h"
#include "rudix/flash/flash_service.h"
#include "rudix/flash/simulated_chip.h"
#include "sim/romloader/romloader.h"
#include "tests/rig.h"

namespace rudix::commands::testing {
namespace {

using device::testing::FixedPorts;
using flash::testing::SimulatedBoard;
using nlohmann::json;
using sim::romloader::LoaderSim;

// A rig whose flasher writes to a simulated loader instead of a plugged-in board. Members are
// destroyed in reverse order, so the rig, with jobs that use the simulator, goes before sim; keep
// rig declared last. The flash factory captures this, so the object must not move.
struct SimRig {
  std::unique_ptr<LoaderSim> sim;
  device::PortInfo port;
  std::unique_ptr<Rig> rig;

  explicit SimRig(sim::romloader::LoaderConfig config = {}) {
    auto s = LoaderSim::start(config);
    // EXPECT rather than ASSERT, which gtest does not allow in a constructor.
    EXPECT_TRUE(s.ok());
    sim = std::move(s).value();
    // Needs sim, whose path names the port. The ids matter: candidate() gives nothing for a port
    // with other ids, and its result is dereferenced below.
    port = {sim->path(),           true,
            device::kEspressifVid, device::kBootloaderPid,
            "a0:b1:c2:d3:e4:f5",   "USB JTAG/serial debug unit"};
    // Real mode (the packed resources and their 8 MiB images), with the serial
    // flasher pointed at the simulator.
    rig = std::make_unique<Rig>(std::map<std::string, std::string>{}, [this](Environment& env) {
      // Both arguments are ignored, so this service is used whatever the caller asks for.
      env.make_flash = [this](bool, const std::string&) {
        // The port list is fixed to the simulator's, while opening goes through the termios
        // opener.
        auto ports = std::make_shared<device::SystemPorts>(
            std::make_shared<FixedPorts>(std::vector{port}), device::termios_opener());
        flash::SerialFlasherOptions options;
        options.target =
            flash::SerialFlasherOptions::Target::SimulatedPort;  // a pty has no modem lines
        return std::make_unique<flash::FlashService>(
            std::make_shared<SimulatedBoard>(*sim, *device::candidate(port)),
            std::make_shared<flash::SerialFlasher>(ports, options),
            flash::Timing{std::chrono::milliseconds(10), std::chrono::seconds(5)});
      };
    });
  }
};

// For progress events alone: a done event has no "percent".
std::vector<int> percents(const std::vector<bridge::testing::Event>& events) {
  std::vector<int> out;
  for (auto& e : events) out.push_back(e.data["percent"].get<int>());
  return out;
}

TEST(Flashing, WritesTheShippedImageOntoTheSimulatedLoader) {
  SimRig s;
  Rig& rig = *s.rig;
  auto events = rig.events();
  // Kept because the done event is checked against the firmware version in its manifest.
  auto boot = rig.call("app_bootstrap");
  ASSERT_EQ(boot.status, 200) << boot.body;
  auto boards = rig.call("devices_list");
  ASSERT_EQ(boards.status, 200);
  ASSERT_EQ(boards.json().size(), 1u);
  // Follows from the product id 0x1001 that SimRig gave the port.
  EXPECT_EQ(boards.json()[0]["mode"], "bootloader");
  auto selected = rig.call("device_select", {{"portId", s.sim->path()}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(selected.json()["portId"], s.sim->path());

  auto job = rig.call("flash_start", {{"portId", s.sim->path()}, {"target", "android"}});
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(job.json(), json({{"jobId", "1"}}));
  // flash_start replies with a job id while the job still runs; the result arrives as an event, so
  // the test has to wait for it.
  ASSERT_TRUE(events->wait_for(
      [](auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.name == "flash://done"; });
      },
      std::chrono::seconds(300)));

  auto progress = events->named("flash://progress");
  ASSERT_FALSE(progress.empty());
  std::vector<int> p = percents(progress);
  // is_sorted allows repeats, so the percentage may stand still but must not go back.
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << json(p).dump();
  EXPECT_EQ(progress.front().data,
            json({{"jobId", "1"}, {"stage", "verify_image"}, {"percent", 0}}));
  EXPECT_EQ(progress.back().data, json({{"jobId", "1"}, {"stage", "reset"}, {"percent", 100}}));
  std::vector<std::string> stages;
  // Runs of one stage collapse to one entry: write, write, verify gives write, verify. A stage
  // that came back later would be listed twice and fail the comparison.
  for (auto& e : progress) {
    std::string st = e.data["stage"];
    if (stages.empty() || stages.back() != st) stages.push_back(st);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"verify_image", "enter_bootloader", "connect",
                                              "erase", "write", "verify", "reset"}));
  auto done = events->named("flash://done");
  ASSERT_EQ(done.size(), 1u);
  auto bootstrap = boot.json();
  // Entry 1 of the manifest's firmware list is the Android image, matching the target asked for.
  EXPECT_EQ(done[0].data,
            json({{"jobId", "1"},
                  {"ok", true},
                  {"firmwareVersion", bootstrap["manifest"]["firmware"][1]["version"]}}));
  // The loader holds exactly the shipped Android image.
  auto image = manifest::read_verified(
      manifest::parse_manifest(manifest::builtin_manifest_text(manifest::Mode::Real))->firmware[1],
      manifest::build_resources_folder());
  ASSERT_TRUE(image.ok());
  auto flash = s.sim->flash();
  // Must pass before std::equal, which reads image->size() bytes from the flash without checking
  // its end.
  ASSERT_GE(flash.size(), image->size());
  // char may be signed: a byte 0xE9 would be -23 on one side and 233 on the other, so the cast
  // makes both unsigned.
  EXPECT_TRUE(std::equal(image->begin(), image->end(), flash.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

TEST(Flashing, CancelAfterWritingBeganIsRefusedAndTheJobCompletes) {
  sim::romloader::LoaderConfig config;
  // At 250 ms per MiB an 8 MiB image takes 8 x 250 = 2000 ms, which leaves time for both calls
  // below while the job is still writing.
  config.write_time_per_mib = std::chrono::milliseconds(250);  // some 2 s of writing
  SimRig s(config);
  Rig& rig = *s.rig;
  auto events = rig.events();
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  auto job = rig.call("flash_start", {{"portId", s.sim->path()}, {"target", "android"}});
  ASSERT_EQ(job.status, 200) << job.body;
  // Cancelling earlier would be accepted, as the next test shows, so the test waits for the write
  // stage. value() gives an empty string for an event object without a stage.
  ASSERT_TRUE(events->wait_for(
      [](auto& ev) {
        return std::any_of(ev.begin(), ev.end(),
                           [](auto& e) { return e.data.value("stage", "") == "write"; });
      },
      std::chrono::seconds(120)));
  // A second job while this one runs is refused.
  auto second = rig.call("flash_start", {{"portId", s.sim->path()}, {"target", "android"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["kind"], "port_busy");
  auto cancel = rig.call("flash_cancel", {{"jobId", "1"}});
  EXPECT_EQ(cancel.status, 409);
  // A cancel that comes too late is flash_failed, not flash_cancelled, which is the outcome of a
  // cancelled job.
  EXPECT_EQ(cancel.json()["kind"], "flash_failed");
  ASSERT_TRUE(events->wait_for(
      [](auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.name == "flash://done"; });
      },
      std::chrono::seconds(300)));
  EXPECT_EQ(events->named("flash://done").at(0).data["ok"], true);
}

TEST(Flashing, CancelBeforeWritingEndsTheJobWithTheCancelKind) {
  // "bootloader-timeout": the board takes 180 ms to come back after the touch, so the
  // job is still waiting for it when the cancel arrives.
  Rig rig(mock("bootloader-timeout"));
  auto events = rig.events();
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  auto boards = rig.call("devices_list").json();
  ASSERT_EQ(boards.size(), 1u);
  auto job = rig.call("flash_start", {{"portId", boards[0]["portId"]}, {"target", "iphone"}});
  ASSERT_EQ(job.status, 200) << job.body;
  auto cancel = rig.call("flash_cancel", {{"jobId", job.json()["jobId"]}});
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // Null means the cancel was accepted; how the job ended is told by the done event.
  EXPECT_TRUE(cancel.json().is_null());
  ASSERT_TRUE(events->wait_for([](auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.name == "flash://done"; });
  }));
  auto done = events->named("flash://done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data, json({{"jobId", "1"},
                                {"ok", false},
                                {"error", {{"kind", "flash_cancelled"}, {"detail", ""}}}}));
  // With no write stage reported, the cancel took hold before the job got to writing.
  for (auto& e : events->named("flash://progress")) EXPECT_NE(e.data["stage"], "write");
  // The log has the job's outcome.
  std::string log;
  for (auto& f :
       fs::directory_iterator(rig.mock_home("bootloader-timeout") / ".rudix-assistant" / "logs")) {
    std::ifstream in(f.path());
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The log is read without a wait, so its line has to be written before the done event reaches
  // the test.
  EXPECT_NE(log.find(R"("event":"flash_done","error":"flash_cancelled")"), std::string::npos)
      << log;
}

TEST(Flashing, MockHappyFlashEndsWithDoneAndSwitchesTheLink) {
  Rig rig(mock());
  auto events = rig.events();
  ASSERT_EQ(rig.call("app_bootstrap").status, 200);
  // Saved before the flash, since the link chosen here is the one the flashed board comes back
  // with.
  ASSERT_EQ(
      rig.call("progress_save", {{"progress", {{"phone", "iphone"}, {"link", "usb"}}}}).status,
      200);
  auto boards = rig.call("devices_list").json();
  ASSERT_EQ(boards.size(), 1u);
  auto job = rig.call("flash_start", {{"portId", boards[0]["portId"]}, {"target", "iphone"}});
  ASSERT_EQ(job.status, 200) << job.body;
  ASSERT_TRUE(events->wait_for([](auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.name == "flash://done"; });
  }));
  auto done = events->named("flash://done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data["ok"], true) << done[0].data.dump();
  EXPECT_EQ(done[0].data["firmwareVersion"], "0.2.11");
  EXPECT_EQ(events->named("flash://progress").back().data["percent"], 100);
  // The board came back with the saved link: asking for it again finds the flashed
  // board (no agent board is selected, so no hint) and changes nothing.
  auto hid = rig.call("board_hid_mode", {{"mode", "usb"}});
  EXPECT_EQ(hid.status, 200) << hid.body;
}

// The page's link switch after pairing: the agent CLI's selected board id names the
// board on USB (its serial number's MAC with the last byte plus one), so the switch
// finds it without a flash in this session, for one board and among two.
TEST(Flashing, MockLinkSwitchFindsThePairedBoardByItsUsbSerial) {
  for (const char* scenario : {"happy", "two-devices"}) {
    Rig rig(mock(scenario));
    ASSERT_EQ(rig.call("app_bootstrap").status, 200) << scenario;
    // The phone must be an iPhone, as an Android one has board_hid_mode refused with
    // unsupported_chip. Saving "ble" makes the later "usb" a real change.
    ASSERT_EQ(
        rig.call("progress_save", {{"progress", {{"phone", "iphone"}, {"link", "ble"}}}}).status,
        200);
    // Installed before board_devices because the mock CLI starts uninstalled.
    ASSERT_EQ(rig.call("cli_install").status, 200) << scenario;
    auto nearby = rig.call("board_devices").json();
    ASSERT_FALSE(nearby.empty()) << scenario;
    auto pair = rig.call("board_pair", {{"deviceId", nearby.back()["id"]}});
    ASSERT_EQ(pair.status, 200) << pair.body;
    auto hid = rig.call("board_hid_mode", {{"mode", "usb"}});
    EXPECT_EQ(hid.status, 200) << scenario << ": " << hid.body;
  }
}

}  // namespace
}  // namespace rudix::commands::testing
