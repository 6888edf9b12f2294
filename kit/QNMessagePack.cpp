/*
 * Turns orv::Value trees into MessagePack bytes and back, and walks encoded bytes without building
 * a tree. Encoding checks the outermost value with hasForm, then sends it through a Writer that
 * appends to a plain or a secret buffer; two frame functions write only what surrounds an array,
 * so that elements encoded elsewhere can be put between. Decoding lets msgpack::parse drive a
 * Builder, which hands accepted values to a ValueTreeBuilder. The walking functions find where
 * values start and end from their headers, and the element lists they return are views into the
 * caller's bytes. Malformed input comes back as false or as an error result.
 */
#include "kit/QNMessagePack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <vector>

#include "kit/QNLogger.h"
#include "platform/foundation/ValueTreeBuilder.h"

namespace {

using orv::Value;

// ---- Writing ----

// The packer's output stream: appends to a byte vector (a secret one when the value holds secrets, so that
// the buffers left behind as it grows are wiped).
template <typename Buffer>
struct ByteSink {
  Buffer& out;
  void write(const char* bytes, std::size_t size) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(bytes),
               reinterpret_cast<const std::uint8_t*>(bytes) + size);
  }
};

// The widest length field in MessagePack has 32 bits. Checking against this limit first also keeps
// the casts to std::uint32_t in Writer lossless: a size of 4294967296 would otherwise be written
// as 0.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// Looks at the value itself and not into containers: an array holding a null has a form, and
// Writer::write tests its elements one by one.
bool hasForm(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return false;
    case Value::Type::String: return value.string().size() <= kMaxLength;
    case Value::Type::Data: return value.data().size() <= kMaxLength;
    case Value::Type::Array: return value.array().size() <= kMaxLength;
    case Value::Type::Map: return value.map().size() <= kMaxLength;
    default: return true;
  }
}

// The line tells only the kind of value left out, so no content reaches the log.
void logLeftOut(const Value& value) {
  const char* kind = value.isNull() ? "null" : "oversized value";
  QNLog(kQNMessagePackModule, "Skipped a value without a MessagePack form: %s", kind);
}

