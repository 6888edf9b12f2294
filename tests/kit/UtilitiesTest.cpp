/*
 * Checks the small helpers of kit/QNUtilities.h: lenient readings of orv::Value, attached objects,
 * error matching, uptime and button texts. The guards give no value for types they cannot convert,
 * while the plain number readings fall back to false or zero. Most tests stand alone, but the
 * button texts are settings that outlive a test, so the test that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "kit/QNUtilities.h"

TEST(Guards, IntegerAndStringGuards) {
  // Reads the leading number and ignores the rest. Text without a number still gives 0, whereas an
  // array or a null gives no value, so callers can tell a wrong type from a poor text.
  EXPECT_EQ(QNUtilIntegerValueNumberGuard(orv::Value("12abc")), orv::Value(12));
  EXPECT_EQ(QNUtilIntegerValueNumberGuard(orv::Value("abc")), orv::Value(0));
  EXPECT_EQ(QNUtilIntegerValueNumberGuard(orv::Value("  -7")), orv::Value(-7));
  EXPECT_EQ(QNUtilIntegerValueNumberGuard(orv::Value(4.5)), orv::Value(4.5));  // a number stays as it is
  EXPECT_EQ(QNUtilIntegerValueNumberGuard(orv::Value(orv::Array{})), std::nullopt);
  EXPECT_EQ(QNUtilIntegerValueNumberGuard(orv::Value()), std::nullopt);

  EXPECT_EQ(QNUtilStringGuard(orv::Value(3.5)), "3.5");
  EXPECT_EQ(QNUtilStringGuard(orv::Value(42)), "42");
  EXPECT_EQ(QNUtilStringGuard(orv::Value(true)), "1");
  EXPECT_EQ(QNUtilStringGuard(orv::Value("x")), "x");
  EXPECT_EQ(QNUtilStringGuard(orv::Value(orv::Map{})), std::nullopt);
  EXPECT_EQ(QNUtilStringGuard(orv::Value()), std::nullopt);

  EXPECT_FALSE(QN_notNull(orv::Value()));
  // A zero is a value like others; only a null counts as missing.
  EXPECT_TRUE(QN_notNull(orv::Value(0)));
}

TEST(Guards, NumberReadingsOfValues) {
  // The three readings are independent of each other: "yes" is true and yet 0 as a number, and
  // "2.75kg" is 2 as an integer because the fraction is cut off, not rounded.
  struct Case {
    orv::Value value;
    bool b;
    std::int64_t i;
    double d;
  };
  const std::vector<Case> cases = {
      {orv::Value("1"), true, 1, 1},
      {orv::Value("  yes"), true, 0, 0},
      {orv::Value("-0009"), true, -9, -9},
      {orv::Value("0"), false, 0, 0},
      {orv::Value("no"), false, 0, 0},
      {orv::Value("2.75kg"), true, 2, 2.75},
      {orv::Value(2.9), true, 2, 2.9},
      {orv::Value(false), false, 0, 0},
      {orv::Value(orv::Date{}), false, 0, 0},
      {orv::Value(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debugDescription());
    EXPECT_EQ(QNValueBoolValue(c.value), c.b);
    EXPECT_EQ(QNValueIntegerValue(c.value), c.i);
    EXPECT_DOUBLE_EQ(QNValueDoubleValue(c.value), c.d);
  }
  EXPECT_EQ(QNStringIntegerValue("99999999999999999999"), std::numeric_limits<std::int64_t>::max());
  // The smallest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(QNStringIntegerValue("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

TEST(ObjectHelpers, ForLoopAddressAndAttachedValue) {
  std::vector<std::int64_t> seen;
  QN_forLoop(3, [&](std::int64_t i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  // A count of zero or less runs the block not once, so the size stays 3.
  QN_forLoop(0, [&](std::int64_t) { seen.push_back(-1); });
  QN_forLoop(-2, [&](std::int64_t) { seen.push_back(-1); });
  EXPECT_EQ(seen.size(), 3u);

  int x = 0;
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(QN_addressToHexString(&x).rfind("0x", 0), 0u);

  struct Connection : QNAssociatedObjectHolder {};
  Connection c;
  EXPECT_EQ(c.QN_associatedObject(), nullptr);
  auto ctx = std::make_shared<int>(5);
  c.QN_setAssociatedObject(ctx);
  std::weak_ptr<int> watch = ctx;
  ctx.reset();
  EXPECT_FALSE(watch.expired());  // the strong form owns the value
  EXPECT_EQ(*std::static_pointer_cast<int>(c.QN_associatedObject()), 5);

  auto weakValue = std::make_shared<int>(6);
  // The strong and the weak form share one slot: setting the weak value releases the strong one.
  // Once the weak value dies, the getter returns null and not a dangling pointer.
  c.QN_setAssociatedObjectWeak(weakValue);
  EXPECT_TRUE(watch.expired());  // replaced
  EXPECT_EQ(*std::static_pointer_cast<int>(c.QN_associatedObject()), 6);
  weakValue.reset();
  EXPECT_EQ(c.QN_associatedObject(), nullptr);

  EXPECT_FALSE(QNUtilDeviceModel().empty());

  const auto email = QNUtilEmailCharacterSet();
  // Letters and digits of other scripts count as well, here é, a Chinese character and an Arabic
  // digit.
  for (char32_t ch : {U'a', U'Z', U'7', U'@', U'.', U'+', U'~', U'é', U'名', U'٣'}) EXPECT_TRUE(email(ch)) << int(ch);
  for (char32_t ch : {U' ', U',', U'(', U'"', U'<', U'\n'}) EXPECT_FALSE(email(ch)) << int(ch);
}

TEST(Errors, DomainAndCode) {
  orv::Error e("VTStoreErrorDomain", 5, "The vault is damaged.");
  // Domain and code both have to match, since codes are only unique within their domain.
  EXPECT_TRUE(QN_isErrorInDomain(e, "VTStoreErrorDomain", 5));
  EXPECT_FALSE(QN_isErrorInDomain(e, "VTStoreErrorDomain", 4));
  EXPECT_FALSE(QN_isErrorInDomain(e, "QNSimpleError", 5));
}

TEST(Uptime, ElapsedTests) {
  const std::uint64_t now = QNSystemUptimeInMilliseconds();
  // Stops the test on a machine that has only just started, where now - 1500 could wrap below zero
  // in unsigned arithmetic.
  ASSERT_GT(now, 2000u);
  EXPECT_TRUE(QNSystemUptimeElapsedMoreThanInSeconds(now - 1500, 1));
  EXPECT_FALSE(QNSystemUptimeElapsedMoreThanInSeconds(now - 1500, 2));
  EXPECT_TRUE(QNSystemUptimeElapsedMoreThanInMilliseconds(now - 1500, 1000));
  // The start lies in the future. A plain unsigned subtraction would wrap to a huge elapsed time
  // and answer true.
  EXPECT_FALSE(QNSystemUptimeElapsedMoreThanInMilliseconds(now + 10000, 1000));
  EXPECT_GE(QNSystemUptimeInMicroseconds() / 1000, now);
}

TEST(ButtonTexts, DefaultsAndReplacement) {
  EXPECT_EQ(QNLocalizedStringGeneralOK(), "OK");
  EXPECT_EQ(QNLocalizedStringGeneralCancel(), "Cancel");
  EXPECT_EQ(QNLocalizedStringGeneralError(), "Error");
  EXPECT_EQ(QNLocalizedStringGeneralDelete(), "Delete");
  EXPECT_EQ(QNLocalizedStringGeneralCopy(), "Copy");
  EXPECT_EQ(QNLocalizedStringGeneralReorder(), "Reorder");
  QNLocalizedStringSetGeneralCancel("Abbrechen");
  EXPECT_EQ(QNLocalizedStringGeneralCancel(), "Abbrechen");
  // Restores the default, because the replaced text would otherwise show up in later tests of the
  // same process.
  QNLocalizedStringSetGeneralCancel("Cancel");
}
