/*
 * Bytes enter at the back as whole chunks and leave from the front, with an offset marking how far
 * the front chunk has been read. The unread total equals what is left of the front chunk plus the
 * sizes of the queued ones, and a front chunk exists whenever that total is above zero. The
 * checked readers test the total first and then go through consumeBytes or peekBytes, which pass a
 * pointer straight into the front chunk when the read fits there and join the pieces in a
 * temporary area when it does not.
 */
#include "ssh/ZNBuffer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ssh/SSHSupport.h"

// The buffer often carries key material (the key parser reads whole private keys through it), so every
// chunk it owns and every temporary area is secret storage, wiped when it is released.

ZNBuffer::~ZNBuffer() = default;

void ZNBuffer::appendDataByTransfer(orv::Bytes&& data) {
  // The converted copy is a temporary SecretBytes, so this picks the other overload rather than
  // calling itself. The copy has to be finished before the next line wipes the source.
  appendDataByTransfer(orv::secretBytes(data));
  orv::wipeBytes(data.data(), data.size());
}

void ZNBuffer::appendDataByTransfer(orv::SecretBytes&& data) {
  if (data.empty()) return;  // an empty chunk holds nothing to read
  // The size is added before the move, which may leave the source empty.
  length_ += static_cast<std::int64_t>(data.size());
  if (!headData_) {
    headData_ = std::move(data);
    headDataOffset_ = 0;
  } else {
    queue_.push_back(std::move(data));
  }
}

void ZNBuffer::appendDataByCopy(orv::ByteView data) { appendDataByTransfer(orv::secretBytes(data)); }

std::int64_t ZNBuffer::headAvailable() const {
  return headData_ ? static_cast<std::int64_t>(headData_->size()) - headDataOffset_ : 0;
}

// Call this only once the head is fully read: its storage is released, and any pointer into it
// becomes invalid.
void ZNBuffer::dropHead() {
  headDataOffset_ = 0;
  if (queue_.empty()) {
    headData_.reset();
  } else {
    headData_ = std::move(queue_.front());
    queue_.pop_front();
  }
}

void ZNBuffer::consumeBytes(std::int64_t n, const ByteBlock& block) {
  std::int64_t count = std::clamp<std::int64_t>(n, 0, length_);
  // A count of zero also comes here when a head exists, so the block then gets a valid pointer
  // with length 0.
  if (count <= headAvailable() && headData_) {
    if (block) block(headData_->data() + headDataOffset_, count);
    length_ -= count;
    headDataOffset_ += count;
    // This has to follow the block, which was reading from the head's own storage.
    if (headDataOffset_ == static_cast<std::int64_t>(headData_->size())) dropHead();
    return;
  }
  if (count == 0) {
    if (block) block(nullptr, 0);
    return;
  }
  // The read spans chunks: gather the bytes into one temporary area.
  orv::SecretBytes area;
  if (block) area.resize(static_cast<std::size_t>(count));
  std::int64_t gathered = 0;
  // With 3 unread bytes in the head and 5 in the next chunk, a read of 4 takes 3, drops the head,
  // then takes 1, leaving offset 1 and length 4. No chunk is stored empty, so each pass moves
  // forward.
  while (gathered < count && headData_) {
    std::int64_t take = std::min(headAvailable(), count - gathered);
    if (block) std::memcpy(area.data() + gathered, headData_->data() + headDataOffset_, static_cast<std::size_t>(take));
    gathered += take;
    headDataOffset_ += take;
    if (headDataOffset_ == static_cast<std::int64_t>(headData_->size())) dropHead();
  }
  length_ -= gathered;
  if (block) block(area.data(), gathered);
}

