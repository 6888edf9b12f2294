#include "platform/foundation/UUID.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace orv {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Each byte's value as a hex digit (either case), 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return values;
}();

// Where each of the 16 bytes' two digits start in the 36-character form.
constexpr std::array<std::uint8_t, 16> kByteStarts = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

UUIDBytes newUUIDBytes() {
  static const bool initialized = sodium_init() >= 0;
  (void)initialized;
  UUIDBytes b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

std::string newUUIDString() { return uuidString(newUUIDBytes()); }

std::string uuidString(const UUIDBytes& bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<UUIDBytes> parseUUID(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  // Every digit is read before any is judged: a byte that is no digit leaves its high bits in `invalid`.
  UUIDBytes out{};
  unsigned invalid = 0;
  for (std::size_t byte = 0; byte < kByteStarts.size(); ++byte) {
    const std::uint8_t hi = kHexValues[static_cast<unsigned char>(text[kByteStarts[byte]])];
    const std::uint8_t lo = kHexValues[static_cast<unsigned char>(text[kByteStarts[byte] + 1u])];
    invalid |= hi | lo;
    out[byte] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
  }
  if (invalid & 0xf0) return std::nullopt;
  return out;
}

}  // namespace orv
