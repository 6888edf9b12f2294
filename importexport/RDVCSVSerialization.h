#pragma once
// Reading and writing comma-separated text.
//
// A document is an ordered list of records, a record an ordered list of strings. Fields are separated by ",",
// records by CR LF with none after the last; a field holding ",", CR, LF or a double quote is enclosed in double
// quotes, a quote inside it written twice; a record of one empty field is written as "" (two quotes). The
// reader also takes CR or LF alone as a line break, and an empty line as a record of one empty field.
//
// Every operation is a static member and keeps no state; any thread may call any of them at the same time.
// Failures of the data or of a stream come back through the optional error out-parameter; misuse by the caller
// (records that fail isValidCSVRecords, a stream in the wrong state) throws std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

// Reading options. C++ containers and strings are always modifiable values, so the two flags are accepted for
// callers that pass them and change nothing.
using RDVCSVReadingOptions = std::uint64_t;
inline constexpr RDVCSVReadingOptions RDVCSVReadingMutableContainers = 1;
inline constexpr RDVCSVReadingOptions RDVCSVReadingMutableStrings = 2;

// Writing options: RDVCSVWritingQuoteAllFields encloses every non-empty field in quotes.
using RDVCSVWritingOptions = std::uint64_t;
inline constexpr RDVCSVWritingOptions RDVCSVWritingQuoteAllFields = 1;

// Error domain and codes of the reader and writer.
inline constexpr const char* RDVCSVErrorDomain = "RDVCSVErrorDomain";
enum RDVCSVErrorCode : long {
  RDVCSVErrorUndecodableData = 1,    // the data cannot be decoded with the encoding
  RDVCSVErrorBadFormat = 2,          // the text is not well-formed CSV
  RDVCSVErrorStreamReadFailed = 3,   // reading from the input stream failed
  RDVCSVErrorUnencodableString = 4,  // a field cannot be converted to the encoding without loss
  RDVCSVErrorWriteFailed = 5,        // writing to the output stream failed
};

// The further entries of a CSV error, for callers that want more than domain, code and description.
struct RDVCSVErrorUserInfo {
  // Code 2: "Invalid escaped field around character %lu" (the opening quote's position in UTF-16 code units,
  // from 0) or "Garbage at end.".
  std::string debugDescription;
  // Codes 1 and 4: the string encoding concerned.
  std::optional<unsigned long> stringEncoding;
  // Codes 3 and 5: the stream's own error (or, for a write that accepted nothing, POSIX error 32).
  std::optional<orv::Error> underlyingError;
};

class RDVCSVSerialization {
 public:
  using Record = std::vector<std::string>;
  using Records = std::vector<Record>;

  // String encodings are numbered as the macOS Foundation numbers them. UTF-8 is the one offered; any other
  // number decodes nothing (error 1) and encodes nothing (error 4).
  using StringEncoding = unsigned long;
  static constexpr StringEncoding kUTF8StringEncoding = 4;

  // ---- Byte streams -------------------------------------------------------------------------------------

  enum class StreamStatus { notOpen, opening, open, reading, writing, atEnd, closed, error };

  class InputStream {
   public:
    virtual ~InputStream() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual StreamStatus status() const = 0;
    // Reads up to maxLength bytes: the count read, 0 at the end, or a negative count on failure.
    virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) = 0;
    // The failure behind a negative read, when the stream knows it.
    virtual std::optional<orv::Error> streamError() const = 0;
  };

  class OutputStream {
   public:
    virtual ~OutputStream() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual StreamStatus status() const = 0;
    // Writes up to length bytes: the count accepted, or 0 / a negative count when nothing could be written.
    virtual std::ptrdiff_t write(const std::uint8_t* buffer, std::size_t length) = 0;
    // The failure behind a negative write, when the stream knows it.
    virtual std::optional<orv::Error> streamError() const = 0;
  };

  // Reads from bytes held in memory.
  class MemoryInputStream : public InputStream {
   public:
    explicit MemoryInputStream(orv::Bytes data) : data_(std::move(data)) {}
    void open() override;
    void close() override;
    StreamStatus status() const override { return status_; }
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override;
    std::optional<orv::Error> streamError() const override { return std::nullopt; }

   private:
    orv::Bytes data_;
    std::size_t offset_ = 0;
    StreamStatus status_ = StreamStatus::notOpen;
  };

  // Gathers what is written in memory.
  class MemoryOutputStream : public OutputStream {
   public:
    void open() override;
    void close() override;
    StreamStatus status() const override { return status_; }
    std::ptrdiff_t write(const std::uint8_t* buffer, std::size_t length) override;
    std::optional<orv::Error> streamError() const override { return std::nullopt; }
    const orv::Bytes& data() const { return data_; }
    orv::Bytes takeData() { return std::move(data_); }

   private:
    orv::Bytes data_;
    StreamStatus status_ = StreamStatus::notOpen;
  };

  // ---- Operations ---------------------------------------------------------------------------------------

  // True when the records can be written: at least one record, the first with at least one field, every
  // other record with as many fields as the first.
  static bool isValidCSVRecords(const Records& records);

  // The CSV bytes of the records, or nothing on failure (error 4 or 5). Throws std::invalid_argument when the
  // records are not valid.
  static std::optional<orv::Bytes> dataWithCSVRecords(const Records& records, StringEncoding encoding,
                                                      RDVCSVWritingOptions options, orv::Error* error = nullptr,
                                                      RDVCSVErrorUserInfo* userInfo = nullptr);

  // Writes the records to an open stream, field by field. Returns the number of bytes written, or -1 on
  // failure (error 4 or 5; what was written before stays in the stream). Throws std::invalid_argument when
  // the records are not valid or the stream is neither open nor writing.
  static std::int64_t writeCSVRecords(const Records& records, OutputStream& stream, StringEncoding encoding,
                                      RDVCSVWritingOptions options, orv::Error* error = nullptr,
                                      RDVCSVErrorUserInfo* userInfo = nullptr);

  // The records of CSV data, or nothing on failure (error 1 or 2). Empty data is one record of one empty
  // field. Records of different lengths are returned as they stand.
  static std::optional<Records> CSVRecordsWithData(const orv::Bytes& data, StringEncoding encoding,
                                                   RDVCSVReadingOptions options, orv::Error* error = nullptr,
                                                   RDVCSVErrorUserInfo* userInfo = nullptr);

  // Reads an open stream to its end, then its bytes as CSVRecordsWithData does (error 3 when a read fails).
  // Throws std::invalid_argument when the stream is neither open nor reading.
  static std::optional<Records> CSVRecordsWithStream(InputStream& stream, StringEncoding encoding,
                                                     RDVCSVReadingOptions options, orv::Error* error = nullptr,
                                                     RDVCSVErrorUserInfo* userInfo = nullptr);
};
