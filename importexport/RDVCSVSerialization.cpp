/*
 * Turns lists of string records into CSV bytes and back, accepting UTF-8 alone. Writing checks
 * that the records have equal widths, then sends separators and fields one at a time to an output
 * stream; the in-memory form runs the same writer over a memory stream and takes its bytes.
 * Reading from a stream first gathers all its bytes in one buffer, then follows the in-memory
 * path: the whole input is checked as UTF-8 before a byte scanner splits it. Failures of data or
 * streams pass through one helper that fills the optional error outputs, while caller mistakes
 * throw. A stream must already be open when it is handed in, and is not closed here.
 */
#include "importexport/RDVCSVSerialization.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "kit/QNString.h"

namespace {

using Records = RDVCSVSerialization::Records;
using Record = RDVCSVSerialization::Record;
using StringEncoding = RDVCSVSerialization::StringEncoding;
using StreamStatus = RDVCSVSerialization::StreamStatus;

// Full names of the operations, as the misuse reasons name them.
constexpr const char* kDataWithRecordsName = "+[RDVCSVSerialization dataWithCSVRecords:encoding:options:error:]";
constexpr const char* kWriteRecordsName =
    "+[RDVCSVSerialization writeCSVRecords:toStream:encoding:options:error:]";
constexpr const char* kRecordsWithStreamName =
    "+[RDVCSVSerialization CSVRecordsWithStream:encoding:options:error:]";

// Texts of the errors (English; the key is the text itself).
constexpr const char* kUndecodableFormat =
    "The data couldn\u2019t be converted into Unicode characters using text encoding %@.";
constexpr const char* kBadFormatText = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr const char* kUnencodableFormat = "The string couldn\u2019t be converted to the text encoding %@.";
constexpr const char* kInvalidEscapedFieldFormat = "Invalid escaped field around character %lu";
constexpr const char* kGarbageAtEnd = "Garbage at end.";
constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Growth of the stream reader's buffer.
constexpr std::size_t kStreamReadChunk = 8192;
// These thresholds compare against the buffer's present capacity in bytes. With full reads it goes
// 8192, 32768, 131072, 524288 (each times 4), then doubles from 1048576 up to 16777216, and from
// there gains 262144 at a time, which limits the unused tail on large inputs.
constexpr std::size_t kQuadrupleBelow = 262144;
constexpr std::size_t kDoubleBelow = 16777216;
constexpr std::size_t kLinearStep = 262144;

// Replaces the first "%@" only; a format without one comes back unchanged.
std::string replacePlaceholder(const char* format, const std::string& value) {
  std::string text(format);
  auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// Any number but 4 is shown as a bare number, so 1 gives "Unknown (1)".
std::string encodingName(StringEncoding encoding) {
  if (encoding == RDVCSVSerialization::kUTF8StringEncoding) return "Unicode (UTF-8)";
  return "Unknown (" + std::to_string(encoding) + ")";
}

// The description an error without a text of its own shows.
std::string genericDescription(long code) {
  // Code 3, for example, ends in "(RDVCSVErrorDomain error 3.)".
  return std::string("The operation couldn\u2019t be completed. (") + RDVCSVErrorDomain + " error " +
         std::to_string(code) + ".)";
}

// Either output may be null, independently of the other. Nothing here clears them on success, so
// callers must judge by the return value and not by whether an error object looks filled.
void report(orv::Error* error, RDVCSVErrorUserInfo* userInfo, long code, std::string description,
            RDVCSVErrorUserInfo info) {
  if (error) *error = orv::Error(RDVCSVErrorDomain, code, std::move(description));
  if (userInfo) *userInfo = std::move(info);
}

[[noreturn]] void misuse(const char* operation, const std::string& reason) {
  throw std::invalid_argument(std::string("*** ") + operation + ": " + reason);
}

// Gives the reason the records cannot be written, or nothing when they can. isValidCSVRecords and
// both writing operations share it, so the check and the exception text cannot drift apart. The
// empty test must come first, because front() needs at least one record.
std::optional<std::string> validationFailure(const Records& records) {
  if (records.empty()) return std::string("records count is zero");
  const std::size_t fieldCount = records.front().size();
  if (fieldCount == 0) return std::string("number of fields is zero");
  for (const auto& record : records) {
    if (record.size() != fieldCount) return std::string("each record should contain the same number of fields");
  }
  return std::nullopt;
}

// ---- UTF-8 -----------------------------------------------------------------------------------------------

inline bool isContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isWellFormedUTF8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII go eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // Copying into a word avoids an unaligned read through a cast pointer. The mask tests the
      // top bit of all eight bytes at once, so byte order does not matter.
      std::memcpy(&word, p + i, 8);
      // A non-ASCII byte somewhere in the word hands over to the single-character code below; the
      // outer loop tries whole words again after each character.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only start overlong two-byte forms; they end in
    // the final else, as stray continuation bytes do.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // The second byte's range is narrowed where the lead byte alone is not enough: after E0 it
      // excludes overlong forms, and after ED the surrogates. ED A0 80, which would be U+D800,
      // fails because A0 is above 9F.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // The same narrowing for four bytes: F0 excludes values below U+10000, F4 those above
      // U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // This must precede the reads of p[i + 1] and beyond, or a sequence cut off at the end of the
    // data would be read past its end.
    if (n - i < length) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!isContinuation(p[i + k])) return false;
    }
    i += length;
  }
  return true;
}

