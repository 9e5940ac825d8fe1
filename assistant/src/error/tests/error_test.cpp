/*
 * Pins down the error contract that the page relies on: the number and name of each kind, the
 * exact JSON text of an error, and what happens to its detail. The last part runs small helper
 * functions through TRY and TRY_STATUS to show that an AppError travels up through nested calls
 * unchanged.
 */
#include "rudix/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace rudix::error {
namespace {

// The contract with the page: numeric value and serialised name of every kind.
TEST(ErrorKindTest, NamesAndNumbersFollowTheFixedOrder) {
  // Written out by hand instead of derived from the enum, so that reordering or renaming a kind
  // fails here.
  const std::pair<int, std::string_view> table[] = {
      {0, "no_device"},          {1, "multiple_devices"},       {2, "unsupported_chip"},
      {3, "port_busy"},          {4, "driver_missing"},         {5, "cable_or_disconnect"},
      {6, "bootloader_timeout"}, {7, "checksum_mismatch"},      {8, "flash_failed"},
      {9, "flash_cancelled"},    {10, "bluetooth_denied"},      {11, "bluetooth_off"},
      {12, "pair_window_closed"}, {13, "not_paired"},           {14, "board_busy"},
      {15, "bluetooth_slots_held"}, {16, "not_mirroring"},      {17, "pointer_not_found"},
      {18, "assistive_menu_missing"}, {19, "decoder_missing"},  {20, "wifi_join_failed"},
      {21, "config_unparseable"}, {22, "config_write_failed"},  {23, "client_not_installed"},
      {24, "android_screen_unsupported"}, {25, "internal"},   {26, "port_permission"},
  };
  // A kind added to the count but not to this table stops the test before the loop.
  ASSERT_EQ(std::size(table), static_cast<std::size_t>(kErrorKindCount));
  for (auto [number, name] : table) {
    auto kind = static_cast<ErrorKind>(number);
    EXPECT_EQ(kind_name(kind), name) << number;
    // The name must lead back to the same number, which also shows that no two kinds share a name.
    auto back = parse_kind(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(static_cast<int>(*back), number) << name;
    EXPECT_EQ(nlohmann::json(kind), nlohmann::json(std::string(name)));
  }
  EXPECT_EQ(sizeof(ErrorKind), 1u);
}

TEST(ErrorKindTest, ReadingIsExactAndCaseSensitive) {
  EXPECT_EQ(parse_kind("internal"), ErrorKind::Internal);
  // Near misses: wrong case, a trailing space, nothing at all, and a hyphen for the underscore.
  for (std::string_view bad : {"Internal", "INTERNAL", "internal ", "", "no-device", "unknown"}) {
    EXPECT_FALSE(parse_kind(bad).has_value()) << bad;
  }
}

TEST(ErrorKindTest, JsonReadingRejectsUnknownNamesAndNonStrings) {
  EXPECT_EQ(nlohmann::json("port_busy").get<ErrorKind>(), ErrorKind::PortBusy);
  EXPECT_THROW(nlohmann::json("Internal").get<ErrorKind>(), nlohmann::json::type_error);
  // 25 is the number of Internal, but JSON carries names only, so even a valid number is refused.
  EXPECT_THROW(nlohmann::json(25).get<ErrorKind>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json(nullptr).get<ErrorKind>(), nlohmann::json::type_error);
}

TEST(AppErrorTest, SerialisesKindThenDetail) {
  struct Case {
    AppError err;
    std::string want;
  };
  // The cases cover an empty detail, quotes that need escaping, and non-ASCII text that must stay
  // unescaped.
  const Case cases[] = {
      {AppError::make(ErrorKind::ChecksumMismatch), R"({"kind":"checksum_mismatch","detail":""})"},
      {AppError::make(ErrorKind::PortBusy, "Resource busy: \"/dev/ttyACM0\""),
       R"({"kind":"port_busy","detail":"Resource busy: \"/dev/ttyACM0\""})"},
      {AppError::make(ErrorKind::NotPaired, "配对"), R"({"kind":"not_paired","detail":"配对"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.err), c.want);
    EXPECT_EQ(rejection_text(c.err), c.want);
    // This conversion goes through the to_json hook and must give the same text as the two
    // functions above.
    nlohmann::ordered_json j = c.err;
    EXPECT_EQ(j.dump(), c.want);
  }
}

TEST(AppErrorTest, DetailThatIsNotUtf8StillCarriesTheKind) {
  // The byte 0xFF never occurs in UTF-8. It comes out as U+FFFD, whose three bytes are EF BF BD,
  // and the text around it survives.
  auto err = AppError::make(ErrorKind::FlashFailed, std::string("bad \xff byte"));
  auto text = rejection_text(err);
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["kind"], "flash_failed");
  EXPECT_EQ(parsed["detail"], "bad \xEF\xBF\xBD byte");
}

TEST(AppErrorTest, MakeCopiesTheDetail) {
  std::string text = "serial: gone";
  auto err = AppError::make(ErrorKind::CableOrDisconnect, text);
  // Changing the source afterwards shows that the error holds its own copy.
  text[0] = 'X';
  EXPECT_EQ(err.detail, "serial: gone");
  EXPECT_EQ(err.kind, ErrorKind::CableOrDisconnect);
}

TEST(AppErrorTest, IoErrorsBecomeInternalWithoutTheSystemsWording) {
  auto fromCode = AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(fromCode, AppError::make(ErrorKind::Internal));
  EXPECT_EQ(fromCode.detail, "");
  auto fromBase = AppError::from_io(base::Error("open /x: Permission denied"));
  EXPECT_EQ(fromBase, AppError::make(ErrorKind::Internal));
}

// Fails on odd numbers, which gives the helpers below a failure at a chosen depth.
Result<int> half(int n) {
  if (n % 2 != 0) return fail(ErrorKind::UnsupportedChip);
  return n / 2;
}

Result<int> quarter(int n) {
  TRY(int h, half(n));
  TRY(int q, half(h));
  return q;
}

// Drops the halved value and passes on only success or the error.
Status checkEven(int n) {
  TRY_STATUS(half(n));
  return ok();
}

TEST(ResultTest, TryPassesTheFirstErrorUp) {
  EXPECT_EQ(quarter(12).value(), 3);
  // half(6) gives 3 and half(3) fails, so the error comes from the second TRY; 12 passes both, as
  // 6 and then 3.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::UnsupportedChip);
  EXPECT_TRUE(checkEven(4).ok());
  EXPECT_EQ(checkEven(5).error().kind, ErrorKind::UnsupportedChip);
}

}  // namespace
}  // namespace rudix::error
