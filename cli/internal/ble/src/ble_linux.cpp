// The Bluetooth transport on Linux. This build has no BlueZ binding yet, so the
// adapter never enables; the user is told the real reason found on this machine,
// in the sentence every platform uses.

#include <dirent.h>
#include <sys/stat.h>

#include "ble/ble.h"

namespace tapline::ble {

namespace {

bool hasAdapter() {
  DIR* d = ::opendir("/sys/class/bluetooth");
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    if (std::string_view(e->d_name).substr(0, 3) == "hci") found = true;
  }
  ::closedir(d);
  return found;
}

base::Error adapterProblem() {
  struct stat st;
  if (::stat("/run/dbus/system_bus_socket", &st) != 0) {
    return base::Error("no D-Bus system bus on this machine, so no BlueZ adapter");
  }
  if (!hasAdapter()) return base::Error("no BlueZ/D-Bus adapter found on this machine");
  return base::Error("this build of tapline has no BlueZ support");
}

}  // namespace

base::Status BLE::enable() {
  std::call_once(once, [this] { err = adapterProblem(); });
  if (err) {
    return base::Error("bluetooth unavailable: " + err->message() +
                       " (is Bluetooth on, and allowed for this terminal?)");
  }
  return base::Ok();
}

base::Result<std::vector<Found>> BLE::Scan(const base::Context&, std::chrono::milliseconds) {
  TRY_STATUS(enable());
  return std::vector<Found>{};
}

base::Result<std::shared_ptr<proto::Link>> BLE::Connect(const base::Context&, const Found& found) {
  TRY_STATUS(enable());
  if (found.ref.empty()) return base::Error("board not found: scan again");
  return base::Error("connect to " + found.Name + ": no BlueZ support");
}

}  // namespace tapline::ble
