// URLs and registered domains of logins (typed, imported, or sent by a browser): the URL reader, the
// helpers on a read URL and the public-suffix walks never crash; a URL's own text reads back to the same
// parts; the registered domain of a registered domain is itself, and of an ASCII host it is a tail of the
// host (letter case aside: a single label comes back as written).
#include <algorithm>
#include <cctype>

#include "fuzz/FuzzSupport.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNURL.h"

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void checkHost(std::string_view host) {
  const auto domain = registeredDomain(host);
  (void)publicSuffix(host);
  if (!domain) return;
  ORV_FUZZ_CHECK(registeredDomain(*domain) == domain);
  if (isASCII(host)) ORV_FUZZ_CHECK(lowerASCII(host).ends_with(lowerASCII(*domain)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const std::string_view text = orv_fuzz::text(data, size);
  checkHost(text);
  (void)QNPercentDecode(text);
  (void)QN_contentDispositionFilename(text);

  for (const auto& url : {QNURL::URLWithString(text), URLWithStringAllowsNumberSign(text)}) {
    if (!url) continue;
    const auto again = QNURL::URLWithString(url->absoluteString());
    ORV_FUZZ_CHECK(again && again->scheme() == url->scheme() && again->host() == url->host() &&
                   again->port() == url->port() && again->user() == url->user() &&
                   again->password() == url->password() && again->percentEncodedPath() == url->percentEncodedPath() &&
                   again->query() == url->query() && again->fragment() == url->fragment());
    (void)url->path();
    (void)hostWithPort(*url);
    (void)queryDictionary(*url);
    (void)queryDictionaryKeyInLowercase(*url);
    (void)queryDictionaryInOrder(*url);
    if (url->host()) checkHost(*url->host());
  }
  return 0;
}
