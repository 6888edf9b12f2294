#pragma once
// Text operations shared by every layer: UTF-16 counting, address and host-name tests and conversions,
// host-and-port texts, byte-count texts, the host glob matcher, trimming, the quote-aware field splitter,
// strict number parsing and the log timestamps.
//
// All text is UTF-8 in std::string. Where a length or an index is measured in characters it is measured
// in UTF-16 code units, through QNUTF16Length and the two conversions below.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Bytes.h"

struct sockaddr;

// ---- UTF-16 counting ----

// Number of UTF-16 code units of the UTF-8 text: one per character of the Basic Multilingual Plane, two
// for every character above it. A byte that is not part of a valid UTF-8 sequence counts as one unit.
std::size_t QNUTF16Length(std::string_view utf8);
// Conversions between UTF-8 and UTF-16 (invalid UTF-8 bytes and lone surrogates become U+FFFD).
std::u16string QNUTF8ToUTF16(std::string_view utf8);
std::string QNUTF16ToUTF8(std::u16string_view utf16);

// ---- Shared byte constants and port tests ----

const orv::Bytes& ZNCRLFData();      // 0D 0A
const orv::Bytes& ZNCRLFCRLFData();  // 0D 0A 0D 0A
const orv::Bytes& ZNLFData();        // 0A
const orv::Bytes& ZNLFLFData();      // 0A 0A

bool ZNUtilIsPortNumberValue(std::int32_t value);              // 1 to 65535
bool ZNUtilIsPortNumberValueNoPrivileged(std::int32_t value);  // 1025 to 65535

// Glob match of the whole text, byte by byte over UTF-8, case-sensitive: "*" matches any run (a "*" in the
// text is taken as one literal byte by a star), "?" one byte.
bool ZNUtilSimpleWildcardMatch(std::string_view pattern, std::string_view text);

// ---- Addresses and host names ----

bool isIPAddress(std::string_view text);  // dotted IPv4
bool isIPv6Address(std::string_view text);  // IPv6 literal without brackets or port
bool isIPv4MappedIPv6Address(std::string_view text);  // ::ffff:a.b.c.d
std::optional<std::string> mappedIPv6AddressToIPv4Address(std::string_view text);
bool isMulticastIPv4Address(std::string_view text);
bool isValidPublicIPv4Address(std::string_view text);
bool isValidPublicIPv6Address(std::string_view text);
bool isValidHostnameAllowsWildcard(std::string_view text, bool allowsWildcard);
bool isValidHostname(std::string_view text);
bool isValidHostnameAllowsPort(std::string_view text, bool allowsPort);
bool isValidHostnameAllowsWildcard(std::string_view text, bool allowsWildcard, bool allowPort);
bool isValidHostWithPort(std::string_view text);
bool isValidIPAddressAllowsPort(std::string_view text, bool allowsPort);
bool isLocalhost(std::string_view text);
bool isURL(std::string_view text);
bool isHTTPURL(std::string_view text);
bool isIPCIDRString(std::string_view text);
std::uint32_t IPAddressUsingNetworkByteOrder(std::string_view text);  // 0 when not an IPv4 address
std::uint32_t IPAddressUsingHostByteOrder(std::string_view text);
std::optional<std::string> stringWithIPAddressUsingNetworkByteOrder(std::uint32_t address);
std::optional<std::string> stringWithIPAddressUsingHostByteOrder(std::uint32_t address);
// The address text of an IPv4 or IPv6 socket address (the size follows from the address family).
std::optional<std::string> stringWithIPAddressFromSockaddr(const struct sockaddr* address);
// size 16: IPv4 socket address; size 28: IPv6 socket address; any other size gives nullopt.
std::optional<std::string> stringWithIPAddressFromSockaddr(const struct sockaddr* address, std::size_t size);
std::optional<std::string> stringWithIPAddressFromSockaddrData(const orv::Bytes& data);
// "[host]:port" for an IPv6 literal, else "host:port".
std::string hostStringWithHostname(std::string_view host, std::uint16_t port);
// "AA:BB:CC:DD:EE:FF" of the first six bytes.
std::string macAddressFromBuffer(const std::uint8_t* buffer);
// Splits "host:port", "[v6]:port", "[v6]" or a bare host. host (optional) becomes nullopt for "[" without
// "]"; port (optional) is the port cut to 16 bits, or defaultPort when there is none.
void getHostname(std::string_view text, std::optional<std::string>* host, std::uint16_t* port,
                 std::uint16_t defaultPort, bool portFieldMustExist = false);
bool isHostnameMatchPattern(std::string_view host, std::string_view pattern);

// ---- Byte-count texts ----

std::string stringFromByteCount(std::uint64_t count);  // "1023 B", "1 KB", "1.5 MB", "2.00 GB", ...
std::string speedStringFromByteCount(std::uint64_t count);  // the same followed by "/s"
std::string stringWithDouble(double value, int maxCharacter);
std::string stringFromByteCount(std::uint64_t count, int maxNumberCharacterCount);

// ---- General string operations ----

std::string trimmedString(std::string_view text);  // white space and newlines removed at both ends
std::optional<std::string> trimmedStringAllowsNil(std::string_view text);
bool hasPrefixIgnoringWhitespaceAndNewlineCharacter(std::string_view text, std::string_view prefix);
bool hasSuffixIgnoringWhitespaceAndNewlineCharacter(std::string_view text, std::string_view suffix);
std::string _trimAndRemoveQuoteString(std::string_view text);
// Quote-aware split at the separator's first character; expectedLength 0 takes any number of fields.
std::optional<std::vector<std::string>> trimmedComponentsSeparatedByString(std::string_view text,
                                                                           std::string_view separator,
                                                                           std::size_t expectedLength);
// The same with nested parentheses grouping in place of double quotes.
std::optional<std::vector<std::string>> trimmedComponentsSeparatedByStringAllowParentheses(
    std::string_view text, std::string_view separator, std::size_t expectedLength);
std::optional<std::string> lineAtIndex(std::string_view text, std::size_t index);
unsigned long long unsignedLongLongValue(std::string_view text);
// The integer value when formatting it back with "%d" gives exactly the text, else 0.
int intValueStrictly(std::string_view text);
// NSString-style integer reading: leading blanks, an optional sign, then digits; 0 without digits;
// saturated at the 32-bit limits.
int QNIntValue(std::string_view text);
std::string QN_stringByReplacingCharactersInSet(std::string_view text, const std::function<bool(char32_t)>& set,
                                                std::string_view replacement);
// Two regional-indicator symbols for a two-letter upper-case country code ("DE" gives the German flag).
std::string emojiFlagForISOCountryCode(std::string_view code);
// White space and newlines as the platform's white-space-and-newline set defines them.
bool QNIsWhitespaceOrNewline(char32_t c);

// ---- Log timestamps (local time) ----

std::string QN_logStyleCurrentDateTime();  // "%Y-%m-%d %H:%M:%S.%06d"
std::string QN_logStyleCurrentDate();      // "%Y-%m-%d"
std::string QN_logStyleCurrentTime();      // "%H:%M:%S.%06d"