// The debug description of an escaped field without its closing quote; the position counts the UTF-16
// code units before the opening quote.
std::string invalidEscapedField(const std::uint8_t* text, std::size_t openingQuote) {
  std::string description(kInvalidEscapedFieldFormat);
  const std::string_view before(reinterpret_cast<const char*>(text), openingQuote);
  // Byte offsets and UTF-16 counts differ after non-ASCII text. In é,"x the quote is at byte 3,
  // but é is one code unit, so the message says character 2.
  description.replace(description.find("%lu"), 3, std::to_string(QNUTF16Length(before)));
  return description;
}

// ---- Reading ---------------------------------------------------------------------------------------------

// Bytes that end an unquoted field.
struct UnquotedStops {
  // Indexed by byte value. The double quote is not a stop: a quote matters only as a field's first
  // byte, so a"b without enclosing quotes is read as those three characters.
  bool stop[256] = {};
  constexpr UnquotedStops() {
    stop[static_cast<unsigned char>(',')] = true;
    stop[static_cast<unsigned char>('\r')] = true;
    stop[static_cast<unsigned char>('\n')] = true;
  }
};
constexpr UnquotedStops kUnquotedStops;

// Scans well-formed text into records. On failure returns false with the debug description set.
bool scanRecords(const std::uint8_t* text, std::size_t n, Records& records, std::string& debugDescription) {
  // Comparing single bytes is enough because no byte of a multi-byte UTF-8 character equals a
  // comma, quote, CR or LF. That relies on the caller having checked the text first.
  const char* chars = reinterpret_cast<const char*>(text);
  std::size_t i = 0;
  // Only a guess for reserve(), taken from the record before; records may still differ in length.
  std::size_t previousFieldCount = 1;
  for (;;) {
    Record record;
    record.reserve(previousFieldCount);
    for (;;) {
      if (i < n && text[i] == '"') {
        const std::size_t openingQuote = i;
        ++i;
        // Commas and line breaks before the closing quote are skipped over here and so become part
        // of the field. When the opening quote is the last byte, the search length is 0 and the
        // field is reported as unclosed.
        const void* close = std::memchr(text + i, '"', n - i);
        if (!close) {
          debugDescription = invalidEscapedField(text, openingQuote);
          return false;
        }
        std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(close) - text);
        std::string field(chars + i, end - i);
        i = end + 1;
        // A quote right after a closing one means the field goes on. For "a""b" the first pass
        // takes a and stops at index 3; the loop adds one quote, finds the next at index 5 and
        // appends b, giving a"b.
        while (i < n && text[i] == '"') {  // a doubled quote
          field.push_back('"');
          ++i;
          close = std::memchr(text + i, '"', n - i);
          if (!close) {
            debugDescription = invalidEscapedField(text, openingQuote);
            return false;
          }
          end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(close) - text);
          field.append(chars + i, end - i);
          i = end + 1;
        }
        record.push_back(std::move(field));
      } else {
        // The field may be empty: nothing between two commas, or nothing after a last one, still
        // adds a field.
        const std::size_t start = i;
        while (i < n && !kUnquotedStops.stop[text[i]]) ++i;
        record.emplace_back(chars + start, i - start);
      }
      if (i < n && text[i] == ',') {
        // Going round again even at the end of the text makes "a," a record of two fields, the
        // second empty.
        ++i;
        continue;
      }
      break;
    }
    previousFieldCount = record.size();
    records.push_back(std::move(record));

    // Tested after a record is stored, so text without a final line break keeps its last record.
    if (i >= n) return true;
    if (text[i] == '\r') {
      ++i;
      if (i < n && text[i] == '\n') ++i;
    } else if (text[i] == '\n') {
      ++i;
    } else {
      // Reached only after a quoted field, as in "a"b: an unquoted field stops only at a comma, a
      // line break or the end.
      debugDescription = kGarbageAtEnd;
      return false;
    }
    // A line break at the very end starts no further record: a CR LF gives one record, while a CR
    // LF CR LF gives two, the second holding one empty field.
    if (i >= n) return true;
  }
}

