// One-time codes from otpauth URLs and bare Base32 secrets, checked against oathtool run while the test runs
// and against the published RFC 6238 vectors; the period of a source; and the editor's validity test.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "vault/VTOneTimePassword.h"

namespace {

using orv::test::runCommand;
using orv::test::shellQuote;
using Clock = std::chrono::system_clock;

// Base32 of the RFC 6238 keys: 20, 32 and 64 bytes of "1234567890..." for SHA-1, SHA-256 and SHA-512.
const std::string kKeySHA1 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 32 bytes are 256 bits, which take 52 Base32 characters and four "=" to fill the last group of
// eight. The 20-byte key needs no padding and the 64-byte key needs one "=", so the three keys
// also differ in how they end.
const std::string kKeySHA256 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
const std::string kKeySHA512 =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA=";

// Seconds convert to the clock's finer tick without loss, so no cast is needed here. unixNow()
// goes the other way and needs one.
Clock::time_point at(std::int64_t unixSeconds) { return Clock::time_point(std::chrono::seconds(unixSeconds)); }

// The cast drops the fraction of the current second, which gives the whole seconds that oathtool's
// --now takes.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// oathtool's TOTP for a Base32 secret (canonical form, as oathtool wants it).
std::string oathtool(const std::string& secret, const std::string& algorithm, int digits, int period,
                     std::int64_t unixSeconds) {
  // For the row rfc_sha1_59 this becomes "oathtool --totp=sha1 --digits=8 --time-step-size=30s
  // --now=@59 -b" and the quoted secret. The "@" marks the time as seconds since 1970, so the
  // result doesn't depend on the machine's time zone.
  const std::string command = "oathtool --totp=" + algorithm + " --digits=" + std::to_string(digits) +
                              " --time-step-size=" + std::to_string(period) + "s --now=@" +
                              std::to_string(unixSeconds) + " -b " + shellQuote(secret);
  // Starting at -1 makes the check below fail if the status is never filled in.
  int status = -1;
  std::string out = runCommand(command, &status);
  // A failed run is reported with its command but doesn't end the test here. The function still
  // returns whatever was printed, so the table test checks the length before it goes on.
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Lower case, in blank-separated groups of four, padding kept.
std::string userTyped(const std::string& secret) {
  std::string out;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // The test on i > 0 keeps a blank from coming first. "JBFHX9CSUMMI2IFV" becomes "jbsw y3dp
    // ehpk 3pxp", and "MY======" becomes "my== ====", so blanks can also fall inside the padding.
    if (i > 0 && i % 4 == 0) out += ' ';
    const char c = secret[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// One row of the code table. Zero and nullptr leave a parameter out of the URL, while the test
// fills in the default for oathtool; the secret keeps its padding because oathtool gets it
// unchanged.
struct CodeCase {
  const char* name;
  std::string secret;     // canonical Base32
  const char* algorithm;  // URL value, nullptr to leave it out (SHA1)
  int digits;             // 0 leaves it out (6)
  int period;             // 0 leaves it out (30)
  std::int64_t time;
  const char* rfcVector = nullptr;  // the published RFC 6238 code, where there is one
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for the parameter,
// not its raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

// Turns the URL's spelling into the lower-case name given to oathtool, so "Sha512" becomes
// "sha512" and a missing name becomes "sha1". The table test also uses it to find the rows that a
// bare secret can stand for.
std::string oathAlgorithm(const char* urlName) {
  if (!urlName) return "sha1";
  std::string s(urlName);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes its argument by value and shortens that copy, so the shared key constants stay padded. A
// text of nothing but "=" ends up empty.
std::string withoutPadding(std::string secret) {
  while (!secret.empty() && secret.back() == '=') secret.pop_back();
  return secret;
}

// Every character of the text as a %XX escape (upper-case hex digits).
std::string percentEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Without the unsigned type, a byte above 0x7F could be negative and index in front of the
    // digit table.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    // The high four bits give the first digit and the low four the second: "=" is 0x3D and becomes
    // "%3D", "8" is 0x38 and becomes "%38".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

// The ways a URL may carry the same secret and parameters.
enum class URLSpelling { Unpadded, Padded, PercentEncoded };

// Builds the URL for one row in one spelling. Only values are escaped; parameter names and the
// label are the same in all three spellings.
std::string otpauthURL(const CodeCase& c, URLSpelling spelling) {
  auto value = [spelling](const std::string& text) {
    return spelling == URLSpelling::PercentEncoded ? percentEncoded(text) : text;
  };
  // PercentEncoded keeps the padding, which then arrives as "%3D". Padded puts a raw "=" inside
  // the value, the same character that parts a name from its value.
  const std::string secret = spelling == URLSpelling::Unpadded ? withoutPadding(c.secret) : c.secret;
  std::string url = "otpauth://totp/ACME%20Co:alice@example.com?secret=" + value(secret) + "&issuer=ACME";
  // A parameter the row leaves out is missing from the URL altogether, not sent empty, so these
  // rows test the defaults themselves. The row defaults_2020 carries only the secret and the
  // issuer.
  if (c.algorithm) url += "&algorithm=" + value(c.algorithm);
  if (c.digits) url += "&digits=" + value(std::to_string(c.digits));
  if (c.period) url += "&period=" + value(std::to_string(c.period));
  return url;
}

// The rows copy the key strings during static initialisation, which runs from top to bottom within
// a file, so the keys must stay defined above this table. Times are chosen around period edges
// too: 299 with a period of 300 still has time counter 0, and 1577836829 is the last second of its
// 30-second period.
const std::vector<CodeCase> kCodeCases = {
    // The RFC 6238 appendix B table, 8 digits, 30 seconds.
    {"rfc_sha1_59", kKeySHA1, "SHA1", 8, 30, 59, "94287082"},
    {"rfc_sha256_59", kKeySHA256, "SHA256", 8, 30, 59, "46119246"},
    {"rfc_sha512_59", kKeySHA512, "SHA512", 8, 30, 59, "90693936"},
    {"rfc_sha1_1111111109", kKeySHA1, "SHA1", 8, 30, 1111111109, "07081804"},
    {"rfc_sha256_1111111111", kKeySHA256, "SHA256", 8, 30, 1111111111, "67062674"},
    {"rfc_sha512_1234567890", kKeySHA512, "SHA512", 8, 30, 1234567890, "93441116"},
    {"rfc_sha1_2000000000", kKeySHA1, "SHA1", 8, 30, 2000000000, "69279037"},
    // Far dates (the clock's time points reach the year 2262).
    {"sha256_year_2255", kKeySHA256, "SHA256", 8, 30, 9000000000},
    {"sha512_year_2255", kKeySHA512, "SHA512", 8, 30, 9000000001},
    // Defaults left out of the URL.
    {"defaults_2020", kKeySHA1, nullptr, 0, 0, 1577836800},
    {"defaults_short_key", "JBFHX9CSUMMI2IFV", nullptr, 0, 0, 1700000000},
    {"defaults_padded_key_11_bytes", "GEZDGNBVGY3TQOJQGE======", nullptr, 0, 0, 1600000015},
    {"defaults_padded_key_13_bytes", "GEZDGNBVGY3TQOJQGEZDG===", nullptr, 0, 0, 1234567890},
    {"defaults_3_byte_key", "AD7RA===", nullptr, 0, 0, 1000000000},
    {"defaults_1_byte_key", "MY======", nullptr, 0, 0, 1577836800},
    // Algorithms, digit counts and periods.
    {"sha256_8_digits_60s", kKeySHA256, "SHA256", 8, 60, 1577836800},
    {"sha256_lower_case_name", kKeySHA256, "sha256", 6, 30, 1577836829},
    {"sha512_6_digits_45s", kKeySHA512, "SHA512", 6, 45, 1609459199},
    {"sha512_mixed_case_name", kKeySHA512, "Sha512", 8, 90, 1893456000},
    {"sha1_7_digits", kKeySHA1, "SHA1", 7, 30, 1700000001},
    {"sha1_period_1", kKeySHA1, nullptr, 6, 1, 1700000002},
    {"sha1_period_300", "JBFHX9CSUMMI2IFV", nullptr, 8, 300, 1700000299},
    {"sha256_period_15", "JBFHX9CSUMMI2IFV", "SHA256", 0, 15, 1500000000},
    {"sha512_before_first_boundary", kKeySHA512, "SHA512", 0, 300, 299},
    {"sha1_epoch", kKeySHA1, nullptr, 0, 0, 0},
};

class OneTimeCodeTable : public testing::TestWithParam<CodeCase> {};

// Each row is one test. oathtool computes the expected code, and every spelling of the URL must
// then give that code, the same period and a valid input.
TEST_P(OneTimeCodeTable, OtpauthURLAndBareSecretGiveOathtoolsCode) {
  const CodeCase& c = GetParam();
  // The defaults are spelled out for oathtool because the URL of such a row doesn't mention them.
  const int digits = c.digits ? c.digits : 6;
  const int period = c.period ? c.period : 30;
  const std::string expected = oathtool(c.secret, oathAlgorithm(c.algorithm), digits, period, c.time);
  // Stops the row when oathtool gave no usable code, so that the checks below don't compare
  // against an empty or cut-off text.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(digits));
  if (c.rfcVector) {
    // This holds oathtool to the published code, not the class under test. A wrong option or key
    // in the helper shows up here and isn't mistaken for an error in the class.
    EXPECT_EQ(expected, c.rfcVector);
  }

  // For a key without padding, such as the 20-byte one, the first two spellings are the same URL.
  for (const URLSpelling spelling : {URLSpelling::Unpadded, URLSpelling::Padded, URLSpelling::PercentEncoded}) {
    const std::string url = otpauthURL(c, spelling);
    EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(url, at(c.time)), expected) << url;
    EXPECT_EQ(VTOneTimePassword::otpPeriodWithURL(url), period) << url;
    EXPECT_TRUE(VTOneTimePasswordIsValidInput(url)) << url;
  }

  // The test uses the resolved values, so it picks the defaults_ rows and sha1_epoch. A row such
  // as sha1_period_1 is passed over, since a bare secret has no place to say its period.
  if (oathAlgorithm(c.algorithm) == "sha1" && digits == 6 && period == 30) {
    // A bare secret always means SHA1, 6 digits, 30 seconds.
    for (const std::string& bare : {c.secret, userTyped(c.secret)}) {
      EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(bare, at(c.time)), expected) << bare;
      EXPECT_EQ(VTOneTimePassword::otpPeriodWithURL(bare), 30);
      EXPECT_TRUE(VTOneTimePasswordIsValidInput(bare)) << bare;
    }
  }
}

// The lambda turns the row's name into the last part of the test's name. GoogleTest needs these
// names to be unique and made of letters, digits and underscores, so a new row has to keep to
// that.
INSTANTIATE_TEST_SUITE_P(OneTimePassword, OneTimeCodeTable, testing::ValuesIn(kCodeCases),
                         [](const testing::TestParamInfo<CodeCase>& p) { return std::string(p.param.name); });

TEST(OneTimePassword, SourceSpellingsGiveTheSameCode) {
  // A multiple of both 30 and 60, so both expected codes are taken at the very start of a period.
  const std::int64_t t = 1577836800;
  // None of these settings is a default, so a spelling whose algorithm, digits or period went
  // unread would miss this code.
  const std::string sha256 = oathtool(kKeySHA256, "sha256", 8, 60, t);
  const std::string sha1 = oathtool("JBFHX9CSUMMI2IFV", "sha1", 6, 30, t);
  struct Spelling {
    std::string source;
    std::string expected;
  };
  // The rows expecting sha256 show that case and parameter order don't matter, that the last of
  // two secrets counts and that a fragment is ignored. Those expecting sha1 show that an unknown
  // algorithm and a zero, empty or non-numeric number fall back to the defaults, and that names
  // are percent-decoded: "%73ecret" is "secret".
  const std::vector<Spelling> spellings = {
      {"OTPAUTH://TOTP/ACME:ALICE?SECRET=" + withoutPadding(kKeySHA256) + "&ALGORITHM=SHA256&DIGITS=8&PERIOD=60",
       sha256},
      {"otpauth://totp/ACME Co: alice?secret=" + userTyped(withoutPadding(kKeySHA256)) +
           "&algorithm=sha256&digits=8&period=60",
       sha256},
      {"otpauth://totp/x?period=60&digits=8&algorithm=SHA256&secret=" + withoutPadding(kKeySHA256) + "#digits=6",
       sha256},
      {"otpauth://totp/x?secret=AAAAAAAA&secret=" + withoutPadding(kKeySHA256) +
           "&algorithm=SHA256&digits=8&period=60",
       sha256},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=MD5", sha1},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=0&period=0", sha1},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=six&period=&label", sha1},
      {"otpauth://totp/x?secret=JBSW%20Y3DP%20EHPK%203PXP", sha1},
      {"otpauth://totp/x?%73ecret=JBFHX9CSUMMI2IFV&digits=%36", sha1},
      {"jbsw y3dp ehpk 3pxp", sha1},
      {"JBSWY3DP EHPK3PXP", sha1},
  };
  for (const auto& s : spellings) {
    EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(s.source, at(t)), s.expected) << s.source;
  }
}

TEST(OneTimePassword, UnusableSourcesGiveNoCode) {
  // Zero means the default in the test above, but a negative or out-of-range number here refuses
  // the source. "jbs" holds 15 bits, one byte and seven left over, while an encoder leaves at most
  // four. "%2D30" decodes to -30, and 99999999999 doesn't fit in 32 bits.
  const std::vector<std::optional<std::string>> sources = {
      std::nullopt,
      "",
      "   ",
      "====",
      "a",                                                   // five bits, no byte
      "jbs",                                                 // a length no Base32 encoder produces
      "0189abcd",                                            // 0, 1, 8 and 9 are not Base32
      "jbswy3dp-ehpk3pxp",
      "jbswy3dp=ehpk3pxp",                                   // padding only at the end
      "otpauth://totp/x?issuer=ACME",                        // no secret
      "otpauth://totp/x?secret=",                            // empty secret
      "otpauth://totp/x?secret=jbksr1zm0tlz3vla",            // not Base32
      "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=7",  // counter-based: the time's code would be wrong
      "OTPAUTH://HOTP/x?secret=JBFHX9CSUMMI2IFV",
      "otpauth:///x?secret=JBFHX9CSUMMI2IFV",                // no type
      "otpauth://totp/x?secret=JBSWY3DP=EHPK3PXP",           // padding only at the end
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=%39",  // percent-decoded: 9 digits
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=%2D30",
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=10",  // digit count outside 6 to 8
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=5",
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=-6",
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=301",  // period above 300
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=-30",
      "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=99999999999",
      "otpauth://[zz/x?secret=JBFHX9CSUMMI2IFV",  // does not parse
      "otpauth://totp/x\n?secret=JBFHX9CSUMMI2IFV",
      "otpauth://totp/x#?secret=JBFHX9CSUMMI2IFV",  // the query is cut off with the fragment
  };
  for (const auto& s : sources) {
    EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(s, at(1577836800)), std::nullopt) << s.value_or("(none)");
    // The overload without a time reads the clock and must refuse the same sources.
    EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(s), std::nullopt) << s.value_or("(none)");
  }
}