// Appends the low bytes of value, the most significant first: 0x0102 with bytes = 2 shifts by 8
// and appends 01, then shifts by 0 and appends 02.
template <typename Buffer>
void putBigEndian(Buffer& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Some values go through packer_ and others are appended to out_ by hand. Both end in the same
// buffer, and the packer passes its bytes on at once, so the output keeps the order of the calls.
// The header methods promise a count that the caller must then fulfil exactly.
template <typename Buffer>
class Writer {
 public:
  explicit Writer(Buffer& out) : out_(out), sink_{out}, packer_(sink_) {}

  void mapHeader(std::uint32_t count) { packer_.pack_map(count); }
  void arrayHeader(std::uint32_t count) { packer_.pack_array(count); }
  void key(std::string_view key) {
    packer_.pack_str(static_cast<std::uint32_t>(key.size()));
    packer_.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
  }

  // value must have a form (hasForm).
  void write(const Value& value) {
    switch (value.type()) {
      case Value::Type::Null: break;  // never reached: callers leave nulls out
      case Value::Type::Bool:
        if (value.toBool()) {
          packer_.pack_true();
        } else {
          packer_.pack_false();
        }
        break;
      // The packer picks the shortest form for the number, not a fixed eight bytes: 5 becomes the
      // single byte 05. A non-negative Integer therefore reads back through
      // visit_positive_integer, the same way as a UInteger.
      case Value::Type::Integer: packer_.pack_int64(value.toInt()); break;
      case Value::Type::UInteger: packer_.pack_uint64(value.toUInt()); break;
      case Value::Type::Float: {
        // Written by hand: the packer turns whole-number floats into integers.
        float f = value.floatValue();
        // memcpy takes the bit pattern without breaking the aliasing rules. For 1.0f the bits are
        // 0x3f800000, and the output is ca 3f 80 00 00.
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        out_.push_back(0xca);
        putBigEndian(out_, bits, 4);
        break;
      }
      case Value::Type::Double: {
        double d = value.toDouble();
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        out_.push_back(0xcb);
        putBigEndian(out_, bits, 8);
        break;
      }
      case Value::Type::String: {
        const std::string& s = value.string();
        packer_.pack_str(static_cast<std::uint32_t>(s.size()));
        packer_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
        break;
      }
      case Value::Type::Data: {
        const orv::Bytes& b = value.data();
        packer_.pack_bin(static_cast<std::uint32_t>(b.size()));
        packer_.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
        break;
      }
      case Value::Type::Date: writeDate(value.date()); break;
      case Value::Type::Array: {
        // The header comes before the elements, so they are counted first, with the same test the
        // writing loop uses; if the two tests differed, a reader would lose its place. For [1,
        // null, 2] the count is 2 and the output 92 01 02, so elements after a skipped one move up
        // an index.
        std::uint32_t count = 0;
        for (const Value& element : value.array()) count += hasForm(element) ? 1 : 0;
        packer_.pack_array(count);
        for (const Value& element : value.array()) {
          if (hasForm(element)) {
            write(element);
          } else {
            logLeftOut(element);
          }
        }
        break;
      }
      case Value::Type::Map: {
        // Counts by the same rule as the loop below, which also drops entries whose key is too
        // long. {"a": 1, "b": null} becomes 81 a1 61 01, so a reader can't tell a null entry from
        // an absent one.
        std::uint32_t count = 0;
        for (const auto& entry : value.map()) count += hasForm(entry.second) && entry.first.size() <= kMaxLength;
        packer_.pack_map(count);
        for (const auto& [key, element] : value.map()) {
          if (!hasForm(element) || key.size() > kMaxLength) {
            logLeftOut(element);
            continue;
          }
          this->key(key);
          write(element);
        }
        break;
      }
    }
  }

 private:
  // Writes the shortest of the three timestamp layouts that holds the date. pack_ext writes just
  // the extension's tag, length and type, so exactly the announced 4, 8 or 12 bytes must follow by
  // hand.
  void writeDate(orv::Date date) {
    std::int64_t seconds = date.seconds;
    std::uint32_t nanoseconds = date.nanoseconds;
    if (nanoseconds >= 1000000000u) {  // keep the stored stamp valid even for a denormal date
      // Whole seconds move out of the nanosecond field: 10 s and 2500000000 ns become 12 s and
      // 500000000 ns. The carry is at most 4, and the sum stops at the largest std::int64_t
      // instead of overflowing.
      std::int64_t carry = nanoseconds / 1000000000u;
      nanoseconds %= 1000000000u;
      seconds = seconds > std::numeric_limits<std::int64_t>::max() - carry ? std::numeric_limits<std::int64_t>::max()
                                                                           : seconds + carry;
    }
    if (seconds >= 0 && seconds <= 0xFFFFFFFFll && nanoseconds == 0) {
      packer_.pack_ext(4, kQNMessagePackTimestampType);
      putBigEndian(out_, static_cast<std::uint64_t>(seconds), 4);
    } else if (seconds >= 0 && (static_cast<std::uint64_t>(seconds) >> 34) == 0) {
      packer_.pack_ext(8, kQNMessagePackTimestampType);
      putBigEndian(out_, (static_cast<std::uint64_t>(nanoseconds) << 34) | static_cast<std::uint64_t>(seconds), 8);
    } else {
      packer_.pack_ext(12, kQNMessagePackTimestampType);
      putBigEndian(out_, nanoseconds, 4);
      putBigEndian(out_, static_cast<std::uint64_t>(seconds), 8);
    }
  }

  Buffer& out_;
  // packer_ keeps a reference to sink_, and members are initialised in the order of their
  // declaration, so sink_ must stay above packer_.
  ByteSink<Buffer> sink_;
  msgpack::packer<ByteSink<Buffer>> packer_;
};

// ---- Reading ----

std::uint64_t readBigEndian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// Feeds the parser's events to the tree builder. Each container is filled in place with room made up
// front for its announced size, but only as far as the input could hold that many elements: every element
// takes at least one byte of input and every map entry two, and all containers draw on one budget of the
// input's length. A header that lies about its size therefore costs no more memory than a valid input of
// the same length.
class Builder : public msgpack::null_visitor {
 public:
  explicit Builder(std::size_t inputSize) : budget_(inputSize) {}

  bool visit_nil() { return add(Value()); }
  bool visit_boolean(bool v) { return add(Value(v)); }
  bool visit_positive_integer(std::uint64_t v) { return add(Value(static_cast<unsigned long long>(v))); }
  bool visit_negative_integer(std::int64_t v) { return add(Value(static_cast<long long>(v))); }
  bool visit_float32(float v) { return add(Value(v)); }
  bool visit_float64(double v) { return add(Value(v)); }
  bool visit_str(const char* v, std::uint32_t size) {
    // In key position the string is stored as the key for the value that follows, not added as a
    // value. An empty string is a valid key, which is why haveKey_ records it and not the key's
    // length.
    if (expectingKey_) {
      tree_.setKey(size ? std::string(v, size) : std::string());
      haveKey_ = true;
      return true;
    }
    return add(Value(size ? std::string(v, size) : std::string()));
  }
  bool visit_bin(const char* v, std::uint32_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v);
    return add(Value(size ? orv::Bytes(p, p + size) : orv::Bytes()));
  }
  // size counts the type byte at v[0] as well as the payload, so a 4-byte timestamp arrives with
  // size 5. The type is read as signed because extension types run from -128 to 127.
  bool visit_ext(const char* v, std::uint32_t size) {
    if (size < 1 || v == nullptr) return fail("malformed extension value");
    auto type = static_cast<signed char>(v[0]);
    if (type != kQNMessagePackTimestampType) return fail("unsupported extension type " + std::to_string(type));
    const auto* p = reinterpret_cast<const unsigned char*>(v + 1);
    std::uint32_t length = size - 1;
    orv::Date date;
    if (length == 4) {
      date.seconds = static_cast<std::int64_t>(readBigEndian(p, 4));
    } else if (length == 8) {
      std::uint64_t word = readBigEndian(p, 8);
      // The upper 30 bits are the nanoseconds and the lower 34 the seconds, as writeDate packs
      // them.
      date.nanoseconds = static_cast<std::uint32_t>(word >> 34);
      date.seconds = static_cast<std::int64_t>(word & ((std::uint64_t{1} << 34) - 1));
    } else if (length == 12) {
      date.nanoseconds = static_cast<std::uint32_t>(readBigEndian(p, 4));
      date.seconds = static_cast<std::int64_t>(readBigEndian(p + 4, 8));
    } else {
      return fail("malformed timestamp of " + std::to_string(length) + " bytes");
    }
    // Needed for the 8-byte layout too: its 30 bits reach 1073741823, beyond the last valid
    // nanosecond.
    if (date.nanoseconds >= 1000000000u) return fail("timestamp nanoseconds out of range");
    return add(Value(date));
  }
  bool start_array(std::uint32_t count) {
    // Tested before the budget is drawn on, so a refused container takes no share of it.
    if (!canPush()) return false;
    return tree_.pushArray(takeFromBudget(count, 1));
  }
  bool start_map(std::uint32_t count) {
    if (!canPush()) return false;
    return tree_.pushMap(takeFromBudget(count, 2));
  }
  bool end_array() { return tree_.pop(); }
  bool end_map() { return tree_.pop(); }
  // One flag is enough for nested maps: a container can't stand as a key, so the flag is down
  // again before an inner map can start.
  bool start_map_key() {
    expectingKey_ = true;
    haveKey_ = false;
    return true;
  }
  bool end_map_key() {
    expectingKey_ = false;
    return haveKey_ ? true : fail("map key is not a string");
  }
  void parse_error(std::size_t, std::size_t errorOffset) {
    fail("malformed MessagePack at byte " + std::to_string(errorOffset));
  }
  void insufficient_bytes(std::size_t, std::size_t) { fail("truncated MessagePack"); }

  std::optional<Value>& root() { return tree_.root(); }
  const std::string& error() const { return tree_.error(); }

 private:
  bool fail(std::string message) { return tree_.fail(std::move(message)); }
  // Limits the room made up front and not the number of elements accepted. In a 10-byte input, an
  // array header announcing 1000000 elements gets room for 10 and leaves 0 for later containers; a
  // map header would get room for 5 entries.
  std::size_t takeFromBudget(std::uint32_t count, std::size_t bytesEach) {
    std::size_t n = std::min<std::size_t>(count, budget_ / bytesEach);
    budget_ -= n * bytesEach;
    return n;
  }
  // A map key must be a string: no other value may stand in its place.
  bool add(Value v) { return expectingKey_ ? fail("map key is not a string") : tree_.add(std::move(v)); }
  bool canPush() { return tree_.canPush() && (!expectingKey_ || fail("map key is not a string")); }

  orv::ValueTreeBuilder tree_{kQNMessagePackMaxDepth, "MessagePack nesting is too deep"};
  bool expectingKey_ = false;  // the parser is reading a map key
  bool haveKey_ = false;       // ... and the key read is a string
  std::size_t budget_;  // elements the rest of the input could still hold, in bytes (see above)
};

}  // namespace

