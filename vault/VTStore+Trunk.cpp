// Reading "Trunk" into memory and writing it back: at once, or 0.5 seconds after the last of a burst of
// changes and only when the file's records differ from memory's.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/QNGCDTimer.h"
#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "platform/dispatch/ConcurrentPerform.h"
#include "platform/foundation/SecretArena.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTStorePanic.h"
#include "vault/VTStoreTrunkData.h"
#include "vault/VTVaultFormat.h"

namespace {
constexpr const char* kModule = "VTStore";

// The entries of a load are decoded in runs of this many, each taken by whichever thread is free; a load of
// up to kRecordsAlone is one run, on the calling thread, where the other threads' start and the fresh
// memory of their arenas would cost more than they spare.
constexpr std::size_t kRecordsPerRun = 256;
constexpr std::size_t kRecordsAlone = 2048;
// A "Trunk" of at least this size has the memory of its decoding threads made ready ahead; below it that
// memory is a few huge pages.
constexpr std::size_t kPreparedArenasFrom = std::size_t{4} << 20;

// One record of "Trunk" as read, with its uuid (the key of the store's map); no record for an entry that is
// not a record map.
struct TrunkRecord {
  std::string uuid;
  std::shared_ptr<VTItem> item;
};

// The arenas of one load, one for each thread that decodes, so that the threads do not take turns at one;
// those made ready ahead are handed out first.
class ThreadArenas {
 public:
  ThreadArenas(std::size_t expectedBytesEach, std::vector<std::shared_ptr<orv::SecretArena>> ready)
      : expectedBytesEach_(expectedBytesEach), ready_(std::move(ready)) {}
  const std::shared_ptr<orv::SecretArena>& ofThisThread() {
    orv::LockGuard lock(mutex_);
    const auto self = std::this_thread::get_id();
    for (const auto& [thread, arena] : arenas_)
      if (thread == self) return arena;
    if (!ready_.empty()) {
      auto arena = std::move(ready_.back());
      ready_.pop_back();
      return arenas_.emplace_back(self, std::move(arena)).second;
    }
    return arenas_.emplace_back(self, std::make_shared<orv::SecretArena>(expectedBytesEach_)).second;
  }

 private:
  const std::size_t expectedBytesEach_;
  std::vector<std::shared_ptr<orv::SecretArena>> ready_ GUARDED_BY(mutex_);
  orv::Mutex mutex_;
  // A deque: the arenas handed out stay where they are as others are added.
  std::deque<std::pair<std::thread::id, std::shared_ptr<orv::SecretArena>>> arenas_ GUARDED_BY(mutex_);
};

// The arenas for a load of a file of this size, as many as threads decode it: the records' texts and
// objects take about twice the file's size, the encodings they keep once more.
std::size_t arenaBytesEach(std::size_t fileBytes, std::size_t runs) {
  return fileBytes * 3 / std::min(runs == 0 ? 1 : runs, orv::concurrentPerformWidth());
}

// The trunk of the records of an opened "Trunk", or nullptr when the file does not unpack into a map with an
// "items" array of well-formed entries: such a trunk is not read as an empty vault, or the next save would
// replace every record with nothing.
// The entries are decoded on several threads, in runs. Each record is built as soon as its entry is read and
// the entry let go at once, so that the record list never sits in memory twice (as maps and as records). The
// records of the load that becomes the store's (at unlock, inArenas) are made side by side in arenas, one
// per decoding thread (about three times the file's size between them); the records keep their arena
// alive, and it is wiped when the last of them goes. A load read only to be compared with memory's records
// is let go at once: its records take the heap.
// The trunk is filled while the decoding goes on: a thread that finishes a run puts the runs finished so far
// into the map, the lists and the block index, in file order, unless another thread is doing it; the calling
// thread puts in what is left. latestUpdate gets the latest change time of the records read.
std::shared_ptr<VTStoreTrunkData> decodeTrunk(std::span<const std::uint8_t> plain,
                                              const std::optional<std::vector<orv::ByteView>>& entries,
                                              bool inArenas, std::vector<std::shared_ptr<orv::SecretArena>> ready,
                                              const std::weak_ptr<VTStore>& store, std::int64_t& latestUpdate) {
  if (!entries) return nullptr;
  const std::size_t perRun = entries->size() <= kRecordsAlone ? kRecordsAlone : kRecordsPerRun;
  const std::size_t runs = (entries->size() + perRun - 1) / perRun;
  ThreadArenas arenas(arenaBytesEach(plain.size(), runs), std::move(ready));
  std::vector<std::vector<TrunkRecord>> decoded(runs);
  std::vector<std::int64_t> latest(runs, 0);
  std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[runs]);
  for (std::size_t run = 0; run < runs; ++run) finished[run].store(false, std::memory_order_relaxed);
  std::atomic<bool> malformed{false};

