/*
 * Feeds literals to the free functions of kit/QNString.h and compares each answer with an exact
 * value, so these cases also record what the helpers do with malformed input. No test keeps state
 * for another, so they run in any order. The tests for wildcards, host splitting and the two field
 * splitters loop over a local table and print the input on failure; a new edge case there is one
 * more row. Non-ASCII text is written as UTF-8 byte escapes, and a missing result is std::nullopt,
 * which is distinct from an empty string.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <regex>

#include "kit/QNString.h"

namespace {

using Fields = std::optional<std::vector<std::string>>;
using V = std::vector<std::string>;

TEST(StringTest, UTF16LengthCountsCodeUnits) {
  EXPECT_EQ(QNUTF16Length(""), 0u);
  EXPECT_EQ(QNUTF16Length("abc"), 3u);
  EXPECT_EQ(QNUTF16Length("\xC3\xA4"), 1u);           // ä: two UTF-8 bytes, one unit
  EXPECT_EQ(QNUTF16Length("\xE2\x82\xAC"), 1u);       // €
  EXPECT_EQ(QNUTF16Length("\xF0\x9F\x98\x80"), 2u);   // an emoji: a surrogate pair
  // The literal is split because a hex escape takes in every hex digit that follows it: without
  // the break, b would become part of the escape.
  EXPECT_EQ(QNUTF16Length("a\xFF" "b"), 3u);          // an invalid byte counts once
  EXPECT_EQ(QNUTF16Length("\xF0\x9F\x98"), 3u);       // a truncated sequence: each byte once
  // Eight UTF-8 bytes become 1 + 1 + 2 + 1 = 5 UTF-16 units and must come back byte for byte, so
  // the surrogate pair has to be joined again into one four-byte sequence.
  EXPECT_EQ(QNUTF16ToUTF8(QNUTF8ToUTF16("a\xC3\xA4\xF0\x9F\x98\x80z")), "a\xC3\xA4\xF0\x9F\x98\x80z");
  EXPECT_EQ(QNUTF8ToUTF16("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(StringTest, ByteConstantsAndPorts) {
  EXPECT_EQ(ZNCRLFData(), (orv::Bytes{0x0D, 0x0A}));
  EXPECT_EQ(ZNCRLFCRLFData(), (orv::Bytes{0x0D, 0x0A, 0x0D, 0x0A}));
  EXPECT_EQ(ZNLFData(), (orv::Bytes{0x0A}));
  EXPECT_EQ(ZNLFLFData(), (orv::Bytes{0x0A, 0x0A}));
  // Compares addresses, not contents: the function must hand out a reference to the same object on
  // each call, never a fresh copy.
  EXPECT_EQ(&ZNCRLFData(), &ZNCRLFData());  // one shared object
  EXPECT_FALSE(ZNUtilIsPortNumberValue(0));
  EXPECT_TRUE(ZNUtilIsPortNumberValue(1));
  EXPECT_TRUE(ZNUtilIsPortNumberValue(65535));
  EXPECT_FALSE(ZNUtilIsPortNumberValue(65536));
  // The lower bound is exclusive: 1024 is still refused and 1025 is the first port accepted.
  EXPECT_FALSE(ZNUtilIsPortNumberValueNoPrivileged(1024));
  EXPECT_TRUE(ZNUtilIsPortNumberValueNoPrivileged(1025));
}

// A pattern has to cover the whole text. A question mark takes exactly one character, so "a?c"
// fails on "ac", while a star may take none, so "a*" accepts "a". Dots are ordinary characters: in
// "*.example.com" against "a.b.example.com" the star takes "a.b", but the bare "example.com" fails
// because the dot after the star finds no partner.
TEST(StringTest, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"*", "", true},
      {"**", "", false},  // more pattern follows the first star at the text's end
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"ABC", "abc", false},  // case-sensitive
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"a*c", "a*xc", false},  // a literal star in the text is all the star takes
      {"a*c", "a*c", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZNUtilSimpleWildcardMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  // The host comes first and the pattern second here, the reverse of ZNUtilSimpleWildcardMatch.
  // Swapped arguments would still compile and simply fail to match.
  EXPECT_TRUE(isHostnameMatchPattern("www.example.com", "*.example.com"));
  // Many stars against a long text finish (the matcher does not explore every split).
  std::string text(400, 'a');
  // The final b occurs nowhere in the 400 letters, so the match can only fail. A matcher that went
  // back to try other lengths for each earlier star would face a huge number of combinations
  // before it could say so.
  EXPECT_FALSE(ZNUtilSimpleWildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
}

TEST(StringTest, AddressTests) {
  EXPECT_TRUE(isIPAddress("192.168.1.1"));
  EXPECT_FALSE(isIPAddress("192.168.1"));
  EXPECT_FALSE(isIPAddress("::1"));
  EXPECT_FALSE(isIPAddress("example.com"));
  EXPECT_TRUE(isIPv6Address("::1"));
  EXPECT_TRUE(isIPv6Address("fe80::1"));
  // Brackets belong to the host-with-port notation, not to the address, so callers have to strip
  // them before asking.
  EXPECT_FALSE(isIPv6Address("[::1]"));
  EXPECT_FALSE(isIPv6Address("1.2.3.4"));

  EXPECT_TRUE(isIPv4MappedIPv6Address("::ffff:10.0.0.1"));
  EXPECT_FALSE(isIPv4MappedIPv6Address("::1"));
  EXPECT_EQ(mappedIPv6AddressToIPv4Address("::ffff:10.0.0.1"), "10.0.0.1");
  // An IPv6 address that is not a mapped one gives no value, rather than the input text or an
  // empty string.
  EXPECT_EQ(mappedIPv6AddressToIPv4Address("::1"), std::nullopt);

  // The first octet decides: 224 to 239 is multicast, and the neighbours 223 and 240 pin both ends
  // of that range. Text that is no address answers false.
  EXPECT_TRUE(isMulticastIPv4Address("224.0.0.1"));
  EXPECT_TRUE(isMulticastIPv4Address("239.255.255.255"));
  EXPECT_FALSE(isMulticastIPv4Address("240.0.0.1"));
  EXPECT_FALSE(isMulticastIPv4Address("223.255.255.255"));
  EXPECT_FALSE(isMulticastIPv4Address("nonsense"));

  EXPECT_TRUE(isValidPublicIPv4Address("10.0.0.1"));  // private ranges count
  EXPECT_FALSE(isValidPublicIPv4Address("0.0.0.0"));
  EXPECT_FALSE(isValidPublicIPv4Address("169.254.3.4"));
  EXPECT_FALSE(isValidPublicIPv4Address(""));

  // The name promises more than the check: the documentation prefix and the unspecified address
  // "::" pass. Loopback, link-local (fe80) and site-local (fec0) addresses are refused, and so is
  // an IPv4 address.
  EXPECT_TRUE(isValidPublicIPv6Address("2001:db8::1"));
  EXPECT_TRUE(isValidPublicIPv6Address("::"));
  EXPECT_FALSE(isValidPublicIPv6Address("::1"));
  EXPECT_FALSE(isValidPublicIPv6Address("fe80::1"));
  EXPECT_FALSE(isValidPublicIPv6Address("fec0::1"));
  EXPECT_FALSE(isValidPublicIPv6Address("10.0.0.1"));

  EXPECT_TRUE(isLocalhost("127.0.0.1"));
  EXPECT_TRUE(isLocalhost("localhost"));
  EXPECT_TRUE(isLocalhost("::1"));
  // The name is compared with its case, so callers with user input have to lower it first.
  EXPECT_FALSE(isLocalhost("LOCALHOST"));

  // Needs a full dotted quad, one slash and a number from 0 to 32. A prefix of 33, a letter, a
  // second slash or an address of three parts each make it false.
  EXPECT_TRUE(isIPCIDRString("10.0.0.0/8"));
  EXPECT_TRUE(isIPCIDRString("10.0.0.0/0"));
  EXPECT_FALSE(isIPCIDRString("10.0.0.0/33"));
  EXPECT_FALSE(isIPCIDRString("10.0.0.0/x"));
  EXPECT_FALSE(isIPCIDRString("10.0.0.0/8/8"));
  EXPECT_FALSE(isIPCIDRString("10.0.0/8"));
}

TEST(StringTest, HostNames) {
  EXPECT_TRUE(isValidHostname("www.example-1.com"));
  EXPECT_TRUE(isValidHostname("under_score"));
  // Here too the literal is split after the escape, since the c that follows is a hex digit.
  EXPECT_TRUE(isValidHostname("b\xC3\xBC" "cher.de"));  // letters of any script
  EXPECT_TRUE(isValidHostname("fe80::1"));            // any IPv6 literal
  EXPECT_FALSE(isValidHostname(""));
  EXPECT_FALSE(isValidHostname("a b"));
  EXPECT_FALSE(isValidHostname("*.example.com"));
  // The second argument admits the star and the question mark only; a slash is refused even with
  // it set.
  EXPECT_TRUE(isValidHostnameAllowsWildcard("*.exa?ple.com", true));
  EXPECT_FALSE(isValidHostnameAllowsWildcard("a/b", true));

  EXPECT_TRUE(isValidHostnameAllowsPort("example.com:443", true));
  EXPECT_FALSE(isValidHostnameAllowsPort("example.com:443", false));
  // The third argument of the wildcard form allows a port, as the second does in
  // isValidHostnameAllowsPort. Neither flag makes empty text valid.
  EXPECT_TRUE(isValidHostnameAllowsWildcard("*.example.com:80", true, true));
  EXPECT_FALSE(isValidHostnameAllowsWildcard("", true, true));

  // Here the port is required, not merely allowed, and has to be a usable one: port 0 fails like a
  // missing port.
  EXPECT_TRUE(isValidHostWithPort("example.com:22"));
  EXPECT_FALSE(isValidHostWithPort("example.com"));
  EXPECT_FALSE(isValidHostWithPort("example.com:0"));
  EXPECT_FALSE(isValidHostWithPort(""));

  EXPECT_TRUE(isValidIPAddressAllowsPort("10.0.0.1:80", true));
  // An IPv6 address takes a port only in brackets, because its own colons would otherwise hide
  // where the port begins.
  EXPECT_TRUE(isValidIPAddressAllowsPort("[::1]:80", true));
  EXPECT_FALSE(isValidIPAddressAllowsPort("10.0.0.1:80", false));
  EXPECT_FALSE(isValidIPAddressAllowsPort("example.com", true));
}

TEST(StringTest, HostAndPortSplit) {
  struct Case {
    const char* text;
    bool mustExist;
    std::optional<std::string> host;
    // Each call passes 7 as the default port, so a 7 in this column means that no port was read
    // from the text. A number too large for 16 bits keeps its low bits: 99999 - 65536 = 34463. A
    // port that is not a number gives 0, not the default.
    std::uint16_t port;
  } cases[] = {
      {"[::1]:8080", false, "::1", 8080},
      {"[::1]", false, "::1", 7},
      {"[::1", false, std::nullopt, 7},
      {"::1", false, "::1", 7},
      {"::1", true, ":", 1},  // a required port field splits even an IPv6 literal at its last colon
      {"example.com:99999", false, "example.com", 34463},
      {"example.com", false, "example.com", 7},
      {"example.com:http", false, "example.com", 0},
      {"10.0.0.1:22", false, "10.0.0.1", 22},
  };
  for (const Case& c : cases) {
    // Starts with a text that no row expects, so the row with the unclosed bracket shows that the
    // host is actively cleared and not just left alone.
    std::optional<std::string> host = "unset";
    std::uint16_t port = 0;
    getHostname(c.text, &host, &port, 7, c.mustExist);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  getHostname("a:1", nullptr, nullptr, 0);  // both outputs are optional
  // The reverse of the split: an IPv6 host gets brackets so that getHostname can find the port
  // again, while a name is joined with a plain colon.
  EXPECT_EQ(hostStringWithHostname("::1", 80), "[::1]:80");
  EXPECT_EQ(hostStringWithHostname("example.com", 443), "example.com:443");
}

TEST(StringTest, AddressConversions) {
  EXPECT_EQ(IPAddressUsingHostByteOrder("1.2.3.4"), 0x01020304u);
  // htonl on the expected side keeps this true on little-endian and big-endian machines alike.
  EXPECT_EQ(IPAddressUsingNetworkByteOrder("1.2.3.4"), htonl(0x01020304u));
  EXPECT_EQ(IPAddressUsingHostByteOrder("nope"), 0u);
  EXPECT_EQ(stringWithIPAddressUsingHostByteOrder(0x01020304u), "1.2.3.4");
  EXPECT_EQ(stringWithIPAddressUsingNetworkByteOrder(htonl(0x7F000001u)), "127.0.0.1");

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  EXPECT_EQ(stringWithIPAddressFromSockaddr(reinterpret_cast<sockaddr*>(&v4)), "192.0.2.7");
  EXPECT_EQ(stringWithIPAddressFromSockaddr(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::7");
  // A stated length of 12 is less than a sockaddr_in needs, so no address is read even though the
  // memory behind the pointer is complete.
  EXPECT_EQ(stringWithIPAddressFromSockaddr(reinterpret_cast<sockaddr*>(&v4), 12), std::nullopt);
  orv::Bytes data(reinterpret_cast<std::uint8_t*>(&v6), reinterpret_cast<std::uint8_t*>(&v6) + sizeof v6);
  EXPECT_EQ(stringWithIPAddressFromSockaddrData(data), "2001:db8::7");
  EXPECT_EQ(stringWithIPAddressFromSockaddrData({}), std::nullopt);
  // Twenty bytes would be enough for an IPv4 socket address, but the family field still says
  // AF_INET6, so the length has to be checked against the family and not against one common
  // minimum.
  data.resize(20);  // too short for an IPv6 socket address
  EXPECT_EQ(stringWithIPAddressFromSockaddrData(data), std::nullopt);

  const std::uint8_t mac[] = {0x00, 0x1b, 0xAC, 0x0f, 0xff, 0x01};
  // Each byte gives two upper-case digits, zero-padded, so 0x0f becomes 0F and the text has a
  // fixed length.
  EXPECT_EQ(macAddressFromBuffer(mac), "00:1B:AC:0F:FF:01");
}

TEST(StringTest, URLs) {
  EXPECT_TRUE(isURL("https://example.com/path?q=1"));
  // The scheme is matched without regard to case, but ftp is refused, and a space anywhere in the
  // host makes the text no URL.
  EXPECT_TRUE(isURL("HTTP://example.com"));
  EXPECT_FALSE(isURL("ftp://example.com"));
  EXPECT_FALSE(isURL("https://exa mple.com"));
  EXPECT_TRUE(isHTTPURL("http://example.com"));
  EXPECT_FALSE(isHTTPURL("https://example.com"));
}

TEST(StringTest, ByteCountTexts) {
  EXPECT_EQ(stringFromByteCount(0), "0 B");
  EXPECT_EQ(stringFromByteCount(1023), "1023 B");
  EXPECT_EQ(stringFromByteCount(1024), "1 KB");
  EXPECT_EQ(stringFromByteCount(1536 * 1024), "1.5 MB");
  // The ull suffix matters: 3 << 30 does not fit a 32-bit int. In this form KB values have no
  // decimals, MB one, and GB and TB two.
  EXPECT_EQ(stringFromByteCount(3ull << 30), "3.00 GB");
  EXPECT_EQ(stringFromByteCount(5ull << 40), "5.00 TB");
  EXPECT_EQ(speedStringFromByteCount(2048), "2 KB/s");
  // The second argument is the width of the number, counting the decimal point: 3.14159 in 4
  // characters leaves two decimals, 123.456 in 5 leaves one. When only the point would still fit,
  // it is dropped as well, which is why 150 MB below has no decimals.
  EXPECT_EQ(stringWithDouble(3.14159, 4), "3.14");
  EXPECT_EQ(stringWithDouble(123.456, 5), "123.5");
  EXPECT_EQ(stringWithDouble(1234.5, 4), "1234");  // %.0f rounds half to even
  EXPECT_EQ(stringFromByteCount(0, 4), "0 KB/s");
  // With a width given, KB is the smallest unit, so 100 bytes read as 0 KB instead of 100 B.
  EXPECT_EQ(stringFromByteCount(100, 4), "0 KB");
  EXPECT_EQ(stringFromByteCount(10 * 1024, 4), "10 KB");
  EXPECT_EQ(stringFromByteCount(1536 * 1024, 4), "1.50 MB");
  EXPECT_EQ(stringFromByteCount(150ull << 20, 4), "150 MB");
  EXPECT_EQ(stringFromByteCount(2ull << 30, 4), "2.00 GB");
}

TEST(StringTest, Trimming) {
  EXPECT_EQ(trimmedString("  a b \t\n"), "a b");
  EXPECT_EQ(trimmedString("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(trimmedString(" \n "), "");
  // Same trimming as above, but blank text becomes no value, for callers that treat blank as not
  // given.
  EXPECT_EQ(trimmedStringAllowsNil(" \n "), std::nullopt);
  EXPECT_EQ(trimmedStringAllowsNil(" x "), "x");
  EXPECT_TRUE(hasPrefixIgnoringWhitespaceAndNewlineCharacter("  -----BEGIN", "-----BEGIN"));
  // An empty prefix is not found in blank or empty text, unlike the usual convention that each
  // string starts with the empty one.
  EXPECT_FALSE(hasPrefixIgnoringWhitespaceAndNewlineCharacter("   ", ""));
  EXPECT_FALSE(hasPrefixIgnoringWhitespaceAndNewlineCharacter("", ""));
  EXPECT_TRUE(hasSuffixIgnoringWhitespaceAndNewlineCharacter("END-----\n\n", "END-----"));
  EXPECT_FALSE(hasSuffixIgnoringWhitespaceAndNewlineCharacter("END-----x\n", "END-----"));
  // Trims first, then removes one outer pair of quotes; the quotes inside stay. A single quote
  // character cannot be both the opening and the closing one, so it is kept.
  EXPECT_EQ(_trimAndRemoveQuoteString("  \"a \"b\" c\"  "), "a \"b\" c");
  EXPECT_EQ(_trimAndRemoveQuoteString("\""), "\"");
  EXPECT_EQ(_trimAndRemoveQuoteString("\"\""), "");
}

TEST(StringTest, QuoteAwareSplit) {
  struct Case {
    const char* text;
    const char* sep;
    // With 0 the text is split at each separator outside quotes. Otherwise n fields are required
    // and the last one takes the rest, separators included: "key=x=y" with 2 gives "key" and
    // "x=y", while "a,b" with 3 has too few and gives no value.
    std::size_t n;
    // A separator at the end adds no empty field, but one at the start does. A field whose quote
    // is never closed is dropped, and empty text gives no value instead of an empty list.
    Fields expected;
  } cases[] = {
      {"a, \"b,c\" ,d", ",", 0, V{"a", "b,c", "d"}},
      {"key=x=y", "=", 2, V{"key", "x=y"}},
      {"a,b,", ",", 0, V{"a", "b"}},
      {",a", ",", 0, V{"", "a"}},
      {"a,\"b", ",", 0, V{"a"}},
      {"a,b,c", ",", 2, V{"a", "b,c"}},
      {"a,b", ",", 3, std::nullopt},
      {"", ",", 0, std::nullopt},
      {"a  b", " ", 0, V{"a", "", "b"}},  // a blank separator: each one ends a field
      {"  a ,  b  ", ",", 0, V{"a", "b"}},
      {"\"x\" y,z", ",", 0, V{"\"x\" y", "z"}},  // after the quote, other text joins the field
      {"k = \"v\"", "=", 2, V{"k", "v"}},
      {"a;b", ";;", 0, V{"a", "b"}},  // only the separator's first character counts
      {"\xC3\xA4,\xF0\x9F\x98\x80", ",", 0, V{"\xC3\xA4", "\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimmedComponentsSeparatedByString(c.text, c.sep, c.n), c.expected) << c.text;
}

// Parentheses protect separators here, and nesting counts: in "(a (b, c)), d" the split waits
// until the outer pair closes, then removes only that pair. When text follows the closing one, as
// in "(a)b", the pair stays. A field that is never closed is dropped.
TEST(StringTest, ParenthesisAwareSplit) {
  struct Case {
    const char* text;
    const char* sep;
    std::size_t n;
    Fields expected;
  } cases[] = {
      {"(a, b), c", ",", 0, V{"a, b", "c"}},
      {"(a (b, c)), d", ",", 0, V{"a (b, c)", "d"}},
      {"(a)b, c", ",", 0, V{"(a)b", "c"}},
      {"x, (y", ",", 0, V{"x"}},
      {"\"q,r\", s", ",", 0, V{"\"q", "r\"", "s"}},  // quotes are ordinary here
      {"a, \"b, c\"", ",", 2, V{"a", "b, c"}},        // the early remainder is unquoted
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimmedComponentsSeparatedByStringAllowParentheses(c.text, c.sep, c.n), c.expected) << c.text;
}

TEST(StringTest, LinesAndNumbers) {
  EXPECT_EQ(lineAtIndex("a\nb\r\nc", 0), "a");
  // CR LF counts as one line break, so the carriage return does not stay on the line.
  EXPECT_EQ(lineAtIndex("a\nb\r\nc", 1), "b");
  EXPECT_EQ(lineAtIndex("a\nb\r\nc", 2), "c");
  EXPECT_EQ(lineAtIndex("a\nb\r\nc", 3), std::nullopt);
  EXPECT_EQ(lineAtIndex("a\n\nb\n", 1), "");
  // The newline at the end closes the third line and does not open a fourth, so index 3 is out of
  // range, while the empty line at index 1 is real.
  EXPECT_EQ(lineAtIndex("a\n\nb\n", 3), std::nullopt);
  EXPECT_EQ(lineAtIndex("", 0), std::nullopt);

  EXPECT_EQ(unsignedLongLongValue("12345678901234 rest"), 12345678901234ull);
  EXPECT_EQ(unsignedLongLongValue("x1"), 0ull);
  // A number beyond 64 bits stops at the largest value instead of wrapping.
  EXPECT_EQ(unsignedLongLongValue("99999999999999999999999"), ~0ull);

  EXPECT_EQ(intValueStrictly("42"), 42);
  EXPECT_EQ(intValueStrictly("-7"), -7);
  // The strict reading takes only the plain form of a number: leading zeros, a plus sign, blanks,
  // trailing text or a value beyond int all give 0, the same answer as for a real "0".
  EXPECT_EQ(intValueStrictly("007"), 0);
  EXPECT_EQ(intValueStrictly("+5"), 0);
  EXPECT_EQ(intValueStrictly(" 5"), 0);
  EXPECT_EQ(intValueStrictly("5x"), 0);
  EXPECT_EQ(intValueStrictly("99999999999"), 0);
  // The lenient reading skips leading blanks, stops at the first character that is no digit, and
  // clamps to the int range where the strict one gives 0.
  EXPECT_EQ(QNIntValue("  -12abc"), -12);
  EXPECT_EQ(QNIntValue("99999999999"), 2147483647);
}

TEST(StringTest, ReplacementAndFlags) {
  // The set is a test on whole code points, so the two bytes of ä are judged as one character and
  // pass through intact. Each match is replaced on its own, hence two marks for "22".
  auto digits = [](char32_t c) { return c >= '0' && c <= '9'; };
  EXPECT_EQ(QN_stringByReplacingCharactersInSet("a1b22\xC3\xA4", digits, "#"), "a#b##\xC3\xA4");
  // Each letter moves to the regional indicators by its distance from A: D is 3 further, U+1F1E9,
  // and E is 4 further, U+1F1EA.
  EXPECT_EQ(emojiFlagForISOCountryCode("DE"), "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
  EXPECT_EQ(emojiFlagForISOCountryCode("A"), "\xF0\x9F\x87\xA6");  // A becomes U+1F1E6
}

TEST(StringTest, LogTimestamps) {
  // The current time cannot be predicted, so only the shape is checked. regex_match has to cover
  // the whole text, so extra characters at either end fail too.
  EXPECT_TRUE(std::regex_match(QN_logStyleCurrentDateTime(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})")));
  EXPECT_TRUE(std::regex_match(QN_logStyleCurrentDate(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(std::regex_match(QN_logStyleCurrentTime(), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{6})")));
}

}  // namespace
