// The D-Bus message reader and writer of the BlueZ transport, on messages built
// here (no bus daemon: a bus object on a socket pair nobody answers is enough to
// create and seal messages), and the transport's answer when libsystemd cannot be
// loaded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>

#include "../src/bluez_message.h"
#include "../src/sd_bus_library.h"
#include "tapline/carrier/ble.h"

namespace tapline::carrier::bluez {
namespace {

// Gives each test a started bus on one end of a socket pair. Tests build messages with libsystemd
// directly and read them through Message, or write through Message and check the result, so the
// reader isn't tested only against its own writer.
class MessageReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = sdBusApi();
    ASSERT_TRUE(api.ok()) << api.error().message();
    // Message calls libsystemd through this table, while the fixture calls the linked functions.
    api_ = *api;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ASSERT_GE(sd_bus_new(&bus_), 0);
    // One socket serves as both input and output.
    ASSERT_GE(sd_bus_set_fd(bus_, fds_[0], fds_[0]), 0);  // the bus owns fds_[0] now
    ASSERT_GE(sd_bus_start(bus_), 0);
  }
  void TearDown() override {
    // Closes fds_[0] along with the bus, so only the other end is left to close by hand.
    if (bus_) sd_bus_close_unref(bus_);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  // A sealed signal whose body fill appended, ready to be read from the start.
  Message sealed(const std::function<void(sd_bus_message*)>& fill) {
    sd_bus_message* m = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus_, &m, "/org/bluez/hci0/dev_AA",
                                        "org.freedesktop.DBus.Properties", "PropertiesChanged"),
              0);
    fill(m);
    // A message can be read only once sealed. The serial 1 is arbitrary here, as the message is
    // never sent.
    EXPECT_GE(sd_bus_message_seal(m, 1, 0), 0);
    // The 1 asks for a rewind to the start of the whole message, not just of the current
    // container.
    EXPECT_GE(sd_bus_message_rewind(m, 1), 0);
    Message msg(api_, m);
    // Drops the reference from creation; the returned Message stays usable because it holds its
    // own.
    sd_bus_message_unref(m);
    return msg;
  }
  // A message to fill through Message's own writer.
  Message blank() {
    sd_bus_message* m = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus_, &m, "/", "org.example.Test", "Test"), 0);
    // Left unsealed, since a sealed message takes no more data; reread() seals it once the test
    // has written.
    Message msg(api_, m);
    sd_bus_message_unref(m);
    return msg;
  }
  void reread(Message& m) {
    // Sealing ends the writing phase, so call this after the last append.
    ASSERT_GE(sd_bus_message_seal(m.raw(), 2, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(m.raw(), 1), 0);
  }

  const SdBusApi* api_ = nullptr;
  sd_bus* bus_ = nullptr;
  // -1 marks an end that was never opened, which TearDown() then leaves alone.
  int fds_[2] = {-1, -1};
};

