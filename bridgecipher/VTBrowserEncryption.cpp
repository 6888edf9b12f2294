#include "bridgecipher/VTBrowserEncryption.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr std::array<unsigned char, VTBrowserEncryption::kBlockLength> kZeroIV{};

// One pass of the cipher over the whole input into an output buffer sized up front. Returns the number
// of bytes written, or nullopt on any failure.
template <typename Buffer>
std::optional<std::size_t> runCipher(bool encrypt, const std::uint8_t* data, std::size_t size,
                                     const orv::SecretBytes& key, Buffer& out) {
  if (key.size() != VTBrowserEncryption::kKeyLength) return std::nullopt;
  if (size > static_cast<std::size_t>(INT_MAX) - VTBrowserEncryption::kBlockLength) return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), kZeroIV.data(), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (size > 0 && EVP_CipherUpdate(context.get(), out.data(), &written, data, static_cast<int>(size)) != 1) {
    return std::nullopt;
  }
  int last = 0;
  if (EVP_CipherFinal_ex(context.get(), out.data() + written, &last) != 1) return std::nullopt;
  return static_cast<std::size_t>(written) + static_cast<std::size_t>(last);
}

}  // namespace

std::optional<orv::Bytes> VTBrowserEncryption::aes256Encrypt(const std::uint8_t* data, std::size_t size,
                                                             const orv::SecretBytes& key) {
  orv::Bytes out(size + kBlockLength);
  auto length = runCipher(true, data, size, key, out);
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

std::optional<orv::SecretBytes> VTBrowserEncryption::aes256Decrypt(const std::uint8_t* data, std::size_t size,
                                                                   const orv::SecretBytes& key) {
  if (size == 0 || size % kBlockLength != 0) return std::nullopt;
  // One block more than the input: OpenSSL may write up to a block beyond the input length while it holds
  // back the last block for the padding check.
  orv::SecretBytes out(size + kBlockLength);
  auto length = runCipher(false, data, size, key, out);
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}
