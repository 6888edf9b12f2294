/*
 * Breaks a URL text into its parts in one pass and keeps them for the accessors. URLWithString
 * first refuses text with characters a URL cannot hold, then narrows one view step by step:
 * fragment, query, scheme, authority, and what is left is the path. User, password and host are
 * stored decoded through QNPercentDecode, while path, query and fragment stay as written, and
 * path() decodes at each call. Any part that fails makes the whole parse return nullopt, so a
 * half-filled QNURL never gets out.
 */
#include "kit/QNURL.h"

#include <cstdint>

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a character that is no hex digit, which callers test with "< 0" before using the
// value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved and reserved characters of RFC 3986, plus "%" (checked separately).
bool isURLCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// Bounds, continuation bytes and the decoded code point are all checked, so overlong forms (C0 80
// decodes to 0, below 0x80), surrogates and values above 10FFFF are refused. Empty text is valid.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

// UTF-8 is checked on the finished bytes, not per escape, because one character may span several:
// "%C3%A9" is valid only as a pair.
std::optional<std::string> QNPercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" is refused, "%41" just fits.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!validUTF8(out)) return std::nullopt;
  return out;
}

std::optional<QNURL> QNURL::URLWithString(std::string_view text) {
  // Characters first: only what a URL can hold, "%" followed by two hex digits, at most one "#".
  bool sawHash = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!isURLCharacter(c)) return std::nullopt;
    if (c == '%') {
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
    } else if (c == '#') {
      if (sawHash) return std::nullopt;
      sawHash = true;
    }
  }

  QNURL url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // fragment and query
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // scheme: the text before the first ":" when it comes before any "/" and is a valid scheme name
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view candidate = rest.substr(0, colon);
    if (candidate.find('/') == std::string_view::npos && validScheme(candidate)) {
      url.scheme_ = std::string(candidate);
      rest = rest.substr(colon + 1);
    }
  }
  // authority
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // The last "@" separates the host, so "a@b@host" gives user "a@b". Splitting at ":" comes
    // before decoding, which lets "%3A" stand for a colon within the user name.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto colon = userinfo.find(':');
      auto user = QNPercentDecode(userinfo.substr(0, colon));
      if (!user) return std::nullopt;
      url.user_ = *user;
      if (colon != std::string_view::npos) {
        auto password = QNPercentDecode(userinfo.substr(colon + 1));
        if (!password) return std::nullopt;
        url.password_ = *password;
      }
    }
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    // Brackets keep the colons of an IPv6 literal apart from the port colon: "[::1]:443" gives
    // host "::1" and port 443.
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostPart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        hasPort = true;
        portPart = after.substr(1);
      }
    } else {
      if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostPart = authority.substr(0, colon);
        portPart = authority.substr(colon + 1);
        hasPort = true;
      }
    }
    // "host:" with nothing after the colon is accepted and leaves port_ unset.
    if (hasPort && !portPart.empty()) {
      long port = 0;
      for (char c : portPart) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
        // Tested after each digit, so a long run of digits is refused before the number can
        // overflow.
        if (port > 65535) return std::nullopt;
      }
      url.port_ = static_cast<int>(port);
    }
    auto host = QNPercentDecode(hostPart);
    if (!host) return std::nullopt;
    if (!host->empty()) url.host_ = *host;
  } else if (rest.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  url.path_ = std::string(rest);
  return url;
}

std::string QNURL::path() const {
  // Escapes can be well formed and still not decode to UTF-8, as "%FF"; the path is then returned
  // as written. Slashes are stripped after decoding, so a final "%2F" goes too.
  std::string decoded = QNPercentDecode(path_).value_or(path_);
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}
