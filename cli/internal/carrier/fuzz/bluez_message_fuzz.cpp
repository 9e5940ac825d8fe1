// The BlueZ transport's D-Bus reader on arbitrary message bodies. sd-bus checks the
// wire format before our reader sees a message, so the input here chooses a body
// (types, values and nesting) that sd-bus builds; every reader must then end with a
// value or an error, and whatever it keeps must be of a type it keeps.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "../src/bluez_message.h"
#include "../src/sd_bus_library.h"

namespace {

using tapline::carrier::bluez::Message;
using tapline::carrier::bluez::Props;

// Reads the input a byte at a time; zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t next() { return size ? (size--, *data++) : 0; }
};

constexpr int kMaxDepth = 8;
constexpr int kMaxItems = 3;

// A signature for one value, chosen by the input.
std::string signature(Input& in, int depth) {
  static const char* const kBasic[] = {"s", "o", "b", "n", "q", "i", "u", "x", "d", "y", "g"};
  uint8_t c = in.next() % 16;
  if (c < 11 || depth >= kMaxDepth) return kBasic[c % 11];
  if (c == 11) return "a" + signature(in, depth + 1);
  if (c == 12) return "a{s" + signature(in, depth + 1) + "}";
  if (c == 13) return "v";
  if (c == 14) return "(" + signature(in, depth + 1) + signature(in, depth + 1) + ")";
  return "a{sv}";
}

void appendValue(sd_bus_message* m, Input& in, const std::string& sig, int depth);

// Appends the single complete type at the front of sig; returns its length.
size_t appendOne(sd_bus_message* m, Input& in, const std::string& sig, size_t at, int depth) {
  char t = sig[at];
  switch (t) {
    case 's':
      sd_bus_message_append_basic(m, 's', in.next() % 2 ? "Connected" : "RSSI");
      return 1;
    case 'o':
      sd_bus_message_append_basic(m, 'o', "/org/bluez/hci0");
      return 1;
    case 'g':
      sd_bus_message_append_basic(m, 'g', "a{sv}");
      return 1;
    case 'b': {
      int b = in.next() & 1;
      sd_bus_message_append_basic(m, 'b', &b);
      return 1;
    }
    case 'd': {
      double d = in.next();
      sd_bus_message_append_basic(m, 'd', &d);
      return 1;
    }
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x': {
      uint64_t v = in.next() * 0x0101010101010101ull;
      sd_bus_message_append_basic(m, t, &v);
      return 1;
    }
    case 'v': {
      std::string inner = depth >= kMaxDepth ? "s" : signature(in, depth + 1);
      sd_bus_message_open_container(m, 'v', inner.c_str());
      appendValue(m, in, inner, depth + 1);
      sd_bus_message_close_container(m);
      return 1;
    }
    default:
      break;
  }
  // Containers: find the extent of the element type with a bracket count.
  size_t end = at + 1;
  if (t == 'a') {
    size_t len = 1;
    for (int open = 0; end < sig.size(); end++) {
      char c = sig[end];
      if (c == '{' || c == '(') open++;
      if (c == '}' || c == ')') open--;
      if (c != 'a' && open == 0) break;
    }
    len = end - at;
    std::string element = sig.substr(at + 1, len);
    bool dict = element[0] == '{';
    std::string contents = dict ? element.substr(1, element.size() - 2) : element;
    sd_bus_message_open_container(m, 'a', element.c_str());
    int items = in.next() % kMaxItems;
    for (int i = 0; i < items; i++) {
      if (dict) sd_bus_message_open_container(m, 'e', contents.c_str());
      appendValue(m, in, contents, depth + 1);
      if (dict) sd_bus_message_close_container(m);
    }
    sd_bus_message_close_container(m);
    return len + 1;
  }
  if (t == '(') {
    int open = 0;
    for (end = at; end < sig.size(); end++) {
      if (sig[end] == '(') open++;
      if (sig[end] == ')' && --open == 0) break;
    }
    std::string contents = sig.substr(at + 1, end - at - 1);
    sd_bus_message_open_container(m, 'r', contents.c_str());
    appendValue(m, in, contents, depth + 1);
    sd_bus_message_close_container(m);
    return end - at + 1;
  }
  return 1;
}

// Appends one value for each complete type in sig.
void appendValue(sd_bus_message* m, Input& in, const std::string& sig, int depth) {
  for (size_t at = 0; at < sig.size();) at += appendOne(m, in, sig, at, depth);
}

void checkKept(const Props& props) {
  for (auto& [name, value] : props) {
    if (value.empty()) __builtin_trap();  // skipped values are left out, not kept empty
    if (auto* dict = value.dict()) checkKept(*dict);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapline::carrier::bluez;
  static const SdBusApi* api = [] {
    auto a = sdBusApi();
    if (!a.ok()) __builtin_trap();
    return *a;
  }();
  // A bus object on a socket pair nobody answers: enough to build and seal messages.
  static sd_bus* bus = [] {
    int fds[2];
    sd_bus* b = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0)
      __builtin_trap();
    return b;
  }();

  Input in{data, size};
  uint8_t reader = in.next() % 5;
  std::string body;
  for (int n = 1 + in.next() % 3; n > 0; n--) body += signature(in, 0);
  if (reader == 0) body = "s" + body;  // the shape of PropertiesChanged, roughly

  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(bus, &raw, "/org/bluez/hci0", "org.example.Fuzz", "Fuzz") < 0)
    __builtin_trap();
  appendValue(raw, in, body, 0);
  if (sd_bus_message_seal(raw, 1, 0) < 0 || sd_bus_message_rewind(raw, 1) < 0) {
    sd_bus_message_unref(raw);
    return 0;  // a body sd-bus itself would not send
  }
  Message m(api, raw);
  sd_bus_message_unref(raw);
  switch (reader) {
    case 0:
      if (m.readString().ok()) {
        if (auto props = m.readProps(); props.ok()) checkKept(*props);
      }
      break;
    case 1:
      if (auto props = m.readProps(); props.ok()) checkKept(*props);
      break;
    case 2:
      if (auto objects = m.readObjects(); objects.ok()) {
        for (auto& [path, ifaces] : *objects)
          for (auto& [name, props] : ifaces) checkKept(props);
      }
      break;
    case 3:
      (void)m.readVariant();
      break;
    default:
      if (auto ifaces = m.readIfaces(); ifaces.ok()) {
        for (auto& [name, props] : *ifaces) checkKept(props);
      }
      break;
  }
  return 0;
}