void ZNBuffer::peekBytes(std::int64_t n, std::int64_t offset, const ByteBlock& block) const {
  if (!block) return;
  n = std::max<std::int64_t>(n, 0);
  offset = std::max<std::int64_t>(offset, 0);
  if (headData_ && offset + n <= headAvailable()) {
    block(headData_->data() + headDataOffset_ + offset, n);
    return;
  }
  // The skipped bytes are gathered too and stepped over at the end. With 3 unread bytes in the
  // head and 5 queued, peeking 2 at offset 2 gathers 4 bytes and hands over the last 2.
  std::int64_t size = std::min(offset + n, length_);
  orv::SecretBytes area(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  std::int64_t gathered = 0;
  auto gather = [&](const orv::SecretBytes& chunk, std::int64_t from) {
    std::int64_t take = std::min(static_cast<std::int64_t>(chunk.size()) - from, size - gathered);
    if (take <= 0) return;
    std::memcpy(area.data() + gathered, chunk.data() + from, static_cast<std::size_t>(take));
    gathered += take;
  };
  if (headData_) gather(*headData_, headDataOffset_);
  for (const auto& chunk : queue_) {
    if (gathered >= size) break;
    gather(chunk, 0);
  }
  std::int64_t start = std::min(offset, gathered);
  block(area.data() + start, gathered - start);
}

bool ZNBuffer::hasLength(std::int64_t n, std::int64_t offset) const {
  // Subtracting instead of adding offset to n avoids overflow for huge values; n is already known
  // to be at most the length, so the difference is not negative.
  return n >= 0 && offset >= 0 && n <= length_ && offset <= length_ - n;
}

namespace {

template <typename T>
T copyNumber(const std::uint8_t* bytes) {
  // Copying avoids a misaligned read, since a field can start at any byte of a chunk. The bytes 00
  // 00 00 05 give 0x05000000 on a little-endian machine.
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

std::optional<std::uint32_t> ZNBuffer::consumeUInt32() {
  if (!hasLength(4)) return std::nullopt;
  std::uint32_t value = 0;
  consumeBytes(4, [&](const std::uint8_t* b, std::int64_t) { value = copyNumber<std::uint32_t>(b); });
  return value;
}

std::optional<std::uint16_t> ZNBuffer::consumeUInt16() {
  if (!hasLength(2)) return std::nullopt;
  std::uint16_t value = 0;
  consumeBytes(2, [&](const std::uint8_t* b, std::int64_t) { value = copyNumber<std::uint16_t>(b); });
  return value;
}

std::optional<std::uint8_t> ZNBuffer::consumeUInt8() {
  if (!hasLength(1)) return std::nullopt;
  std::uint8_t value = 0;
  consumeBytes(1, [&](const std::uint8_t* b, std::int64_t) { value = b[0]; });
  return value;
}

std::optional<orv::SecretBytes> ZNBuffer::consumeBytesExpectedLengthByCopy(std::int64_t n) {
  // A count of zero passes even on an empty buffer and gives an empty result, not nullopt.
  if (!hasLength(n)) return std::nullopt;
  orv::SecretBytes out;
  consumeBytes(n, [&](const std::uint8_t* b, std::int64_t count) { out.assign(b, b + count); });
  return out;
}

bool ZNBuffer::consumeBytesExpectedLengthByDrop(std::int64_t n) {
  if (!hasLength(n)) return false;
  consumeBytes(n, nullptr);
  return true;
}

std::optional<std::uint32_t> ZNBuffer::peekUInt32WithOffset(std::int64_t offset) const {
  if (!hasLength(4, offset)) return std::nullopt;
  std::uint32_t value = 0;
  peekBytes(4, offset, [&](const std::uint8_t* b, std::int64_t) { value = copyNumber<std::uint32_t>(b); });
  return value;
}

std::optional<std::uint16_t> ZNBuffer::peekUInt16WithOffset(std::int64_t offset) const {
  if (!hasLength(2, offset)) return std::nullopt;
  std::uint16_t value = 0;
  peekBytes(2, offset, [&](const std::uint8_t* b, std::int64_t) { value = copyNumber<std::uint16_t>(b); });
  return value;
}

std::optional<std::uint8_t> ZNBuffer::peekUInt8WithOffset(std::int64_t offset) const {
  if (!hasLength(1, offset)) return std::nullopt;
  std::uint8_t value = 0;
  peekBytes(1, offset, [&](const std::uint8_t* b, std::int64_t) { value = b[0]; });
  return value;
}

std::optional<orv::SecretBytes> ZNBuffer::peekBytesExpectedLengthByCopy(std::int64_t n, std::int64_t offset) const {
  if (!hasLength(n, offset)) return std::nullopt;
  orv::SecretBytes out;
  peekBytes(n, offset, [&](const std::uint8_t* b, std::int64_t count) { out.assign(b, b + count); });
  return out;
}

std::optional<orv::SecretBytes> ZNBuffer::consumeBytesMaximumLengthByCopy(std::int64_t n) {
  // Without this test an empty buffer would give an empty result, and callers could not use
  // nullopt to detect the end.
  if (length_ == 0) return std::nullopt;
  orv::SecretBytes out;
  consumeBytes(n, [&](const std::uint8_t* b, std::int64_t count) { out.assign(b, b + count); });
  return out;
}

std::optional<orv::SecretBytes> ZNBuffer::consumeAllBytes() {
  // consumeBytes clamps the huge count to the unread length, so everything left is returned as one
  // joined block.
  return consumeBytesMaximumLengthByCopy(std::numeric_limits<std::int64_t>::max());
}