  auto trunk = std::make_shared<VTStoreTrunkData>();
  trunk->itemMap.reserve(entries->size());
  orv::Mutex filling;
  std::size_t filled = 0;    // the runs put into the trunk, under `filling`
  std::size_t inserted = 0;  // the records put in, under `filling`
  // Puts the finished runs that follow the last one put in into the trunk; their records are let go here.
  auto fill = [&]() REQUIRES(filling) {
    for (; filled < runs && finished[filled].load(std::memory_order_acquire); ++filled) {
      auto& records = decoded[filled];
      for (std::size_t i = 0; i < records.size(); ++i) {
        auto& record = records[i];
        if (!record.item) {
          // The entry itself is not logged: it may hold secrets.
          QN_log(kModule, "Failed to deserialize obj at index %zu", filled * perRun + i);
          continue;
        }
        trunk->insertItem(std::move(record.uuid), std::move(record.item));
        ++inserted;
      }
      std::vector<TrunkRecord>().swap(records);
    }
  };

  orv::concurrentPerform(runs, [&](std::size_t run) {
    const std::size_t begin = run * perRun;
    const std::size_t end = std::min(entries->size(), begin + perRun);
    const std::shared_ptr<orv::SecretArena> noArena;
    const auto& arena = inArenas ? arenas.ofThisThread() : noArena;
    std::vector<TrunkRecord> records(end - begin);
    std::int64_t runLatest = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (malformed.load(std::memory_order_relaxed)) return;
      auto read = VTItem::deserializeFromEncoding((*entries)[i], arena);
      if (!read) {
        malformed.store(true, std::memory_order_relaxed);
        return;
      }
      auto& item = *read;
      if (!item) continue;
      item->setStore(store);
      runLatest = std::max(runLatest, item->updatedAt());
      records[i - begin] = TrunkRecord{item->uuid().value_or(""), std::move(item)};
    }
    decoded[run] = std::move(records);
    latest[run] = runLatest;
    finished[run].store(true, std::memory_order_release);
    if (malformed.load(std::memory_order_relaxed) || !filling.try_lock()) return;
    fill();
    filling.unlock();
  });
  if (malformed.load()) return nullptr;
  {
    orv::LockGuard lock(filling);
    fill();
  }
  latestUpdate = 0;
  if (trunk->itemMap.size() == inserted) {
    for (std::int64_t runLatest : latest) latestUpdate = std::max(latestUpdate, runLatest);
  } else {
    // Records that share a uuid: only the last of them is in the map.
    for (const auto& [uuid, item] : trunk->itemMap) latestUpdate = std::max(latestUpdate, item->updatedAt());
  }
  return trunk;
}

}  // namespace

// "Trunk" as read ahead of an unlock's load, with the memory the load's decoding threads will fill.
struct VTStorePreparedTrunkLoad {
  std::string version;                           // the file's version when it was read
  std::unique_ptr<orv::SecretArena> fileMemory;  // holds the sealed bytes, opened there by the load
  std::span<std::uint8_t> sealed;
  std::vector<std::shared_ptr<orv::SecretArena>> arenas;  // backed by the kernel already
};

