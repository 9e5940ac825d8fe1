#pragma once
// libsystemd's D-Bus client (sd-bus), loaded on the first Bluetooth use: only the
// daemon talks to BlueZ, and every other command starts faster without mapping
// libsystemd and the libraries it brings along. The header gives the declarations
// and types only; every call goes through the table.

#include <systemd/sd-bus.h>

#include <string>

#include "base/result.h"

namespace tapline::carrier::bluez {

// The sd-bus functions the BlueZ transport calls.
struct SdBusApi {
  decltype(&sd_bus_new) bus_new;
  decltype(&sd_bus_set_address) set_address;
  decltype(&sd_bus_set_bus_client) set_bus_client;
  decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_close_unref) close_unref;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_call_async) call_async;
  decltype(&sd_bus_add_match) add_match;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_slot_set_destroy_callback) slot_set_destroy_callback;
  decltype(&sd_bus_message_new_method_call) message_new_method_call;
  decltype(&sd_bus_message_ref) message_ref;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_get_error) message_get_error;
  decltype(&sd_bus_message_get_path) message_get_path;
  decltype(&sd_bus_message_append_basic) append_basic;
  decltype(&sd_bus_message_append_array) append_array;
  decltype(&sd_bus_message_open_container) open_container;
  decltype(&sd_bus_message_close_container) close_container;
  decltype(&sd_bus_message_enter_container) enter_container;
  decltype(&sd_bus_message_exit_container) exit_container;
  decltype(&sd_bus_message_read_basic) read_basic;
  decltype(&sd_bus_message_read_array) read_array;
  decltype(&sd_bus_message_peek_type) peek_type;
  decltype(&sd_bus_message_skip) skip;
};

// The library file the next sdBusApi() loads from (empty: the default); tests
// name one that is missing.
std::string defaultSdBusLibrary();
void useSdBusLibrary(std::string file);

// The table for the file last named, loaded once per file; an error says that the
// library is missing and what to install.
base::Result<const SdBusApi*> sdBusApi();

}  // namespace tapline::carrier::bluez
