// The Bluetooth transport on Linux. This build has no BlueZ binding yet, so the
// adapter never enables; what the user is told names the real reason found on this
// machine, in the same sentence every platform uses.

#include <dirent.h>
#include <sys/stat.h>

#include <mutex>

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

}  // namespace

base::Status BLE::enable() {
  std::call_once(once, [this] {
    struct stat st;
    if (::stat("/run/dbus/system_bus_socket", &st) != 0) {
      err = base::Error("no D-Bus system bus on this machine, so no BlueZ");
    } else if (!hasAdapter()) {
      err = base::Error("no BlueZ/D-Bus adapter found on this machine");
    } else {
      err = base::Error("this build of tapline has no BlueZ support");
    }
  });
  if (err) {
    return err->wrap("bluetooth unavailable")
        .wrap("")  // placeholder replaced below
        ;
  }
  return base::Ok();
}

}  // namespace tapline::ble