void VTStore::prepareTrunkLoad() {
  ORV_ASSERT_ON_QUEUE(queue_);
  preparedTrunkLoad_.reset();
  if (trunk_) return;
  // Only a file that is still the same version after the read is kept; the load checks it again.
  auto version = driver_->fileVersionAtPath(VTVaultFormat::kTrunkFileName, std::nullopt);
  if (!version) return;
  auto prepared = std::make_shared<VTStorePreparedTrunkLoad>();
  prepared->version = std::move(*version);
  prepared->fileMemory = std::make_unique<orv::SecretArena>();
  auto sealed = driver_->readDataIntoArena(VTVaultFormat::kTrunkFileName, std::nullopt, *prepared->fileMemory);
  if (!sealed || driver_->fileVersionAtPath(VTVaultFormat::kTrunkFileName, std::nullopt) != prepared->version) return;
  prepared->sealed = *sealed;
  if (sealed->size() >= kPreparedArenasFrom) {
    const std::size_t width = orv::concurrentPerformWidth();
    for (std::size_t i = 0; i < width; ++i) {
      auto arena = std::make_shared<orv::SecretArena>(arenaBytesEach(sealed->size(), width));
      arena->populate();
      prepared->arenas.push_back(std::move(arena));
    }
  }
  preparedTrunkLoad_ = std::move(prepared);
}

std::shared_ptr<VTStoreTrunkData> VTStore::loadTrunkDataFromDisk(VTStorePreparedTrunkLoad* prepared,
                                                                 std::int64_t* latestUpdate) {
  return syncDispatchReturn([&]() -> std::shared_ptr<VTStoreTrunkData> {
    // Opened in the buffer it was read into: the file can be large. The unlock's load reads it into an
    // arena of its own, whose huge pages spare the thousands of fresh small pages a heap buffer would touch
    // in a process that has not held one yet; a load read only to be compared with memory's records (every
    // save) reads it into the heap, which has the memory of the last such buffer ready. Both are wiped.
    orv::SecretArena fileMemory;
    orv::Bytes heapMemory;
    struct Wipe {
      orv::Bytes& bytes;
      ~Wipe() { orv::wipeBytes(bytes.data(), bytes.size()); }
    } wipeHeapMemory{heapMemory};
    std::optional<std::span<std::uint8_t>> plain;
    std::vector<std::shared_ptr<orv::SecretArena>> readyArenas;
    if (!trunk_ && prepared && prepared->fileMemory &&
        driver_->fileVersionAtPath(VTVaultFormat::kTrunkFileName, std::nullopt) == prepared->version) {
      // Read ahead while the key was derived, and still the file on disk.
      plain = prepared->sealed;
      readyArenas = std::move(prepared->arenas);
    } else if (!trunk_) {
      plain = driver_->readDataIntoArena(VTVaultFormat::kTrunkFileName, std::nullopt, fileMemory);
    } else if (auto read = driver_->readDataAtPath(VTVaultFormat::kTrunkFileName, std::nullopt)) {
      heapMemory = std::move(*read);
      plain = std::span<std::uint8_t>(heapMemory);
    }
    if (!plain) return nullptr;
    orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::kTrunkSubkeyID, VTVaultFormat::kKeySize);
    if (!VTVaultFormat::openFileInPlace(*plain, key)) {
      QN_log(kModule, "Failed to decrypt trunk data");
      return nullptr;
    }
    // The records and the list of blocks not merged yet, found in one walk over the file: neither is
    // decoded as a whole to find the other.
    constexpr std::string_view kArrays[] = {VTVaultFormat::kTrunkItemsKey, VTVaultFormat::kTrunkUnmergedBlocksKey};
    auto walked = QNMessagePackArraysElements(*plain, kArrays);
    std::vector<std::optional<std::vector<orv::ByteView>>> arrays =
        walked ? std::move(*walked) : std::vector<std::optional<std::vector<orv::ByteView>>>(std::size(kArrays));
    if (!trunk_) {
      // The unlock's load: the blocks this "Trunk" does not hold yet are read by the merge that follows.
      unmergedBlocks_.clear();
      if (const auto& listed = arrays[1]) {
        for (const auto& element : *listed) {
          auto number = QNMessagePackDecode(element);
          if (!number || !number->isInteger()) continue;
          const std::int64_t n = number->toInt();
          if (n >= 0 && n < VTVaultFormat::kMetadataBlockCount) unmergedBlocks_.insert(static_cast<int>(n));
        }
      }
    }
    std::int64_t latest = 0;
    auto trunk = decodeTrunk(*plain, arrays[0], !trunk_, std::move(readyArenas), weak_from_this(), latest);
    // The file's bytes are wiped now, not when the unlock ends.
    if (prepared) prepared->fileMemory.reset();
    if (!trunk) {
      QN_log(kModule, "Failed to unpack trunk data");
      return nullptr;
    }
    if (latestUpdate) *latestUpdate = latest;
    return trunk;
  });
}

