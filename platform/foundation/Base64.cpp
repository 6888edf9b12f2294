/*
 * Turns bytes into padded Base64 text and back, with one encode and one decode template shared by
 * the plain and the secret containers. A table built at compile time from the alphabet sorts each
 * character into a value from 0 to 63 or a negative marker, and decode is driven by that lookup.
 * The exported functions at the end only pick the container type.
 */
#include "platform/foundation/Base64.h"

#include <array>
#include <cstdint>

namespace orv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kInvalid = -1;
constexpr int kSpace = -2;
constexpr int kPad = -3;

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> t{};
  // Zero is the value of "A", so unlisted characters need an explicit marker.
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t[static_cast<unsigned char>('=')] = kPad;
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) t[c] = kSpace;
  return t;
}

constexpr std::array<int, 256> kTable = makeTable();

template <typename Text>
Text encode(const void* data, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  Text out;
  // The exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = size - i;
  if (rest == 1) {
    // The missing low bits count as zero: the single byte 0x4D gives values 19 and 16, so "TQ==".
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

template <typename Buffer>
std::optional<Buffer> decode(std::string_view text) {
  Buffer out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0;    // symbols in the current group of four (padding included)
  int padding = 0;  // "=" seen so far; only more padding and whitespace may follow
  for (char ch : text) {
    // The cast keeps bytes above 127 from becoming a negative index where char is signed.
    int v = kTable[static_cast<unsigned char>(ch)];
    if (v == kSpace) continue;
    if (v == kInvalid) return std::nullopt;
    if (v == kPad) {
      // Padding only completes a group that has at least two symbols.
      if (count < 2) return std::nullopt;
      ++padding;
      ++count;
    } else {
      // The padding count is not reset between groups, so both "TQ=a" and "TQ==TQ==" are refused
      // here.
      if (padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
      ++count;
    }
    if (count == 4) {
      if (padding == 0) {
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
      } else if (padding == 1) {
        // Three symbols hold 18 bits; the shift lines them up as in a full group. "TWE=" becomes
        // 0x4D6100, and its top two bytes are the output.
        group <<= 6;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
      } else {
        group <<= 12;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
      }
      group = 0;
      count = 0;
      // After a padded group the text must end (whitespace aside): any later symbol is refused above.
    }
  }
  // An unfinished group, such as "TQ" without its padding, is refused; empty text gives an empty
  // buffer.
  if (count != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(const void* data, std::size_t size) { return encode<std::string>(data, size); }
SecretString base64EncodeSecret(ByteView data) { return encode<SecretString>(data.data(), data.size()); }
std::optional<Bytes> base64Decode(std::string_view text) { return decode<Bytes>(text); }
std::optional<SecretBytes> base64DecodeSecret(std::string_view text) { return decode<SecretBytes>(text); }

}  // namespace orv
