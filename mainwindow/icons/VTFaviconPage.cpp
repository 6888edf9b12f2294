// Icon links of a page (gumbo, the HTML5 parser) and icon addresses. Kept free of Qt for the fuzz harness.
#include "mainwindow/icons/VTFaviconPage.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kit/QNString.h"
#include "kit/QNURL.h"

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes from 0x80 up give where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowered(text.substr(0, prefix.size())) == prefix;
}

// The charset named by a content-type value ("text/html; charset=UTF-8"), lower-cased; "" when none.
std::string charsetOf(std::string_view contentType) {
  const std::string value = lowered(contentType);
  const auto at = value.find("charset=");
  if (at == std::string::npos) return {};
  // Skips the eight characters of "charset=". The name then ends at the next semicolon or blank,
  // and quotes are dropped last: charset="UTF-8"; x=1 gives "utf-8" with its quotes, then utf-8
  // without them.
  std::string name = value.substr(at + 8);
  const auto end = name.find_first_of("; \t");
  if (end != std::string::npos) name.resize(end);
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
  return name;
}

void appendUTF8(std::string& out, char32_t c) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form. They become U+FFFD, so broken input
  // still converts to well-formed text.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The longer forms split off
    // six bits per following byte in the same way.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string fromUTF16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  // Requires both bytes of a unit, as unit() reads i and i + 1 unchecked; an odd byte at the end
  // is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // A high surrogate is paired only when a whole second unit follows. Left alone it goes to
    // appendUTF8, which writes U+FFFD, and the next unit is then read on its own.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of two
        // bytes keeps the low half from being read again.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    appendUTF8(out, c);
  }
  return out;
}

std::string fromUTF32(std::string_view bytes, bool bigEndian) {
  std::string out;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    // Widened to char32_t before the shifts, so that a first byte of 0x80 or more is not shifted
    // into the sign bit of an int.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k])); };
    appendUTF8(out, bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0)));
  }
  return out;
}

std::string fromLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A byte's value is taken as its code point, so bytes from 0x80 up grow to two bytes of UTF-8.
  for (char c : bytes) appendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

