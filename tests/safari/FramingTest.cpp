// The native-messaging framing and the page token, without a bridge.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/foundation/Base64.h"
#include "platform/safari/SafariServices.h"
#include "safari-extension/SFSafariPage+VTHelper.h"

using orv::safari::NativeMessageReader;

TEST(SafariFramingTest, FramesRoundTripWhateverTheReadsCutThem) {
  // The empty message is a frame of a length alone, and the 70000-byte one spans many reads at
  // every chunk size but the last.
  const std::vector<std::string> messages = {R"({"a":1})", "", std::string(70000, 'x'), R"({"\u00e9":"ü"})"};
  std::string stream;
  for (const auto& m : messages) stream += orv::safari::encodeNativeMessage(m).value();
  // The length is in the machine's byte order.
  std::uint32_t first = 0;
  std::memcpy(&first, stream.data(), sizeof first);
  // The length counts only the text after it: {"a":1} is 7 bytes.
  EXPECT_EQ(first, 7u);

  // Chunks of 1 and 3 bytes cut through the four-byte length itself; the whole stream at once puts
  // several messages into one append, so next is called until it has no more.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    NativeMessageReader reader;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last piece may be shorter than the chunk, hence the minimum.
      reader.append(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, std::min(chunk, stream.size() - at));
      std::string message;
      while (reader.next(message) == NativeMessageReader::Status::Message) out.push_back(message);
    }
    EXPECT_EQ(out, messages);
    EXPECT_EQ(reader.pendingBytes(), 0u);
  }
}

TEST(SafariFramingTest, SizeCapInBothDirections) {
  // The cap is inclusive: a message of exactly this size is encoded, one byte more is refused.
  const std::string atCap(orv::safari::kMaxNativeMessageSize, 'x');
  EXPECT_TRUE(orv::safari::encodeNativeMessage(atCap));
  EXPECT_FALSE(orv::safari::encodeNativeMessage(atCap + "x"));

  NativeMessageReader reader;
  // Only the length is sent, so the reader has to refuse on that alone, without waiting for a
  // body.
  const std::uint32_t tooLong = orv::safari::kMaxNativeMessageSize + 1;
  reader.append(reinterpret_cast<const std::uint8_t*>(&tooLong), sizeof tooLong);
  std::string message;
  EXPECT_EQ(reader.next(message), NativeMessageReader::Status::Broken);
  // It stays broken: a good frame after it is not read.
  const std::string good = orv::safari::encodeNativeMessage("{}").value();
  reader.append(reinterpret_cast<const std::uint8_t*>(good.data()), good.size());
  EXPECT_EQ(reader.next(message), NativeMessageReader::Status::Broken);
}

TEST(SafariPageTokenTest, OnlyATokenOfAPageGivesItsPage) {
  auto browser = orv::safari::SFSafariBrowser::create(nullptr);
  orv::safari::SFSafariPage page(browser, "page-1");
  const std::string token = VTSafariPageHelper::serializationString(page);
  // The token has to stay on one line, with no line breaks from the encoder.
  EXPECT_EQ(token.find('\n'), std::string::npos);
  EXPECT_EQ(VTSafariPageHelper::pageIdentifierOfString(token), "page-1");
  // The browser has not heard of the page, so the token restores nothing.
  EXPECT_EQ(VTSafariPageHelper::deserializateWithString(*browser, token), nullptr);

  // Each text fails at a different step: the base64, the JSON, the class name, the type of the
  // page, and an array where an object is expected.
  const std::string notTokens[] = {
      "not base64!",
      orv::base64Encode(std::string_view("not json")),
      orv::base64Encode(std::string_view(R"({"class":"NSURL","page":"page-1"})")),
      orv::base64Encode(std::string_view(R"({"class":"SFSafariPage","page":5})")),
      orv::base64Encode(std::string_view(R"(["SFSafariPage","page-1"])")),
  };
  for (const auto& text : notTokens) {
    SCOPED_TRACE(text);
    EXPECT_EQ(VTSafariPageHelper::pageIdentifierOfString(text), std::nullopt);
  }
}
