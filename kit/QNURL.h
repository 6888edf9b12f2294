#pragma once
// A parsed URL (RFC 3986 generic syntax), as strict as the platform we came from: text with characters a
// URL cannot hold (blanks, non-ASCII, a "%" without two hex digits, a second "#") is refused. Relative
// references (no scheme) are accepted; they have no host.
#include <optional>
#include <string>
#include <string_view>

class QNURL {
 public:
  // nullopt for text that is not a URL.
  static std::optional<QNURL> URLWithString(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  // As written ("https", "otpauth", ...); nullopt for a relative reference.
  const std::optional<std::string>& scheme() const { return scheme_; }
  // The host without the brackets of an IPv6 literal, percent-decoded; nullopt without an authority or
  // with an empty host.
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<int>& port() const { return port_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // The path percent-decoded, without a trailing "/" (except the root "/" itself).
  std::string path() const;
  const std::string& percentEncodedPath() const { return path_; }
  // Still percent-encoded; nullopt when the URL has no "?".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool operator==(const QNURL& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::optional<std::string> scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Decodes %XX sequences; nullopt when a "%" is not followed by two hex digits or the result is not UTF-8.
std::optional<std::string> QNPercentDecode(std::string_view text);
