/*
 * Treats strings as UTF-8 bytes: converts to and from UTF-16, checks and formats network
 * addresses, splits and trims text, reads numbers and builds log timestamps. Text functions that
 * work by character go through decodeUTF8, which turns each malformed byte into U+FFFD, so bad
 * input is carried along instead of stopping the call. Address checks rest on parseIPv4 and
 * parseIPv6, while host:port text is taken apart by getHostname, whose port comes from the lenient
 * QNIntValue. The field splitter walks grapheme clusters, using one break iterator per thread, the
 * only mutable state kept between calls.
 */
#include "kit/QNString.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/foundation/NoDestructor.h"

namespace {

// ---- UTF-8 decoding ----

// Decodes the character starting at text[pos]; sets *length to the bytes it takes. An invalid sequence
// yields U+FFFD and a length of 1.
char32_t decodeUTF8(std::string_view text, std::size_t pos, std::size_t* length) {
  // The cast matters where char is signed: bytes from 0x80 up would turn negative and fail the
  // mask tests below.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  *length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  // Smallest code point that needs this many bytes; the check after the loop uses it to refuse
  // overlong forms, such as C0 80 for U+0000.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up lands here.
    return 0xFFFD;
  }
  // pos + need is the index of the last byte wanted, so a sequence cut off by the end of the text
  // is refused before it is read. Callers must still pass pos below text.size(), since the first
  // byte is read unchecked.
  if (pos + need >= text.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(pos + i);
    // The length is still 1 here, so decoding resumes at the very next byte and a valid character
    // after a broken sequence is not swallowed.
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *length = need + 1;
  return cp;
}

// Writes the shortest form and does no checking: surrogates and values above U+10FFFF must be kept
// out by the caller, as QNUTF16ToUTF8 does by substituting U+FFFD.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The characters of the text with their byte offsets.
struct Char {
  char32_t cp;
  // Byte position and byte count in the source text, so the original bytes can be cut out even
  // where cp is the U+FFFD substitute.
  std::size_t offset;
  std::size_t length;
};

// The entries touch each other and cover the whole text, since every step advances by the decoded
// length, which is at least 1. The reserve suffices because no character takes less than one byte.
std::vector<Char> decodeAll(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len;
    char32_t cp = decodeUTF8(text, pos, &len);
    out.push_back({cp, pos, len});
    pos += len;
  }
  return out;
}

// ---- Grapheme clusters (user-perceived characters) ----

// Byte ranges of the text's grapheme clusters.
std::vector<std::pair<std::size_t, std::size_t>> graphemeRanges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (text.empty()) return out;
  // Kept per thread because a break iterator holds its text and current position; sharing one
  // would mix up concurrent calls. If creation fails it stays null, and the next call tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  UErrorCode status = U_ZERO_ERROR;
  if (!iterator) {
    iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) iterator.reset();
  }
  status = U_ZERO_ERROR;
  UText* ut = iterator ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (!iterator || U_FAILURE(status) || ut == nullptr) {
    // Without the break iterator every character stands alone.
    for (const Char& c : decodeAll(text)) out.emplace_back(c.offset, c.length);
    if (ut) utext_close(ut);
    return out;
  }
  iterator->setText(ut, status);
  // Each boundary ends one cluster and starts the next, so the ranges are contiguous. The offsets
  // are UTF-8 byte positions because the text was opened as UTF-8.
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
    out.emplace_back(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  // Detach the iterator from the text before the text goes away.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  iterator->setText(empty, status);
  utext_close(ut);
  utext_close(empty);
  return out;
}

// Marks count along with letters so that names written with combining accents or vowel signs pass
// the hostname check.
bool isLetterOrMark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// Covers the decimal digits of all scripts, not just ASCII 0 to 9.
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<in6_addr> parseIPv6(std::string_view text) {
  std::string s(text);
  // inet_pton reads up to the first NUL, so without this test text after an embedded NUL would be
  // ignored and the prefix accepted.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  in6_addr addr{};
  // The whole text must be a bare address: brackets or a port make it fail.
  if (inet_pton(AF_INET6, s.c_str(), &addr) != 1) return std::nullopt;
  return addr;
}

