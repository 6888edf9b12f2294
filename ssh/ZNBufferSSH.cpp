// The SSH readers of ZNBuffer.

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <climits>
#include <memory>

#include "kit/QNData.h"
#include "ssh/SSHSupport.h"
#include "ssh/ZNBuffer.h"

void orv::BignumClearFree::operator()(BIGNUM* bn) const { BN_clear_free(bn); }

// The count comes out of the buffer as four raw bytes in network order, so ntohl must run before
// it is used: 00 00 00 07 asks for the next 7 bytes. The other readers here build on this one.
std::optional<orv::SecretBytes> ZNBuffer::consumeSSHData() {
  const std::optional<std::uint32_t> count = consumeUInt32();
  if (!count) return std::nullopt;
  return consumeBytesExpectedLengthByCopy(static_cast<std::int64_t>(ntohl(*count)));
}

std::optional<std::string> ZNBuffer::consumeSSHString() {
  // Names and comments: text the key shows anyway.
  const std::optional<orv::SecretBytes> data = consumeSSHData();
  if (!data) return std::nullopt;
  return stringWithUTF8Encoding(orv::Bytes(data->begin(), data->end()));
}

// nullopt means that the field could not be read. A null pointer inside the optional means that it
// was read but gave no number, so callers have to test both.
std::optional<orv::BignumPtr> ZNBuffer::consumeBIGNUM() {
  const std::optional<orv::SecretBytes> data = consumeSSHData();
  if (!data) return std::nullopt;
  orv::BignumPtr bn(BN_secure_new());
  if (!bn) bn.reset(BN_new());
  if (bn && (data->size() > static_cast<std::size_t>(INT_MAX) ||
             !BN_bin2bn(data->data(), static_cast<int>(data->size()), bn.get())))
    bn.reset();
  return bn;
}

// False means only that the field could not be read. True with an empty publicPoint means that the
// field was consumed but holds no uncompressed point on this curve.
bool ZNBuffer::consumeECKey(const EC_GROUP* group, orv::Bytes& publicPoint) {
  publicPoint.clear();
  const std::optional<orv::SecretBytes> data = consumeSSHData();
  if (!data) return false;
  if (!group || data->empty() || (*data)[0] != POINT_CONVERSION_UNCOMPRESSED) return true;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group), EC_POINT_free);
  if (!point || EC_POINT_oct2point(group, point.get(), data->data(), data->size(), nullptr) != 1) return true;
  publicPoint.assign(data->begin(), data->end());  // a public point
  return true;
}