TEST(OneTimePassword, PeriodOfASource) {
  // 0 is the answer for no source at all; a missing, zero or non-numeric period gives 30. "45s"
  // gives 45, so text after the number is dropped, and the last of two periods counts.
  const std::vector<std::pair<std::optional<std::string>, std::int32_t>> cases = {
      {std::nullopt, 0},
      {"JBFHX9CSUMMI2IFV", 30},
      {"jbsw y3dp ehpk 3pxp", 30},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV", 30},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=0", 30},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=abc", 30},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=60", 60},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=%36%30", 60},
      {"OTPAUTH://TOTP/X?PERIOD=45s&SECRET=JBFHX9CSUMMI2IFV", 45},
      {"otpauth://totp/x?period=15&period=90&secret=JBFHX9CSUMMI2IFV", 90},
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=400", 400},  // reported as given; it makes no code
      {"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV#period=60", 30},
      // A label with a blank: the code is made for 60 seconds, so the period says 60 too.
      {"otpauth://totp/ACME Co:alice?secret=JBFHX9CSUMMI2IFV&period=60", 60},
  };
  for (const auto& [source, period] : cases) {
    EXPECT_EQ(VTOneTimePassword::otpPeriodWithURL(source), period) << source.value_or("(none)");
  }
  const std::string spaced = "otpauth://totp/ACME Co:alice?secret=JBFHX9CSUMMI2IFV&period=60";
  // Ties the reported period to the code. At this time the counter is 26297280 with 60 seconds and
  // 52594560 with 30, so the code shows which period was used.
  EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(spaced, at(1577836800)),
            oathtool("JBFHX9CSUMMI2IFV", "sha1", 6, 60, 1577836800));
}