// Returns nullopt only when the outermost value is a null or too large. Such values deeper down
// are logged and left out, and the rest is still encoded.
std::optional<orv::Bytes> QNMessagePackEncode(const orv::Value& value) {
  if (!hasForm(value)) {
    logLeftOut(value);
    return std::nullopt;
  }
  orv::Bytes out;
  Writer<orv::Bytes>(out).write(value);
  return out;
}

std::optional<orv::SecretBytes> QNMessagePackEncodeSecret(const orv::Value& value) {
  if (!hasForm(value)) {
    logLeftOut(value);
    return std::nullopt;
  }
  orv::SecretBytes out;
  Writer<orv::SecretBytes>(out).write(value);
  return out;
}

// Writes the array header alone: 93 for a count of 3, dc 00 14 for 20. The bytes are valid
// MessagePack only once exactly count encoded elements follow frame.before.
std::optional<QNMessagePackArrayFrame> QNMessagePackArrayFrameFor(std::size_t count) {
  if (count > kMaxLength) return std::nullopt;
  QNMessagePackArrayFrame frame;
  Writer<orv::SecretBytes>(frame.before).arrayHeader(static_cast<std::uint32_t>(count));
  return frame;
}

// Frames a map whose first entry is the array, so that its elements can go between before and
// after. With "items", a count of 2 and rest {"v": 1}, before is 82 a5 "items" 92 and after is a1
// 76 01.
std::optional<QNMessagePackArrayFrame> QNMessagePackMapWithArrayFrameFor(std::string_view arrayKey, std::size_t count,
                                                                        const orv::Map& rest) {
  if (count > kMaxLength || arrayKey.size() > kMaxLength || rest.size() + 1 > kMaxLength) return std::nullopt;
  for (const auto& [key, value] : rest) {
    // Unlike Writer::write, this refuses an entry without a form instead of dropping it, because
    // the map header below counts all of rest. A key equal to arrayKey would put the same key into
    // the map twice. Nulls nested inside a value of rest are still left out by write.
    if (key == arrayKey || key.size() > kMaxLength || !hasForm(value)) return std::nullopt;
  }
  QNMessagePackArrayFrame frame;
  Writer<orv::SecretBytes> before(frame.before);
  before.mapHeader(static_cast<std::uint32_t>(rest.size() + 1));
  before.key(arrayKey);
  before.arrayHeader(static_cast<std::uint32_t>(count));
  Writer<orv::SecretBytes> after(frame.after);
  for (const auto& [key, value] : rest) {
    after.key(key);
    after.write(value);
  }
  return frame;
}