// Every type BlueZ sends for a property we read comes out as itself, and as
// nothing when asked for as another type.
TEST_F(MessageReader, KeptTypesReadAsThemselves) {
  auto m = sealed([](sd_bus_message* s) {
    // Includes a zero and bytes above 0x7f, which would show a reader that stops at NUL or mangles
    // high bytes.
    const uint8_t value[] = {0x81, 0x00, 0xff};
    // The body follows the start of PropertiesChanged: the interface name, then a map of
    // properties. The reads below must go in the same order.
    ASSERT_GE(sd_bus_message_append(s, "s", "org.bluez.Device1"), 0);
    ASSERT_GE(sd_bus_message_open_container(s, 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "Name", "s", "Tapline 6AD5"), 0);
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "Adapter", "o", "/org/bluez/hci0"), 0);
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "Connected", "b", 1), 0);
    // Negative, so a reader that lost the sign would return 65484 instead of -52.
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "RSSI", "n", int16_t{-52}), 0);
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "MTU", "q", uint16_t{517}), 0);
    // Outside the 16-bit range, so narrowing it would change the value.
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "TxPower", "i", int32_t{-70000}), 0);
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "Class", "u", uint32_t{0x240404}), 0);
    // This entry is opened by hand so that append_array can add the bytes in one call. Containers
    // close from the inside out: the variant first, then the entry.
    ASSERT_GE(sd_bus_message_open_container(s, 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_append(s, "s", "Value"), 0);
    ASSERT_GE(sd_bus_message_open_container(s, 'v', "ay"), 0);
    ASSERT_GE(sd_bus_message_append_array(s, 'y', value, sizeof value), 0);
    ASSERT_GE(sd_bus_message_close_container(s), 0);
    ASSERT_GE(sd_bus_message_close_container(s), 0);
    // The 2 is the element count that sd_bus_message_append expects before the items of an array.
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "UUIDs", "as", 2, "6e400001", "6e400000"), 0);
    // A map inside a variant: its first value is an empty byte array (count 0), its second the
    // string "x".
    ASSERT_GE(sd_bus_message_append(s, "{sv}", "ServiceData", "a{sv}", 2, "6e400001", "ay", 0,
                                    "6e400000", "s", "x"),
              0);
    ASSERT_GE(sd_bus_message_close_container(s), 0);
  });
  auto iface = m.readString();
  ASSERT_TRUE(iface.ok()) << iface.error().message();
  EXPECT_EQ(*iface, "org.bluez.Device1");
  auto props = m.readProps();
  ASSERT_TRUE(props.ok()) << props.error().message();
  EXPECT_EQ(get<std::string>(*props, "Name"), "Tapline 6AD5");
  // Asserted first, because the next line dereferences the result.
  ASSERT_TRUE(get<ObjectPath>(*props, "Adapter"));
  EXPECT_EQ(get<ObjectPath>(*props, "Adapter")->value, "/org/bluez/hci0");
  // Compared with true rather than tested for truth, as get() can also come back empty.
  EXPECT_EQ(get<bool>(*props, "Connected"), true);
  EXPECT_EQ(get<int16_t>(*props, "RSSI"), -52);
  EXPECT_EQ(get<uint16_t>(*props, "MTU"), 517);
  EXPECT_EQ(get<int32_t>(*props, "TxPower"), -70000);
  EXPECT_EQ(get<uint32_t>(*props, "Class"), 0x240404u);
  EXPECT_EQ(get<std::vector<uint8_t>>(*props, "Value"), (std::vector<uint8_t>{0x81, 0x00, 0xff}));
  EXPECT_EQ(get<std::vector<std::string>>(*props, "UUIDs"),
            (std::vector<std::string>{"6e400001", "6e400000"}));
  const Variant::Dict* data = props->at("ServiceData").dict();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->size(), 2u);
  EXPECT_EQ(data->count("6e400001"), 1u);
  // Asked for as another type, a property is absent; so is one never sent.
  EXPECT_FALSE(get<bool>(*props, "Name"));
  // Signed and unsigned 16-bit values aren't converted into each other, even where the number
  // would fit, as with 517 below.
  EXPECT_FALSE(get<uint16_t>(*props, "RSSI"));
  EXPECT_FALSE(get<int16_t>(*props, "MTU"));
  // An object path keeps its own type and doesn't pass for a string.
  EXPECT_FALSE(get<std::string>(*props, "Adapter"));
  EXPECT_FALSE(get<bool>(*props, "Paired"));
}

