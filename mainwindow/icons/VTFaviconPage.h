#pragma once
// Reading a web page for its icon links, and turning a link's "href" into the icon's address. Headless (no
// Qt): the favicon fetcher and its fuzz harness share it. Pure functions; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An icon link of a page: a "link" element whose rel is exactly "icon" or "shortcut icon", or begins with
// "apple-touch-icon".
struct VTFaviconIconLink {
  std::string rel;
  std::optional<std::string> href;
  // The whole number before the "x" of "sizes" (0 when missing or not of two parts); an apple-touch-icon of
  // size 0 counts 180.
  long size = 0;
};

// The counting icon links of the page, in document order. The page bytes are read in the encoding that the
// "content-type" header value names (charset=...), or by their byte-order mark; UTF-8 otherwise.
std::vector<VTFaviconIconLink> VTFaviconIconLinks(std::string_view page, std::string_view contentType);
// The link of the greatest size; of equal sizes the first. nullopt for no links.
std::optional<VTFaviconIconLink> VTFaviconBestIconLink(const std::vector<VTFaviconIconLink>& links);
// The icon's address: an href starting with "http://" or "https://" (any case) as it is; one starting with "//"
// behind the page address's scheme and a colon; any other appended to the page address (which ends with "/").
// nullopt when the result is not an http or https address with a host, or holds white space or control
// characters.
std::optional<std::string> VTFaviconIconAddress(std::string_view href, std::string_view pageAddress);
// The page text converted to UTF-8 by the charset of the content type (UTF-16 and UTF-32 in either byte order,
// Latin-1/Windows-1252); other charsets are taken as ASCII-compatible and passed on as they are.
std::string VTFaviconPageTextAsUTF8(std::string_view page, std::string_view contentType);
