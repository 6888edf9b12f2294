/*
 * Checks the directory lookups against a controlled environment, and the making, printing and
 * parsing of UUIDs. The path tests change real process variables through EnvGuard, which restores
 * them when each test's scope ends, so one test's settings do not leak into the next. The UUID
 * tests go both ways between text and bytes, and finish by trying every byte value at each
 * position of a valid text against an expectation worked out separately.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"

using namespace orv;

namespace {

// Sets or unsets environment variables for one scope and puts the old values back afterwards.
class EnvGuard {
 public:
  // A value of nullopt unsets the variable, which is different from setting it to an empty string.
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name saves the old value. A second set would otherwise record the
    // test's own value, and the destructor would restore that instead.
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      // getenv returns a pointer into the environment, which a later setenv may invalidate, so the
      // text is copied here.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Runs also when an ASSERT leaves the test early, since that is a plain return from the test
  // body.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // The value each touched variable had before the first change; nullopt records that it was not
  // set at all, so it is unset again rather than left empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

const char* const kXdgVariables[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

}  // namespace

TEST(Paths, XdgDefaultsBelowHomeWhenTheVariablesAreUnset) {
  EnvGuard env;
  env.set("HOME", "/home/someone");
  // All four are cleared because the machine running the test may have its own values, which would
  // replace the defaults below HOME.
  for (const char* v : kXdgVariables) env.set(v, std::nullopt);
  EXPECT_EQ(paths::home(), "/home/someone");
  EXPECT_EQ(paths::dataHome(), "/home/someone/.local/share");
  EXPECT_EQ(paths::configHome(), "/home/someone/.config");
  EXPECT_EQ(paths::cacheHome(), "/home/someone/.cache");
  EXPECT_EQ(paths::stateHome(), "/home/someone/.local/state");
  EXPECT_EQ(paths::applicationSupport(), "/home/someone/.local/share/Orvalo");
  EXPECT_EQ(paths::appGroupContainer(), "/home/someone/.local/share/Orvalo/Group");
  EXPECT_EQ(paths::caches(), "/home/someone/.cache/Orvalo");
  EXPECT_EQ(paths::logs(), "/home/someone/.local/state/Orvalo/Logs");
  EXPECT_EQ(paths::preferences(), "/home/someone/.config/Orvalo");

  // Empty or relative values do not count, as the base-directory rules say.
  env.set("XDG_DATA_HOME", "");
  env.set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(paths::dataHome(), "/home/someone/.local/share");
  EXPECT_EQ(paths::caches(), "/home/someone/.cache/Orvalo");
}

TEST(Paths, VariablesAreReadAtEachCall) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("XDG_CACHE_HOME", "/x/cache");
  env.set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(paths::appGroupContainer(), "/x/data/Orvalo/Group");
  EXPECT_EQ(paths::preferences(), "/x/config/Orvalo");
  EXPECT_EQ(paths::caches(), "/x/cache/Orvalo");
  EXPECT_EQ(paths::logs(), "/x/state/Orvalo/Logs");
  // Changed halfway through one test: a lookup that cached its first answer would still give
  // /x/data here.
  env.set("XDG_DATA_HOME", "/y");
  EXPECT_EQ(paths::applicationSupport(), "/y/Orvalo");

  env.set("TMPDIR", "/some/tmp");
  EXPECT_EQ(paths::temporary(), "/some/tmp");
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(paths::temporary(), "/tmp");
}

TEST(Paths, HomeFallsBackToTheUserDatabase) {
  EnvGuard env;
  env.set("HOME", std::nullopt);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(paths::home(), pw->pw_dir);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  std::string expectedHome = pw->pw_dir;
  // Avoids expecting a missing or doubled slash: "/root" gives "/root/.config", while a home of
  // "/" gives "/.config".
  if (expectedHome.back() != '/') expectedHome += '/';
  EXPECT_EQ(paths::configHome(), expectedHome + ".config");
}

TEST(UUID, NewUUIDsAreRandomVersion4InUpperCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = newUUIDString();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(s[j], '-') << s;
      else
        EXPECT_TRUE((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'A' && s[j] <= 'F')) << s;
    }
    // Position 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(s[14], '4') << s;
    // Position 19 opens the fourth group. Its two top bits must be 10, which leaves 8, 9, A or B
    // as the digit.
    EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos) << s;
    auto parsed = parseUUID(s);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(uuidString(*parsed), s);
    seen.insert(s);
  }
  // A set drops duplicates, so a size of 200 means that no value came twice.
  EXPECT_EQ(seen.size(), 200u);
  UUIDBytes b = newUUIDBytes();
  // The same two marks in the raw bytes: the high half of byte 6 is the version, and the mask 0xC0
  // keeps the two variant bits of byte 8.
  EXPECT_EQ(b[6] >> 4, 4);
  EXPECT_EQ(b[8] & 0xC0, 0x80);
}

TEST(UUID, ParsesOnlyTheExactTextForm) {
  UUIDBytes expected = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  for (const char* text : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
                           "123e4567-E89B-12d3-A456-426614174000"}) {
    auto parsed = parseUUID(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  // Parsing takes either case and even a mix, but printing gives upper case only.
  EXPECT_EQ(uuidString(expected), "123E4567-E89B-12D3-A456-426614174000");
  // Any version is accepted; the form is what counts.
  EXPECT_TRUE(parseUUID("00000000-0000-0000-0000-000000000000"));

  const char* invalid[] = {
      "",
      "123e4567-e89b-12d3-a456-42661417400",     // 35 characters
      "123e4567-e89b-12d3-a456-4266141740000",   // 37 characters
      "123e4567e89b12d3a456426614174000",        // no dashes
      "{123e4567-e89b-12d3-a456-426614174000}",  // braces
      "123e4567-e89b-12d3-a456-42661417400g",    // not hex
      "123e4567-e89b-12d3-a456_426614174000",    // wrong separator
      "123e456-7e89b-12d3-a456-426614174000",    // dash misplaced
      " 23e4567-e89b-12d3-a456-426614174000",    // space
      "+23e4567-e89b-12d3-a456-426614174000",
      "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
  };
  for (const char* text : invalid) EXPECT_FALSE(parseUUID(text)) << text;

  // Every byte value at every place of a valid text: a value exactly where the form still holds (a digit
  // of either case where a digit goes, the dash where a dash goes), and then the digits as written.
  const std::string valid = "123e4567-e89b-12d3-a456-426614174000";
  // The value of a hex digit in either case, or -1 for any other byte. It is written out here so
  // that the expectation does not depend on the parser under test.
  const auto digit = [](int c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    for (int c = 0; c < 256; ++c) {
      std::string text = valid;
      text[at] = static_cast<char>(c);
      const auto parsed = parseUUID(text);
      // A dash position accepts nothing but the dash, and a digit position accepts no dash.
      const bool holds = dash ? c == '-' : digit(c) >= 0;
      ASSERT_EQ(parsed.has_value(), holds) << "byte " << c << " at " << at;
      if (!parsed) continue;
      // Starts from the bytes of the unchanged text, so only the half byte that was replaced has
      // to be patched.
      UUIDBytes read = expected;
      if (!dash) {
        // The byte the place belongs to: its digits start at an even offset within its dash-free group.
        std::size_t digits = 0;
        // Counts the digits before this position by skipping the four dashes; at position 10 that
        // makes 9.
        for (std::size_t i = 0; i < at; ++i) digits += !(i == 8 || i == 13 || i == 18 || i == 23);
        const std::size_t byte = digits / 2;
        const int value = digit(c);
        // An even count means the high half of the byte, an odd one the low half. At position 10
        // the count is 9, so byte 4 is meant, and the digit 0 turns its 0xe8 into 0xe0.
        read[byte] = static_cast<std::uint8_t>(digits % 2 == 0 ? (value << 4) | (read[byte] & 0x0f)
                                                               : (read[byte] & 0xf0) | value);
      }
      ASSERT_EQ(*parsed, read) << "byte " << c << " at " << at;
    }
  }
}
