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
#include <stdexcept>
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

// Raised by every checked read of a ZNBuffer that finds too few bytes; the buffer is left unchanged
// (except by a consumeSSHData whose count field was already read).
class ZNBufferOverread : public std::runtime_error {
 public:
  static constexpr const char* kName = "ZNBufferOverread";
  static constexpr const char* kReason = "Buffer is not long enough.";

  ZNBufferOverread() : std::runtime_error(kReason) {}
  const char* name() const noexcept { return kName; }
  const char* reason() const noexcept { return what(); }
};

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

  // Checked reads: each raises ZNBufferOverread unless enough bytes remain. The numbers are the bytes
  // taken in host byte order; callers that need the SSH (big-endian) value swap them.
  std::uint32_t consumeUInt32();
  std::uint16_t consumeUInt16();
  std::uint8_t consumeUInt8();
  orv::SecretBytes consumeBytesExpectedLengthByCopy(std::int64_t n);
  void consumeBytesExpectedLengthByDrop(std::int64_t n);
  std::uint32_t peekUInt32WithOffset(std::int64_t offset) const;
  std::uint16_t peekUInt16WithOffset(std::int64_t offset) const;
  std::uint8_t peekUInt8WithOffset(std::int64_t offset) const;
  orv::SecretBytes peekBytesExpectedLengthByCopy(std::int64_t n, std::int64_t offset) const;

  // Reads that never raise: min(n, length) bytes, or nothing (and nothing consumed) when empty.
  std::optional<orv::SecretBytes> consumeBytesMaximumLengthByCopy(std::int64_t n);
  std::optional<orv::SecretBytes> consumeAllBytes();

  // SSH readers; each raises ZNBufferOverread through the reads it makes.
  // A big-endian uint32 count followed by that many bytes.
  orv::SecretBytes consumeSSHData();
  // consumeSSHData as UTF-8 text; nothing when the bytes are not UTF-8 (they are consumed all the same).
  std::optional<std::string> consumeSSHString();
  // consumeSSHData as an unsigned big-endian magnitude.
  orv::BignumPtr consumeBIGNUM();
  // Reads one consumeSSHData holding an EC point. When it is not empty, starts with 0x04 (uncompressed)
  // and decodes as a point of the group, publicPoint receives it in uncompressed form; otherwise
  // publicPoint is left empty (the key then has no public key).
  void consumeECKey(const EC_GROUP* group, orv::Bytes& publicPoint);

 private:
  std::int64_t headAvailable() const;
  void dropHead();
  void requireLength(std::int64_t n, std::int64_t offset = 0) const;

  // Every chunk is secret storage: the buffer often carries key material.
  std::deque<orv::SecretBytes> queue_;  // chunks after the head, in arrival order
  std::int64_t length_ = 0;
  std::int64_t headDataOffset_ = 0;
  std::optional<orv::SecretBytes> headData_;  // always holds unread bytes when present
};