void VTStore::saveTrunk() {
  syncDispatch([&] {
    if (preventWriting_) {
      QN_log(kModule, "Try to save trunk while _preventWriting = YES!");
      return;
    }
    if (trunkSaveTimer_) {
      trunkSaveTimer_->invalidate();
      trunkSaveTimer_ = nullptr;
    }
    // A save that comes due after lock has no records and no key: there is nothing to write.
    if (!trunk_ || !descriptor_) {
      QN_log(kModule, "saveTrunk while locked, nothing to write");
      return;
    }
    QN_log(kModule, "saveTrunk");
    // The records' kept encodings are sealed straight into the file's bytes: the save holds the sealed
    // vault once, never a plaintext copy of it or its records as values.
    VTStoreEncodings encodings;
    encodings.kept.reserve(trunk_->itemMap.size());
    bool encoded = true;
    for (const auto& [uuid, item] : trunk_->itemMap) encoded = encoded && encodings.add(item);
    orv::Map rest;
    rest.set(VTVaultFormat::kTrunkUpdatedAtKey, orv::Value(orv::Date::now().seconds));
    if (!unmergedBlocks_.empty()) {
      orv::Array unmerged;
      for (int n : unmergedBlocks_) unmerged.emplace_back(n);
      rest.set(VTVaultFormat::kTrunkUnmergedBlocksKey, std::move(unmerged));
    }
    auto frame = QNMessagePackMapWithArrayFrameFor(VTVaultFormat::kTrunkItemsKey, trunk_->itemMap.size(), rest);
    orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::kTrunkSubkeyID, VTVaultFormat::kKeySize);
    auto sealed = encoded && frame ? encodings.seal(*frame, key) : std::nullopt;
    encodings = {};
    std::optional<orv::Error> error;
    if (sealed) {
      auto result = driver_->writeData(*sealed, VTVaultFormat::kTrunkFileName, std::nullopt);
      if (!result) error = result.error();
    }
    bool written = sealed && !error;
    if (error) QN_LOG_ERROR(kModule, error->localizedDescription.c_str());
    if (!written) writeFailed(error);
    // "Trunk" holds every record merged so far: one another device wrote is no longer the one on disk.
    if (written) driver_->didMergeAtPath(VTVaultFormat::kTrunkFileName, std::nullopt, *sealed);
  });
}

void VTStore::writeFailed(const std::optional<orv::Error>& error) {
  ORV_ASSERT_ON_QUEUE(queue_);
  // At exit the panic handler could only end the process a second time; the failure is logged above.
  if (writingAtExit_) return;
  if (creatingVault_) {
    if (!creationWriteError_) creationWriteError_ = error ? *error : orv::simpleError("Failed to write the new vault.");
    return;
  }
  VTStorePanic(error);
}