orv::Result<orv::Value> QNMessagePackDecode(orv::ByteView data) {
  return QNMessagePackDecode(data.data(), data.size());
}

namespace {

// Reading errors share this one domain and code; only the reason text tells them apart.
orv::Error malformed(std::string reason) {
  return orv::Error(kQNMessagePackErrorDomain, kQNMessagePackMalformedError, std::move(reason));
}

orv::Result<orv::Value> decode(const void* bytes, std::size_t size, Builder& builder) {
  auto report = [](std::string message) -> orv::Result<orv::Value> { return malformed(std::move(message)); };
  if (size == 0 || bytes == nullptr) return report("empty input");
  std::size_t offset = 0;
  bool ok = false;
  // Exceptions derived from std::exception, such as a std::bad_alloc while the tree grows, turn
  // into an error result here.
  try {
    ok = msgpack::parse(static_cast<const char*>(bytes), size, offset, builder);
  } catch (const std::exception& e) {
    return report(e.what());
  }
  if (!ok || !builder.root()) return report(builder.error().empty() ? "malformed MessagePack" : builder.error());
  // The parser stops after one complete value. For the input 01 02 it ends at offset 1 of 2, and
  // the second byte makes the whole input malformed.
  if (offset != size) return report("unexpected bytes after the value");
  // Moves the tree out of the builder, so a builder serves for one decode only.
  return std::move(*builder.root());
}

}  // namespace

