/*
 * Wraps one sd-bus message as an owned reference and turns its wire format into plain C++ values
 * and back. Reads go through libsystemd's function table and share the message's single read
 * position, so they must follow the order of the arguments, and a container has to be left before
 * the value after it can be read. The map readers nest: objects hold interface maps, those hold
 * property maps, and each property is a variant whose signature picks the C++ type. Writing
 * mirrors this with open and close pairs. Failures from sd-bus become error results that say which
 * step failed.
 */
#include "bluez_message.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace tapline::carrier::bluez {

namespace {

// Maps inside variants inside maps: BlueZ nests one level (ServiceData,
// ManufacturerData); deeper ones are skipped rather than followed.
constexpr int kMaxDictDepth = 4;

// Takes either sign: sd-bus returns errors as negative errno values, while errno itself is
// positive, so -22 and 22 give the same text.
std::string errnoText(int r) {
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace

Message::Message(const SdBusApi* api, sd_bus_message* m, std::recursive_mutex* lock)
    : api_(api), m_(m), lock_(lock) {
  // A null message is allowed and takes no reference; release() then has nothing to drop.
  if (!m_) return;
  if (lock_) {
    std::lock_guard lk(*lock_);
    api_->message_ref(m_);
  } else {
    api_->message_ref(m_);
  }
}

Message::~Message() {
  release();
}

Message::Message(Message&& o) noexcept : api_(o.api_), m_(o.m_), lock_(o.lock_) {
  // Ownership moves without touching the reference count, so no lock is needed; the null pointer
  // keeps the source's destructor from dropping the same reference.
  o.m_ = nullptr;
}

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    // The old message goes first, while api_ and lock_ still belong to it; after the assignments
    // below it would be unreferenced under the wrong lock.
    release();
    api_ = o.api_;
    m_ = o.m_;
    lock_ = o.lock_;
    o.m_ = nullptr;
  }
  return *this;
}

void Message::release() {
  if (!m_) return;
  if (lock_) {
    std::lock_guard lk(*lock_);
    api_->message_unref(m_);
  } else {
    api_->message_unref(m_);
  }
  // Makes a second release a no-op.
  m_ = nullptr;
}

base::Status Message::check(int r, const char* what) const {
  // Zero passes as success here, yet for reads it means that nothing is left. Callers must test
  // for 0 themselves, either as an error or as the end of a loop.
  if (r >= 0) return base::Ok();
  return base::Error(std::string("D-Bus message: cannot ") + what + " (" + errnoText(r) + ")");
}

base::Status Message::enterArray(const char* contents, const char* what) {
  int r = api_->enter_container(m_, 'a', contents);
  // Zero means no array is at this position. An empty array is different: it is entered normally,
  // and the first read inside it returns 0.
  if (r == 0) return base::Error(std::string("D-Bus message: ") + what + " is missing");
  return check(r, (std::string("enter ") + what).c_str());
}

base::Result<std::string> Message::readString() {
  const char* s = nullptr;
  int r = api_->read_basic(m_, 's', &s);
  // Must come before s is used: on 0 nothing was stored and s is still null.
  if (r == 0) return base::Error("D-Bus message: a string is missing");
  TRY_STATUS(check(r, "read a string"));
  // Copied because s points into memory the message owns.
  return std::string(s);
}

base::Result<ObjectPath> Message::readPath() {
  const char* s = nullptr;
  int r = api_->read_basic(m_, 'o', &s);
  if (r == 0) return base::Error("D-Bus message: an object path is missing");
  TRY_STATUS(check(r, "read an object path"));
  return ObjectPath{s};
}

base::Result<uint16_t> Message::readUint16() {
  uint16_t v = 0;
  int r = api_->read_basic(m_, 'q', &v);
  if (r == 0) return base::Error("D-Bus message: a 16-bit number is missing");
  TRY_STATUS(check(r, "read a 16-bit number"));
  return v;
}

base::Result<int> Message::readFd() {
  int fd = -1;
  int r = api_->read_basic(m_, 'h', &fd);
  if (r == 0) return base::Error("D-Bus message: a file descriptor is missing");
  TRY_STATUS(check(r, "read a file descriptor"));
  // The message owns fd and closes it with the message.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The duplicate gets a number of 3 or higher, clear of the standard streams, and is closed on
  // exec.
  if (own < 0)
    return base::Error("D-Bus message: cannot keep a file descriptor (" + errnoText(errno) + ")");
  return own;
}

