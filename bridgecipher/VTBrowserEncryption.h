#pragma once
// The one symmetric cipher of the browser bridge: AES-256 in CBC mode with PKCS#7 padding and an all-zero
// 16-byte initialisation vector, no header and no authentication tag. Browser extensions speak exactly this
// on the other end of the wire, so its parameters are part of the wire format and must not change.
//
// Stateless and re-entrant: callable from any thread. This file depends on nothing of the vault, so the
// extension's side can link it alone (target orvalo_bridgecipher).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"

class VTBrowserEncryption {
 public:
  VTBrowserEncryption() = delete;

  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kBlockLength = 16;

  // The ciphertext: the input padded to the next multiple of 16 bytes (1 to 16 bytes of padding), so it
  // is always longer than the input. nullopt on any failure, also for a key that is not 32 bytes long.
  static std::optional<orv::Bytes> aes256Encrypt(const std::uint8_t* data, std::size_t size,
                                                 const orv::SecretBytes& key);
  static std::optional<orv::Bytes> aes256Encrypt(const orv::SecretBytes& data, const orv::SecretBytes& key) {
    return aes256Encrypt(data.data(), data.size(), key);
  }
  static std::optional<orv::Bytes> aes256Encrypt(std::string_view data, const orv::SecretBytes& key) {
    return aes256Encrypt(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), key);
  }

  // The plaintext with the padding removed (empty, not nullopt, for one block of pure padding). nullopt
  // for a key that is not 32 bytes, a length that is not a positive multiple of 16, or padding that does
  // not check out. Without an integrity check a wrong key may also yield bytes that are not the
  // plaintext; callers then fail to read them as JSON.
  static std::optional<orv::SecretBytes> aes256Decrypt(const std::uint8_t* data, std::size_t size,
                                                       const orv::SecretBytes& key);
  static std::optional<orv::SecretBytes> aes256Decrypt(const orv::Bytes& data, const orv::SecretBytes& key) {
    return aes256Decrypt(data.data(), data.size(), key);
  }
};