orv::Result<orv::Value> QNMessagePackDecode(const void* bytes, std::size_t size) {
  // The input's length becomes the builder's budget for making room in containers.
  Builder builder(size);
  return decode(bytes, size, builder);
}

namespace {

// The header forms of a container or a string: a fixed form with the length in the tag's low bits, and
// forms whose tag is followed by a 1-, 2- or 4-byte length (-1: no such form).
struct HeaderForms {
  std::uint8_t fixedMask, fixedTag, fixedLength;
  int oneByte, twoBytes, fourBytes;
};
// For tag 83, 83 & f0 is 80, so it is a fixed map header, and 83 & 0f gives 3 entries. The -1
// can't match, since a tag byte is 0 to 255.
constexpr HeaderForms kMapHeader{0xf0, 0x80, 0x0f, -1, 0xde, 0xdf};
constexpr HeaderForms kArrayHeader{0xf0, 0x90, 0x0f, -1, 0xdc, 0xdd};
constexpr HeaderForms kStringHeader{0xe0, 0xa0, 0x1f, 0xd9, 0xda, 0xdb};

// Reads a header of those forms at offset: the length (elements, entries or bytes), offset moved to the
// content. nullopt when the byte there is of none of them or the header is cut short.
std::optional<std::uint32_t> readHeader(const std::uint8_t* bytes, std::size_t size, std::size_t& offset,
                                        const HeaderForms& forms) {
  if (offset >= size) return std::nullopt;
  const std::uint8_t tag = bytes[offset];
  if ((tag & forms.fixedMask) == forms.fixedTag) {
    offset += 1;
    return tag & forms.fixedLength;
  }
  const int lengthBytes = tag == forms.oneByte ? 1 : tag == forms.twoBytes ? 2 : tag == forms.fourBytes ? 4 : 0;
  // offset < size was checked above, so the subtraction can't wrap. On failure offset stays where
  // it was, which lets a caller try another reading of the same byte.
  if (lengthBytes == 0 || size - offset - 1 < static_cast<std::size_t>(lengthBytes)) return std::nullopt;
  // de 01 2c is a map header with length 300 and moves offset by 3. The length is not compared
  // with the input that is left; callers must do that before relying on it.
  const auto length = static_cast<std::uint32_t>(readBigEndian(bytes + offset + 1, lengthBytes));
  offset += 1 + static_cast<std::size_t>(lengthBytes);
  return length;
}

bool skipValue(const std::uint8_t* bytes, std::size_t size, std::size_t& offset) {
  return QNMessagePackSkip(orv::ByteView(bytes, size), offset);
}

}  // namespace

