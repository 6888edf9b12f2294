#pragma once
// ZNBuffer: a first-in first-out queue of byte chunks read in order without first joining the chunks,
// with readers of the SSH data types (uint32, string, mpint and EC points, RFC 4251 section 5).

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Secret.h"

// Declared by <openssl/ec.h>.
typedef struct ec_group_st EC_GROUP;

namespace orv {

// Frees a big number of the crypto library after clearing it.
struct BignumClearFree {
  void operator()(BIGNUM* bn) const;
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;

}  // namespace orv

class ZNBuffer {
 public:
  // Receives the bytes of a read; the pointer is valid only during the call.
  using ByteBlock = std::function<void(const std::uint8_t* bytes, std::int64_t length)>;

  ZNBuffer() = default;
  ~ZNBuffer();
  ZNBuffer(const ZNBuffer&) = delete;
  ZNBuffer& operator=(const ZNBuffer&) = delete;

  // Appends the chunk itself, without copying its bytes.
  void appendDataByTransfer(orv::SecretBytes&& data);
  // Plain bytes handed over are copied into secret storage and wiped.
  void appendDataByTransfer(orv::Bytes&& data);
  // Appends a copy of the bytes.
  void appendDataByCopy(orv::ByteView data);

  // Unread bytes.
  std::int64_t length() const { return length_; }

  // The core reads; they make no length check of their own. consumeBytes hands over (and removes) the
  // first min(n, length) bytes; an empty block only drops them. peekBytes hands over the bytes that follow
  // the first offset unread bytes (at most up to the end of the buffer) without removing anything.
  void consumeBytes(std::int64_t n, const ByteBlock& block);
  void peekBytes(std::int64_t n, std::int64_t offset, const ByteBlock& block) const;
  void peekBytes(std::int64_t n, const ByteBlock& block) const { peekBytes(n, 0, block); }

  // Checked reads: each gives nothing (false for the drop) and leaves the buffer unchanged unless enough
  // bytes remain; a message cut short is an ordinary answer, not an error. The numbers are the bytes taken
  // in host byte order; callers that need the SSH (big-endian) value swap them.
  std::optional<std::uint32_t> consumeUInt32();
  std::optional<std::uint16_t> consumeUInt16();
  std::optional<std::uint8_t> consumeUInt8();
  std::optional<orv::SecretBytes> consumeBytesExpectedLengthByCopy(std::int64_t n);
  bool consumeBytesExpectedLengthByDrop(std::int64_t n);
  std::optional<std::uint32_t> peekUInt32WithOffset(std::int64_t offset) const;
  std::optional<std::uint16_t> peekUInt16WithOffset(std::int64_t offset) const;
  std::optional<std::uint8_t> peekUInt8WithOffset(std::int64_t offset) const;
  std::optional<orv::SecretBytes> peekBytesExpectedLengthByCopy(std::int64_t n, std::int64_t offset) const;

  // Reads that never raise: min(n, length) bytes, or nothing (and nothing consumed) when empty.
  std::optional<orv::SecretBytes> consumeBytesMaximumLengthByCopy(std::int64_t n);
  std::optional<orv::SecretBytes> consumeAllBytes();

  // SSH readers; each gives nothing (false for consumeECKey) when the buffer is too short for the field.
  // A short field leaves the buffer unchanged, except that the count of one whose bytes are missing is gone.
  // A big-endian uint32 count followed by that many bytes.
  std::optional<orv::SecretBytes> consumeSSHData();
  // consumeSSHData as UTF-8 text; nothing also when the bytes are not UTF-8 (they are consumed all the
  // same). Callers that must tell the two apart read consumeSSHData.
  std::optional<std::string> consumeSSHString();
  // consumeSSHData as an unsigned big-endian magnitude; inside, a null pointer when the library cannot hold
  // it.
  std::optional<orv::BignumPtr> consumeBIGNUM();
  // Reads one consumeSSHData holding an EC point. When it is not empty, starts with 0x04 (uncompressed)
  // and decodes as a point of the group, publicPoint receives it in uncompressed form; otherwise
  // publicPoint is left empty (the key then has no public key). False when the field was cut short.
  bool consumeECKey(const EC_GROUP* group, orv::Bytes& publicPoint);

 private:
  std::int64_t headAvailable() const;
  void dropHead();
  bool hasLength(std::int64_t n, std::int64_t offset = 0) const;

  // Every chunk is secret storage: the buffer often carries key material.
  std::deque<orv::SecretBytes> queue_;  // chunks after the head, in arrival order
  std::int64_t length_ = 0;
  std::int64_t headDataOffset_ = 0;
  std::optional<orv::SecretBytes> headData_;  // always holds unread bytes when present
};