std::optional<in_addr> parseIPv4(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  in_addr addr{};
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  return addr;
}

// Callers pass literal formats that take one double; the attribute has the compiler check them.
__attribute__((format(printf, 1, 2))) std::string formatV(const char* format, ...) {
  char buf[64];
  va_list arguments;
  va_start(arguments, format);
  // Output beyond 63 characters is cut off rather than overrunning the buffer.
  std::vsnprintf(buf, sizeof buf, format, arguments);
  va_end(arguments);
  return buf;
}

// The local time now, broken down, with its microseconds.
void localNow(std::tm* tm, long* microseconds) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, tm);
  *microseconds = static_cast<long>(tv.tv_usec);
}

}  // namespace

// ---- UTF-16 counting ----

std::size_t QNUTF16Length(std::string_view utf8) {
  // Counts exactly the units QNUTF8ToUTF16 would produce, without building the string: one per
  // character, two from U+10000 up, one per malformed byte.
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::size_t len;
    char32_t cp = decodeUTF8(utf8, pos, &len);
    units += cp >= 0x10000 ? 2 : 1;
    pos += len;
  }
  return units;
}

std::u16string QNUTF8ToUTF16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a UTF-8 sequence never yields more units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    std::size_t len;
    char32_t cp = decodeUTF8(utf8, pos, &len);
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves. For U+1F600 the rest is
      // 0xF600, giving 0xD83D (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    pos += len;
  }
  return out;
}

std::string QNUTF16ToUTF8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    // A high surrogate counts only with a low one directly after it; the pair is joined and the
    // second unit skipped. A surrogate without its partner becomes U+FFFD in the next branch,
    // which keeps the output valid UTF-8.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

// ---- Byte constants and ports ----

const orv::Bytes& ZNCRLFData() {
  // Built on the first call, and the same object is returned each time, so callers may keep the
  // reference.
  static const orv::NoDestructor<orv::Bytes> kData(orv::Bytes{0x0D, 0x0A});
  return *kData;
}
const orv::Bytes& ZNCRLFCRLFData() {
  static const orv::NoDestructor<orv::Bytes> kData(orv::Bytes{0x0D, 0x0A, 0x0D, 0x0A});
  return *kData;
}
const orv::Bytes& ZNLFData() {
  static const orv::NoDestructor<orv::Bytes> kData(orv::Bytes{0x0A});
  return *kData;
}
const orv::Bytes& ZNLFLFData() {
  static const orv::NoDestructor<orv::Bytes> kData(orv::Bytes{0x0A, 0x0A});
  return *kData;
}

// Takes a signed 32-bit value so that a number can be tested before it is narrowed to 16 bits; 0
// is not a port here.
bool ZNUtilIsPortNumberValue(std::int32_t value) { return value >= 1 && value <= 65535; }
bool ZNUtilIsPortNumberValueNoPrivileged(std::int32_t value) { return value >= 1025 && value <= 65535; }

// ---- Glob matching ----

bool ZNUtilSimpleWildcardMatch(std::string_view pattern, std::string_view text) {
  // Match(p, t) as a memoised recursion (a pattern with many stars would otherwise take exponential time).
  const std::size_t np = pattern.size(), nt = text.size();
  // One slot per pair of pattern and text positions, including both ends: -1 means not yet worked
  // out, 0 no match, 1 match. The table never grows, which keeps the slot reference below valid
  // across the recursive calls. Memory grows with the product of the two lengths.
  std::vector<signed char> memo((np + 1) * (nt + 1), -1);
  // Each recursive call moves one pattern position on, so the depth is bounded by the pattern
  // length. Comparison is by byte and case-sensitive; '?' takes exactly one byte, not one
  // character.
  std::function<bool(std::size_t, std::size_t)> match = [&](std::size_t p, std::size_t t) -> bool {
    signed char& slot = memo[p * (nt + 1) + t];
    if (slot >= 0) return slot != 0;
    bool result = false;
    if (p == np) {
      result = t == nt;
    } else if (pattern[p] == '?') {
      result = t < nt && match(p + 1, t + 1);
    } else if (pattern[p] != '*') {
      result = t < nt && pattern[p] == text[t] && match(p + 1, t + 1);
    } else {
      // Tries ever longer stretches for the star. With "*.com" against "a.com", u = 0 fails
      // because '.' is not 'a', then u = 1 matches the rest. A trailing star also accepts an empty
      // stretch.
      for (std::size_t u = t; u <= nt; ++u) {
        if (p + 1 < np && u == nt) break;
        if (u < nt && text[u] == '*') {
          result = match(p + 1, u + 1);
          break;
        }
        if (match(p + 1, u)) {
          result = true;
          break;
        }
      }
    }
    slot = result ? 1 : 0;
    return result;
  };
  return match(0, 0);
}

