// Backup and restore figures for a vault of 10,000 records with 100 attachments of 1 MB: the time to zip
// the vault folder, the archive's size, the time to check the archive (unpack and integrity check), and the
// time of a restore (unpack beside the vault, check, exchange, remove the old folder). The restored vault
// is opened afterwards to make sure the figures belong to a restore that worked.
//
//   bench_backup [records] [attachments]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/BenchSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "vault/VTBackup.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::msSince;

namespace {

std::uint64_t folderBytes(const std::string& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  QNLoggerSetEnabled(false);
  const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int attachments = argc > 2 ? std::atoi(argv[2]) : 100;
  fs::path root = fs::path(orv::paths::temporary()) / ("orvalo-bench-backup-" + orv::newUUIDString());
  fs::create_directories(root);
  const std::string vault = (root / "Main.orvalodb").string();

  // The vault: records through the store, attachments as sealed files of 1 MB (random bytes, as sealed
  // files are).
  orv::Bytes key = securityRandomDataWithLength(32);
  orv::Bytes salt = securityRandomDataWithLength(16);
  {
    auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(vault));
    if (!store->createNewDatabaseWithPasswordKey(key, salt, orv::newUUIDString())) {
      std::fprintf(stderr, "could not create the vault\n");
      return 1;
    }
    store->syncDispatch([&] {
      for (int i = 0; i < records; ++i) {
        auto login = bench::sampleLogin(i);
        login->setStore(store);
        store->trunk()->insertItem(login);
      }
      store->saveTrunk();
      store->rebuildAllMetadataFromTrunk();
    });
    store->lock();
  }
  fs::create_directories(vault + "/Attachments");
  for (int i = 0; i < attachments; ++i)
    (void)orv::writeFileAtomically(vault + "/Attachments/" + orv::newUUIDString(), securityRandomDataWithLength(1000000));
  const std::uint64_t vaultBytes = folderBytes(vault);

  const std::string archive = (root / "backup.orvalobackup").string();
  auto start = Clock::now();
  auto zipped = VTBackup::zipFolder(vault, archive);
  double backupMs = msSince(start);
  if (!zipped.ok()) {
    std::fprintf(stderr, "backup failed: %s\n", zipped.error().localizedDescription.c_str());
    return 1;
  }
  const std::uint64_t archiveBytes = fs::file_size(archive);

  VTBackupArchive listed;
  listed.setFullPath(archive);
  start = Clock::now();
  bool verified = listed.verify();
  double verifyMs = msSince(start);

  start = Clock::now();
  auto result = VTBackup::replaceVaultWithArchive(archive, vault, (root / ".Restoring-1").string());
  double restoreMs = msSince(start);

  std::size_t restoredRecords = 0;
  {
    auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(vault));
    const bool opened = store->loadDatabaseWithError() && store->unlockWithMasterKey(key);
    if (opened) restoredRecords = store->syncDispatchReturn([&] { return store->trunk()->itemMap.size(); });
  }

  std::printf("vault: %d records, %d attachments of 1 MB, %.1f MB on disk\n", records, attachments,
              vaultBytes / 1e6);
  std::printf("backup (zip):          %8.0f ms   archive %.1f MB (%.1f%% of the folder)\n", backupMs,
              archiveBytes / 1e6, 100.0 * static_cast<double>(archiveBytes) / static_cast<double>(vaultBytes));
  std::printf("verify (unzip, check): %8.0f ms   %s\n", verifyMs, verified ? "valid" : "INVALID");
  std::printf("restore:               %8.0f ms   %s, %zu records after reopening\n", restoreMs,
              result.error ? result.error->localizedDescription.c_str() : "ok", restoredRecords);
  std::error_code ec;
  fs::remove_all(root, ec);
  return verified && !result.error && restoredRecords == static_cast<std::size_t>(records) ? 0 : 1;
}