// ---- Writing ---------------------------------------------------------------------------------------------

// Writes all bytes, repeating short writes. False with error 5 when the stream accepts nothing.
bool writeAll(RDVCSVSerialization::OutputStream& stream, const std::uint8_t* bytes, std::size_t length,
              std::int64_t& total, orv::Error* error, RDVCSVErrorUserInfo* userInfo) {
  // A length of 0 succeeds without calling the stream.
  while (length > 0) {
    const std::ptrdiff_t written = stream.write(bytes, length);
    if (written <= 0) {
      RDVCSVErrorUserInfo info;
      if (written < 0) {
        info.underlyingError = stream.streamError();
      } else {
        info.underlyingError = orv::Error(kPOSIXErrorDomain, 32, "Broken pipe");
      }
      report(error, userInfo, RDVCSVErrorWriteFailed, genericDescription(RDVCSVErrorWriteFailed), std::move(info));
      return false;
    }
    // Limits a count larger than was asked for; otherwise length would wrap round and the loop
    // would run past the bytes.
    const std::size_t accepted = std::min(static_cast<std::size_t>(written), length);
    // The total spans the whole operation, separators and added quotes included, not just this
    // call.
    total += static_cast<std::int64_t>(accepted);
    bytes += accepted;
    length -= accepted;
  }
  return true;
}

// Bytes that make a field need quotes.
struct QuoteTriggers {
  bool trigger[256] = {};
  constexpr QuoteTriggers() {
    trigger[static_cast<unsigned char>(',')] = true;
    trigger[static_cast<unsigned char>('\r')] = true;
    trigger[static_cast<unsigned char>('\n')] = true;
    // Quoted on writing although not a stop on reading: a field that begins with a quote would
    // otherwise be read back as an enclosed one.
    trigger[static_cast<unsigned char>('"')] = true;
  }
};
constexpr QuoteTriggers kQuoteTriggers;

// Spaces do not call for quotes, since scanRecords keeps them as part of the field.
bool needsQuotes(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (kQuoteTriggers.trigger[p[i]]) return true;
  }
  return false;
}

// Writes one field (no separator). `scratch` is reused for quoted text.
bool writeField(RDVCSVSerialization::OutputStream& stream, const std::string& field, bool quote,
                StringEncoding encoding, std::string& scratch, std::int64_t& total, orv::Error* error,
                RDVCSVErrorUserInfo* userInfo) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(field.data());
  const std::size_t length = field.size();
  // Tested before any byte of this field goes out, so a rejected field leaves no partial text; the
  // fields and separators before it are already in the stream.
  if (encoding != RDVCSVSerialization::kUTF8StringEncoding || !isWellFormedUTF8(bytes, length)) {
    RDVCSVErrorUserInfo info;
    info.stringEncoding = encoding;
    report(error, userInfo, RDVCSVErrorUnencodableString,
           replacePlaceholder(kUnencodableFormat, encodingName(encoding)), std::move(info));
    return false;
  }
  if (!quote) return writeAll(stream, bytes, length, total, error, userInfo);

  scratch.clear();
  scratch.push_back('"');
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = field.find('"', start);
    if (at == std::string::npos) {
      scratch.append(field, start, std::string::npos);
      break;
    }
    // Copies up to and including the quote, then adds a second: a"b becomes "a""b" once enclosed.
    scratch.append(field, start, at + 1 - start);
    scratch.push_back('"');
    start = at + 1;
  }
  scratch.push_back('"');
  return writeAll(stream, reinterpret_cast<const std::uint8_t*>(scratch.data()), scratch.size(), total, error,
                  userInfo);
}

}  // namespace