base::Result<std::vector<std::string>> Message::readStrings() {
  std::vector<std::string> out;
  TRY_STATUS(enterArray("s", "a string list"));
  for (;;) {
    const char* s = nullptr;
    int r = api_->read_basic(m_, 's', &s);
    TRY_STATUS(check(r, "read a string list"));
    if (r == 0) break;
    out.emplace_back(s);
  }
  TRY_STATUS(check(api_->exit_container(m_), "leave a string list"));
  return out;
}

// The value inside a variant whose signature is known; a type we do not keep is
// skipped and reads as empty.
base::Result<Variant> Message::readVariantBody(const std::string& signature, int depth) {
  // The type of v does two jobs: its width must match what sd-bus writes for the type code, and it
  // selects the alternative stored. A 'q' value is therefore found by get<uint16_t> but not by
  // get<int16_t>.
  auto basic = [&](char type, auto v) -> base::Result<Variant> {
    TRY_STATUS(check(api_->read_basic(m_, type, &v), "read a value"));
    return Variant(Variant::Value(v));
  };
  if (signature == "s" || signature == "o") {
    const char* s = nullptr;
    TRY_STATUS(check(api_->read_basic(m_, signature[0], &s), "read a value"));
    if (signature == "o") return Variant(ObjectPath{s});
    return Variant(std::string(s));
  }
  if (signature == "b") {
    int b = 0;  // sd-bus reads booleans as int
    TRY_STATUS(check(api_->read_basic(m_, 'b', &b), "read a value"));
    return Variant(b != 0);
  }
  if (signature == "n") return basic('n', int16_t{0});
  if (signature == "q") return basic('q', uint16_t{0});
  if (signature == "i") return basic('i', int32_t{0});
  if (signature == "u") return basic('u', uint32_t{0});
  if (signature == "ay") {
    const void* data = nullptr;
    size_t size = 0;
    TRY_STATUS(check(api_->read_array(m_, 'y', &data, &size), "read bytes"));
    auto* p = static_cast<const uint8_t*>(data);
    // Copies the bytes out of the message's buffer. A zero-length array still gives a Variant that
    // is not empty(), so the property counts as present.
    return Variant(std::vector<uint8_t>(p, p + size));
  }
  if (signature == "as") {
    TRY(auto list, readStrings());
    return Variant(std::move(list));
  }
  // readProps starts at depth 0, so maps nested one to four levels below the outer one are read; a
  // fifth arrives with depth 4, fails this test and is skipped below.
  if (signature == "a{sv}" && depth < kMaxDictDepth) {
    TRY(auto dict, readDict(depth + 1));
    return Variant(std::make_shared<const Props>(std::move(dict)));
  }
  // The value has to be consumed even though it is dropped, since sd-bus refuses to exit a
  // container that still has unread contents.
  TRY_STATUS(check(api_->skip(m_, signature.c_str()), "skip a value"));
  return Variant();
}

base::Result<Variant> Message::readVariant() {
  char type = 0;
  const char* contents = nullptr;
  int r = api_->peek_type(m_, &type, &contents);
  TRY_STATUS(check(r, "look at a value"));
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || !contents) {
    return base::Error("D-Bus message: a variant is missing");
  }
  // The signature decides how the body is read, and entering the variant needs the same contents
  // string.
  std::string signature = contents;
  TRY_STATUS(check(api_->enter_container(m_, 'v', contents), "enter a variant"));
  TRY(auto v, readVariantBody(signature, 0));
  TRY_STATUS(check(api_->exit_container(m_), "leave a variant"));
  return v;
}

base::Result<Props> Message::readDict(int depth) {
  Props props;
  TRY_STATUS(enterArray("{sv}", "a property map"));
  for (;;) {
    int r = api_->enter_container(m_, 'e', "sv");
    TRY_STATUS(check(r, "enter a property"));
    // Zero from entering the next entry marks the end of the array, not a failure.
    if (r == 0) break;
    TRY(auto name, readString());
    char type = 0;
    const char* contents = nullptr;
    TRY_STATUS(check(api_->peek_type(m_, &type, &contents), "look at a property"));
    if (type != SD_BUS_TYPE_VARIANT || !contents) {
      return base::Error("D-Bus message: property " + name + " has no variant");
    }
    std::string signature = contents;
    TRY_STATUS(check(api_->enter_container(m_, 'v', contents), "enter a variant"));
    TRY(auto value, readVariantBody(signature, depth));
    TRY_STATUS(check(api_->exit_container(m_), "leave a variant"));
    TRY_STATUS(check(api_->exit_container(m_), "leave a property"));
    // Skipped types leave no entry, so lookups see them as absent. If a name repeats, the last
    // value kept wins.
    if (!value.empty()) props[name] = std::move(value);
  }
  TRY_STATUS(check(api_->exit_container(m_), "leave a property map"));
  return props;
}

