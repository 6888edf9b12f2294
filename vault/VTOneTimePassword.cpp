#include "vault/VTOneTimePassword.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <map>
#include <string_view>

#include "kit/QNPublicSuffix.h"
#include "kit/QNString.h"
#include "kit/QNURL.h"
#include "platform/foundation/Bytes.h"

namespace {

constexpr std::string_view kOTPAuthScheme = "otpauth://";
constexpr std::string_view kTimeBasedType = "totp";
constexpr std::int32_t kDefaultDigits = 6;
constexpr std::int32_t kMinDigits = 6;
constexpr std::int32_t kMaxDigits = 8;
constexpr std::int32_t kDefaultPeriod = 30;
constexpr std::int32_t kMaxPeriod = 300;

enum class OTPAlgorithm { SHA1, SHA256, SHA512 };

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes every blank (U+0020); other white space stays.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

bool hasOTPAuthScheme(std::string_view lowercasedText) { return lowercasedText.starts_with(kOTPAuthScheme); }

// Base32 of RFC 4648 (A-Z, 2-7), letters of either case. Trailing "=" padding is ignored; any other
// character, or a length no encoder produces, makes the text invalid (nullopt).
std::optional<orv::Bytes> base32Decode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const std::size_t tail = end % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  orv::Bytes out;
  out.reserve(end * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    std::uint32_t value;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<std::uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      value = static_cast<std::uint32_t>(c - '2' + 26);
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

bool decodesToSomeBytes(std::string_view text) {
  const auto data = base32Decode(text);
  return data && !data->empty();
}

// The parsed otpauth URL: its type (the host, "totp" for time-based codes) and its query as a map. Everything
// from the first "#" on is dropped. The query is split at "&" and each pair at its first "=", so Base32 padding
// stays in a value; keys and values are percent-decoded, keys lower-cased, and a later key replaces an earlier
// one. A pair without "=" or with a bad escape is skipped. nullopt when the text does not parse as a URL.
struct OTPAuthURL {
  std::string type;
  std::map<std::string, std::string> query;
};

std::optional<OTPAuthURL> parseOTPAuthURL(std::string_view text) {
  const auto url = URLWithStringAllowsNumberSign(text);
  if (!url) return std::nullopt;
  OTPAuthURL out;
  out.type = lowercased(url->host().value_or(""));
  if (!url->query()) return out;
  std::string_view query = *url->query();
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      auto key = QNPercentDecode(pair.substr(0, eq));
      auto value = QNPercentDecode(pair.substr(eq + 1));
      if (key && value) out.query[lowercased(*key)] = std::move(*value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string valueForKey(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

OTPAlgorithm algorithmNamed(std::string_view name) {
  const std::string lower = lowercased(name);
  if (lower == "sha256") return OTPAlgorithm::SHA256;
  if (lower == "sha512") return OTPAlgorithm::SHA512;
  return OTPAlgorithm::SHA1;
}

const EVP_MD* digestOf(OTPAlgorithm algorithm) {
  switch (algorithm) {
    case OTPAlgorithm::SHA256:
      return EVP_sha256();
    case OTPAlgorithm::SHA512:
      return EVP_sha512();
    case OTPAlgorithm::SHA1:
      break;
  }
  return EVP_sha1();
}

// TOTP of RFC 6238: HOTP (RFC 4226) of the whole periods since the Unix epoch. A digit count or period of 0
// means the default.
std::optional<std::string> totpCode(const orv::Bytes& key, OTPAlgorithm algorithm, std::int32_t digits,
                                    std::int32_t period, std::chrono::system_clock::time_point date) {
  if (digits == 0) digits = kDefaultDigits;
  if (period == 0) period = kDefaultPeriod;
  if (digits < kMinDigits || digits > kMaxDigits || period < 0 || period > kMaxPeriod) return std::nullopt;
  if (key.empty()) return std::nullopt;

  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  const auto counter = static_cast<std::uint64_t>(seconds / period);
  std::array<std::uint8_t, 8> message{};
  for (int i = 0; i < 8; ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLength = 0;
  if (!HMAC(digestOf(algorithm), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
            mac.data(), &macLength) ||
      macLength < 20) {
    return std::nullopt;
  }
  const unsigned offset = mac[macLength - 1] & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  std::uint32_t modulus = 1;
  for (std::int32_t i = 0; i < digits; ++i) modulus *= 10;
  char text[16];
  std::snprintf(text, sizeof text, "%0*u", static_cast<int>(digits), binary % modulus);
  return std::string(text);
}

}  // namespace

std::optional<std::string> VTOneTimePassword::otpCodeWithURL(const std::optional<std::string>& source) {
  return otpCodeWithURL(source, std::int32_t{0});
}

std::optional<std::string> VTOneTimePassword::otpCodeWithURL(const std::optional<std::string>& source,
                                                             std::int32_t timeOffset) {
  return otpCodeWithURL(source, std::chrono::system_clock::now() + std::chrono::seconds(timeOffset));
}

std::optional<std::string> VTOneTimePassword::otpCodeWithURL(const std::optional<std::string>& source,
                                                             std::chrono::system_clock::time_point date) {
  if (!source) return std::nullopt;
  const std::string text = withoutBlanks(lowercased(*source));

  if (hasOTPAuthScheme(text)) {
    const auto url = parseOTPAuthURL(text);
    // Only time-based codes are made: a counter-based ("hotp") URL's code is not the time's.
    if (!url || url->type != kTimeBasedType) return std::nullopt;
    const auto secretText = url->query.find("secret");
    if (secretText == url->query.end()) return std::nullopt;
    const auto secret = base32Decode(withoutBlanks(secretText->second));
    if (!secret) return std::nullopt;
    return totpCode(*secret, algorithmNamed(valueForKey(url->query, "algorithm")),
                    QNIntValue(valueForKey(url->query, "digits")), QNIntValue(valueForKey(url->query, "period")),
                    date);
  }

  const auto secret = base32Decode(text);
  if (!secret || secret->empty()) return std::nullopt;
  return totpCode(*secret, OTPAlgorithm::SHA1, kDefaultDigits, kDefaultPeriod, date);
}

std::int32_t VTOneTimePassword::otpPeriodWithURL(const std::optional<std::string>& source) {
  if (!source) return 0;
  std::string text = lowercased(*source);
  // Blanks are dropped from an otpauth URL as the code does, so the period always matches the code's.
  if (hasOTPAuthScheme(text)) text = withoutBlanks(text);
  const auto url = parseOTPAuthURL(text);
  const std::int32_t period = url ? QNIntValue(valueForKey(url->query, "period")) : 0;
  return period == 0 ? kDefaultPeriod : period;
}

bool VTOneTimePasswordIsValidInput(const std::optional<std::string>& source) {
  if (!source) return false;
  const std::string text = lowercased(*source);

  if (hasOTPAuthScheme(text)) {
    // Blanks stay: a URL with a blank does not parse. The secret is read as the code reads it.
    const auto url = parseOTPAuthURL(text);
    if (!url) return false;
    const auto secret = url->query.find("secret");
    return secret != url->query.end() && decodesToSomeBytes(withoutBlanks(secret->second));
  }

  // Exactly what the code accepts: Base32 with any trailing "=" padding, blanks between groups.
  return decodesToSomeBytes(withoutBlanks(text));
}
