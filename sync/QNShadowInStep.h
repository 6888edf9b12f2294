#pragma once
// What a folder syncer knows of its shadow folder: the files and folders as it last left them in step with
// the cloud (relative path -> size and modification time in nanoseconds; folders by presence). The store
// writes a file into the shadow folder and only then hands it over for upload, so a sync running in between
// finds a file the cloud lacks or has older. A shadow file this syncer never saw in step, or changed since,
// was written by the store and waits for its upload: the sync neither removes nor overwrites it. Before the
// first comparison after launch nothing is known and the plain rules hold. Used on the syncer's queue only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QNShadowInStep {
 public:
  using Stamp = std::pair<std::int64_t, std::int64_t>;

  // A file's size and modification time in nanoseconds; (-1, -1) when it cannot be read.
  static Stamp fileStamp(const std::string& path);

  bool known() const { return entries_.has_value(); }
  // Whether the shadow file (at shadow/relative) waits for its upload.
  bool waitsForUpload(const std::string& shadow, const std::string& relative) const;

  // A fresh record for one comparison, then handed over with replace().
  using Entries = std::map<std::string, Stamp>;
  static void addFile(Entries& entries, const std::string& shadow, const std::string& relative) {
    entries[relative] = fileStamp(shadow + "/" + relative);
  }
  static void addFolder(Entries& entries, const std::string& relative) { entries[relative] = {-2, -2}; }
  void replace(Entries entries) { entries_ = std::move(entries); }

  // Whether the path is one of the kept paths or a folder above one.
  static bool holdsKept(const std::vector<std::string>& kept, const std::string& relative);

 private:
  std::optional<Entries> entries_;
};