base::Result<Props> Message::readProps() {
  return readDict(0);
}

base::Result<Ifaces> Message::readIfaces() {
  Ifaces ifaces;
  TRY_STATUS(enterArray("{sa{sv}}", "an interface map"));
  for (;;) {
    int r = api_->enter_container(m_, 'e', "sa{sv}");
    TRY_STATUS(check(r, "enter an interface"));
    if (r == 0) break;
    TRY(auto name, readString());
    TRY(auto props, readDict(0));
    TRY_STATUS(check(api_->exit_container(m_), "leave an interface"));
    // An interface without properties still gets an entry, so its presence can be tested.
    ifaces[name] = std::move(props);
  }
  TRY_STATUS(check(api_->exit_container(m_), "leave an interface map"));
  return ifaces;
}

base::Result<Objects> Message::readObjects() {
  Objects objects;
  TRY_STATUS(enterArray("{oa{sa{sv}}}", "an object map"));
  for (;;) {
    int r = api_->enter_container(m_, 'e', "oa{sa{sv}}");
    TRY_STATUS(check(r, "enter an object"));
    if (r == 0) break;
    // Key before value, as in the wire order; readIfaces then consumes the whole inner map, which
    // lets the entry be left.
    TRY(auto path, readPath());
    TRY(auto ifaces, readIfaces());
    TRY_STATUS(check(api_->exit_container(m_), "leave an object"));
    objects[path.value] = std::move(ifaces);
  }
  TRY_STATUS(check(api_->exit_container(m_), "leave an object map"));
  return objects;
}

base::Status Message::appendString(const std::string& s) {
  return check(api_->append_basic(m_, 's', s.c_str()), "add a string");
}

base::Status Message::appendBytes(std::string_view bytes) {
  return check(api_->append_array(m_, 'y', bytes.data(), bytes.size()), "add bytes");
}

base::Status Message::appendVariant(const Variant& v) {
  if (auto* s = v.as<std::string>()) {
    TRY_STATUS(check(api_->open_container(m_, 'v', "s"), "open a variant"));
    TRY_STATUS(appendString(*s));
  } else if (auto* b = v.as<bool>()) {
    // sd-bus takes a boolean as an int, so passing the address of a one-byte bool would make it
    // read too far.
    int value = *b ? 1 : 0;
    TRY_STATUS(check(api_->open_container(m_, 'v', "b"), "open a variant"));
    TRY_STATUS(check(api_->append_basic(m_, 'b', &value), "add a boolean"));
  } else if (auto* list = v.as<std::vector<std::string>>()) {
    TRY_STATUS(check(api_->open_container(m_, 'v', "as"), "open a variant"));
    TRY_STATUS(check(api_->open_container(m_, 'a', "s"), "open a string list"));
    for (auto& s : *list) TRY_STATUS(appendString(s));
    TRY_STATUS(check(api_->close_container(m_), "close a string list"));
  } else {
    // Reached before a variant is opened; the error ends appendProps too, leaving its containers
    // open, so the message is incomplete.
    return base::Error("D-Bus message: an option of a type this transport does not send");
  }
  // Closes the variant that whichever branch ran has opened.
  return check(api_->close_container(m_), "close a variant");
}

base::Status Message::appendProps(const Props& props) {
  // With no props this still writes an empty map, which methods taking an options argument need in
  // order to match their signature.
  TRY_STATUS(check(api_->open_container(m_, 'a', "{sv}"), "open a property map"));
  for (auto& [name, value] : props) {
    TRY_STATUS(check(api_->open_container(m_, 'e', "sv"), "open a property"));
    TRY_STATUS(appendString(name));
    TRY_STATUS(appendVariant(value));
    TRY_STATUS(check(api_->close_container(m_), "close a property"));
  }
  return check(api_->close_container(m_), "close a property map");
}

std::string Message::path() const {
  const char* p = api_->message_get_path(m_);
  // Messages without a path, such as replies, give an empty string.
  return p ? p : "";
}

}  // namespace tapline::carrier::bluez
