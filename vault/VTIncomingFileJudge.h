#pragma once
// The store's judge of the vault files a syncer brings from the cloud: "Index" must unpack with its salt,
// nonce and sealed descriptor (every device must read it; no key needed), "Trunk" and the metadata blocks
// must open with the key of the vault in memory and unpack, or they are damaged and never take the place of
// the shadow copy. It keeps what it needs apart from the store's queue (a copy of the master key while
// unlocked, the vault folder and the "Index" the store holds), so that a syncer may ask from its own queue
// while the store waits for that queue.
#include <optional>
#include <string>

#include "platform/foundation/Secret.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "vault/VTCloudSyncerInterface.h"

// Posted for each damaged cloud version a syncer refused, on the main thread; user info "name": the file's
// path in the vault folder ("Index", "Trunk", "Metadata/3"), "vault": the vault folder's path.
inline constexpr const char* kVTStoreDidRefuseDamagedCloudFileNotification = "VTStoreDidRefuseDamagedCloudFile";

class VTIncomingFileJudge : public VTIncomingFileValidator {
 public:
  void setVaultPath(std::string path) EXCLUDES(mutex_);
  // The master key while the vault is unlocked; nothing once it is locked.
  void setMasterKey(std::optional<orv::SecretBytes> key) EXCLUDES(mutex_);
  // The "Index" the store holds in memory.
  void setIndex(std::optional<orv::Bytes> index) EXCLUDES(mutex_);

  // Acceptable for a file that is not one of the vault's sealed files, and for every file while the
  // vault's "Index" in the shadow folder is not the store's (another vault, or another master password,
  // takes its place: the application asks to be relaunched); Unknown while locked.
  VTIncomingFileVerdict judgeIncomingFile(const std::string& path, orv::ByteView bytes) override EXCLUDES(mutex_);
  void incomingFileRefused(const std::string& path) override EXCLUDES(mutex_);

 private:
  mutable orv::Mutex mutex_;
  std::string vaultPath_ GUARDED_BY(mutex_);
  std::optional<orv::SecretBytes> masterKey_ GUARDED_BY(mutex_);
  std::optional<orv::Bytes> index_ GUARDED_BY(mutex_);
};
