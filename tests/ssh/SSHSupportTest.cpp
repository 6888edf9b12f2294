#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "ssh/SSHSupport.h"

namespace {

using orv::Bytes;
using orv::sshsupport::base64DecodeIgnoringUnknown;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(SSHSupport, LenientBase64SkipsArmourAndKeepsWholeBytesOfAShortTail) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"TWFu", "Man"},
      {"-----\r\nTW\tFu -----\n", "Man"},   // dashes, line breaks and blanks skipped
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TW=Fu", "Man"},                    // padding anywhere is skipped like the armour
      {"TWFuTWE", "ManMa"},                // three symbols left: two bytes
      {"TWFuTW", "ManM"},                  // two symbols left: one byte
      {"TWFuT", "Man"},                    // a lone symbol holds no whole byte
      {"T", ""},
      {"*#!~\xc3\xa9", ""},                // nothing of the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(base64DecodeIgnoringUnknown(c.text), bytes(c.expected)) << c.text;
}

TEST(SSHSupport, LenientBase64AgreesWithTheStrictDecoderOnCleanText) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    std::string encoded = orv::base64Encode(data);
    std::string wrapped;
    for (std::size_t at = 0; at < encoded.size(); at += 70) wrapped += encoded.substr(at, 70) + "\n";
    // What the key parser hands over: the armour lines with their labels already removed.
    ASSERT_EQ(base64DecodeIgnoringUnknown("----- -----\n" + wrapped + "----- -----\n"), data) << i;
  }
}

}  // namespace
