/*
 * Reads a record's fields either from a decoded map or straight from its MessagePack bytes,
 * accepting in the second case only the exact form the writer produces. The bytes are first
 * indexed into key and value ranges, and the typed getters then consume those entries strictly in
 * order through one shared cursor. A getter that meets a wrong type, a longer form than needed or
 * a missing mandatory field marks the reader instead of failing, so results count only once
 * asWritten() holds after the last read. Views handed out point into the caller's bytes or map,
 * which must outlive them.
 */
#include "vault/VTRecordMapReader.h"

#include <algorithm>
#include <cstring>

#include "kit/QNMessagePack.h"
#include "platform/foundation/Secret.h"

namespace {

// Does no bounds check, so callers make sure that many bytes are there. The bytes 01 00 give 256.
std::uint64_t readBigEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// The tags of a string, array or map header in the form the writer picks for that length.
bool isWriterStringHeader(std::uint8_t tag, std::size_t length) {
  // A valid but longer header is refused: a 5-byte string must start with 0xa5, not with 0xd9 05.
  if (length < 32) return tag == (0xa0 | length);
  if (length < 256) return tag == 0xd9;
  if (length < 65536) return tag == 0xda;
  return tag == 0xdb;
}
bool isWriterContainerHeader(std::uint8_t tag, std::uint8_t fixedTag, std::uint8_t tag16, std::size_t count) {
  if (count < 16) return tag == (fixedTag | count);
  if (count < 65536) return tag == tag16;
  // The 32-bit tag directly follows the 16-bit one, 0xdd after 0xdc for arrays and 0xdf after 0xde
  // for maps.
  return tag == tag16 + 1;
}

// The length of the string, array or map header at p (within end): the count, p moved past the header.
// nullopt for another tag or a header cut short.
std::optional<std::uint32_t> header(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t fixedMask,
                                    std::uint8_t fixedTag, std::uint8_t fixedLength, int oneByte, int twoBytes,
                                    int fourBytes) {
  if (p >= end) return std::nullopt;
  const std::uint8_t tag = *p;
  // The short form carries the length in the tag itself: for a string, 0xa5 & 0xe0 is 0xa0, and
  // 0xa5 & 0x1f gives 5.
  if ((tag & fixedMask) == fixedTag) {
    ++p;
    return tag & fixedLength;
  }
  const int lengthBytes = tag == oneByte ? 1 : tag == twoBytes ? 2 : tag == fourBytes ? 4 : 0;
  if (lengthBytes == 0 || end - p - 1 < lengthBytes) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(readBigEndian(p + 1, lengthBytes));
  p += 1 + lengthBytes;
  return length;
}
std::optional<std::uint32_t> stringHeader(const std::uint8_t*& p, const std::uint8_t* end) {
  return header(p, end, 0xe0, 0xa0, 0x1f, 0xd9, 0xda, 0xdb);
}
std::optional<std::uint32_t> arrayHeader(const std::uint8_t*& p, const std::uint8_t* end) {
  // Arrays and maps have no one-byte length form; -1 can't equal any tag, so that case never
  // matches.
  return header(p, end, 0xf0, 0x90, 0x0f, -1, 0xdc, 0xdd);
}
std::optional<std::uint32_t> mapHeader(const std::uint8_t*& p, const std::uint8_t* end) {
  return header(p, end, 0xf0, 0x80, 0x0f, -1, 0xde, 0xdf);
}

// A string in writer form at p: its text, p moved past it.
std::optional<std::string_view> writerString(const std::uint8_t*& p, const std::uint8_t* end) {
  // Kept before stringHeader moves p, since the form check needs it. The 0 for empty input is
  // never judged, as stringHeader then fails first.
  const std::uint8_t tag = p < end ? *p : 0;
  auto length = stringHeader(p, end);
  if (!length || static_cast<std::size_t>(end - p) < *length || !isWriterStringHeader(tag, *length)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(p), *length);
  p += *length;
  return text;
}

// Steps over one value at p; false when it is cut short. Only the length of each part is checked here: the
// values a record reads are checked by the reader that reads them.
bool skip(const std::uint8_t*& p, const std::uint8_t* end) {
  std::size_t offset = 0;
  if (!QNMessagePackSkip(orv::ByteView(p, static_cast<std::size_t>(end - p)), offset)) return false;
  p += offset;
  return true;
}

// The tag the writer picks for an integer (the shortest form that holds it).
std::uint8_t writerIntegerTag(std::int64_t v) {
  // Negative values take the signed tags and the rest the unsigned ones: -33 gives 0xd0, 200 gives
  // 0xcc. From -32 to 127 the value is its own tag, so -1 gives 0xff.
  if (v < -(std::int64_t{1} << 5)) {
    if (v < -(std::int64_t{1} << 15)) return v < -(std::int64_t{1} << 31) ? 0xd3 : 0xd2;
    return v < -(std::int64_t{1} << 7) ? 0xd1 : 0xd0;
  }
  if (v < (std::int64_t{1} << 7)) return static_cast<std::uint8_t>(v);
  if (v < (std::int64_t{1} << 16)) return v < (std::int64_t{1} << 8) ? 0xcc : 0xcd;
  return v < (std::int64_t{1} << 32) ? 0xce : 0xcf;
}

}  // namespace