// Moves offset past one complete value, and leaves it unchanged when it returns false. Only tags
// and lengths are checked: key types, extension types and nesting depth pass unseen. For 92 01 81
// a1 61 02, pending goes 1, 2 (array), 1, 2 (map), 1, 0, and the walk ends 6 bytes on.
bool QNMessagePackSkip(orv::ByteView data, std::size_t& offset) {
  const std::uint8_t* bytes = data.data();
  const std::size_t size = data.size();
  std::size_t at = offset;
  // Values still to step over: containers add their elements, so nesting needs no stack.
  std::uint64_t pending = 1;
  auto take = [&](std::uint64_t n) {
    // at stays within size, so comparing with the bytes left can't wrap, while at + n could for a
    // large n.
    if (size - at < n) return false;
    at += static_cast<std::size_t>(n);
    return true;
  };
  // A length of lengthBytes after the tag, then that many bytes (and extra more: an extension's type).
  auto sized = [&](int lengthBytes, std::uint64_t extra) {
    if (size - at - 1 < static_cast<std::size_t>(lengthBytes)) return false;
    const std::uint64_t length = readBigEndian(bytes + at + 1, lengthBytes);
    at += 1 + static_cast<std::size_t>(lengthBytes);
    // The sum is made in 64 bits, so a length of 0xffffffff plus the type byte doesn't wrap to 0.
    return take(length + extra);
  };
  // For containers with a separate count; each is 2 for maps, since an entry is a key and a value.
  // The count isn't checked here: one that is too high leaves values pending when the input ends,
  // and the loop then returns false.
  auto counted = [&](int lengthBytes, std::uint64_t each) {
    if (size - at - 1 < static_cast<std::size_t>(lengthBytes)) return false;
    pending += readBigEndian(bytes + at + 1, lengthBytes) * each;
    at += 1 + static_cast<std::size_t>(lengthBytes);
    return true;
  };
  while (pending > 0) {
    if (at >= size) return false;
    // The value is taken off before its contents are added, so an empty container leaves nothing
    // behind.
    --pending;
    const std::uint8_t tag = bytes[at];
    bool ok;
    if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
      ok = take(1);
    } else if ((tag & 0xe0) == 0xa0) {
      // The low five bits are the string's length: a3 steps over 4 bytes, the tag and 3
      // characters.
      ok = take(1 + (tag & 0x1fu));
    } else if ((tag & 0xf0) == 0x90) {
      pending += tag & 0x0fu;
      ok = take(1);
    } else if ((tag & 0xf0) == 0x80) {
      pending += 2u * (tag & 0x0fu);
      ok = take(1);
    } else {
      // The sizes given to take include the tag, and for extensions the type byte: cd is 1 + 2 =
      // 3, d4 is 1 + 1 + 1 = 3 and d8 is 1 + 1 + 16 = 18.
      switch (tag) {
        case 0xcc: case 0xd0: ok = take(2); break;
        case 0xcd: case 0xd1: case 0xd4: ok = take(3); break;
        case 0xd5: ok = take(4); break;
        case 0xca: case 0xce: case 0xd2: ok = take(5); break;
        case 0xd6: ok = take(6); break;
        case 0xcb: case 0xcf: case 0xd3: ok = take(9); break;
        case 0xd7: ok = take(10); break;
        case 0xd8: ok = take(18); break;
        case 0xc4: case 0xd9: ok = sized(1, 0); break;
        case 0xc5: case 0xda: ok = sized(2, 0); break;
        case 0xc6: case 0xdb: ok = sized(4, 0); break;
        case 0xc7: ok = sized(1, 1); break;
        case 0xc8: ok = sized(2, 1); break;
        case 0xc9: ok = sized(4, 1); break;
        case 0xdc: ok = counted(2, 1); break;
        case 0xdd: ok = counted(4, 1); break;
        case 0xde: ok = counted(2, 2); break;
        case 0xdf: ok = counted(4, 2); break;
        default: ok = false; break;  // 0xc1, never used
      }
    }
    if (!ok) return false;
  }
  offset = at;
  return true;
}