// ---- Memory streams --------------------------------------------------------------------------------------

void RDVCSVSerialization::MemoryInputStream::open() {
  // Only a stream never opened before can open; calling this after close() changes nothing.
  if (status_ == StreamStatus::notOpen) status_ = StreamStatus::open;
}

void RDVCSVSerialization::MemoryInputStream::close() { status_ = StreamStatus::closed; }

std::ptrdiff_t RDVCSVSerialization::MemoryInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  // Reading at the end is allowed and gives 0. CSVRecordsWithStream needs that, because it stops
  // on a count of 0 and not on the status.
  if (status_ != StreamStatus::open && status_ != StreamStatus::atEnd) return -1;
  const std::size_t count = std::min(maxLength, data_.size() - offset_);
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (count > 0) std::memcpy(buffer, data_.data() + offset_, count);
  offset_ += count;
  // The status changes with the read that delivers the last byte, not with the one after it.
  if (offset_ == data_.size()) status_ = StreamStatus::atEnd;
  return static_cast<std::ptrdiff_t>(count);
}

void RDVCSVSerialization::MemoryOutputStream::open() {
  if (status_ == StreamStatus::notOpen) status_ = StreamStatus::open;
}

void RDVCSVSerialization::MemoryOutputStream::close() { status_ = StreamStatus::closed; }

std::ptrdiff_t RDVCSVSerialization::MemoryOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
  if (status_ != StreamStatus::open) return -1;
  data_.insert(data_.end(), buffer, buffer + length);
  return static_cast<std::ptrdiff_t>(length);
}

// ---- Operations ------------------------------------------------------------------------------------------

bool RDVCSVSerialization::isValidCSVRecords(const Records& records) {
  return !validationFailure(records).has_value();
}

std::optional<orv::Bytes> RDVCSVSerialization::dataWithCSVRecords(const Records& records, StringEncoding encoding,
                                                                  RDVCSVWritingOptions options, orv::Error* error,
                                                                  RDVCSVErrorUserInfo* userInfo) {
  // Checked here as well as in writeCSVRecords so that the exception names the operation the
  // caller used.
  if (auto reason = validationFailure(records)) misuse(kDataWithRecordsName, *reason);
  MemoryOutputStream stream;
  stream.open();
  const std::int64_t written = writeCSVRecords(records, stream, encoding, options, error, userInfo);
  stream.close();
  // Bytes written before the failure are dropped with the local stream.
  if (written < 0) return std::nullopt;
  return stream.takeData();
}

std::int64_t RDVCSVSerialization::writeCSVRecords(const Records& records, OutputStream& stream,
                                                  StringEncoding encoding, RDVCSVWritingOptions options,
                                                  orv::Error* error, RDVCSVErrorUserInfo* userInfo) {
  if (auto reason = validationFailure(records)) misuse(kWriteRecordsName, *reason);
  const StreamStatus status = stream.status();
  // Looked at once, before the first byte; a stream that fails later shows it through the result
  // of write().
  if (status != StreamStatus::open && status != StreamStatus::writing) {
    misuse(kWriteRecordsName, "stream is not open for writing");
  }

  static const std::uint8_t kComma = ',';
  static const std::uint8_t kLineBreak[2] = {'\r', '\n'};
  const bool quoteAll = (options & RDVCSVWritingQuoteAllFields) != 0;
  std::string scratch;
  std::int64_t total = 0;
  // Separators go before each item but the first. The records {a, b} and {c, empty} become a,b CR
  // LF c, for a total of 7 bytes.
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Record& record = records[r];
    if (r > 0 && !writeAll(stream, kLineBreak, 2, total, error, userInfo)) return -1;
    // A record of one empty field is written as a quoted empty field wherever it stands: written as nothing
    // it would be a blank line, which other CSV readers take for no record or a record of no fields.
    const bool keepLoneEmptyField = record.size() == 1 && record[0].empty();
    for (std::size_t f = 0; f < record.size(); ++f) {
      if (f > 0 && !writeAll(stream, &kComma, 1, total, error, userInfo)) return -1;
      const std::string& field = record[f];
      // Holds even when all fields are to be quoted: a, empty, b then gives "a",,"b".
      if (field.empty() && !keepLoneEmptyField) continue;
      const bool quote =
          quoteAll || keepLoneEmptyField ||
          needsQuotes(reinterpret_cast<const std::uint8_t*>(field.data()), field.size());
      if (!writeField(stream, field, quote, encoding, scratch, total, error, userInfo)) return -1;
    }
  }
  return total;
}