VTRecordStrings::VTRecordStrings(const orv::Array& values) : values_(&values) {
  // Counts just the strings, so that count() agrees with the number of calls forEach makes.
  for (const auto& value : values) count_ += value.isString() ? 1 : 0;
}

std::string_view VTRecordStrings::nextInPlace(const std::uint8_t*& p, const std::uint8_t* end) {
  // Already checked when the array was taken: every element is a whole string in writer form.
  auto length = stringHeader(p, end);
  std::string_view text(reinterpret_cast<const char*>(p), length.value_or(0));
  p += text.size();
  return text;
}

std::optional<VTRecordMapReader> VTRecordMapReader::inPlace(orv::ByteView encoding) {
  VTRecordMapReader reader;
  reader.bytes_ = encoding;
  const std::uint8_t* begin = encoding.data();
  const std::uint8_t* end = begin + encoding.size();
  const std::uint8_t* p = begin;
  const std::uint8_t tag = p < end ? *p : 0;
  auto count = mapHeader(p, end);
  // The limit has to be checked before the loop, which writes into the fixed-size entries_ without
  // a further check.
  if (!count || *count > kMaxEntries || !isWriterContainerHeader(tag, 0x80, 0xde, *count)) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = writerString(p, end);
    if (!key) return std::nullopt;
    const std::uint8_t* value = p;
    if (!skip(p, end)) return std::nullopt;
    // Offsets count from the start of the encoding and the end is exclusive: in 81 a1 61 01 the
    // value of "a" is the range 3 to 4.
    reader.entries_[i] = Entry{*key, static_cast<std::uint32_t>(value - begin), static_cast<std::uint32_t>(p - begin)};
  }
  if (p != end) return std::nullopt;
  reader.count_ = *count;
  return reader;
}

const VTRecordMapReader::Entry* VTRecordMapReader::take(std::string_view key) {
  // On a mismatch the cursor stays put, so an optional field that was left out costs nothing: with
  // keys a and c, asking for b gives null and c still matches. A key nobody asks for blocks the
  // cursor, and asWritten() then stays false.
  if (next_ < count_ && entries_[next_].key == key) return &entries_[next_++];
  return nullptr;
}

std::optional<std::string_view> VTRecordMapReader::string(std::string_view key) {
  if (map_) {
    const orv::Value* v = map_->find(key);
    if (v && v->isString()) return std::string_view(v->string());
    return std::nullopt;
  }
  const Entry* entry = take(key);
  if (!entry) return std::nullopt;
  const std::uint8_t* p = bytes_.data() + entry->begin;
  const std::uint8_t* end = bytes_.data() + entry->end;
  auto text = writerString(p, end);
  if (!text || p != end) notAsWritten();
  return text;
}

std::int64_t VTRecordMapReader::integer(std::string_view key, std::int64_t min, std::int64_t max) {
  if (map_) {
    const orv::Value* v = map_->find(key);
    return v && v->isNumber() ? v->toInt() : 0;
  }
  const Entry* entry = take(key);
  if (!entry) {
    notAsWritten();  // the writer writes every integer field
    return 0;
  }
  // inPlace has stepped over this value as a whole, so the tag and the bytes it calls for can be
  // read without a bounds check.
  const std::uint8_t* p = bytes_.data() + entry->begin;
  const std::uint8_t tag = *p;
  std::int64_t v = 0;
  bool read = true;
  if (tag <= 0x7f) {
    v = tag;
  } else if (tag >= 0xe0) {
    v = static_cast<std::int8_t>(tag);
  } else if (tag >= 0xcc && tag <= 0xcf) {
    const int bytes = 1 << (tag - 0xcc);
    const std::uint64_t u = readBigEndian(p + 1, bytes);
    // Larger unsigned values don't fit the signed result and would turn negative in the cast
    // below.
    read = u <= static_cast<std::uint64_t>(INT64_MAX);
    v = static_cast<std::int64_t>(u);
  } else if (tag >= 0xd0 && tag <= 0xd3) {
    const int bytes = 1 << (tag - 0xd0);
    const std::uint64_t u = readBigEndian(p + 1, bytes);
    const int shift = 64 - 8 * bytes;
    // Moves the sign bit to the top and shifts back to extend it: d1 ff 00 reads as 0xff00, is
    // shifted by 48 and gives -256. Eight bytes need no shift.
    v = shift ? static_cast<std::int64_t>(u << shift) >> shift : static_cast<std::int64_t>(u);
  } else {
    read = false;
  }
  // The entry's length already follows from its tag.
  if (!read || v < min || v > max || writerIntegerTag(v) != tag) {
    notAsWritten();
    return 0;
  }
  return v;
}

