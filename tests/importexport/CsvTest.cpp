/*
 * Checks the CSV reader and writer against fixed tables, scripted streams, random and damaged
 * input, and Python's csv module. Most tests go through readText and writeText, which wrap the
 * calls on whole data; the stream tests use memory streams or scripted ones that deliver short
 * counts and failures on demand. The Python tests swap tables as lines of hex digits through files
 * in a temporary folder, so commas, quotes and line breaks inside fields cannot upset the
 * exchange. The random generators have fixed seeds, so a failing round comes up again on the next
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "importexport/RDVCSVSerialization.h"

namespace {

using Records = RDVCSVSerialization::Records;
using Status = RDVCSVSerialization::StreamStatus;
constexpr auto kUTF8 = RDVCSVSerialization::kUTF8StringEncoding;

// What one read gave: records is empty when reading failed, and error and info then say why.
struct ReadOutcome {
  std::optional<Records> records;
  orv::Error error;
  RDVCSVErrorUserInfo info;
};

ReadOutcome readText(const std::string& text, RDVCSVSerialization::StringEncoding encoding = kUTF8) {
  ReadOutcome out;
  out.records = RDVCSVSerialization::CSVRecordsWithData(orv::bytesFromString(text), encoding, 0, &out.error,
                                                        &out.info);
  return out;
}

// A failed write is recorded as a test failure and answered with an empty string, so the calling
// test goes on and its own comparison reports too.
std::string writeText(const Records& records, RDVCSVWritingOptions options = 0) {
  orv::Error error;
  auto data = RDVCSVSerialization::dataWithCSVRecords(records, kUTF8, options, &error);
  EXPECT_TRUE(data.has_value()) << error.localizedDescription;
  return data ? orv::stringFromBytes(*data) : std::string();
}

// Makes a text readable in failure messages: "a\r\n\xc3" prints as a\r\n\xc3 on one line. The loop
// variable is unsigned because a negative char would be widened to an int and printed as ffffffc3,
// which also overflows the room the buffer leaves for two digits.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// An output stream that accepts at most `chunk` bytes a write and, once `limit` bytes are in, answers every
// write with `failure` (0 or a negative count).
class ScriptedOutputStream : public RDVCSVSerialization::OutputStream {
 public:
  ScriptedOutputStream(std::size_t chunk, std::size_t limit, std::ptrdiff_t failure)
      : chunk_(chunk), limit_(limit), failure_(failure) {}
  void open() override { status_ = Status::open; }
  void close() override { status_ = Status::closed; }
  Status status() const override { return status_; }
  std::ptrdiff_t write(const std::uint8_t* buffer, std::size_t length) override {
    ++writes;
    if (bytes.size() >= limit_) return failure_;
    // The smallest of the three wins, so the total stops exactly at the limit. With chunk 1000 and
    // limit 5, a 4-byte write is taken whole, the next one gives a single byte, and the one after
    // that gets the failure value.
    const std::size_t n = std::min({length, chunk_, limit_ - bytes.size()});
    bytes.append(reinterpret_cast<const char*>(buffer), n);
    return static_cast<std::ptrdiff_t>(n);
  }
  // Answers the same error whatever the failure value is, so a test with failure 0 can tell
  // whether the writer reports this error or one of its own.
  std::optional<orv::Error> streamError() const override {
    return orv::Error("TestStreamDomain", 7, "The disk is on fire.");
  }
  std::string bytes;
  int writes = 0;

 private:
  std::size_t chunk_, limit_;
  std::ptrdiff_t failure_;
  Status status_ = Status::notOpen;
};

// An input stream that hands out its text in pieces of pseudo-random length and can fail after `failAfter`
// bytes. It remembers the largest request it saw.
class ScriptedInputStream : public RDVCSVSerialization::InputStream {
 public:
  explicit ScriptedInputStream(std::string text, std::size_t failAfter = std::string::npos)
      : text_(std::move(text)), failAfter_(failAfter) {}
  void open() override { status_ = Status::open; }
  void close() override { status_ = Status::closed; }
  Status status() const override { return status_; }
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
    largestRequest = std::max(largestRequest, maxLength);
    // With the default failAfter, the largest size_t, this is not reached; the text runs out first
    // and the read answers 0, the end of the stream.
    if (offset_ >= failAfter_) return -1;
    std::size_t n = std::min({maxLength, text_.size() - offset_, failAfter_ - offset_});
    // The random bound is 1 to 9000, so it cannot turn a read with data left into a 0, which would
    // look like the end of the stream. It can also exceed the request, in which case the request
    // is filled completely.
    n = std::min<std::size_t>(n, 1 + rng_() % 9000);
    std::copy_n(text_.data() + offset_, n, buffer);
    offset_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  std::optional<orv::Error> streamError() const override {
    return orv::Error("TestStreamDomain", 9, "The cable came loose.");
  }
  std::size_t largestRequest = 0;

 private:
  std::string text_;
  std::size_t offset_ = 0;
  std::size_t failAfter_;
  std::mt19937 rng_{42};
  Status status_ = Status::notOpen;
};

// ---- Reading -----------------------------------------------------------------------------------------------

TEST(CsvReader, ReadsTheDialectAndItsTolerances) {
  struct Case {
    std::string text;
    Records expected;
  };
  // A line break ends the record before it, and a break at the very end starts no further one:
  // "a\r\n\r\n" is {"a"} and {""}. "\r\n" counts as one break but "\n\r" as two. A quote opens a
  // quoted field only as the field's first character, so a leading space keeps the quotes as text.
  // A byte order mark stays in the first field. The case with a NUL passes its length, as the
  // string would otherwise stop at the NUL.
  const std::vector<Case> cases = {
      {"", {{""}}},
      {"a,b\r\n", {{"a", "b"}}},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r\n\r\nc,d", {{"a", "b"}, {""}, {"c", "d"}}},
      {"a,", {{"a", ""}}},
      {",,", {{"", "", ""}}},
      {"a\rb", {{"a"}, {"b"}}},
      {"a\nb", {{"a"}, {"b"}}},
      {"a\r\nb", {{"a"}, {"b"}}},
      {"a\n\rb", {{"a"}, {""}, {"b"}}},
      {"a\r\n\r\n", {{"a"}, {""}}},
      {"\r\n", {{""}}},
      {"\"a\"\"b\"", {{"a\"b"}}},
      {"\"\"", {{""}}},
      {"\"\"\"\"", {{"\""}}},
      {"\"\",x", {{"", "x"}}},
      {" \"a\"", {{" \"a\""}}},
      {"a\"b,c\"", {{"a\"b", "c\""}}},
      {" a \t, b", {{" a \t", " b"}}},
      {"\"x,y\r\nz\rw\nv\",2\r\n3,4", {{"x,y\r\nz\rw\nv", "2"}, {"3", "4"}}},
      {"\"a\"\r\"b\"\n\"c\"", {{"a"}, {"b"}, {"c"}}},
      {"\xc3\xa9t\xc3\xa9,\xe6\x97\xa5\xe6\x9c\xac,\xf0\x9f\x98\x80", {{"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}}},
      {"\xef\xbb\xbf" "a", {{"\xef\xbb\xbf" "a"}}},
      {std::string("a\0b,c", 5), {{std::string("a\0b", 3), "c"}}},
      {"a,b,c\r\nd\r\ne,f", {{"a", "b", "c"}, {"d"}, {"e", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.text));
    auto out = readText(c.text);
    ASSERT_TRUE(out.records.has_value()) << out.error.localizedDescription << " / " << out.info.debugDescription;
    EXPECT_EQ(*out.records, c.expected);
  }
}

TEST(CsvReader, ReportsEachReadingErrorWithItsDetails) {
  const std::string undecodable =
      "The data couldn\u2019t be converted into Unicode characters using text encoding Unicode (UTF-8).";
  const std::string badFormat = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
  struct Case {
    std::string text;
    long code;
    std::string description;
    std::string debug;
  };
  // The position is that of the quote opening the unfinished field, counted over the whole text
  // and not per line: in "ab\r\ncd,\"e" the characters a, b, \r, \n, c, d and the comma take 0 to
  // 6, so the quote is at 7. A doubled quote is content, so x,"a"" is still open and gets the
  // first message; text after a closing quote, as in "a"b, gets the second.
  const std::vector<Case> cases = {
      {"\"abc", 2, badFormat, "Invalid escaped field around character 0"},
      {"\"", 2, badFormat, "Invalid escaped field around character 0"},
      {"x,\"a\"\"b", 2, badFormat, "Invalid escaped field around character 2"},
      {"x,\"a\"\"", 2, badFormat, "Invalid escaped field around character 2"},
      {"ab\r\ncd,\"e", 2, badFormat, "Invalid escaped field around character 7"},
      // Positions count UTF-16 code units: "é" is one, the emoji two.
      {"\xc3\xa9,\"x", 2, badFormat, "Invalid escaped field around character 2"},
      {"\xf0\x9f\x98\x80,\"x", 2, badFormat, "Invalid escaped field around character 3"},
      {"\"a\"b", 2, badFormat, "Garbage at end."},
      {"\"a\" ,b", 2, badFormat, "Garbage at end."},
      {"x\r\n\"a\"\"\"q", 2, badFormat, "Garbage at end."},
      {"\xff", 1, undecodable, ""},
      {"ok,\xc3", 1, undecodable, ""},            // cut inside a character
      {"\xc0\x80", 1, undecodable, ""},           // overlong form
      {"\xed\xa0\x80", 1, undecodable, ""},       // a surrogate
      {"\xf4\x90\x80\x80", 1, undecodable, ""},   // above U+10FFFF
      {"a,b\r\n\x80", 1, undecodable, ""},        // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.text));
    auto out = readText(c.text);
    EXPECT_FALSE(out.records.has_value());
    EXPECT_EQ(out.error.domain, "RDVCSVErrorDomain");
    EXPECT_EQ(out.error.code, c.code);
    EXPECT_EQ(out.error.localizedDescription, c.description);
    EXPECT_EQ(out.info.debugDescription, c.debug);
    // A decoding error names the encoding that was asked for: 4 here, where readText used its
    // default, and 1 for the call below the loop.
    if (c.code == 1) {
      EXPECT_EQ(out.info.stringEncoding, std::optional<unsigned long>(4));
    }
  }

  // An encoding that is not offered decodes nothing.
  auto other = readText("abc", 1);
  EXPECT_FALSE(other.records.has_value());
  EXPECT_EQ(other.error.code, 1);
  EXPECT_EQ(other.info.stringEncoding, std::optional<unsigned long>(1));
  // The error argument is optional.
  EXPECT_FALSE(RDVCSVSerialization::CSVRecordsWithData(orv::bytesFromString("\"x"), kUTF8, 0).has_value());
}

TEST(CsvReader, ReadsStreamsInBoundedRequestsAndReportsReadFailures) {
  // A document several hundred kilobytes long, handed out in uneven pieces, reads as the same data would.
  Records records;
  // Each record has a field with a comma and quotes, one with a line break inside and an empty
  // one, so pieces can end in the middle of any of these. Rows 0 to 9 take 34 bytes each with
  // their break and rows from 10000 on take 38, which makes 748888 bytes in all.
  for (int i = 0; i < 20000; ++i) {
    records.push_back({"row " + std::to_string(i), "a,b \"c\"", "line\r\nbreak", ""});
  }
  const std::string text = writeText(records);
  ASSERT_GT(text.size(), 300000u);
  ScriptedInputStream stream(text);
  stream.open();
  orv::Error error;
  auto read = RDVCSVSerialization::CSVRecordsWithStream(stream, kUTF8, RDVCSVReadingMutableContainers, &error);
  ASSERT_TRUE(read.has_value()) << error.localizedDescription;
  EXPECT_EQ(*read, records);
  // The reader must ask for at most 8192 bytes at a time however long the document is, so this one
  // takes at least 92 reads.
  EXPECT_LE(stream.largestRequest, 8192u);

  // An empty stream is one record of one empty field.
  RDVCSVSerialization::MemoryInputStream empty({});
  empty.open();
  EXPECT_EQ(RDVCSVSerialization::CSVRecordsWithStream(empty, kUTF8, 0), (Records{{""}}));

  // Decoding and format errors come through as they do for data.
  RDVCSVSerialization::MemoryInputStream bad(orv::bytesFromString("\"open"));
  bad.open();
  EXPECT_FALSE(RDVCSVSerialization::CSVRecordsWithStream(bad, kUTF8, 0, &error).has_value());
  EXPECT_EQ(error.code, 2);

  // A read that fails discards everything and carries the stream's error.
  ScriptedInputStream failing(text, 20000);
  // The 20000 bytes delivered before the failure hold more than 500 complete records, and still
  // none of them may be returned.
  failing.open();
  RDVCSVErrorUserInfo info;
  EXPECT_FALSE(RDVCSVSerialization::CSVRecordsWithStream(failing, kUTF8, 0, &error, &info).has_value());
  EXPECT_EQ(error.domain, "RDVCSVErrorDomain");
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.localizedDescription, "The operation couldn\u2019t be completed. (RDVCSVErrorDomain error 3.)");
  ASSERT_TRUE(info.underlyingError.has_value());
  EXPECT_EQ(info.underlyingError->domain, "TestStreamDomain");
  EXPECT_EQ(info.underlyingError->code, 9);

  // A stream that is not open is misuse.
  RDVCSVSerialization::MemoryInputStream closed(orv::bytesFromString("a"));
  // Misuse is answered with an exception and not through the error argument, so a call that simply
  // returns reaches ADD_FAILURE and fails the test.
  try {
    RDVCSVSerialization::CSVRecordsWithStream(closed, kUTF8, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "*** +[RDVCSVSerialization CSVRecordsWithStream:encoding:options:error:]: stream is not open for "
                 "reading");
  }
}

// ---- Writing -----------------------------------------------------------------------------------------------

TEST(CsvWriter, WritesTheDialect) {
  struct Case {
    Records records;
    RDVCSVWritingOptions options;
    std::string expected;
  };
  // Records are joined with CRLF and none follows the last. Without options a field is quoted for
  // a comma, a quote, a CR or an LF, but not for spaces, tabs or non-ASCII text.
  // RDVCSVWritingQuoteAllFields still leaves empty fields bare, so {"a", "", "b"} gives "a",,"b";
  // the exception is a record whose single field is empty, which is quoted with or without the
  // option.
  const std::vector<Case> cases = {
      {{{"a", "b,c"}, {"x\"y", ""}}, 0, "a,\"b,c\"\r\n\"x\"\"y\","},
      {{{"a", "", "b"}, {"", "c", ""}}, RDVCSVWritingQuoteAllFields, "\"a\",,\"b\"\r\n,\"c\","},
      {{{""}}, 0, "\"\""},
      {{{"", ""}}, 0, ","},
      {{{"cr\r"}, {"lf\n"}, {"crlf\r\n"}}, 0, "\"cr\r\"\r\n\"lf\n\"\r\n\"crlf\r\n\""},
      {{{" lead", "trail ", "tab\t"}}, 0, " lead,trail ,tab\t"},
      {{{"\""}, {"\"\""}}, 0, "\"\"\"\"\r\n\"\"\"\"\"\""},
      {{{"\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}}, 0, "\xc3\xa9t\xc3\xa9,\xf0\x9f\x98\x80"},
      {{{"Title", "Url", "Username", "Password", "OTPAuth"}}, 0, "Title,Url,Username,Password,OTPAuth"},
      // A record of one empty field is a quoted empty field wherever it stands: a blank line would be no
      // record, or a record of no fields, to other readers.
      {{{"a"}, {""}, {"b"}}, 0, "a\r\n\"\"\r\nb"},
      {{{""}, {"a"}}, 0, "\"\"\r\na"},
      {{{"a"}, {""}}, 0, "a\r\n\"\""},
      {{{""}, {""}}, RDVCSVWritingQuoteAllFields, "\"\"\r\n\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.expected));
    EXPECT_EQ(writeText(c.records, c.options), c.expected);
    // Everything written reads back as it was.
    auto back = readText(c.expected);
    ASSERT_TRUE(back.records.has_value());
    EXPECT_EQ(*back.records, c.records);
  }
}

// The writer is stricter than the reader: the reader returns rows of three, one and two fields as
// they are, while the writer refuses records of unequal width. Both entry points give the same
// reason, but each message names its own method.
TEST(CsvWriter, RefusesInvalidRecordsAsMisuse) {
  struct Case {
    Records records;
    std::string reason;
  };
  // In the third case the records also differ in width, yet the reason is the missing fields, so
  // that check has to come ahead of the comparison of widths.
  const std::vector<Case> cases = {
      {{}, "records count is zero"},
      {{{}}, "number of fields is zero"},
      {{{}, {"a"}}, "number of fields is zero"},
      {{{"a", "b"}, {"c"}}, "each record should contain the same number of fields"},
      {{{"a"}, {"b"}, {"c", "d"}}, "each record should contain the same number of fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_FALSE(RDVCSVSerialization::isValidCSVRecords(c.records));
    try {
      RDVCSVSerialization::dataWithCSVRecords(c.records, kUTF8, 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "*** +[RDVCSVSerialization dataWithCSVRecords:encoding:options:error:]: " + c.reason);
    }
    RDVCSVSerialization::MemoryOutputStream stream;
    // Opened first, so that the exception can only come from the records and not from the state of
    // the stream, which is tested separately below.
    stream.open();
    try {
      RDVCSVSerialization::writeCSVRecords(c.records, stream, kUTF8, 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "*** +[RDVCSVSerialization writeCSVRecords:toStream:encoding:options:error:]: " + c.reason);
    }
    EXPECT_TRUE(stream.data().empty());  // nothing is written before the check
  }
  // Empty fields count as fields: two records of two are valid even when one of them is entirely
  // empty.
  EXPECT_TRUE(RDVCSVSerialization::isValidCSVRecords({{"a", ""}, {"", ""}}));

  RDVCSVSerialization::MemoryOutputStream notOpen;
  try {
    RDVCSVSerialization::writeCSVRecords({{"a"}}, notOpen, kUTF8, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "*** +[RDVCSVSerialization writeCSVRecords:toStream:encoding:options:error:]: stream is not open "
                 "for writing");
  }
}

TEST(CsvWriter, ReportsUnencodableFields) {
  const std::string description = "The string couldn\u2019t be converted to the text encoding Unicode (UTF-8).";
  // A byte that UTF-8 does not use, a character cut short, a surrogate and an overlong form. The
  // bad field is the last of four, so an error must discard the three fields that could be encoded
  // before it.
  for (const std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    SCOPED_TRACE(printable(bad));
    orv::Error error;
    RDVCSVErrorUserInfo info;
    EXPECT_FALSE(RDVCSVSerialization::dataWithCSVRecords({{"fine", "x"}, {"y", bad}}, kUTF8, 0, &error, &info));
    EXPECT_EQ(error.domain, "RDVCSVErrorDomain");
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(error.localizedDescription, description);
    EXPECT_EQ(info.stringEncoding, std::optional<unsigned long>(4));
  }
  // On a stream, what came before the bad field stays written and the result is -1.
  RDVCSVSerialization::MemoryOutputStream stream;
  stream.open();
  orv::Error error;
  EXPECT_EQ(RDVCSVSerialization::writeCSVRecords({{"a", "b"}, {"c", "\xfe"}}, stream, kUTF8, 0, &error), -1);
  EXPECT_EQ(error.code, 4);
  // The separator goes out before the next field is converted, so the comma after c is already
  // written when the field with \xfe is refused.
  EXPECT_EQ(orv::stringFromBytes(stream.data()), "a,b\r\nc,");
  // Another encoding converts no text, though empty fields need no conversion.
  EXPECT_FALSE(RDVCSVSerialization::dataWithCSVRecords({{"a"}}, 1, 0, &error));
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(RDVCSVSerialization::dataWithCSVRecords({{"", ""}}, 1, 0), orv::bytesFromString(","));
}

TEST(CsvWriter, ReportsWriteFailuresAndCompletesShortWrites) {
  const Records records = {{"alpha", "be,ta"}, {"gam\"ma", "delta"}};
  const std::string expected = "alpha,\"be,ta\"\r\n\"gam\"\"ma\",delta";

  // A stream that takes three bytes at a time still gets the whole document.
  ScriptedOutputStream slow(3, std::string::npos, -1);
  slow.open();
  // The result counts bytes, not fields or records. The document has 30: 13 for the first line, 2
  // for the break and 15 for the second line.
  EXPECT_EQ(RDVCSVSerialization::writeCSVRecords(records, slow, kUTF8, 0),
            static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(slow.bytes, expected);

  // A negative count carries the stream's own error; a count of 0 a broken pipe.
  for (std::ptrdiff_t failure : {std::ptrdiff_t(-1), std::ptrdiff_t(0)}) {
    // The limits cut the 30-byte document at different kinds of places: before anything, after
    // alpha, after its comma, between the CR and the LF of the break (14), and between the two
    // halves of the doubled quote in gam""ma (20).
    for (std::size_t limit : {std::size_t(0), std::size_t(5), std::size_t(6), std::size_t(14), std::size_t(20)}) {
      SCOPED_TRACE(std::to_string(failure) + " after " + std::to_string(limit));
      // A chunk of 1000 is longer than the document, so only the limit can interrupt a write.
      ScriptedOutputStream stream(1000, limit, failure);
      stream.open();
      orv::Error error;
      RDVCSVErrorUserInfo info;
      EXPECT_EQ(RDVCSVSerialization::writeCSVRecords(records, stream, kUTF8, 0, &error, &info), -1);
      EXPECT_EQ(error.domain, "RDVCSVErrorDomain");
      EXPECT_EQ(error.code, 5);
      EXPECT_EQ(error.localizedDescription,
                "The operation couldn\u2019t be completed. (RDVCSVErrorDomain error 5.)");
      ASSERT_TRUE(info.underlyingError.has_value());
      // The stream offers its own error in both cases, so the second branch shows that the writer
      // ignores it for a count of 0 and supplies the POSIX one.
      if (failure < 0) {
        EXPECT_EQ(info.underlyingError->domain, "TestStreamDomain");
        EXPECT_EQ(info.underlyingError->code, 7);
      } else {
        EXPECT_EQ(info.underlyingError->domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(info.underlyingError->code, 32);
      }
      EXPECT_EQ(stream.bytes, expected.substr(0, limit));  // what was written stays
    }
  }
}

// ---- Round trips and malformed input --------------------------------------------------------------------

std::string randomField(std::mt19937& rng) {
  // Multi-byte characters are whole pieces, so a field built from them is valid UTF-8 and cannot
  // make the writer fail. Separate CR and LF pieces may land side by side and form a CRLF inside a
  // field. A field has 0 to 6 pieces, and a count of 0 gives an empty one.
  static const std::vector<std::string> pieces = {"a", "Z", "7", ",", "\"", "\r", "\n", "\r\n", " ", "\t",
                                                  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91", "\"\""};
  std::string field;
  const int count = static_cast<int>(rng() % 7);
  for (int i = 0; i < count; ++i) field += pieces[rng() % pieces.size()];
  return field;
}

TEST(CsvRoundTrip, RandomRecordsReadBackUnchanged) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Neither size may be 0 and the records of a table share one width, as the writer throws
    // otherwise. Width 1 matters: it brings up records of a single empty field, which are written
    // differently.
    const std::size_t width = 1 + rng() % 4;
    const std::size_t height = 1 + rng() % 5;
    Records records(height, RDVCSVSerialization::Record(width));
    for (auto& record : records) {
      for (auto& field : record) field = randomField(rng);
    }
    const RDVCSVWritingOptions options = (rng() % 2) ? RDVCSVWritingQuoteAllFields : 0;
    const std::string text = writeText(records, options);
    auto back = readText(text);
    ASSERT_TRUE(back.records.has_value()) << printable(text);
    ASSERT_EQ(*back.records, records) << printable(text);
  }
}

TEST(CsvRoundTrip, MalformedAndTruncatedInputNeverCrashes) {
  // Holds for any input: either at least one record, each with at least one field, or a decoding
  // or format error. Codes above 2 belong to streams and writing and must not appear here.
  auto checkSane = [](const std::string& text) {
    auto out = readText(text);
    if (out.records) {
      EXPECT_FALSE(out.records->empty());
      for (const auto& record : *out.records) EXPECT_FALSE(record.empty());
    } else {
      EXPECT_TRUE(out.error.code == 1 || out.error.code == 2) << printable(text);
      if (out.error.code == 2) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the message and leaves the number after it open.
        EXPECT_TRUE(out.info.debugDescription == "Garbage at end." ||
                    out.info.debugDescription.rfind("Invalid escaped field around character ", 0) == 0);
      }
    }
  };

  // Random bytes, biased towards the characters that matter.
  std::mt19937 rng(11);
  const std::string special = ",\"\r\n a\xc3\xa9\xff\x80";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 24, '\0');
    for (auto& c : text) {
      // Three characters in four come from the special set and the rest may be any byte, NUL
      // included. \xc3 followed by \xa9 is a valid character, while either alone is not, so rounds
      // go both through decoding and into its errors.
      c = (rng() % 4) ? special[rng() % special.size()] : static_cast<char>(rng() & 0xFF);
    }
    checkSane(text);
  }

  // Every prefix of a written document: cut at a record's end it holds exactly the records before.
  Records records;
  for (int i = 0; i < 30; ++i) records.push_back({randomField(rng), randomField(rng), "x" + randomField(rng)});
  const std::string text = writeText(records);
  std::vector<std::size_t> recordEnds;
  for (std::size_t k = 1; k <= records.size(); ++k) {
    Records head(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(k));
    // Writing the first k records gives a prefix of the whole document without a final break, so
    // its size is the offset where record k ends. For {"a","b"} and {"c","d"} the text is
    // "a,b\r\nc,d" and the ends are 3 and 8.
    recordEnds.push_back(writeText(head).size());
  }
  for (std::size_t length = 0; length <= text.size(); ++length) {
    const std::string prefix = text.substr(0, length);
    checkSane(prefix);
    // Other lengths may cut a character, a quoted field or a break, so for them checkSane is the
    // whole test. Where the length is a record's end, its index plus one is the number of complete
    // records.
    auto at = std::find(recordEnds.begin(), recordEnds.end(), length);
    if (at != recordEnds.end()) {
      const auto k = static_cast<std::ptrdiff_t>(at - recordEnds.begin()) + 1;
      const Records head(records.begin(), records.begin() + k);
      EXPECT_EQ(readText(prefix).records, std::optional<Records>(head));
      // A final break adds no record, so the result must equal the one without it.
      EXPECT_EQ(readText(prefix + "\r\n").records, std::optional<Records>(head));
    }
  }
}

// ---- Agreement with Python's csv module ----------------------------------------------------------------

const char* kPythonScript = R"PY(
import csv, sys
mode, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == "read":
    with open(src, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    with open(dst, "w", encoding="ascii") as out:
        for row in rows:
            out.write(" ".join(["R"] + ["x" + v.encode("utf-8").hex() for v in row]) + "\n")
else:
    terminator = {"crlf": "\r\n", "lf": "\n", "cr": "\r"}[sys.argv[4]]
    quoting = csv.QUOTE_ALL if sys.argv[5] == "all" else csv.QUOTE_MINIMAL
    rows = []
    with open(src, encoding="ascii") as f:
        for line in f:
            rows.append([bytes.fromhex(p[1:]).decode("utf-8") for p in line.split()[1:]])
    with open(dst, "w", newline="", encoding="utf-8") as out:
        csv.writer(out, lineterminator=terminator, quoting=quoting).writerows(rows)
)PY";

// The bytes are taken as unsigned so that the shift gives an index from 0 to 15; a negative char
// would index before the digits. "\xc3\xa9" becomes c3a9.
std::string toHex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(const std::string& s) {
  std::string out;
  // Reads two digits at a time, so c3 becomes the byte 195; an odd digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // Python process opens it. Binary mode keeps line breaks as they are.
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The format the Python script reads and writes: one line per record, {"a", ""} being "R x61 x".
// The x keeps an empty field visible as a word, and the R keeps a record without fields from being
// an empty line.
std::string recordsToHexLines(const Records& records) {
  std::string out;
  for (const auto& record : records) {
    out += "R";
    for (const auto& field : record) out += " x" + toHex(field);
    out += "\n";
  }
  return out;
}

// Undoes recordsToHexLines. Words are split at spaces, the R is dropped and so is the x of each
// field; a line holding only R gives a record with no fields, which is how a blank CSV line read
// by Python arrives.
Records hexLinesToRecords(const std::string& text) {
  Records records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;  // "R"
    RDVCSVSerialization::Record record;
    while (words >> word) record.push_back(fromHex(word.substr(1)));
    records.push_back(record);
  }
  return records;
}

// Every record has four fields, since the writer demands equal widths. The contents cover each
// reason for quoting, spaces at the edges, fields made only of quotes or breaks, and text outside
// ASCII.
Records awkwardTable() {
  return {
      {"plain", "with,comma", "with \"quotes\"", "\""},
      {"line\nfeed", "carriage\rreturn", "both\r\nends", ""},
      {"", "", "", ""},
      {" leading", "trailing ", "\ttab", "a\"b"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x94\x91,\xf0\x9f\x98\x80",
       "\"\xc3\xa9\""},
      {"\"\"", ",", "\r\n", "\n\r"},
      {"https://example.com/?a=1&b=2", "user@example.com", "p@ss\"w,rd\n", "otpauth://totp/x?secret=ABC"},
  };
}

class CsvPython : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    orv::test::runCommand("python3 -c 'import csv' 2>/dev/null", &status);
    // GTEST_SKIP leaves SetUp at once and the test body does not run, so a machine without Python
    // reports these tests as skipped and not as failed.
    if (status != 0) GTEST_SKIP() << "python3 with its csv module is not available";
    writeFile(dir_ / "csvcheck.py", kPythonScript);
  }
  std::string python(const std::vector<std::string>& args) {
    std::string line = "python3 " + orv::test::shellQuote((dir_ / "csvcheck.py").string());
    for (const auto& a : args) line += " " + orv::test::shellQuote(a);
    int status = -1;
    // Error output is merged into the result so that a Python traceback shows up in the failure
    // message. The call returns even then, and the test goes on to compare whatever files exist.
    std::string out = orv::test::runCommand(line + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  orv::test::TempDir dir_;
};

TEST_F(CsvPython, PythonReadsWhatWeWrite) {
  const Records table = awkwardTable();
  for (RDVCSVWritingOptions options : {RDVCSVWritingOptions(0), RDVCSVWritingQuoteAllFields}) {
    SCOPED_TRACE(options);
    writeFile(dir_ / "ours.csv", writeText(table, options));
    python({"read", (dir_ / "ours.csv").string(), (dir_ / "ours.hex").string()});
    const Records seen = hexLinesToRecords(readFile(dir_ / "ours.hex"));
    // The sizes are asserted before the loops because seen is indexed with the positions of table;
    // a shorter result would be read past its end.
    ASSERT_EQ(seen.size(), table.size());
    for (std::size_t r = 0; r < table.size(); ++r) {
      ASSERT_EQ(seen[r].size(), table[r].size()) << "record " << r;
      for (std::size_t f = 0; f < table[r].size(); ++f) {
        EXPECT_EQ(seen[r][f], table[r][f]) << "record " << r << " field " << f;
      }
    }
  }
}

// Records of one empty field (a one-column table) at the start, in the middle, at the end and alone: Python
// reads each as one empty field.
TEST_F(CsvPython, PythonReadsLoneEmptyFieldsWhereverTheyStand) {
  const std::vector<Records> tables = {
      {{""}},
      {{""}, {""}},
      {{""}, {"a"}},
      {{"a"}, {""}, {"b"}},
      {{"a"}, {""}, {""}, {"b"}},
      {{"a"}, {""}},
      {{"x,y"}, {""}, {"\""}, {""}, {"\r\n"}},
  };
  for (const auto& table : tables) {
    for (RDVCSVWritingOptions options : {RDVCSVWritingOptions(0), RDVCSVWritingQuoteAllFields}) {
      const std::string text = writeText(table, options);
      SCOPED_TRACE(printable(text));
      writeFile(dir_ / "lone.csv", text);
      python({"read", (dir_ / "lone.csv").string(), (dir_ / "lone.hex").string()});
      // Had a lone empty field been written as a blank line, Python would return a record with no
      // fields, and {} does not equal {""}.
      EXPECT_EQ(hexLinesToRecords(readFile(dir_ / "lone.hex")), table);
    }
  }
}

TEST_F(CsvPython, WeReadWhatPythonWrites) {
  const Records table = awkwardTable();
  writeFile(dir_ / "table.hex", recordsToHexLines(table));
  // Six files in all. The reader is not told which line terminator or quoting was used and has to
  // cope with each of them.
  for (const std::string terminator : {"crlf", "lf", "cr"}) {
    for (const std::string quoting : {"minimal", "all"}) {
      SCOPED_TRACE(terminator + " " + quoting);
      python({"write", (dir_ / "table.hex").string(), (dir_ / "theirs.csv").string(), terminator, quoting});
      auto out = readText(readFile(dir_ / "theirs.csv"));
      ASSERT_TRUE(out.records.has_value()) << out.info.debugDescription;
      const Records& seen = *out.records;
      // Python's own reading of its file is the reference. With a one-character line terminator Python's writer
      // leaves the other break character unquoted, so that file no longer holds the table, for Python either.
      python({"read", (dir_ / "theirs.csv").string(), (dir_ / "theirs.hex").string()});
      Records reference = hexLinesToRecords(readFile(dir_ / "theirs.hex"));
      for (auto& record : reference) {
        // Our reader gives one empty field for a blank line, so the reference is brought to that
        // form before the two are compared.
        if (record.empty()) record.push_back("");  // Python reads a blank line as no fields
      }
      // Only in these combinations must Python's reading give the original table back. For the
      // others the test asks just that both readers see the same records in the same file.
      if (terminator == "crlf" || quoting == "all") {
        EXPECT_EQ(reference, table);
      }
      ASSERT_EQ(seen.size(), reference.size());
      for (std::size_t r = 0; r < reference.size(); ++r) {
        ASSERT_EQ(seen[r].size(), reference[r].size()) << "record " << r;
        for (std::size_t f = 0; f < reference[r].size(); ++f) {
          EXPECT_EQ(seen[r][f], reference[r][f]) << "record " << r << " field " << f;
        }
      }
    }
  }
}

}  // namespace
