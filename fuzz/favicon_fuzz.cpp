// The favicon fetcher's reading of outside input: a web page (with the content-type header that names its
// encoding) read for icon links, and each link's href made into an icon address. Input: the content-type
// value, a newline, then the page bytes.
//
// The reader is compiled in directly: it lives in the window layer's folder but needs no Qt (gumbo, the kit).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "mainwindow/icons/VTFaviconPage.cpp"  // NOLINT(bugprone-suspicious-include)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const std::string_view input = orv_fuzz::text(data, size);
  const auto newline = input.find('\n');
  const std::string_view contentType = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view page = newline == std::string_view::npos ? input : input.substr(newline + 1);

  const auto links = VTFaviconIconLinks(page, contentType);
  const auto best = VTFaviconBestIconLink(links);
  // A link of a negative size never becomes the best (the best starts at -1); any other can.
  const bool anyCandidate = std::any_of(links.begin(), links.end(), [](const auto& l) { return l.size >= 0; });
  ORV_FUZZ_CHECK(best.has_value() == anyCandidate);
  for (const auto& link : links) {
    ORV_FUZZ_CHECK(link.rel == "icon" || link.rel == "shortcut icon" || link.rel.rfind("apple-touch-icon", 0) == 0);
    if (best) ORV_FUZZ_CHECK(link.size <= best->size);
    if (!link.href) continue;
    for (const char* base : {"http://example.test/", "https://www.example.test/"}) {
      const auto address = VTFaviconIconAddress(*link.href, base);
      if (!address) continue;
      std::string lowered(*address);
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      ORV_FUZZ_CHECK(lowered.rfind("http://", 0) == 0 || lowered.rfind("https://", 0) == 0);
      ORV_FUZZ_CHECK(std::none_of(address->begin(), address->end(),
                                  [](unsigned char c) { return c <= 0x20 || c == 0x7F; }));
    }
  }
  return 0;
}