bool VTRecordMapReader::boolean(std::string_view key) {
  if (map_) {
    const orv::Value* v = map_->find(key);
    return v && v->isNumber() && v->toBool();
  }
  const Entry* entry = take(key);
  // A missing entry becomes tag 0, which is no boolean, so it is marked along with wrong types.
  const std::uint8_t tag = entry ? bytes_[entry->begin] : 0;
  if (tag != 0xc2 && tag != 0xc3) notAsWritten();  // the writer writes every boolean field as one
  return tag == 0xc3;
}

const VTRecordMapReader::Entry* VTRecordMapReader::takeArray(std::string_view key, std::size_t& count) {
  const Entry* entry = take(key);
  if (!entry) return nullptr;
  const std::uint8_t* p = bytes_.data() + entry->begin;
  const std::uint8_t tag = *p;
  auto elements = arrayHeader(p, bytes_.data() + entry->end);
  if (!elements || !isWriterContainerHeader(tag, 0x90, 0xdc, *elements)) {
    notAsWritten();
    return nullptr;
  }
  count = *elements;
  return entry;
}

void VTRecordMapReader::skipHeader(const std::uint8_t*& p) {
  // Taken by takeArray already: a whole header.
  const std::uint8_t tag = *p;
  // One tag byte, plus two or four length bytes for the longer forms.
  p += (tag & 0xf0) == 0x90 ? 1 : tag == 0xdc ? 3 : 5;
}

std::optional<VTRecordMapReader> VTRecordMapReader::nextElementInPlace(const std::uint8_t*& p, const std::uint8_t* end) {
  const std::uint8_t* begin = p;
  // Finds where the element ends first, because inPlace accepts only a range that holds one map
  // and nothing after it.
  if (!skip(p, end)) {
    notAsWritten();
    return std::nullopt;
  }
  auto element = inPlace(orv::ByteView(begin, static_cast<std::size_t>(p - begin)));
  if (!element) notAsWritten();
  return element;
}

std::optional<VTRecordStrings> VTRecordMapReader::strings(std::string_view key) {
  if (map_) {
    const orv::Value* v = map_->find(key);
    if (v && v->isArray()) return VTRecordStrings(v->array());
    return std::nullopt;
  }
  std::size_t count = 0;
  const Entry* entry = takeArray(key, count);
  if (!entry) return std::nullopt;
  const std::uint8_t* p = bytes_.data() + entry->begin;
  const std::uint8_t* end = bytes_.data() + entry->end;
  skipHeader(p);
  const std::uint8_t* elements = p;
  // Checks every element once here, which is what lets nextInPlace walk them later without checks.
  for (std::size_t i = 0; i < count; ++i) {
    if (!writerString(p, end)) {
      notAsWritten();
      return std::nullopt;
    }
  }
  if (p != end) notAsWritten();
  return VTRecordStrings(elements, end, count);
}

const orv::Value* VTRecordMapReader::value(std::string_view key) {
  if (map_) return map_->find(key);
  decoded_.reset();
  // Remembered even if decoding fails, since expectWritten compares against this entry's bytes.
  lastDecoded_ = take(key);
  if (!lastDecoded_) return nullptr;
  auto decoded = QNMessagePackDecode(bytes_.subspan(lastDecoded_->begin, lastDecoded_->end - lastDecoded_->begin));
  if (!decoded) {
    notAsWritten();
    return nullptr;
  }
  decoded_ = std::move(*decoded);
  return &*decoded_;
}

void VTRecordMapReader::expectWritten(const orv::Value& written) {
  if (map_) return;
  if (!lastDecoded_) {
    notAsWritten();
    return;
  }
  auto encoded = QNMessagePackEncodeSecret(written);
  const auto range = bytes_.subspan(lastDecoded_->begin, lastDecoded_->end - lastDecoded_->begin);
  // Catches what the caller's conversion dropped: a string map that lost a non-string entry
  // encodes to fewer bytes. Passing both ends makes a difference in length count as a mismatch.
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), range.begin(), range.end())) notAsWritten();
}

void VTRecordMapReader::typeAsWritten(const std::optional<std::string>& type) {
  // Without a type nothing is consumed, so a "_type" entry in the bytes stays unread and keeps
  // asWritten() false.
  if (map_ || !type) return;
  const Entry* entry = take("_type");
  if (!entry) {
    notAsWritten();
    return;
  }
  const std::uint8_t* p = bytes_.data() + entry->begin;
  auto text = writerString(p, bytes_.data() + entry->end);
  if (!text || *text != *type) notAsWritten();
}

std::optional<std::string_view> VTRecordMapReader::peekString(std::string_view key) const {
  if (map_) {
    const orv::Value* v = map_->find(key);
    if (v && v->isString()) return std::string_view(v->string());
    return std::nullopt;
  }
  // Searches all entries and leaves the cursor alone, so the class can be picked before the
  // ordered reads begin.
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].key != key) continue;
    const std::uint8_t* p = bytes_.data() + entries_[i].begin;
    return writerString(p, bytes_.data() + entries_[i].end);
  }
  return std::nullopt;
}