// Types we do not keep are stepped over, and what follows them still reads.
TEST_F(MessageReader, OtherTypesAreSkippedNotMisread) {
  struct Case {
    const char* name;
    std::function<void(sd_bus_message*)> append;  // one {sv} entry
  };
  // Every case puts its odd value under the key K, between two ordinary properties added in the
  // loop.
  const Case cases[] = {
      {"int64", [](sd_bus_message* s) { sd_bus_message_append(s, "{sv}", "K", "x", int64_t{7}); }},
      {"double", [](sd_bus_message* s) { sd_bus_message_append(s, "{sv}", "K", "d", 1.5); }},
      {"struct",
       [](sd_bus_message* s) { sd_bus_message_append(s, "{sv}", "K", "(is)", 3, "three"); }},
      {"manufacturer data",
       [](sd_bus_message* s) {
         // A map keyed by a 16-bit number, not by a string like the maps that are kept.
         sd_bus_message_append(s, "{sv}", "K", "a{qv}", 1, uint16_t{0x4c}, "s", "apple");
       }},
      {"variant in variant",
       [](sd_bus_message* s) { sd_bus_message_append(s, "{sv}", "K", "v", "s", "deep"); }},
      {"maps nested too deep",
       [](sd_bus_message* s) {
         // Five maps inside one another, under a, b, c, d and e, with a string at the bottom.
         sd_bus_message_append(s, "{sv}", "K", "a{sv}", 1, "a", "a{sv}", 1, "b", "a{sv}", 1, "c",
                               "a{sv}", 1, "d", "a{sv}", 1, "e", "s", "bottom");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sealed([&](sd_bus_message* s) {
      ASSERT_GE(sd_bus_message_append(s, "s", "org.bluez.Device1"), 0);
      ASSERT_GE(sd_bus_message_open_container(s, 'a', "{sv}"), 0);
      // Address comes before the odd entry and RSSI after it. Reading RSSI correctly shows that
      // the skip consumed exactly one value.
      ASSERT_GE(sd_bus_message_append(s, "{sv}", "Address", "s", "AA:BB:CC:DD:EE:FF"), 0);
      c.append(s);
      ASSERT_GE(sd_bus_message_append(s, "{sv}", "RSSI", "n", int16_t{-60}), 0);
      ASSERT_GE(sd_bus_message_close_container(s), 0);
      // Stands for the list of invalidated names that ends a PropertiesChanged body; readProps()
      // has to stop at the end of the map.
      ASSERT_GE(sd_bus_message_append(s, "as", 1, "Ignored"), 0);
    });
    ASSERT_TRUE(m.readString().ok());
    auto props = m.readProps();
    ASSERT_TRUE(props.ok()) << props.error().message();
    EXPECT_EQ(get<std::string>(*props, "Address"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(get<int16_t>(*props, "RSSI"), -60);
    // Compared as a std::string, since == on two char pointers would compare addresses.
    if (std::string(c.name) == "maps nested too deep") {
      // The outer maps are kept down to the bound; below it nothing.
      ASSERT_TRUE(props->count("K"));
    } else {
      // A skipped property leaves no entry at all, not an empty one.
      EXPECT_EQ(props->count("K"), 0u);
    }
  }
}

// A body of another shape than the one asked for is an error, not a guess.
TEST_F(MessageReader, MisshapenBodiesAreErrors) {
  struct Case {
    const char* name;
    std::function<void(sd_bus_message*)> fill;
  };
  // Each body starts with a valid string, so readString() succeeds and the failure must come from
  // readProps().
  const Case cases[] = {
      {"string map instead of variant map",
       [](sd_bus_message* s) {
         sd_bus_message_append(s, "s", "org.bluez.Device1");
         // The keys match but the values are plain strings, so the signature is a{ss} instead of
         // a{sv}.
         sd_bus_message_append(s, "a{ss}", 1, "Connected", "no");
       }},
      {"no map at all", [](sd_bus_message* s) { sd_bus_message_append(s, "s", "iface"); }},
      {"a number where the map goes",
       [](sd_bus_message* s) { sd_bus_message_append(s, "su", "iface", 5u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sealed(c.fill);
    ASSERT_TRUE(m.readString().ok());
    auto props = m.readProps();
    ASSERT_FALSE(props.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(props.error().message().rfind("D-Bus message: ", 0), 0u) << props.error().message();
  }
  // Reading past the end of a body is an error too, not an empty value.
  auto empty = sealed([](sd_bus_message*) {});
  EXPECT_FALSE(empty.readString().ok());
  EXPECT_FALSE(empty.readVariant().ok());
  // The text would be a valid path, but it was sent as a string; the type in the message decides,
  // not the content.
  auto notPath = sealed([](sd_bus_message* s) { sd_bus_message_append(s, "s", "/org/bluez"); });
  EXPECT_FALSE(notPath.readPath().ok());
}

// GetManagedObjects' reply: objects by path, their interfaces, their properties.
TEST_F(MessageReader, ManagedObjects) {
  auto m = sealed([](sd_bus_message* s) {
    ASSERT_GE(sd_bus_message_open_container(s, 'a', "{oa{sa{sv}}}"), 0);
    // The counts nest: 2 interfaces, the first with 0 properties and the second with 2. Modalias
    // is an int64, a type that isn't kept.
    ASSERT_GE(sd_bus_message_append(s, "{oa{sa{sv}}}", "/org/bluez/hci0", 2,
                                    "org.freedesktop.DBus.Introspectable", 0, "org.bluez.Adapter1",
                                    2, "Powered", "b", 1, "Modalias", "x", int64_t{1}),
              0);
    ASSERT_GE(sd_bus_message_append(s, "{oa{sa{sv}}}", "/org/bluez/hci0/dev_AA/service0010", 1,
                                    "org.bluez.GattService1", 2, "Device", "o",
                                    "/org/bluez/hci0/dev_AA", "UUID", "s", "6e400001"),
              0);
    ASSERT_GE(sd_bus_message_close_container(s), 0);
  });
  auto objects = m.readObjects();
  ASSERT_TRUE(objects.ok()) << objects.error().message();
  ASSERT_EQ(objects->size(), 2u);
  const Ifaces& adapter = objects->at("/org/bluez/hci0");
  EXPECT_EQ(adapter.size(), 2u);
  // An interface without properties is still listed, so its presence can be tested.
  EXPECT_TRUE(adapter.at("org.freedesktop.DBus.Introspectable").empty());
  const Props& powered = adapter.at("org.bluez.Adapter1");
  EXPECT_EQ(get<bool>(powered, "Powered"), true);
  // The skipped value doesn't disturb the object that follows, whose properties are checked next.
  EXPECT_EQ(powered.count("Modalias"), 0u);
  const Props& service =
      objects->at("/org/bluez/hci0/dev_AA/service0010").at("org.bluez.GattService1");
  ASSERT_TRUE(get<ObjectPath>(service, "Device"));
  EXPECT_EQ(get<ObjectPath>(service, "Device")->value, "/org/bluez/hci0/dev_AA");
  EXPECT_EQ(get<std::string>(service, "UUID"), "6e400001");
}

// What the writer puts in a message reads back as it went in; a type the transport
// never sends is refused.
TEST_F(MessageReader, WrittenOptionsReadBack) {
  auto m = blank();
  // The explicit length 3 is needed because the middle byte is zero, where a plain C string would
  // end.
  ASSERT_TRUE(m.appendBytes(std::string("\x01\x00\xfe", 3)).ok());
  ASSERT_TRUE(m.appendProps({{"UUIDs", Variant(std::vector<std::string>{"a", "b"})},
                             {"Transport", Variant(std::string("le"))},
                             {"DuplicateData", Variant(true)}})
                  .ok());
  // An empty map still has to be written as an empty array; otherwise the second readProps() below
  // would find nothing to read.
  ASSERT_TRUE(m.appendProps({}).ok());
  reread(m);
  const void* bytes = nullptr;
  size_t size = 0;
  // Read with libsystemd itself, so the bytes are checked independently of Message. The pointer
  // refers to memory inside the message, valid while m lives.
  ASSERT_GE(sd_bus_message_read_array(m.raw(), 'y', &bytes, &size), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), std::string("\x01\x00\xfe", 3));
  auto props = m.readProps();
  ASSERT_TRUE(props.ok()) << props.error().message();
  EXPECT_EQ(get<std::vector<std::string>>(*props, "UUIDs"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get<std::string>(*props, "Transport"), "le");
  EXPECT_EQ(get<bool>(*props, "DuplicateData"), true);
  auto none = m.readProps();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // The reader accepts an int16, as RSSI shows above, but the writer refuses one.
  auto refused = blank();
  EXPECT_FALSE(refused.appendProps({{"RSSI", Variant(int16_t{-1})}}).ok());
}

// Without a usable libsystemd, Bluetooth says what is missing, on every use.
TEST(SdBusLibrary, BluetoothWithoutLibsystemdSaysWhatIsMissing) {
  struct Case {
    const char* file;
    const char* why;  // part of the reason
  };
  // The two cases fail at different stages. The first file can't be opened; the second is the C
  // maths library, which opens but lacks sd_bus_new, the first symbol bound. The reason therefore
  // names the file in one case and the symbol in the other.
  for (const Case& c : {Case{"libsystemd-missing.so.0", "libsystemd-missing.so.0"},
                        Case{"libm.so.6", "sd_bus_new"}}) {
    SCOPED_TRACE(c.file);
    // Changes a setting shared by the whole process, so it also affects tests that run later until
    // it is set back.
    useSdBusLibrary(c.file);
    BLE ble;
    auto scan = ble.Scan(base::Context::background(), std::chrono::milliseconds(10));
    ASSERT_FALSE(scan.ok());
    const std::string& msg = scan.error().message();
    // Only the start is compared, as the loader's own wording follows it.
    EXPECT_EQ(msg.rfind("bluetooth unavailable: Bluetooth needs libsystemd (" +
                            std::string(c.file) + "), which could not be loaded (",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    EXPECT_NE(msg.find("install it with your system's package manager"), std::string::npos);
    auto conn = ble.Connect(base::Context::background(), Found{"Tapline 6AD5"});
    ASSERT_FALSE(conn.ok());
    // The second use fails with the same text, so the first failure leaves no half-loaded table
    // behind.
    EXPECT_EQ(conn.error().message(), msg);
  }
  // Restores the default for later tests. The check that follows shows that failed loads of other
  // files don't block a good one.
  useSdBusLibrary("");
  EXPECT_TRUE(sdBusApi().ok());
}

}  // namespace
}  // namespace tapline::carrier::bluez
