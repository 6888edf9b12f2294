/*
 * Picks the limit from the path's text alone, by its last component and the folder holding it;
 * what matches no rule gets the general limit.
 */
#include "sync/QNContainerFileLimits.h"

#include "vault/VTVaultFormat.h"

std::uint64_t QNMaximumContainerFileSize(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::size_t folderSlash = folder.rfind('/');
  const std::string_view folderName = folderSlash == std::string_view::npos ? folder : folder.substr(folderSlash + 1);
  // Only directly inside a top-level folder: "Main/Index" gets 1 MiB, "Main/Sub/Index" the general
  // limit.
  if (!folder.empty() && folderSlash == std::string_view::npos && name == VTVaultFormat::kIndexFileName)
    return kQNMaximumIndexFileSize;
  // Needs a folder above, so "Metadata/7" alone gets the general limit.
  if (folderSlash != std::string_view::npos && folderName == VTVaultFormat::kMetadataFolderName)
    return kQNMaximumMetadataBlockSize;
  if (folderSlash != std::string_view::npos && folderName == VTVaultFormat::kIconsFolderName)
    return kQNMaximumIconFileSize;
  return kQNMaximumContainerFileSize;
}
