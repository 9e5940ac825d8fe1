/*
 * Loads libsystemd at run time and hands out a table of its sd-bus functions. sdBusApi() settles
 * on a file name, the one set through useSdBusLibrary() or the default, and asks the table store
 * for it, with loadSdBus() as the loader. The file name and the store share one mutex.
 */
#include "sd_bus_library.h"

#include <mutex>

#include "base/shared_library.h"

namespace tapline::carrier::bluez {

namespace {

std::mutex sdBusMu;
std::string sdBusFile;                      // guarded by sdBusMu; empty: the default
base::LibraryTables<SdBusApi> sdBusTables;  // guarded by sdBusMu

// Wraps both kinds of failure, a file that won't open and a symbol that isn't there, in one
// message naming the file, the reason and the remedy.
base::Error missingSdBus(const std::string& file, const base::Error& why) {
  return base::Error("Bluetooth needs libsystemd (" + file + "), which could not be loaded (" +
                     why.message() + "); install it with your system's package manager");
}

base::Result<SdBusApi> loadSdBus(const std::string& file) {
  auto lib = base::SharedLibrary::open(file);
  if (!lib.ok()) return missingSdBus(file, lib.error());
  SdBusApi api{};
  base::Error why;
  // The chain stops at the first symbol that fails to bind, so why describes that one. A table is
  // returned only when every pointer is filled in, which lets callers use its entries without
  // checking each for null.
  bool all = lib->bind(api.bus_new, "sd_bus_new", why) &&
             lib->bind(api.set_address, "sd_bus_set_address", why) &&
             lib->bind(api.set_bus_client, "sd_bus_set_bus_client", why) &&
             lib->bind(api.set_method_call_timeout, "sd_bus_set_method_call_timeout", why) &&
             lib->bind(api.start, "sd_bus_start", why) &&
             lib->bind(api.open_system, "sd_bus_open_system", why) &&
             lib->bind(api.close_unref, "sd_bus_close_unref", why) &&
             lib->bind(api.flush_close_unref, "sd_bus_flush_close_unref", why) &&
             lib->bind(api.get_fd, "sd_bus_get_fd", why) &&
             lib->bind(api.get_events, "sd_bus_get_events", why) &&
             lib->bind(api.get_timeout, "sd_bus_get_timeout", why) &&
             lib->bind(api.process, "sd_bus_process", why) &&
             lib->bind(api.call_async, "sd_bus_call_async", why) &&
             lib->bind(api.add_match, "sd_bus_add_match", why) &&
             lib->bind(api.slot_unref, "sd_bus_slot_unref", why) &&
             lib->bind(api.slot_set_destroy_callback, "sd_bus_slot_set_destroy_callback", why) &&
             lib->bind(api.message_new_method_call, "sd_bus_message_new_method_call", why) &&
             lib->bind(api.message_ref, "sd_bus_message_ref", why) &&
             lib->bind(api.message_unref, "sd_bus_message_unref", why) &&
             lib->bind(api.message_get_error, "sd_bus_message_get_error", why) &&
             lib->bind(api.message_get_path, "sd_bus_message_get_path", why) &&
             lib->bind(api.append_basic, "sd_bus_message_append_basic", why) &&
             lib->bind(api.append_array, "sd_bus_message_append_array", why) &&
             lib->bind(api.open_container, "sd_bus_message_open_container", why) &&
             lib->bind(api.close_container, "sd_bus_message_close_container", why) &&
             lib->bind(api.enter_container, "sd_bus_message_enter_container", why) &&
             lib->bind(api.exit_container, "sd_bus_message_exit_container", why) &&
             lib->bind(api.read_basic, "sd_bus_message_read_basic", why) &&
             lib->bind(api.read_array, "sd_bus_message_read_array", why) &&
             lib->bind(api.peek_type, "sd_bus_message_peek_type", why) &&
             lib->bind(api.skip, "sd_bus_message_skip", why);
  if (!all) return missingSdBus(file, why);
  return api;
}

}  // namespace

std::string defaultSdBusLibrary() {
  return base::sharedLibraryFile("systemd", "0");
}

// Stores the name and loads nothing; the next sdBusApi() call acts on it. An empty name goes back
// to the default.
void useSdBusLibrary(std::string file) {
  std::lock_guard lock(sdBusMu);
  sdBusFile = std::move(file);
}

base::Result<const SdBusApi*> sdBusApi() {
  // Held through the load too, so two threads making the first call can't both load the library,
  // and the file name can't change between choosing it and looking it up.
  std::lock_guard lock(sdBusMu);
  std::string file = sdBusFile.empty() ? defaultSdBusLibrary() : sdBusFile;
  return sdBusTables.get(file, loadSdBus);
}

}  // namespace tapline::carrier::bluez
