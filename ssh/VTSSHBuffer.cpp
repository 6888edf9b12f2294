#include "ssh/VTSSHBuffer.h"

#include <openssl/bn.h>

namespace {

template <typename Buffer>
void appendUInt32(Buffer& data, std::uint32_t value) {
  data.push_back(static_cast<std::uint8_t>(value >> 24));
  data.push_back(static_cast<std::uint8_t>(value >> 16));
  data.push_back(static_cast<std::uint8_t>(value >> 8));
  data.push_back(static_cast<std::uint8_t>(value));
}

template <typename Buffer>
void appendBytes(Buffer& data, const std::uint8_t* bytes, std::size_t length) {
  appendUInt32(data, static_cast<std::uint32_t>(length));
  if (length > 0) data.insert(data.end(), bytes, bytes + length);
}

}  // namespace

void appendSSHUInt32(orv::Bytes& data, std::uint32_t value) { appendUInt32(data, value); }
void appendSSHUInt32(orv::SecretBytes& data, std::uint32_t value) { appendUInt32(data, value); }

void appendSSHBytes(orv::Bytes& data, const std::uint8_t* bytes, std::size_t length) {
  appendBytes(data, bytes, length);
}
void appendSSHBytes(orv::SecretBytes& data, const std::uint8_t* bytes, std::size_t length) {
  appendBytes(data, bytes, length);
}

void appendSSHData(orv::Bytes& data, orv::ByteView bytes) { appendBytes(data, bytes.data(), bytes.size()); }
void appendSSHData(orv::SecretBytes& data, orv::ByteView bytes) { appendBytes(data, bytes.data(), bytes.size()); }

void appendSSHString(orv::Bytes& data, std::string_view text) {
  appendBytes(data, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
void appendSSHString(orv::SecretBytes& data, std::string_view text) {
  appendBytes(data, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool appendSSHBIGNUM(orv::Bytes& data, const BIGNUM* number) {
  if (!number || BN_is_negative(number)) return false;
  int bits = BN_num_bits(number);
  std::size_t bytes = static_cast<std::size_t>(bits + 7) / 8;
  if (bytes > kVTSSHBufferMaximumBignumBytes) return false;
  // One zero byte ahead of the magnitude, kept when the top bit would read as a sign.
  orv::SecretBytes area(bytes + 1, 0);
  if (bytes > 0 && BN_bn2binpad(number, area.data() + 1, static_cast<int>(bytes)) != static_cast<int>(bytes))
    return false;
  bool pad = bits > 0 && (area[1] & 0x80) != 0;
  appendSSHBytes(data, area.data() + (pad ? 0 : 1), bytes + (pad ? 1 : 0));
  return true;
}