std::optional<Records> RDVCSVSerialization::CSVRecordsWithData(const orv::Bytes& data, StringEncoding encoding,
                                                               RDVCSVReadingOptions options, orv::Error* error,
                                                               RDVCSVErrorUserInfo* userInfo) {
  (void)options;  // containers and strings are modifiable values either way
  // The whole input is checked before any scanning, so data with both a bad byte and an unclosed
  // quote reports error 1, not 2.
  if (encoding != kUTF8StringEncoding || !isWellFormedUTF8(data.data(), data.size())) {
    RDVCSVErrorUserInfo info;
    info.stringEncoding = encoding;
    report(error, userInfo, RDVCSVErrorUndecodableData,
           replacePlaceholder(kUndecodableFormat, encodingName(encoding)), std::move(info));
    return std::nullopt;
  }
  Records records;
  RDVCSVErrorUserInfo info;
  // The scanner writes its message straight into info. Records read before the fault are
  // discarded, so a caller never gets part of a document.
  if (!scanRecords(data.data(), data.size(), records, info.debugDescription)) {
    report(error, userInfo, RDVCSVErrorBadFormat, kBadFormatText, std::move(info));
    return std::nullopt;
  }
  return records;
}

std::optional<Records> RDVCSVSerialization::CSVRecordsWithStream(InputStream& stream, StringEncoding encoding,
                                                                 RDVCSVReadingOptions options, orv::Error* error,
                                                                 RDVCSVErrorUserInfo* userInfo) {
  const StreamStatus status = stream.status();
  // A stream already at its end is refused too, so a MemoryInputStream whose bytes were all read
  // cannot be passed in.
  if (status != StreamStatus::open && status != StreamStatus::reading) {
    misuse(kRecordsWithStreamName, "stream is not open for reading");
  }
  orv::Bytes buffer;  // its size is the capacity; `length` bytes of it are filled
  std::size_t length = 0;
  for (;;) {
    // Keeps a full chunk free behind the filled part before each read. After a first read of 100
    // bytes, 8092 of 8192 are free, so the buffer grows to 32768.
    if (buffer.size() - length < kStreamReadChunk) {
      const std::size_t capacity = buffer.size();
      std::size_t grown;
      if (capacity < kQuadrupleBelow) {
        grown = capacity * 4;
      } else if (capacity < kDoubleBelow) {
        grown = capacity * 2;
      } else {
        grown = capacity + kLinearStep;
      }
      // The first pass starts from a capacity of 0, where multiplying gives 0; the maximum makes
      // it 8192.
      buffer.resize(std::max(length + kStreamReadChunk, grown));
    }
    const std::ptrdiff_t count = stream.read(buffer.data() + length, kStreamReadChunk);
    if (count == 0) break;
    if (count < 0) {
      // Swapping with an empty buffer releases the memory at once, which clear() would not.
      orv::Bytes().swap(buffer);
      RDVCSVErrorUserInfo info;
      info.underlyingError = stream.streamError();
      report(error, userInfo, RDVCSVErrorStreamReadFailed, genericDescription(RDVCSVErrorStreamReadFailed),
             std::move(info));
      return std::nullopt;
    }
    // Keeps length within the buffer even if the stream claims more than it was asked for.
    length += std::min(static_cast<std::size_t>(count), kStreamReadChunk);
  }
  // Cuts off the unused tail, whose zero bytes would otherwise be parsed as text.
  buffer.resize(length);
  return CSVRecordsWithData(buffer, encoding, options, error, userInfo);
}