// Result i belongs to arrayKeys[i] and is nullopt when the key is absent or its value is no array.
// If a key is asked for twice, only its first place is filled. The views point into data, which
// must outlive them. The observer is told during the walk, so an error can still follow elements
// it has already seen, and a key repeated in the input starts again at element 0.
orv::Result<std::vector<std::optional<std::vector<orv::ByteView>>>> QNMessagePackArraysElements(
    orv::ByteView data, std::span<const std::string_view> arrayKeys, const QNMessagePackArrayWalkObserver* observer) {
  using Found = std::vector<std::optional<std::vector<orv::ByteView>>>;
  auto report = [](std::string message) -> orv::Result<Found> { return malformed(std::move(message)); };
  const std::uint8_t* bytes = data.data();
  const std::size_t size = data.size();
  if (size == 0 || bytes == nullptr) return report("empty input");
  std::size_t offset = 0;
  auto entries = readHeader(bytes, size, offset, kMapHeader);
  if (!entries) return report("not a map");
  Found found(arrayKeys.size());
  for (std::uint32_t entry = 0; entry < *entries; ++entry) {
    auto keyLength = readHeader(bytes, size, offset, kStringHeader);
    if (!keyLength) return report(offset < size ? "map key is not a string" : "truncated MessagePack");
    // Must come before the view below is made, since readHeader does not check that the key's
    // bytes are there.
    if (size - offset < *keyLength) return report("truncated MessagePack");
    std::string_view key(reinterpret_cast<const char*>(bytes + offset), *keyLength);
    offset += *keyLength;
    const std::size_t valueStart = offset;
    const auto asked = std::find(arrayKeys.begin(), arrayKeys.end(), key);
    if (asked != arrayKeys.end()) {
      const auto index = static_cast<std::size_t>(asked - arrayKeys.begin());
      auto& elements = found[index];
      // When the value is no array, readHeader leaves offset at valueStart, and the skip after
      // this block starts from there.
      if (auto count = readHeader(bytes, size, offset, kArrayHeader)) {
        // Also discards the list of an earlier entry with the same key, so the last one counts.
        elements.emplace();
        // Each element takes at least one byte: a count beyond what is left reserves no more than that.
        elements->reserve(std::min<std::size_t>(*count, size - offset));
        if (observer && observer->started) observer->started(index, *count);
        const bool told = observer && observer->element;
        for (std::uint32_t i = 0; i < *count; ++i) {
          const std::size_t start = offset;
          // Elements are only measured, not decoded. A fault that stepping over doesn't notice,
          // such as an unsupported extension type, shows when the caller decodes the element.
          if (!skipValue(bytes, size, offset)) return report("malformed MessagePack at byte " + std::to_string(start));
          elements->push_back(data.subspan(start, offset - start));
          if (told) observer->element(index, i, elements->back());
        }
        continue;
      }
      elements.reset();  // the last value under the key counts, and this one is no array
    }
    if (!skipValue(bytes, size, offset)) return report("malformed MessagePack at byte " + std::to_string(valueStart));
    // The decoded value is dropped; this only applies the checks that skipping leaves out, such as
    // string keys in nested maps and the depth limit, which here counts from this value and not
    // from the outer map.
    if (auto rest = QNMessagePackDecode(bytes + valueStart, offset - valueStart); !rest) return rest.error();
  }
  if (offset != size) return report("unexpected bytes after the value");
  return found;
}

orv::Result<std::vector<orv::ByteView>> QNMessagePackArrayElements(orv::ByteView data, std::string_view arrayKey) {
  // The span covers the local parameter, which is enough because the result refers to data and not
  // to the key.
  auto found = QNMessagePackArraysElements(data, std::span<const std::string_view>(&arrayKey, 1));
  if (!found) return found.error();
  // A missing key and a value that is no array give this same error; an empty array is a success
  // with no elements.
  if (!found->front()) return malformed("no array under the key");
  return std::move(*found->front());
}

