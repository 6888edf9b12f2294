// Result: a value or an error; reading the value of an error stops the process in every build.
#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Result converts implicitly from both sides: a plain string becomes the value, an Error the
// failure.
orv::Result<std::string> parsed(bool ok) {
  if (ok) return std::string("value");
  return orv::Error("Test", 7, "no value here");
}

orv::Result<void> done(bool ok) {
  // Empty braces build the success state of a Result<void>, which has no value to carry.
  if (ok) return {};
  return orv::Error("Test", 8, "not done");
}

TEST(ResultTest, ValuesAndErrors) {
  auto good = parsed(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_EQ(parsed(true).value(), "value");
  auto bad = parsed(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), orv::Error("Test", 7, "no value here"));

  EXPECT_TRUE(done(true).ok());
  auto notDone = done(false);
  ASSERT_FALSE(notDone);
  EXPECT_EQ(notDone.error().code, 8);
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
  // The threadsafe style runs the test binary anew for each death test instead of continuing in a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is a regular expression matched against the child's stderr, so the literal
  // parentheses are escaped.
  EXPECT_DEATH((void)parsed(false).value(), "value\\(\\) on a failed Result \\(Test 7: no value here\\)");
  EXPECT_DEATH((void)*parsed(false), "on a failed Result");
  EXPECT_DEATH((void)parsed(true).error(), "error\\(\\) on a successful Result");
  EXPECT_DEATH(done(false).value(), "value\\(\\) on a failed Result \\(Test 8: not done\\)");
}

}  // namespace