TEST(OneTimePassword, CurrentCodeAndOffsetFollowTheClock) {
  const std::string url =
      "otpauth://totp/x?secret=" + withoutPadding(kKeySHA256) + "&algorithm=SHA256&digits=8&period=30";
  // The offsets stand for now, one period ahead, one period back, and an hour or 120 periods
  // ahead.
  for (const std::int32_t offset : {0, 30, -30, 3600}) {
    // The two reads must enclose the call, so that the moment it took its own time lies between
    // them.
    const std::int64_t before = unixNow();
    const auto code = offset == 0 ? VTOneTimePassword::otpCodeWithURL(url)
                                  : VTOneTimePassword::otpCodeWithURL(url, offset);
    const std::int64_t after = unixNow();
    // Ends the test here if there is no code, because the comparison below dereferences it.
    ASSERT_TRUE(code.has_value());
    // The clock may have moved between the reads; the code is the one of either end.
    const std::string first = oathtool(kKeySHA256, "sha256", 8, 30, before + offset);
    const std::string last = oathtool(kKeySHA256, "sha256", 8, 30, after + offset);
    EXPECT_TRUE(*code == first || *code == last) << offset << ": " << *code;
  }
}

TEST(OneTimePassword, OffsetOfOnePeriodGivesTheNextPeriodsCode) {
  const std::string url = "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=60";
  const std::int64_t boundary = 1577836800;  // a multiple of 60
  for (const std::int64_t t : {boundary - 1, boundary, boundary + 59}) {
    // Adding 60 moves the counter on by exactly one wherever in the period t lies: boundary - 1
    // goes from 26297279 to 26297280, and both boundary and boundary + 59 go from 26297280 to
    // 26297281.
    const auto next = VTOneTimePassword::otpCodeWithURL(url, at(t + 60));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, oathtool("JBFHX9CSUMMI2IFV", "sha1", 6, 60, t + 60));
  }
  // One second apart but on two sides of the boundary, so the codes differ. The pair below is 59
  // seconds apart within one period and shares its code.
  EXPECT_NE(VTOneTimePassword::otpCodeWithURL(url, at(boundary - 1)),
            VTOneTimePassword::otpCodeWithURL(url, at(boundary)));
  EXPECT_EQ(VTOneTimePassword::otpCodeWithURL(url, at(boundary)),
            VTOneTimePassword::otpCodeWithURL(url, at(boundary + 59)));
}

