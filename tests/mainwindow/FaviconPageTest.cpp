// Reading a page for its icon links and making the icon's address.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTFaviconPage.h"

namespace {

std::string bestHref(const std::string& page, const std::string& contentType = "text/html") {
  const auto best = VTFaviconBestIconLink(VTFaviconIconLinks(page, contentType));
  if (!best) return "<none>";
  return best->href.value_or("<no href>");
}

TEST(FaviconPageTest, TheBestIconLinkByRelAndSize) {
  const struct {
    const char* name;
    // A std::string, because the PNG case contains zero bytes: its explicit length of 11 keeps the
    // three at the end, which a C string would lose.
    std::string page;
    const char* expected;
  } cases[] = {
      {"touch icon without sizes beats icon without sizes (180 > 0)",
       R"(<link rel="icon" href="a.png"><link rel="apple-touch-icon-precomposed" href="t.png">)", "t.png"},
      {"touch icon of 152 beats icon of 32",
       R"(<link rel="icon" sizes="32x32" href="a.png"><link rel="apple-touch-icon" sizes="152x152" href="t.png">)",
       "t.png"},
      {"equal sizes keep the first",
       R"(<link rel="icon" sizes="16x16" href="first.png"><link rel="icon" sizes="16x16" href="second.png">)",
       "first.png"},
      {"sizes without an x count 0", R"(<link rel="icon" sizes="any" href="any.svg"><link rel="icon" sizes="8x8" href="small.png">)",
       "small.png"},
      {"shortcut icon in other letter case does not count",
       R"(<link rel="Shortcut Icon" href="no.ico"><link rel="shortcut icon" href="yes.ico">)", "yes.ico"},
      {"other rels do not count", R"(<link rel="stylesheet" href="s.css"><link rel="icons" href="x.png">)", "<none>"},
      {"a best link without href", R"(<link rel="icon" sizes="64x64"><link rel="icon" href="a.png">)", "<no href>"},
      {"links in the body and unclosed markup count, in document order",
       R"(<html><head><body><div><p><link rel="icon" sizes="48x48" href="deep.png"></div>)", "deep.png"},
      {"no links", "<html><body>plain</body></html>", "<none>"},
      {"not HTML at all", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(bestHref(c.page), c.expected) << c.name;
}

TEST(FaviconPageTest, PageEncodingFromTheContentTypeOrTheByteOrderMark) {
  const std::u16string text = u"<link rel=\"icon\" href=\"\u00e9t\u00e9.png\">";
  std::string utf16le;
  // Writes each unit low byte first, so U+00E9 becomes E9 00.
  for (char16_t c : text) {
    utf16le += static_cast<char>(c & 0xFF);
    utf16le += static_cast<char>(c >> 8);
  }
  // No byte order mark here, so the charset parameter alone decides. The href comes back as UTF-8,
  // where U+00E9 is C3 A9.
  EXPECT_EQ(bestHref(utf16le, "text/html; charset=UTF-16LE"), "\xC3\xA9t\xC3\xA9.png");
  EXPECT_EQ(bestHref("\xFF\xFE" + utf16le, "text/html"), "\xC3\xA9t\xC3\xA9.png");
  // The charset value is in quotes, and é is the single byte E9.
  EXPECT_EQ(bestHref("<link rel=\"icon\" href=\"\xE9t\xE9.png\">", "text/html; charset=\"iso-8859-1\""),
            "\xC3\xA9t\xC3\xA9.png");
  EXPECT_EQ(bestHref("<link rel=\"icon\" href=\"a.png\">", "image/png"), "a.png");  // the type is only a hint
}

// An href starting with "//" takes the page's scheme, one with http or https in either letter case
// stays as it is, and the others are joined to the page address as text. That is why "/i.png"
// gives two slashes and "data:" or "file:" ends up as a path on the page's host.
TEST(FaviconPageTest, IconAddressFromHrefAndPage) {
  const struct {
    const char* href;
    const char* page;
    const char* expected;  // nullptr: no address
  } cases[] = {
      {"//cdn.example.test/i.png", "https://example.test/", "https://cdn.example.test/i.png"},
      {"//cdn.example.test/i.png", "http://www.example.test/", "http://cdn.example.test/i.png"},
      {"images/i.png", "http://example.test/", "http://example.test/images/i.png"},
      {"/i.png", "http://example.test/", "http://example.test//i.png"},
      {"HTTPS://Other.test/i.png", "http://example.test/", "HTTPS://Other.test/i.png"},
      {"http://other.test/i.png", "https://example.test/", "http://other.test/i.png"},
      {"images/my icon.png", "http://example.test/", nullptr},
      {"data:image/png;base64,AAAA", "http://example.test/", "http://example.test/data:image/png;base64,AAAA"},
      {"file:///etc/passwd", "http://example.test/", "http://example.test/file:///etc/passwd"},
      {"//", "https://example.test/", nullptr},
  };
  for (const auto& c : cases) {
    const auto address = VTFaviconIconAddress(c.href, c.page);
    // value_or turns a missing address into a plain mismatch. In the other branch *address is
    // evaluated only on failure, when there is a value.
    if (c.expected)
      EXPECT_EQ(address.value_or("<none>"), c.expected) << c.href;
    else
      EXPECT_FALSE(address.has_value()) << c.href << " -> " << *address;
  }
}

// The length modulo 8 picks the colour: 0 and 8 share one, 6 gives the seventh. Each key character
// takes two UTF-16 units, so two of them plus "ab" make 6. That literal is split before "ab"
// because a and b are hex digits and would extend the escape.
TEST(FaviconPageTest, TitleColoursCycleThroughEightByLength) {
  const QColor red = VTFavicon::colorForTitle("");
  EXPECT_EQ(VTFavicon::colorForTitle("abcdefgh"), red);
  EXPECT_EQ(VTFavicon::colorForTitle("abcdef"), QColor(0x8E, 0x4E, 0xC6));  // purple, the seventh
  // Six UTF-16 units also when they come from fewer characters.
  EXPECT_EQ(VTFavicon::colorForTitle("abcdef"), VTFavicon::colorForTitle("\xF0\x9F\x94\x91\xF0\x9F\x94\x91" "ab"));
  std::set<QRgb> distinct;
  // Lengths 0 to 7 must give eight different colours. The set holds QRgb values because QColor has
  // no ordering.
  for (int n = 0; n < 8; ++n) distinct.insert(VTFavicon::colorForTitle(std::string(n, 'x')).rgb());
  EXPECT_EQ(distinct.size(), 8u);
}

}  // namespace
