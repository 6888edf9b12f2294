// Vault unlock figures for vaults of 1k, 10k and 50k records: Argon2id alone, unlock with the key (which
// loads and decrypts "Trunk"), the peak memory of a process that derives the key and then loads the
// vault, and the first change after an unlock with the "Trunk" save it brings. Each measurement runs in a
// fresh process so that one vault's memory does not hide another's.
//
//   bench_vault [N...]          builds the vaults (of N records each, if given) in a temporary folder,
//                               measures, prints, checks targets
//   bench_vault --measure DIR   (internal) one measurement of the vault in DIR
//   bench_vault --build DIR N   makes a vault of N records in DIR and keeps it (to profile --measure)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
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

constexpr const char* kPassword = "bench: correct horse battery staple";
constexpr double kLoadTargetMs = 60.0;            // unlock and load of 10k records beyond the derivation
constexpr double kMemoryTargetMiB = 256.0 + 40.0;  // the derivation's 256 MiB plus 40 MiB

// Peak resident set size of this process in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool buildVault(const std::string& path, int records) {
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
  if (!store->createNewDatabaseWithError(kPassword, orv::newUUIDString())) return false;
  store->syncDispatch([&] {
    for (int i = 0; i < records; ++i) {
      auto login = sampleLogin(i);
      login->setStore(store);
      store->trunk()->insertItem(login);
    }
    store->saveTrunk();
    store->rebuildAllMetadataFromTrunk();
  });
  return true;
}

// One measurement (child process): derive the key, then load and unlock, then lock and unlock once more,
// then change one record and save "Trunk".
// Prints "<argon2id ms> <unlock ms> <second unlock ms> <records> <peak KiB> <change ms> <save ms> <ok>".
int measure(const std::string& path) {
  QNLoggerSetEnabled(false);
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
  if (!store->loadDatabaseWithError()) return 2;
  auto index = store->inMemoryIndexData();
  if (!index) return 2;
  orv::Bytes salt = VTVaultFormat::parseIndex(*index).salt.value_or(orv::Bytes());
  auto start = Clock::now();
  auto key = VTStore::textPasswordToData(kPassword, salt);
  double argonMs = msSince(start);
  if (!key) return 3;
  start = Clock::now();
  bool ok = store->unlockWithMasterKey(*key).ok();
  double unlockMs = msSince(start);
  std::size_t count = store->syncDispatchReturn([&] { return store->trunk() ? store->trunk()->itemMap.size() : 0; });
  long peak = peakKiB();
  // The same again in this process, where the memory is already mapped: what the first figure pays for
  // fresh pages shows as the difference.
  store->lock();
  start = Clock::now();
  ok = store->unlockWithMasterKey(*key) && ok;
  double warmMs = msSince(start);
  // The first change after the unlock, and the "Trunk" save it brings: the records read at the unlock
  // are encoded again only where they changed.
  auto changed = store->syncDispatchReturn([&]() -> std::shared_ptr<VTItem> {
    if (!store->trunk() || store->trunk()->itemMap.empty()) return nullptr;
    return store->trunk()->itemMap.begin()->second;
  });
  double changeMs = 0, saveMs = 0;
  if (changed) {
    start = Clock::now();
    store->updateItem(changed, [](VTItem& record) { record.setNotes(std::string("changed after the unlock")); });
    changeMs = msSince(start);
    start = Clock::now();
    store->saveTrunk();
    saveMs = msSince(start);
  }
  std::printf("%.1f %.1f %.1f %zu %ld %.1f %.1f %d\n", argonMs, unlockMs, warmMs, count, peak, changeMs, saveMs,
              ok ? 1 : 0);
  return ok ? 0 : 4;
}

struct Figures {
  double argonMs = 0, unlockMs = 0, warmMs = 0, changeMs = 0, saveMs = 0;
  std::size_t records = 0;
  long peak = 0;
  bool ok = false;
};

std::optional<Figures> measureInChild(const std::string& self, const std::string& vault) {
  std::string command = "'" + self + "' --measure '" + vault + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[256] = {0};
  bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  int rc = pclose(pipe);
  if (!got || rc != 0) return std::nullopt;
  Figures f;
  int ok = 0;
  if (std::sscanf(line, "%lf %lf %lf %zu %ld %lf %lf %d", &f.argonMs, &f.unlockMs, &f.warmMs, &f.records, &f.peak,
                  &f.changeMs, &f.saveMs, &ok) != 8)
    return std::nullopt;
  f.ok = ok == 1;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  QNLoggerSetEnabled(false);
  if (argc == 4 && std::string(argv[1]) == "--build") return buildVault(argv[2], std::atoi(argv[3])) ? 0 : 1;

  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  std::string base = (fs::temp_directory_path() / "orvalo-bench-vault-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;

  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  bool allOk = true;
  std::printf("%-8s %14s %17s %17s %15s %13s %12s %19s\n", "records", "argon2id (ms)", "unlock+load (ms)",
              "again, warm (ms)", "peak RSS (MiB)", "records read", "change (ms)", "then the save (ms)");
  std::optional<Figures> tenK;
  for (int n : sizes) {
    std::string vault = base + "/v" + std::to_string(n) + ".orvalodb";
    if (!buildVault(vault, n)) {
      std::printf("could not build the vault of %d records\n", n);
      allOk = false;
      continue;
    }
    // Best of three runs for the times; the peak is the largest seen.
    std::optional<Figures> best;
    for (int run = 0; run < 3; ++run) {
      auto f = measureInChild(self, vault);
      if (!f || !f->ok) {
        best.reset();
        break;
      }
      if (!best) {
        best = f;
      } else {
        best->argonMs = std::min(best->argonMs, f->argonMs);
        best->unlockMs = std::min(best->unlockMs, f->unlockMs);
        best->warmMs = std::min(best->warmMs, f->warmMs);
        best->changeMs = std::min(best->changeMs, f->changeMs);
        best->saveMs = std::min(best->saveMs, f->saveMs);
        best->peak = std::max(best->peak, f->peak);
      }
    }
    if (!best) {
      std::printf("%-8d measurement failed\n", n);
      allOk = false;
      continue;
    }
    std::printf("%-8d %14.1f %17.1f %17.1f %15.1f %13zu %12.1f %19.1f\n", n, best->argonMs, best->unlockMs,
                best->warmMs, best->peak / 1024.0, best->records, best->changeMs, best->saveMs);
    if (best->records != static_cast<std::size_t>(n)) allOk = false;
    if (n == 10000) tenK = best;
  }
  std::error_code ec;
  fs::remove_all(base, ec);

  if (tenK) {
    bool loadMet = tenK->unlockMs <= kLoadTargetMs;
    bool memoryMet = tenK->peak / 1024.0 <= kMemoryTargetMiB;
    std::printf("target: unlock+load of 10k records <= %.0f ms beyond the derivation: %.1f ms -> %s\n", kLoadTargetMs,
                tenK->unlockMs, loadMet ? "met" : "NOT met");
    std::printf("target: peak memory of 10k records <= %.0f MiB: %.1f MiB -> %s\n", kMemoryTargetMiB,
                tenK->peak / 1024.0, memoryMet ? "met" : "NOT met");
    allOk = allOk && loadMet && memoryMet;
  } else {
    allOk = false;
  }
  return allOk ? 0 : 1;
}
