#pragma once
// A driver over a local vault folder. Names that would leave the folder (separators, "..", absolute paths)
// are refused: nothing is read, written or removed outside basePath.
#include <atomic>
#include <memory>
#include <string>

#include "vault/VTPersistentStoreDriver.h"

class VTPersistentStoreDriverFilesystem : public VTPersistentStoreDriver {
 public:
  explicit VTPersistentStoreDriverFilesystem(std::string basePath);
  static std::shared_ptr<VTPersistentStoreDriverFilesystem> initWithBasePath(std::string basePath) {
    return std::make_shared<VTPersistentStoreDriverFilesystem>(std::move(basePath));
  }

  // basePath/directory/path, basePath/path or basePath/directory; basePath when both are absent. nullopt
  // when a component is not a plain name.
  std::optional<std::string> fullPathWithPath(const std::optional<std::string>& path,
                                              const VTDriverDirectory& directory) const;

  bool fileExistsAtPath(const std::optional<std::string>& path, const VTDriverDirectory& directory) override;
  // Refused with an error (ENOTSUP): a plain vault folder's sub-folders are made by the writes that need them;
  // the driver over a syncer's shadow folder makes them on their own.
  orv::Result<void> createDirectory(const VTDriverDirectory& directory) override;
  std::optional<orv::Date> fileCreateDateAtPath(const std::optional<std::string>& path,
                                                const VTDriverDirectory& directory) override;
  orv::Result<void> removeItemAtPath(const std::string& path, const VTDriverDirectory& directory) override;
  orv::Result<std::vector<std::string>> contentsOfDirectory(const VTDriverDirectory& directory) override;
  std::optional<orv::Bytes> readDataAtPath(const std::string& path, const VTDriverDirectory& directory) override;
  std::optional<std::span<std::uint8_t>> readDataIntoArena(const std::string& path, const VTDriverDirectory& directory,
                                                        orv::SecretArena& arena) override;
  std::optional<std::string> fileVersionAtPath(const std::string& path, const VTDriverDirectory& directory) override;
  // Creates missing parent folders (0700), then replaces the file atomically (0600).
  orv::Result<void> writeData(const orv::Bytes& data, const std::string& path,
                              const VTDriverDirectory& directory) override;

  std::size_t removeStaleTemporaryFiles() override;

  std::string basePath() const override { return basePath_; }
  // Stored only; this class's operations do not consult it.
  bool readonly() const { return readonly_.load(); }
  void setReadonly(bool readonly) { readonly_.store(readonly); }

 protected:
  // The errors of a write refused while read-only (EROFS) and of a refused name (EINVAL).
  static orv::Error readonlyError(const std::optional<std::string>& path, const VTDriverDirectory& directory);
  static orv::Error unsafePathError(const std::optional<std::string>& path, const VTDriverDirectory& directory);

 private:
  std::atomic<bool> readonly_{false};
  std::string basePath_;
};
