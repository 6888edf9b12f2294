/*
 * Pins down the order of keys in Map, the number kinds and conversions of Value, and the handling
 * of fractions and early years in Date.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Value.h"

using namespace orv;

TEST(Value, MapKeepsInsertionOrderAndReplacesInPlace) {
  Map m{{"b", 1}, {"a", 2}};
  m.set("c", 3);
  m.set("b", "x");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.get("b").string(), "x");
  EXPECT_TRUE(m.get("missing").isNull());
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(m.size(), 2u);
}

TEST(Value, NumbersConvertBetweenKinds) {
  EXPECT_EQ(Value(true).toInt(), 1);
  EXPECT_EQ(Value(2.9).toInt(), 2);
  EXPECT_DOUBLE_EQ(Value(3).toDouble(), 3.0);
  EXPECT_EQ(Value(18446744073709551615ull).type(), Value::Type::UInteger);
  // An unsigned number that fits the signed range is stored as Integer.
  EXPECT_EQ(Value(5ull).type(), Value::Type::Integer);
  EXPECT_EQ(Value("x").toInt(), 0);
}

TEST(Value, DatesKeepFullRangeAndTruncateFractions) {
  Date d = Date::fromUnixTime(-1.25);
  // Seconds round down and the nanoseconds count forward: -2 + 0.75 is -1.25.
  EXPECT_EQ(d.seconds, -2);
  EXPECT_EQ(d.nanoseconds, 750000000u);
  Date far{-62135596800LL, 0};  // year 1
  EXPECT_EQ(Value(far).date(), far);
}
