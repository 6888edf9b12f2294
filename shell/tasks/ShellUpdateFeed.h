#pragma once
// The update feed: one JSON object per channel (stable, beta), read from the project's web site.
//
//   {"version": "1.4.2", "displayVersion": "1.4", "releaseNotes": "Fixes ..."}
//
// "version" is digits separated by dots and decides what is newer; "displayVersion" is what the user sees
// (the version when absent); "releaseNotes" is plain text. Other keys are ignored. Nothing in a feed is
// ever downloaded or run: a newer version is only announced, and installing is left to the package
// manager.
//
// Free of Qt (the fuzz harness reads feeds with it). Thread-safe: no state.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "shell/tasks/ShellUpdateInfo.h"

namespace shell_update_feed {

inline constexpr std::size_t kMaximumFeedSize = 256 * 1024;
inline constexpr std::size_t kMaximumVersionLength = 32;
inline constexpr std::size_t kMaximumDisplayVersionLength = 64;
inline constexpr std::size_t kMaximumNotesLength = 16 * 1024;

// The numbers of "1.4.2"; nothing unless the text is 1 to 8 numbers of at most 9 digits separated by dots.
inline std::optional<std::vector<unsigned long>> versionNumbers(std::string_view version) {
  if (version.empty() || version.size() > kMaximumVersionLength) return std::nullopt;
  std::vector<unsigned long> numbers;
  std::size_t digits = 0;
  unsigned long value = 0;
  for (char c : version) {
    if (c == '.') {
      if (digits == 0) return std::nullopt;
      numbers.push_back(value);
      value = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  numbers.push_back(value);
  if (numbers.size() > 8) return std::nullopt;
  return numbers;
}

// Below 0 when a is older than b, 0 when equal ("1.4" equals "1.4.0"), above 0 when newer; nothing when
// either is not a version.
inline std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto left = versionNumbers(a);
  auto right = versionNumbers(b);
  if (!left || !right) return std::nullopt;
  const std::size_t count = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned long x = i < left->size() ? (*left)[i] : 0;
    const unsigned long y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Printable text only (no control characters but line feeds in notes), at most `limit` bytes.
inline bool acceptableText(const std::string& text, std::size_t limit, bool allowLineFeeds) {
  if (text.size() > limit) return false;
  for (unsigned char c : text)
    if ((c < 0x20 && !(allowLineFeeds && c == '\n')) || c == 0x7f) return false;
  return true;
}

// The error of a feed that is not one; the description gives the reason.
inline constexpr const char* kFeedErrorDomain = "ShellUpdateFeed";
inline constexpr long kFeedUnreadableError = 1;

// The feed's entry; fails when the feed is not one.
inline orv::Result<ShellUpdateInfo> parseFeed(std::string_view body) {
  auto fail = [](const char* reason) -> orv::Result<ShellUpdateInfo> {
    return orv::Error(kFeedErrorDomain, kFeedUnreadableError, reason);
  };
  if (body.size() > kMaximumFeedSize) return fail("the feed is too large");
  const nlohmann::json feed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) return fail("the feed is not a JSON object");
  auto text = [&feed](const char* key) -> std::optional<std::string> {
    auto it = feed.find(key);
    if (it == feed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ShellUpdateInfo info;
  auto version = text("version");
  if (!version || !versionNumbers(*version)) return fail("the feed has no valid version");
  info.version = *version;
  info.displayVersion = text("displayVersion").value_or(info.version);
  if (info.displayVersion.empty() || !acceptableText(info.displayVersion, kMaximumDisplayVersionLength, false))
    return fail("the feed's display version is not acceptable");
  info.releaseNotes = text("releaseNotes").value_or("");
  if (!acceptableText(info.releaseNotes, kMaximumNotesLength, true))
    return fail("the feed's release notes are not acceptable");
  return info;
}

}  // namespace shell_update_feed