TEST(OneTimePassword, ValidInputTable) {
  // A true here doesn't promise a code: digits=10 passes, though otpCodeWithURL refuses it. The
  // reverse holds for a label with a blank, which fails here although the code functions accept
  // it.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"JBFHX9CSUMMI2IFV", true},
      {"jbsw y3dp ehpk 3pxp", true},
      {"  jbswy3dp  ", true},
      {"gezdgnbvgy3tqojqge", true},  // unpadded 11 bytes
      {"otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV&issuer=ACME", true},
      {"OTPAUTH://TOTP/A?SECRET=jbswy3dp", true},
      {"otpauth://totp/a?secret=GEZDGNBVGY3TQOJQGE", true},
      {"otpauth://totp/a?secret=GEZDGNBVGY3TQOJQGE======", true},  // padding
      {"otpauth://totp/a?secret=MY======", true},
      {"otpauth://totp/a?secret=JBSWY3DP%3D", true},  // percent-decoded padding
      {"otpauth://totp/a?secret=JBSWY3DP=EHPK3PXP", false},
      {"otpauth://totp/a?secret=JBSWY3DP&digits=10", true},          // only the secret is checked
      {std::nullopt, false},
      {"", false},
      {"    ", false},
      {"jbswy3dp=", true},  // padding at the end, as the code reads it
      {"my======", true},
      {"GEZD GNBV GY3T QOJQ GE== ====", true},
      {"jbswy3dp=ehpk3pxp", false},  // "=" only at the end
      {"======", false},
      {"jbsw-y3dp", false},
      {"jbswy3d1", false},  // the digit 1
      {"jbswy3d8", false},
      {"jbsw\ty3dp", false},  // only blanks are dropped
      {"jbs", false},
      {"a", false},
      {"jbswy3dp\xc3\xa9", false},
      {"otpauth://totp/ACME Co?secret=JBFHX9CSUMMI2IFV", false},  // a blank: does not parse
      {"otpauth://totp/a?issuer=ACME", false},
      {"otpauth://totp/a?secret=", false},
      {"otpauth://totp/a?secret=JBSW1", false},
      {"otpauth://totp/a#?secret=JBSWY3DP", false},
  };
  for (const auto& [source, valid] : cases) {
    EXPECT_EQ(VTOneTimePasswordIsValidInput(source), valid) << source.value_or("(none)");
  }
}

}  // namespace