void VTStore::flushPendingWrites(const char* why) {
  ORV_ASSERT_ON_QUEUE(queue_);
  if (batchObjects_) {
    // The batch cannot finish once the records are gone: its blocks are written now and it ends here.
    std::set<int> blocks;
    for (const auto& item : *batchObjects_) blocks.insert(item->blockNumber());
    batchObjects_.reset();
    QN_log(kModule, "Writing the blocks of an open batch before %s", why);
    for (int block : blocks) writeItemMetadatasForBlock(block);
    if (!blocks.empty()) scheduleSaveTrunk();
  }
  if (trunkSaveTimer_) {
    QN_log(kModule, "Writing the pending trunk save before %s", why);
    saveTrunk();
  }
}

void VTStore::scheduleSaveTrunk() {
  syncDispatch([&] {
    QN_log(kModule, "scheduleSaveTrunk");
    registerExitWrites();
    if (trunkSaveTimer_) trunkSaveTimer_->invalidate();
    std::weak_ptr<VTStore> weak = weak_from_this();
    trunkSaveTimer_ = QNGCDTimer::onetimeTimerWithQueue(queue_, kTrunkSaveDelaySeconds, [weak] {
      if (auto self = weak.lock()) self->saveTrunkIfNecessary();
    });
  });
}

namespace {

using RecordDigest = std::array<unsigned char, 32>;

RecordDigest digestOf(orv::ByteView bytes) {
  RecordDigest digest{};
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return digest;
}

}  // namespace

// Whether "Trunk" holds exactly the records in memory. Compared by the digests of the records' encodings,
// the file's taken from its bytes and memory's from each record's kept encoding, so that the check holds no
// second copy of the vault's records. The writer always picks the same forms, so equal records encode to
// equal bytes; a file another writer encoded differently only costs one save more.
bool VTStore::trunkOnDiskHoldsRecordsInMemory() {
  ORV_ASSERT_ON_QUEUE(queue_);
  auto read = driver_->readDataAtPath(VTVaultFormat::kTrunkFileName, std::nullopt);
  if (!read) return false;
  struct Wipe {
    orv::Bytes& bytes;
    ~Wipe() { orv::wipeBytes(bytes.data(), bytes.size()); }
  } wipeRead{*read};
  std::span<std::uint8_t> plain(*read);
  orv::SecretBytes key = deriveKeyWithSubkeyID(VTVaultFormat::kTrunkSubkeyID, VTVaultFormat::kKeySize);
  if (!VTVaultFormat::openFileInPlace(plain, key)) return false;
  auto entries = QNMessagePackArrayElements(orv::ByteView(plain.data(), plain.size()), VTVaultFormat::kTrunkItemsKey);
  if (!entries || entries->size() != trunk_->itemMap.size()) return false;
  std::vector<RecordDigest> onDisk;
  onDisk.reserve(entries->size());
  for (const auto& entry : *entries) onDisk.push_back(digestOf(entry));
  std::sort(onDisk.begin(), onDisk.end());
  std::vector<RecordDigest> inMemory;
  inMemory.reserve(trunk_->itemMap.size());
  for (const auto& [uuid, item] : trunk_->itemMap) {
    auto encoded = item->storeEncoding();
    if (!encoded) return false;
    inMemory.push_back(digestOf(*encoded));
  }
  std::sort(inMemory.begin(), inMemory.end());
  return onDisk == inMemory;
}

bool VTStore::saveTrunkIfNecessary() {
  return syncDispatchReturn([&]() -> bool {
    // A save scheduled by a change is due without comparing: the records changed since the last save.
    bool changed = trunkSaveTimer_ != nullptr;
    if (trunkSaveTimer_) {
      trunkSaveTimer_->invalidate();
      trunkSaveTimer_ = nullptr;
    }
    if (!trunk_ || !descriptor_) {
      QN_log(kModule, "Trunk save due while locked, nothing to write");
      return false;
    }
    if (changed || !trunkOnDiskHoldsRecordsInMemory()) {
      QN_log(kModule, "Trunk need updates");
      saveTrunk();
      return true;
    }
    QN_log(kModule, "Trunk on disk is up to date");
    return false;
  });
}
