#pragma once
// The largest file a vault folder in a sync container may hold, by its place in the vault, so that a
// container filled by someone else cannot make a sync read a file of any size, on every pass. Each limit is
// far above what a real vault writes there: "Index" holds a salt and a few keys (a few hundred bytes), a
// metadata block the dates of a 64th of the records (a few kilobytes per thousand records), an icon one
// small image; "Trunk" holds every record whole, and an attachment is any file the user attached (read and
// sealed in memory as a whole), so theirs is the general limit.
#include <cstdint>
#include <string_view>

inline constexpr std::uint64_t kQNMaximumContainerFileSize = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr std::uint64_t kQNMaximumIndexFileSize = std::uint64_t{1} << 20;      // 1 MiB
inline constexpr std::uint64_t kQNMaximumMetadataBlockSize = std::uint64_t{64} << 20; // 64 MiB
inline constexpr std::uint64_t kQNMaximumIconFileSize = std::uint64_t{64} << 20;      // 64 MiB

// The limit for a path relative to the container's documents ("<vault>/Metadata/7", "<vault>/Trunk").
std::uint64_t QNMaximumContainerFileSize(std::string_view relative);
