// The SSH wire reader (ZNBuffer): input arrives in chunks of any size and is read by a sequence of reads the
// input chooses. A read that finds too few bytes gives nothing and leaves the bytes unread; a string or an mpint
// that was read, written again with the SSH writers, gives bytes that read back to the same value.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <optional>

#include "fuzz/FuzzSupport.h"
#include "ssh/VTSSHBuffer.h"
#include "ssh/ZNBuffer.h"

namespace {

// The big-endian uint32 at the front of the bytes.
std::uint32_t bigEndian32(orv::ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  if (size < 2) return 0;
  // Byte 0: chunk size; byte 1..k: the reads to make (one byte each, until a 0xff); the rest: the bytes.
  const std::size_t chunk = std::size_t{data[0]} + 1;
  std::size_t at = 1;
  orv::Bytes reads;
  while (at < size && data[at] != 0xff && reads.size() < 64) reads.push_back(data[at++]);
  if (at < size) ++at;

  ZNBuffer buffer;
  std::int64_t appended = 0;
  for (std::size_t i = at; i < size; i += chunk) {
    const std::size_t n = std::min(chunk, size - i);
    if (i % 2) {
      buffer.appendDataByCopy(orv::Bytes(data + i, data + i + n));
    } else {
      buffer.appendDataByTransfer(orv::Bytes(data + i, data + i + n));
    }
    appended += static_cast<std::int64_t>(n);
  }
  ORV_FUZZ_CHECK(buffer.length() == appended);

  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  for (std::uint8_t op : reads) {
    const std::int64_t before = buffer.length();
    bool read = true;  // false: too few bytes, which leaves the buffer as it was, except a string or mpint
                       // whose count was already taken
    switch (op % 8) {
      case 0: {
        const std::int64_t peekable = std::min<std::int64_t>(before, 4);
        const std::optional<orv::SecretBytes> head = buffer.peekBytesExpectedLengthByCopy(peekable, 0);
        ORV_FUZZ_CHECK(head.has_value());
        const std::optional<orv::SecretBytes> value = buffer.consumeSSHData();
        if (!(read = value.has_value())) break;
        ORV_FUZZ_CHECK(head->size() == 4 && bigEndian32(*head) == value->size());
        orv::Bytes rewritten;
        appendSSHData(rewritten, *value);
        ORV_FUZZ_CHECK(rewritten.size() == value->size() + 4 && std::equal(head->begin(), head->end(), rewritten.begin()));
        ORV_FUZZ_CHECK(buffer.length() == before - static_cast<std::int64_t>(rewritten.size()));
        break;
      }
      case 1: {
        const std::int64_t counted = buffer.peekUInt32WithOffset(0) ? 4 : 0;
        const auto text = buffer.consumeSSHString();
        if (text) {
          orv::Bytes rewritten;
          appendSSHString(rewritten, *text);
          ZNBuffer again;
          again.appendDataByCopy(rewritten);
          ORV_FUZZ_CHECK(again.consumeSSHString() == text && again.length() == 0);
        } else {
          // Too short, or bytes that are not UTF-8 (consumed all the same).
          read = buffer.length() < before - counted;
        }
        break;
      }
      case 2: {
        std::optional<orv::BignumPtr> number = buffer.consumeBIGNUM();
        if (!(read = number.has_value())) break;
        ORV_FUZZ_CHECK(*number != nullptr);
        orv::Bytes rewritten;
        if (appendSSHBIGNUM(rewritten, number->get())) {
          ZNBuffer again;
          again.appendDataByCopy(rewritten);
          std::optional<orv::BignumPtr> reread = again.consumeBIGNUM();
          ORV_FUZZ_CHECK(reread && *reread && BN_cmp(reread->get(), number->get()) == 0 && again.length() == 0);
        }
        break;
      }
      case 3: {
        orv::Bytes point;
        read = buffer.consumeECKey(group.get(), point);
        ORV_FUZZ_CHECK(point.empty() || (read && point[0] == 0x04));
        break;
      }
      case 4:
        if (!(read = buffer.consumeUInt32().has_value())) break;
        ORV_FUZZ_CHECK(buffer.length() == before - 4);
        break;
      case 5:
        read = buffer.peekUInt16WithOffset(op / 8).has_value();
        ORV_FUZZ_CHECK(buffer.length() == before);
        break;
      case 6: {
        const auto taken = buffer.consumeBytesMaximumLengthByCopy(op / 8);
        ORV_FUZZ_CHECK(taken ? static_cast<std::int64_t>(taken->size()) == std::min<std::int64_t>(op / 8, before)
                             : before == 0 || op / 8 == 0);
        break;
      }
      default:
        if (!(read = buffer.consumeBytesExpectedLengthByDrop(op / 8))) break;
        ORV_FUZZ_CHECK(buffer.length() == before - op / 8);
        break;
    }
    if (!read) ORV_FUZZ_CHECK(buffer.length() == before || (op % 8 <= 3 && buffer.length() == before - 4));
  }
  return 0;
}
