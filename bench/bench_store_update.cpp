// Store update figures in a vault of 10,000 records: the latency of updateItem (one record changed through
// a block, its metadata block sealed and written at once) as median and 99th percentile, beside the durable
// write alone of as many bytes as a block holds (the disk's share of each update), and a metadata
// merge on a second store over the same folder (another device) with 0 % and with 1 % of the records
// changed. Prints the figures; speed targets are judged by the reader.
//
//   bench_store_update [folder]   works in a new temporary folder unless one is given
//   BENCH_RECORDS=n               the vault's size (10,000 by default)
//   BENCH_SKIP_MERGE=1            stops after the updates and the trunk saves
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemKinds.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::msSince;
using bench::sampleLogin;

namespace {

constexpr int kUpdates = 400;
constexpr int kMergeRuns = 5;
constexpr int kSaveRuns = 5;

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
long statusKiB(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long value = 0;
  std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0) {
      value = std::atol(line + length);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// Sets the peak resident size back to the current one.
void resetPeakMemory() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::shared_ptr<VTStore> storeAt(const std::string& path) {
  return VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
}

std::vector<std::shared_ptr<VTItem>> records(const std::shared_ptr<VTStore>& store) {
  return store->syncDispatchReturn([&] {
    std::vector<std::shared_ptr<VTItem>> out;
    for (const auto& [uuid, item] : store->trunk()->itemMap) out.push_back(item);
    return out;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int kRecords = std::getenv("BENCH_RECORDS") ? std::max(1, std::atoi(std::getenv("BENCH_RECORDS"))) : 10000;
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QNLoggerSetEnabled(false);
  std::optional<fs::path> temporary;
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    temporary = fs::temp_directory_path() / ("bench_store_update-" + orv::newUUIDString());
    folder = *temporary;
  }
  std::string vault = (folder / "Main.orvalodb").string();
  fs::create_directories(vault);

  // A vault of 10k records, made with a ready password key (no Argon2id here).
  orv::Bytes key = securityRandomDataWithLength(32);
  orv::Bytes salt = securityRandomDataWithLength(16);
  auto first = storeAt(vault);
  if (!first->createNewDatabaseWithPasswordKey(key, salt, orv::newUUIDString())) {
    std::fprintf(stderr, "could not create the vault\n");
    return 1;
  }
  first->syncDispatch([&] {
    for (int i = 0; i < kRecords; ++i) {
      auto login = sampleLogin(i);
      login->setStore(first);
      first->trunk()->insertItem(login);
    }
  });
  first->rebuildAllMetadataFromTrunk();
  first->saveTrunk();

  // updateItem latency.
  auto all = records(first);
  std::mt19937 rng(7);
  std::vector<double> latencies;
  latencies.reserve(kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    auto item = all[rng() % all.size()];
    auto start = Clock::now();
    first->updateItem(item, [i](VTItem& record) { record.setNotes("changed " + std::to_string(i)); });
    latencies.push_back(msSince(start));
    orv::MainRunLoop::drain();  // the notifications, outside the measurement
  }
  first->saveTrunkIfNecessary();
  std::printf("updateItem in a vault of %d records (%d updates): median %.2f ms, p99 %.2f ms\n", kRecords, kUpdates,
              percentile(latencies, 0.5), percentile(latencies, 0.99));

  // The same number of durable writes of a block's bytes, in a folder beside the vault: what the disk takes
  // of each update (the file system, the flushes), which no change of the store's own work removes.
  {
    const auto blockBytes = fs::file_size(fs::path(vault) / VTVaultFormat::kMetadataFolderName /
                                          VTVaultFormat::metadataBlockFileName(0));
    const orv::Bytes bytes = securityRandomDataWithLength(static_cast<std::size_t>(blockBytes));
    const fs::path writes = folder / "writes";
    fs::create_directories(writes);
    std::vector<double> writeTimes;
    writeTimes.reserve(kUpdates);
    for (int i = 0; i < kUpdates; ++i) {
      auto start = Clock::now();
      if (!orv::writeFileAtomically((writes / std::to_string(i % 4)).string(), bytes)) {
        std::fprintf(stderr, "could not write\n");
        return 1;
      }
      writeTimes.push_back(msSince(start));
    }
    std::printf("durable write alone of a block's %.0f KiB (%d writes): median %.2f ms, p99 %.2f ms\n",
                static_cast<double>(blockBytes) / 1024.0, kUpdates, percentile(writeTimes, 0.5),
                percentile(writeTimes, 0.99));
    fs::remove_all(writes);
  }

  // The trunk save that follows one change: its time, and its peak memory against the process's resident
  // memory before it (the peak is reset to the resident size first).
  std::vector<double> saveTimes;
  long residentKiB = 0, peakKiB = 0;
  for (int run = 0; run < kSaveRuns; ++run) {
    first->updateItem(all[rng() % all.size()], [run](VTItem& record) { record.setNotes("saved " + std::to_string(run)); });
    orv::MainRunLoop::drain();
    residentKiB = statusKiB("VmRSS:");
    resetPeakMemory();
    auto start = Clock::now();
    first->saveTrunkIfNecessary();
    saveTimes.push_back(msSince(start));
    peakKiB = std::max(peakKiB, statusKiB("VmHWM:"));
  }
  std::printf("trunk save after one change (%d runs): median %.1f ms; peak %.1f MiB over %.1f MiB resident (%.2fx)\n",
              kSaveRuns, percentile(saveTimes, 0.5), peakKiB / 1024.0, residentKiB / 1024.0,
              residentKiB > 0 ? static_cast<double>(peakKiB) / static_cast<double>(residentKiB) : 0.0);
  if (std::getenv("BENCH_SKIP_MERGE")) {
    first.reset();
    if (temporary) fs::remove_all(*temporary);
    return 0;
  }

  // Merges on a second device over the same folder.
  auto second = storeAt(vault);
  if (!second->loadDatabaseWithError()) return 1;
  if (!second->unlockWithMasterKey(key)) return 1;

  for (int percent : {0, 1}) {
    std::vector<double> mergeTimes, entryTimes;
    for (int run = 0; run < kMergeRuns; ++run) {
      int changes = kRecords * percent / 100;
      for (int i = 0; i < changes; ++i) {
        auto item = all[rng() % all.size()];
        first->updateItem(item, [run, i](VTItem& record) {
          record.setTitle("renamed " + std::to_string(run) + "-" + std::to_string(i));
        });
      }
      orv::MainRunLoop::drain();
      // The merge alone, then the entry point the vault manager calls (integrity check, merge, tag list,
      // trunk save) with the same changes applied again from a fresh copy of the blocks.
      auto start = Clock::now();
      second->mergeMetadata();
      mergeTimes.push_back(msSince(start));
      orv::MainRunLoop::drain();
      for (int i = 0; i < changes; ++i) {
        auto item = all[rng() % all.size()];
        first->updateItem(item, [run, i](VTItem& record) { record.setNotes("again " + std::to_string(run) + "-" + std::to_string(i)); });
      }
      orv::MainRunLoop::drain();
      start = Clock::now();
      second->metadataIsReadyToMerge();
      entryTimes.push_back(msSince(start));
      orv::MainRunLoop::drain();
    }
    std::printf("merge of %d records with %d %% changed: mergeMetadata median %.1f ms; with integrity check and "
                "trunk save median %.1f ms\n",
                kRecords, percent, percentile(mergeTimes, 0.5), percentile(entryTimes, 0.5));
  }
  first->saveTrunkIfNecessary();

  first.reset();
  second.reset();
  if (temporary) fs::remove_all(*temporary);
  return 0;
}
