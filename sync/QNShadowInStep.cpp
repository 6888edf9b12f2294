/*
 * Detects shadow files changed since they were recorded by comparing size and modification time,
 * without reading contents.
 */
#include "sync/QNShadowInStep.h"

#include <sys/stat.h>

#include <algorithm>

QNShadowInStep::Stamp QNShadowInStep::fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool QNShadowInStep::waitsForUpload(const std::string& shadow, const std::string& relative) const {
  if (!entries_) return false;
  const Stamp stamp = fileStamp(shadow + "/" + relative);
  // A missing file has nothing to upload; a present one without a record waits.
  if (stamp.first < 0) return false;
  const auto known = entries_->find(relative);
  return known == entries_->end() || known->second != stamp;
}

bool QNShadowInStep::holdsKept(const std::vector<std::string>& kept, const std::string& relative) {
  return std::any_of(kept.begin(), kept.end(), [&](const std::string& path) {
    // The added slash keeps whole names apart: "Main" holds "Main/Trunk" but not "Main2/Trunk".
    return path == relative || path.compare(0, relative.size() + 1, relative + "/") == 0;
  });
}