bool hasPrefixBytes(std::string_view text, std::initializer_list<unsigned char> prefix) {
  // Must come first: the loop below reads the text without checking its length.
  if (text.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (unsigned char b : prefix)
    if (static_cast<unsigned char>(text[i++]) != b) return false;
  return true;
}

void collectLinks(const GumboNode* node, std::vector<VTFaviconIconLink>& links) {
  // Iterative pre-order walk: document order, and no recursion depth for deeply nested pages.
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* current = stack.back();
    stack.pop_back();
    // Text, comments and the like have no children to follow. A template node stores its data in
    // v.element as an ordinary element does, so both share the branch below.
    if (current->type != GUMBO_NODE_ELEMENT && current->type != GUMBO_NODE_TEMPLATE &&
        current->type != GUMBO_NODE_DOCUMENT)
      continue;
    const GumboVector* children = nullptr;
    if (current->type == GUMBO_NODE_DOCUMENT) {
      children = &current->v.document.children;
    } else {
      const GumboElement& element = current->v.element;
      if (element.tag == GUMBO_TAG_LINK) {
        const GumboAttribute* rel = gumbo_get_attribute(&element.attributes, "rel");
        if (rel) {
          const std::string_view relValue(rel->value);
          // The comparison is exact and case-sensitive. "apple-touch-icon" has 16 characters, so
          // "apple-touch-icon-precomposed" counts too; substr on a shorter rel just yields the
          // shorter text.
          if (relValue == "icon" || relValue == "shortcut icon" || relValue.substr(0, 16) == "apple-touch-icon") {
            VTFaviconIconLink link;
            // rel and href are copied because gumbo owns the attribute values, and
            // VTFaviconIconLinks destroys its output before it returns the links.
            link.rel = std::string(relValue);
            if (const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href"))
              link.href = std::string(href->value);
            if (const GumboAttribute* sizes = gumbo_get_attribute(&element.attributes, "sizes")) {
              // "32x32" splits into two parts and gives 32; a value without an "x", such as "any",
              // leaves the size at 0.
              const auto parts = trimmedComponentsSeparatedByString(sizes->value, "x", 2);
              if (parts && parts->size() == 2) link.size = QNIntValue((*parts)[0]);
            }
            // With this default, an apple-touch-icon without sizes beats a 32x32 "icon" link in
            // VTFaviconBestIconLink.
            if (link.size == 0 && relValue.substr(0, 16) == "apple-touch-icon") link.size = 180;
            links.push_back(std::move(link));
          }
        }
      }
      children = &element.children;
    }
    // Pushed last to first, so that the first child is popped first and document order holds.
    // Counting i down to 1 also keeps the unsigned index from wrapping when there are no children.
    for (unsigned i = children->length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
}

}  // namespace

std::string VTFaviconPageTextAsUTF8(std::string_view page, std::string_view contentType) {
  if (hasPrefixBytes(page, {0xEF, 0xBB, 0xBF})) return std::string(page.substr(3));
  // The UTF-32 marks must be tested before the UTF-16 ones: FF FE 00 00 also begins with FF FE,
  // the little-endian UTF-16 mark. A mark found here wins over the charset of the header.
  if (hasPrefixBytes(page, {0xFF, 0xFE, 0x00, 0x00})) return fromUTF32(page.substr(4), false);
  if (hasPrefixBytes(page, {0x00, 0x00, 0xFE, 0xFF})) return fromUTF32(page.substr(4), true);
  if (hasPrefixBytes(page, {0xFF, 0xFE})) return fromUTF16(page.substr(2), false);
  if (hasPrefixBytes(page, {0xFE, 0xFF})) return fromUTF16(page.substr(2), true);
  const std::string charset = charsetOf(contentType);
  // Without a byte-order mark, plain "utf-16" and "utf-32" are read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return fromUTF16(page, false);
  if (charset == "utf-16be") return fromUTF16(page, true);
  if (charset == "utf-32le" || charset == "utf-32") return fromUTF32(page, false);
  if (charset == "utf-32be") return fromUTF32(page, true);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "iso-8859-15")
    return fromLatin1(page);
  return std::string(page);
}

std::vector<VTFaviconIconLink> VTFaviconIconLinks(std::string_view page, std::string_view contentType) {
  // The converted text must outlive the parse output, since gumbo's nodes keep pointers into the
  // buffer they were parsed from.
  const std::string text = VTFaviconPageTextAsUTF8(page, contentType);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the parse errors are of no interest; do not collect them
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  std::vector<VTFaviconIconLink> links;
  if (!output) return links;
  collectLinks(output->document, links);
  gumbo_destroy_output(&options, output);
  return links;
}

std::optional<VTFaviconIconLink> VTFaviconBestIconLink(const std::vector<VTFaviconIconLink>& links) {
  std::optional<VTFaviconIconLink> best;
  // Starts below 0 so that a link of size 0 can still win. The strict comparison in the loop keeps
  // the first of equal sizes.
  long bestSize = -1;
  for (const auto& link : links) {
    if (link.size > bestSize) {
      bestSize = link.size;
      best = link;
    }
  }
  return best;
}

std::optional<std::string> VTFaviconIconAddress(std::string_view href, std::string_view pageAddress) {
  std::string address;
  if (startsWithIgnoringCase(href, "http://") || startsWithIgnoringCase(href, "https://")) {
    address = std::string(href);
  } else if (href.substr(0, 2) == "//") {
    // The scheme is what stands before the first colon: for an https page, "//h/i.png" becomes
    // "https", ":" and the href. A page address without a colon gives no result.
    const auto colon = pageAddress.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = std::string(pageAddress.substr(0, colon)) + ":" + std::string(href);
  } else {
    address = std::string(pageAddress) + std::string(href);
  }
  // Read as unsigned char: as signed values, bytes from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  // The parse is a check; what is returned is the text put together above, not a rewritten form of
  // it.
  const auto url = QNURL::URLWithString(address);
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) return std::nullopt;
  const std::string scheme = lowered(*url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return address;
}
