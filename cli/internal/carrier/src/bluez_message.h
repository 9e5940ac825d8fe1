#pragma once
// D-Bus messages as the BlueZ transport sees them: a message it reads (replies and
// signals) or fills (method calls), and the values of BlueZ's property maps. Only
// the types BlueZ sends for properties we read are kept; a property of any other
// type is skipped while reading, so it reads as absent.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "sd_bus_library.h"

namespace tapline::carrier::bluez {

struct ObjectPath {
  std::string value;
};

// One property value: string, object path, boolean, a 16- or 32-bit integer, bytes,
// strings, or a nested a{sv} map (BlueZ's ServiceData); empty for anything else.
class Variant {
 public:
  using Dict = std::map<std::string, Variant>;
  using Value = std::variant<std::monostate, std::string, ObjectPath, bool, int16_t, uint16_t,
                             int32_t, uint32_t, std::vector<uint8_t>, std::vector<std::string>,
                             std::shared_ptr<const Dict>>;

  Variant() = default;
  explicit Variant(Value v) : value_(std::move(v)) {}

  // The value when it is a T, else null.
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  const Dict* dict() const {
    auto* d = as<std::shared_ptr<const Dict>>();
    return d && *d ? d->get() : nullptr;
  }
  bool empty() const { return std::holds_alternative<std::monostate>(value_); }
  const Value& value() const { return value_; }

 private:
  Value value_;
};

using Props = Variant::Dict;                    // a{sv}
using Ifaces = std::map<std::string, Props>;    // a{sa{sv}}
using Objects = std::map<std::string, Ifaces>;  // a{oa{sa{sv}}}, by object path

// Typed reads of a property map; nothing when absent or of another type.
template <typename T>
std::optional<T> get(const Props& props, const std::string& name) {
  auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  if (auto* v = it->second.template as<T>()) return *v;
  return std::nullopt;
}

// One reference to an sd-bus message. Reads go front to back, as the message's
// arguments come. lock, when given, is the bus's lock: sd-bus counts references
// without atomics, so the reference is taken and dropped under it.
class Message {
 public:
  Message() = default;
  Message(const SdBusApi* api, sd_bus_message* m, std::recursive_mutex* lock = nullptr);
  ~Message();
  Message(Message&& o) noexcept;
  Message& operator=(Message&& o) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  base::Result<std::string> readString();
  base::Result<ObjectPath> readPath();
  base::Result<uint16_t> readUint16();
  // A descriptor of the message, duplicated: the caller owns and closes it.
  base::Result<int> readFd();
  base::Result<Variant> readVariant();
  base::Result<Props> readProps();      // a{sv}
  base::Result<Ifaces> readIfaces();    // a{sa{sv}}
  base::Result<Objects> readObjects();  // a{oa{sa{sv}}}

  base::Status appendString(const std::string& s);
  base::Status appendBytes(std::string_view bytes);  // ay
  // a{sv} of strings, booleans and string lists (what method options need).
  base::Status appendProps(const Props& props);

  std::string path() const;  // the object path of a signal
  sd_bus_message* raw() const { return m_; }

 private:
  base::Status check(int r, const char* what) const;
  base::Status enterArray(const char* contents, const char* what);
  base::Result<Variant> readVariantBody(const std::string& signature, int depth);
  base::Result<Props> readDict(int depth);
  base::Result<std::vector<std::string>> readStrings();
  base::Status appendVariant(const Variant& v);
  void release();

  const SdBusApi* api_ = nullptr;
  sd_bus_message* m_ = nullptr;
  std::recursive_mutex* lock_ = nullptr;
};

}  // namespace tapline::carrier::bluez