// ---- Addresses ----

bool isIPAddress(std::string_view text) { return parseIPv4(text).has_value(); }

bool isIPv6Address(std::string_view text) { return parseIPv6(text).has_value(); }

bool isIPv4MappedIPv6Address(std::string_view text) {
  auto addr = parseIPv6(text);
  if (!addr) return false;
  // The mapped form is ten zero bytes, then FF FF, then the four IPv4 bytes.
  for (int i = 0; i < 10; ++i)
    if (addr->s6_addr[i] != 0) return false;
  return addr->s6_addr[10] == 0xFF && addr->s6_addr[11] == 0xFF;
}

std::optional<std::string> mappedIPv6AddressToIPv4Address(std::string_view text) {
  if (!isIPv4MappedIPv6Address(text)) return std::nullopt;
  auto addr = parseIPv6(text);
  char buf[INET_ADDRSTRLEN];
  // Bytes 12 to 15 are already in network order, as inet_ntop expects.
  if (inet_ntop(AF_INET, &addr->s6_addr[12], buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool isMulticastIPv4Address(std::string_view text) {
  auto addr = parseIPv4(text);
  if (!addr) return false;
  // Multicast addresses start with the bits 1110, that is a first byte of 224 to 239 (224 >> 4 is
  // 0xE). ntohl brings that byte to the top whatever the machine's byte order.
  return (ntohl(addr->s_addr) >> 28) == 0xE;
}

bool isValidPublicIPv4Address(std::string_view text) {
  if (text.empty() || !isIPAddress(text)) return false;
  // Turns away the unspecified address and the 169.254 link-local block; private ranges and
  // loopback pass. A text prefix is enough because the address has already parsed, and no further
  // digit can follow 254 in a byte.
  return text != "0.0.0.0" && !startsWith(text, "169.254");
}

bool isValidPublicIPv6Address(std::string_view text) {
  auto addr = parseIPv6(text);
  if (!addr) return false;
  const unsigned char* b = addr->s6_addr;
  // With a first byte of FE, the two tests cover second bytes 0x80 to 0xBF (link-local) and 0xC0
  // to 0xFF (site-local and above).
  if (b[0] == 0xFE && ((b[1] & 0xC0) == 0x80 || b[1] >= 0xC0)) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kLoopback, 16) != 0;
}

bool isValidHostnameAllowsWildcard(std::string_view text, bool allowsWildcard) {
  // Has to come first, since the colons of an IPv6 address would fail the character test below.
  if (isIPv6Address(text)) return true;
  if (text.empty()) return false;
  // Looks at characters only; the length and position of labels are not examined. Malformed UTF-8
  // is refused, because U+FFFD is neither letter, mark nor digit.
  for (const Char& c : decodeAll(text)) {
    if (isLetterOrMark(c.cp) || isDecimalDigit(c.cp)) continue;
    if (c.cp == '.' || c.cp == '-' || c.cp == '_') continue;
    if (allowsWildcard && (c.cp == '*' || c.cp == '?')) continue;
    return false;
  }
  return true;
}

bool isValidHostname(std::string_view text) { return isValidHostnameAllowsWildcard(text, false); }

bool isValidHostnameAllowsPort(std::string_view text, bool allowsPort) {
  return isValidHostnameAllowsWildcard(text, false, allowsPort);
}

bool isValidHostnameAllowsWildcard(std::string_view text, bool allowsWildcard, bool allowPort) {
  if (text.empty()) return false;
  std::string host(text);
  if (allowPort) {
    std::optional<std::string> part;
    getHostname(text, &part, nullptr, 0);
    // getHostname leaves the host unset for an opening bracket without a closing one.
    if (!part) return false;
    host = *part;
  }
  return isValidHostnameAllowsWildcard(host, allowsWildcard);
}

bool isValidHostWithPort(std::string_view text) {
  if (text.empty()) return false;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  // With the port field required, even bare IPv6 text is split at its last colon. The default of 0
  // makes a missing port fail the test below, as does a port text that does not start with a
  // number.
  getHostname(text, &host, &port, 0, true);
  return port != 0 && host && isValidHostname(*host);
}

bool isValidIPAddressAllowsPort(std::string_view text, bool allowsPort) {
  std::string host(text);
  if (allowsPort) {
    std::optional<std::string> part;
    getHostname(text, &part, nullptr, 0);
    if (!part) return false;
    host = *part;
  }
  return isIPAddress(host) || isIPv6Address(host);
}

// Compares three exact spellings: other loopback addresses and upper-case forms are not
// recognised.
bool isLocalhost(std::string_view text) { return text == "127.0.0.1" || text == "localhost" || text == "::1"; }

namespace {
bool parsesAsURL(std::string_view text) {
  std::string s(text);
  // libcurl takes a C string, so an embedded NUL would hide the rest of the text from the parser.
  if (s.find('\0') != std::string::npos) return false;
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK;
  // The handle was needed just for the parse and must be freed on success and failure alike.
  curl_url_cleanup(url);
  return ok;
}
}  // namespace

bool isURL(std::string_view text) {
  std::string lower = toLowerASCII(text);
  return (startsWith(lower, "http://") || startsWith(lower, "https://")) && parsesAsURL(text);
}

bool isHTTPURL(std::string_view text) { return startsWith(toLowerASCII(text), "http://") && parsesAsURL(text); }

bool isIPCIDRString(std::string_view text) {
  if (std::count(text.begin(), text.end(), '/') != 1) return false;
  auto slash = text.find('/');
  std::string_view left = text.substr(0, slash), right = text.substr(slash + 1);
  if (!isIPAddress(left)) return false;
  int bits = QNIntValue(right);
  // QNIntValue returns 0 for text without a number, so a zero counts only when written as exactly
  // "0". That lets "/0" through while "/" and "/x" fail.
  if (bits == 0 && right != "0") return false;
  return bits >= 0 && bits <= 32;
}

// Text that does not parse gives 0, the same value as the all-zero address, so a caller that must
// tell them apart has to check isIPAddress first.
std::uint32_t IPAddressUsingNetworkByteOrder(std::string_view text) {
  auto addr = parseIPv4(text);
  return addr ? addr->s_addr : 0;
}

std::uint32_t IPAddressUsingHostByteOrder(std::string_view text) { return ntohl(IPAddressUsingNetworkByteOrder(text)); }

std::optional<std::string> stringWithIPAddressUsingNetworkByteOrder(std::uint32_t address) {
  in_addr addr{};
  addr.s_addr = address;
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addr, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> stringWithIPAddressUsingHostByteOrder(std::uint32_t address) {
  return stringWithIPAddressUsingNetworkByteOrder(htonl(address));
}

std::optional<std::string> stringWithIPAddressFromSockaddr(const struct sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  // The family decides how many bytes the caller's structure must really have.
  if (address->sa_family == AF_INET) return stringWithIPAddressFromSockaddr(address, sizeof(sockaddr_in));
  if (address->sa_family == AF_INET6) return stringWithIPAddressFromSockaddr(address, sizeof(sockaddr_in6));
  return std::nullopt;
}

std::optional<std::string> stringWithIPAddressFromSockaddr(const struct sockaddr* address, std::size_t size) {
  if (address == nullptr) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(address);
  char buf[INET6_ADDRSTRLEN];
  // The size alone selects the layout; the family field is not read here. 16 bytes is an IPv4
  // socket address, with family and port (2 + 2 bytes) before the address. 28 bytes is the IPv6
  // one, where 4 bytes of flow information push the address to offset 8.
  if (size == 16) {
    if (inet_ntop(AF_INET, bytes + 4, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }
  if (size == 28) {
    if (inet_ntop(AF_INET6, bytes + 8, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
  }
  return std::nullopt;
}

std::optional<std::string> stringWithIPAddressFromSockaddrData(const orv::Bytes& data) {
  if (data.size() < sizeof(sa_family_t)) return std::nullopt;
  // Copied into aligned storage because a byte buffer promises no alignment for socket structures;
  // data longer than the storage is cut to fit.
  sockaddr_storage storage{};
  std::memcpy(&storage, data.data(), std::min(data.size(), sizeof storage));
  // An unknown family asks for SIZE_MAX bytes, so the length check below rejects it along with
  // truncated data. Extra bytes after the structure are tolerated.
  std::size_t need = storage.ss_family == AF_INET ? sizeof(sockaddr_in)
                     : storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                     : SIZE_MAX;
  if (data.size() < need) return std::nullopt;
  return stringWithIPAddressFromSockaddr(reinterpret_cast<const sockaddr*>(&storage), need);
}

std::string hostStringWithHostname(std::string_view host, std::uint16_t port) {
  // Built by appending into one string: concatenating temporaries here trips GCC 12's -Wrestrict
  // false positive in optimised builds.
  const bool bracketed = isIPv6Address(host);
  const std::string portText = std::to_string(port);
  std::string out;
  // The 3 extra bytes are the two brackets and the colon.
  out.reserve(host.size() + portText.size() + 3);
  if (bracketed) out.push_back('[');
  out.append(host);
  if (bracketed) out.push_back(']');
  out.push_back(':');
  out.append(portText);
  return out;
}

// Reads exactly six bytes, which the caller must provide. Each is padded to two upper-case digits,
// so 0x0A prints as "0A".
std::string macAddressFromBuffer(const std::uint8_t* b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

void getHostname(std::string_view text, std::optional<std::string>* host, std::uint16_t* port,
                 std::uint16_t defaultPort, bool portFieldMustExist) {
  // Stays empty only for an opening bracket without a closing one, and is then written to *host
  // too, replacing any earlier value.
  std::optional<std::string> h;
  std::uint16_t p = defaultPort;
  if (startsWith(text, "[")) {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:443" the closing bracket is at index 4, so the host is the 3 characters from
      // index 1 and the port text starts at index 6. With no "]:" the default port stands.
      h = std::string(text.substr(1, close - 1));
      auto colon = text.find("]:");
      if (colon != std::string_view::npos) p = static_cast<std::uint16_t>(QNIntValue(text.substr(colon + 2)));
    }
  } else if (!isIPv6Address(text) || portFieldMustExist) {
    // Splits at the last colon, so that with portFieldMustExist "::1:80" gives host "::1" and port
    // 80. Once a colon is found the default port no longer applies: "host:" gives port 0.
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      h = std::string(text.substr(0, colon));
      p = static_cast<std::uint16_t>(QNIntValue(text.substr(colon + 1)));
    } else {
      h = std::string(text);
    }
  } else {
    // Bare IPv6 text is all host, since its last colon cannot be taken for a port separator.
    h = std::string(text);
  }
  // Either output may be null when the caller does not want it.
  if (host) *host = std::move(h);
  if (port) *port = p;
}

bool isHostnameMatchPattern(std::string_view host, std::string_view pattern) {
  // The arguments swap places: the pattern goes first in the matcher.
  return ZNUtilSimpleWildcardMatch(pattern, host);
}

// ---- Byte counts ----

std::string stringFromByteCount(std::uint64_t count) {
  double value = static_cast<double>(count);
  // Each limit is tested before rounding, so a value just under it can print as 1024: 1048575
  // bytes is 1023.999 KB and gives "1024 KB".
  if (value < 1024) return formatV("%.0f B", value);
  value /= 1024;
  if (value < 1024) return formatV("%.0f KB", value);
  value /= 1024;
  if (value < 1024) return formatV("%.1f MB", value);
  value /= 1024;
  if (value < 1024) return formatV("%.2f GB", value);
  value /= 1024;
  return formatV("%.2f TB", value);
}

std::string speedStringFromByteCount(std::uint64_t count) { return stringFromByteCount(count) + "/s"; }

std::string stringWithDouble(double value, int maxCharacter) {
  std::string out = formatV("%.2f", value);
  // Drops decimals until the text fits, formatting from the original value each time so that
  // rounding does not build up. 123.456 with a limit of 5 gives "123.46", then "123.5". The whole
  // number is returned even if it is still too long.
  if (static_cast<int>(out.size()) > maxCharacter) out = formatV("%.1f", value);
  if (static_cast<int>(out.size()) > maxCharacter) out = formatV("%.0f", value);
  return out;
}

std::string stringFromByteCount(std::uint64_t count, int maxNumberCharacterCount) {
  if (count == 0) return "0 KB/s";
  // KB is the smallest unit here, so 100 bytes gives "0 KB". The character limit covers the number
  // without its unit and takes effect from MB up: 1572864 with a limit of 3 gives "1.5 MB".
  double value = static_cast<double>(count) / 1024;
  if (value < 1024) return formatV("%.0f KB", value);
  value /= 1024;
  if (value < 1024) return stringWithDouble(value, maxNumberCharacterCount) + " MB";
  value /= 1024;
  if (value < 1024) return stringWithDouble(value, maxNumberCharacterCount) + " GB";
  value /= 1024;
  return stringWithDouble(value, maxNumberCharacterCount) + " TB";
}

// ---- General string operations ----

bool QNIsWhitespaceOrNewline(char32_t c) {
  // Besides tab, line feed and carriage return this range holds vertical tab and form feed. The
  // zero-width space U+200B is not treated as blank.
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Byte offsets of the first and one past the last non-blank character (first == last when all blank).
std::pair<std::size_t, std::size_t> nonBlankBounds(std::string_view text) {
  std::vector<Char> chars = decodeAll(text);
  std::size_t first = 0;
  while (first < chars.size() && QNIsWhitespaceOrNewline(chars[first].cp)) ++first;
  // Both offsets equal the text size here, so callers can take an empty substring or compare the
  // two without a special case.
  if (first == chars.size()) return {text.size(), text.size()};
  std::size_t last = chars.size();
  while (last > first && QNIsWhitespaceOrNewline(chars[last - 1].cp)) --last;
  // Uses the last character's full byte length, so a multi-byte character at the end is not cut.
  return {chars[first].offset, chars[last - 1].offset + chars[last - 1].length};
}
}  // namespace

std::string trimmedString(std::string_view text) {
  auto [begin, end] = nonBlankBounds(text);
  return std::string(text.substr(begin, end - begin));
}

// Blank and empty text both give no value, sparing the caller a separate check.
std::optional<std::string> trimmedStringAllowsNil(std::string_view text) {
  std::string out = trimmedString(text);
  if (out.empty()) return std::nullopt;
  return out;
}

bool hasPrefixIgnoringWhitespaceAndNewlineCharacter(std::string_view text, std::string_view prefix) {
  auto [begin, end] = nonBlankBounds(text);
  // Blank text has no prefix at all, not even an empty one. Only leading blanks are skipped; the
  // prefix itself is compared byte for byte.
  if (begin == end) return false;
  return startsWith(text.substr(begin), prefix);
}

bool hasSuffixIgnoringWhitespaceAndNewlineCharacter(std::string_view text, std::string_view suffix) {
  auto [begin, end] = nonBlankBounds(text);
  if (begin == end) return false;
  return endsWith(text.substr(0, end), suffix);
}

std::string _trimAndRemoveQuoteString(std::string_view text) {
  std::string out = trimmedString(text);
  // The size check keeps a lone quote from serving as both ends. One pair is removed, and blanks
  // inside it stay.
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

namespace {

enum class SplitMode { Quotes, Parentheses };

// Walks the clusters through four states and collects a field at each separator outside a group. n
// = 0 means no limit; otherwise exactly n fields must result, and the last takes the rest of the
// text. In quote mode, the text "a,b",c with its quotes gives a,b and c.
std::optional<std::vector<std::string>> splitFields(std::string_view text, std::string_view separator,
                                                    std::size_t n, SplitMode mode) {
  if (text.empty()) return std::nullopt;
  std::size_t sepLen = 0;
  // Only the first character of the separator counts. An empty separator becomes a value
  // decodeUTF8 never returns, so it matches nothing.
  const char32_t sep = separator.empty() ? char32_t(0xFFFFFFFF) : decodeUTF8(separator, 0, &sepLen);
  // When the separator is itself blank, blanks must not be skipped as padding, or it would never
  // be seen.
  const bool blankSep = QNIsWhitespaceOrNewline(sep);
  const bool parens = mode == SplitMode::Parentheses;

  enum class State { Start, Plain, Grouped, AfterGroup } state = State::Start;
  std::vector<std::string> fields;
  std::string buffer;
  int depth = 0;
  auto finish = [&] {
    // Resetting to Start is what lets the next field skip its leading blanks and the field limit
    // be checked again.
    fields.push_back(parens ? trimmedString(buffer) : _trimAndRemoveQuoteString(buffer));
    buffer.clear();
    state = State::Start;
  };
  // In the quote mode a double quote opens the group and stays in the text; in the parenthesis mode the
  // outer parentheses open and close it and are left out.
  const char32_t open = parens ? U'(' : U'"';

  for (auto [offset, length] : graphemeRanges(text)) {
    std::string_view cluster = text.substr(offset, length);
    std::size_t unused;
    // A cluster is judged by its first character but copied whole, so combining marks stay with
    // their base. A CR LF pair is one cluster and compares as CR.
    const char32_t c = decodeUTF8(cluster, 0, &unused);
    switch (state) {
      case State::Start:
        // The last wanted field takes everything left, separators included: "a, b, c" with n = 2
        // gives "a" and "b, c". This must be checked before blanks are skipped or a group is
        // opened.
        if (n > 0 && fields.size() == n - 1) {
          fields.push_back(_trimAndRemoveQuoteString(text.substr(offset)));
          return fields;
        }
        if (!blankSep && QNIsWhitespaceOrNewline(c)) break;
        [[fallthrough]];
      case State::Plain:
        if (c == open) {
          if (!parens) buffer.append(cluster);
          depth = 1;
          state = State::Grouped;
        } else if (c == sep) {
          finish();
        } else {
          buffer.append(cluster);
          state = State::Plain;
        }
        break;
      case State::Grouped:
        if (!parens) {
          buffer.append(cluster);
          if (c == '"') state = State::AfterGroup;
        } else if (c == '(') {
          ++depth;
          buffer.append(cluster);
        } else if (c == ')') {
          // Inner parentheses are kept and only the one bringing the depth back to 0 is dropped:
          // "((a),b)" gives "(a),b".
          if (--depth == 0) {
            state = State::AfterGroup;
          } else {
            buffer.append(cluster);
          }
        } else {
          buffer.append(cluster);
        }
        break;
      case State::AfterGroup:
        if (c == sep) {
          finish();
        } else if (!blankSep && QNIsWhitespaceOrNewline(c)) {
          buffer.append(cluster);
        } else {
          // More text after the group means the parentheses were part of an ordinary field, so
          // they are put back: "(a)b" stays "(a)b".
          if (parens) buffer = "(" + buffer + ")";
          buffer.append(cluster);
          state = State::Plain;
        }
        break;
    }
  }
  // In the Start state nothing is pending, so a separator at the very end adds no empty field:
  // "a," gives one field, while "a,,b" gives three. A group still open at the end is not added.
  if (state == State::Plain || state == State::AfterGroup) finish();
  // Reached with a limit when the text ran out early; "a," with n = 2 has one field and gives no
  // value.
  if (n > 0 && fields.size() != n) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<std::vector<std::string>> trimmedComponentsSeparatedByString(std::string_view text,
                                                                           std::string_view separator,
                                                                           std::size_t expectedLength) {
  return splitFields(text, separator, expectedLength, SplitMode::Quotes);
}

std::optional<std::vector<std::string>> trimmedComponentsSeparatedByStringAllowParentheses(
    std::string_view text, std::string_view separator, std::size_t expectedLength) {
  return splitFields(text, separator, expectedLength, SplitMode::Parentheses);
}

std::optional<std::string> lineAtIndex(std::string_view text, std::size_t index) {
  std::vector<Char> chars = decodeAll(text);
  std::size_t line = 0, lineStart = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i].cp;
    if (c != '\n' && c != '\r' && c != 0x85 && c != 0x2028 && c != 0x2029) continue;
    if (line == index) return std::string(text.substr(lineStart, chars[i].offset - lineStart));
    // Counts CR LF as one line end. For "a\r\nb" the next line starts at offset 3 and has index 1;
    // without the skip an empty line would appear between the two.
    if (c == '\r' && i + 1 < chars.size() && chars[i + 1].cp == '\n') ++i;
    lineStart = chars[i].offset + chars[i].length;
    ++line;
  }
  if (lineStart < text.size() && line == index) return std::string(text.substr(lineStart));
  return std::nullopt;
}

unsigned long long unsignedLongLongValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  unsigned long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. Too large a number
    // gives ULLONG_MAX; a sign or other non-digit at the start gives 0.
    if (value > (ULLONG_MAX - digit) / 10) return ULLONG_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Reads as far as it can: leading blanks and one sign are accepted, and reading stops at the first
// non-digit, so "80abc" gives 80 and "abc" gives 0.
int QNIntValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at every digit keeps the long long from overflowing on endless digits. The limit is
    // INT_MAX + 1 rather than INT_MAX so that INT_MIN can still be reached after the sign is
    // applied.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int intValueStrictly(std::string_view text) {
  int value = QNIntValue(text);
  // Printing the number back must give the same text, which rules out "007", "+5", " 5", "5x" and
  // clamped values. A result of 0 means either "0" or refused text.
  return std::to_string(value) == text ? value : 0;
}

std::string QN_stringByReplacingCharactersInSet(std::string_view text, const std::function<bool(char32_t)>& set,
                                                std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (const Char& c : decodeAll(text)) {
    // Each matching character is replaced on its own, so three in a row give three replacements.
    // An empty predicate matches nothing. A malformed byte is shown to it as U+FFFD but copied
    // unchanged if not matched.
    if (set && set(c.cp)) {
      out.append(replacement);
    } else {
      out.append(text.substr(c.offset, c.length));
    }
  }
  return out;
}

std::string emojiFlagForISOCountryCode(std::string_view code) {
  std::u16string units = QNUTF8ToUTF16(code);
  std::string out;
  // Moves 'A' (65) to 127462, which is U+1F1E6, the first regional indicator; "US" gives U+1F1FA
  // and U+1F1F8, drawn together as a flag. Only capitals land on these indicators, and units after
  // the second are ignored.
  for (std::size_t i = 0; i < units.size() && i < 2; ++i) appendUTF8(out, static_cast<char32_t>(units[i]) + 127397);
  return out;
}

// ---- Log timestamps ----

std::string QN_logStyleCurrentDateTime() {
  std::tm tm{};
  long micro = 0;
  localNow(&tm, &micro);
  char date[64], out[96];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  // strftime has no field for fractions, so the microseconds are appended here, zero-padded to six
  // digits: 1234 prints as ".001234". Without the padding the times would not sort or read
  // correctly.
  std::snprintf(out, sizeof out, "%s.%06ld", date, micro);
  return out;
}

std::string QN_logStyleCurrentDate() {
  std::tm tm{};
  long micro = 0;
  localNow(&tm, &micro);
  char date[64];
  // The date is in local time, so it changes at local midnight, in step with
  // QN_logStyleCurrentDateTime.
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return date;
}

std::string QN_logStyleCurrentTime() {
  std::tm tm{};
  long micro = 0;
  localNow(&tm, &micro);
  char time[64], out[96];
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  std::snprintf(out, sizeof out, "%s.%06ld", time, micro);
  return out;
}
