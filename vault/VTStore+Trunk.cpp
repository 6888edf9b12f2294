// Reading "Trunk" into memory and writing it back: at once, or 0.5 seconds after the last of a burst of
// changes and only when the file's records differ from memory's.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
// The unlock's load of a "Trunk" of at least this size decodes its records while it walks the file.
constexpr std::size_t kWalkWhileDecodingFrom = std::size_t{1} << 20;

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

// The records of a "Trunk"'s entries, decoded on several threads, in runs. Each record is built as soon as
// its entry is read and the entry let go at once, so that the record list never sits in memory twice (as
// maps and as records). The records of the load that becomes the store's (at unlock, inArenas) are made side
// by side in arenas, one per decoding thread (about three times the file's size between them); the records
// keep their arena alive, and it is wiped when the last of them goes. A load read only to be compared with
// memory's records is let go at once: its records take the heap.
// The trunk is filled while the decoding goes on: a thread that finishes a run puts the runs finished so far
// into the map, the lists and the block index, in file order, unless another thread is doing it; finish()
// puts in what is left. A decoding told that its entries may yet not count fills nothing until allowFill().
class TrunkDecoding {
 public:
  TrunkDecoding(std::size_t count, std::size_t fileBytes, bool inArenas,
                std::vector<std::shared_ptr<orv::SecretArena>> ready, std::weak_ptr<VTStore> store, bool mayFill)
      : count_(count),
        perRun_(count <= kRecordsAlone ? kRecordsAlone : kRecordsPerRun),
        runs_((count + perRun_ - 1) / perRun_),
        inArenas_(inArenas),
        store_(std::move(store)),
        arenas_(arenaBytesEach(fileBytes, runs_), std::move(ready)),
        decoded_(runs_),
        latest_(runs_, 0),
        finished_(new std::atomic<bool>[runs_]),
        mayFill_(mayFill) {
    for (std::size_t run = 0; run < runs_; ++run) finished_[run].store(false, std::memory_order_relaxed);
    trunk_->itemMap.reserve(count);
  }

  std::size_t runs() const { return runs_; }
  // The entries after the last of the run.
  std::size_t endOfRun(std::size_t run) const { return std::min(count_, (run + 1) * perRun_); }

  // Decodes the run's entries (entries[i] for the run's i only).
  void decodeRun(std::size_t run, const orv::ByteView* entries) {
    const std::size_t begin = run * perRun_;
    const std::size_t end = endOfRun(run);
    const std::shared_ptr<orv::SecretArena> noArena;
    const auto& arena = inArenas_ ? arenas_.ofThisThread() : noArena;
    std::vector<TrunkRecord> records(end - begin);
    std::int64_t runLatest = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (malformed_.load(std::memory_order_relaxed)) return;
      auto read = VTItem::deserializeFromEncoding(entries[i], arena);
      if (!read) {
        malformed_.store(true, std::memory_order_relaxed);
        return;
      }
      auto& item = *read;
      if (!item) continue;
      item->setStore(store_);
      runLatest = std::max(runLatest, item->updatedAt());
      records[i - begin] = TrunkRecord{item->uuid().value_or(""), std::move(item)};
    }
    decoded_[run] = std::move(records);
    latest_[run] = runLatest;
    finished_[run].store(true, std::memory_order_release);
    tryFill();
  }

  // The entries count: the runs finished so far may go into the trunk.
  void allowFill() {
    mayFill_.store(true, std::memory_order_release);
    tryFill();
  }

  // The trunk once every run has been decoded, or nullptr when an entry was malformed. latestUpdate gets the
  // latest change time of the records read.
  std::shared_ptr<VTStoreTrunkData> finish(std::int64_t& latestUpdate) {
    if (malformed_.load()) return nullptr;
    std::size_t inserted = 0;
    {
      orv::LockGuard lock(filling_);
      fill();
      inserted = inserted_;
    }
    latestUpdate = 0;
    if (trunk_->itemMap.size() == inserted) {
      for (std::int64_t runLatest : latest_) latestUpdate = std::max(latestUpdate, runLatest);
    } else {
      // Records that share a uuid: only the last of them is in the map.
      for (const auto& [uuid, item] : trunk_->itemMap) latestUpdate = std::max(latestUpdate, item->updatedAt());
    }
    return std::move(trunk_);
  }

 private:
  void tryFill() {
    if (!mayFill_.load(std::memory_order_acquire) || malformed_.load(std::memory_order_relaxed) ||
        !filling_.try_lock())
      return;
    fill();
    filling_.unlock();
  }

  // Puts the finished runs that follow the last one put in into the trunk; their records are let go here.
  void fill() REQUIRES(filling_) {
    for (; filled_ < runs_ && finished_[filled_].load(std::memory_order_acquire); ++filled_) {
      auto& records = decoded_[filled_];
      for (std::size_t i = 0; i < records.size(); ++i) {
        auto& record = records[i];
        if (!record.item) {
          // The entry itself is not logged: it may hold secrets.
          QN_log(kModule, "Failed to deserialize obj at index %zu", filled_ * perRun_ + i);
          continue;
        }
        trunk_->insertItem(std::move(record.uuid), std::move(record.item));
        ++inserted_;
      }
      std::vector<TrunkRecord>().swap(records);
    }
  }

  const std::size_t count_;
  const std::size_t perRun_;
  const std::size_t runs_;
  const bool inArenas_;
  const std::weak_ptr<VTStore> store_;
  ThreadArenas arenas_;
  std::vector<std::vector<TrunkRecord>> decoded_;  // each run's slot written by the thread that decodes it
  std::vector<std::int64_t> latest_;
  std::unique_ptr<std::atomic<bool>[]> finished_;
  std::atomic<bool> malformed_{false};
  std::atomic<bool> mayFill_;
  orv::Mutex filling_;
  std::shared_ptr<VTStoreTrunkData> trunk_ = std::make_shared<VTStoreTrunkData>();
  std::size_t filled_ GUARDED_BY(filling_) = 0;    // the runs put into the trunk
  std::size_t inserted_ GUARDED_BY(filling_) = 0;  // the records put in
};

// The trunk of the records of an opened "Trunk", or nullptr when the file does not unpack into a map with an
// "items" array of well-formed entries: such a trunk is not read as an empty vault, or the next save would
// replace every record with nothing.
std::shared_ptr<VTStoreTrunkData> decodeTrunk(std::span<const std::uint8_t> plain,
                                              const std::optional<std::vector<orv::ByteView>>& entries,
                                              bool inArenas, std::vector<std::shared_ptr<orv::SecretArena>> ready,
                                              const std::weak_ptr<VTStore>& store, std::int64_t& latestUpdate) {
  if (!entries) return nullptr;
  TrunkDecoding decoding(entries->size(), plain.size(), inArenas, std::move(ready), store, true);
  orv::concurrentPerform(decoding.runs(), [&](std::size_t run) { decoding.decodeRun(run, entries->data()); });
  return decoding.finish(latestUpdate);
}

// The keys whose arrays the walk over an opened "Trunk" finds: the records, and the blocks not merged yet.
constexpr std::string_view kTrunkArrays[] = {VTVaultFormat::kTrunkItemsKey, VTVaultFormat::kTrunkUnmergedBlocksKey};
using TrunkArrays = std::vector<std::optional<std::vector<orv::ByteView>>>;

// A "Trunk" walked and decoded at once: the records of a run are decoded as soon as the walk has found its
// entries, on the threads that are not walking, and the walker joins them once it is through. The decoded
// records count only when the walk ends well and the records' list it told of first is the one that counts
// (a repeated key counts as its last value); otherwise they are let go unseen and `streamed` is false, for
// the caller to decode the list the walk found. The walk's outcome is returned either way.
orv::Result<TrunkArrays> walkAndDecodeTrunk(std::span<const std::uint8_t> plain,
                                            std::vector<std::shared_ptr<orv::SecretArena>> ready,
                                            const std::weak_ptr<VTStore>& store,
                                            std::shared_ptr<VTStoreTrunkData>& trunk, bool& streamed,
                                            std::int64_t& latestUpdate) {
  streamed = false;
  struct Shared {
    orv::Mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<TrunkDecoding> decoding GUARDED_BY(mutex);  // made once the list's length is known
    std::size_t found GUARDED_BY(mutex) = 0;                    // the entries the walk has handed over
    std::size_t nextRun GUARDED_BY(mutex) = 0;                  // the next run a thread takes
    bool walkEnded GUARDED_BY(mutex) = false;
    bool abandoned GUARDED_BY(mutex) = false;  // a second list, or a walk that failed: nothing more is read
  } shared;
  std::vector<orv::ByteView> entries;  // each written by the walker before it is handed over
  TrunkDecoding* decoding = nullptr;   // the walker's own view of shared.decoding
  int lists = 0;                       // lists under the key the walker has seen
  std::optional<orv::Result<TrunkArrays>> walked;

  QNMessagePackArrayWalkObserver observer;
  observer.started = [&](std::size_t key, std::uint32_t count) {
    if (key != 0) return;
    orv::LockGuard lock(shared.mutex);
    if (lists++) {
      shared.abandoned = true;
      decoding = nullptr;
    } else {
      // Each entry takes at least a byte: a count beyond the file fails the walk before it is reached.
      const std::size_t length = std::min<std::size_t>(count, plain.size());
      entries.resize(length);
      shared.decoding = std::make_unique<TrunkDecoding>(length, plain.size(), true, std::move(ready), store, false);
      decoding = shared.decoding.get();
    }
    shared.changed.notify_all();
  };
  observer.element = [&](std::size_t key, std::size_t index, orv::ByteView element) {
    if (key != 0 || !decoding) return;
    entries[index] = element;
    const std::size_t handed = index + 1;
    if (handed % kRecordsPerRun != 0 && handed != entries.size()) return;
    orv::LockGuard lock(shared.mutex);
    shared.found = handed;
    shared.changed.notify_all();
  };

  // Takes runs until none is left or the reading is abandoned.
  auto decodeRuns = [&] {
    for (;;) {
      std::size_t run = 0;
      TrunkDecoding* runs = nullptr;
      {
        orv::UniqueLock lock(shared.mutex);
        shared.changed.wait(lock.native(), [&]() REQUIRES(shared.mutex) {
          return shared.abandoned || shared.walkEnded || shared.decoding;
        });
        if (shared.abandoned || !shared.decoding || shared.nextRun >= shared.decoding->runs()) return;
        runs = shared.decoding.get();
        run = shared.nextRun++;
        shared.changed.wait(lock.native(), [&]() REQUIRES(shared.mutex) {
          return shared.abandoned || shared.walkEnded || shared.found >= runs->endOfRun(run);
        });
        if (shared.abandoned || shared.found < runs->endOfRun(run)) return;
      }
      runs->decodeRun(run, entries.data());
    }
  };

  orv::concurrentPerform(orv::concurrentPerformWidth(), [&](std::size_t thread) {
    if (thread == 0) {
      auto result = QNMessagePackArraysElements(plain, kTrunkArrays, &observer);
      // The records streamed are the list that counts: told of once, and the same bytes the walk found.
      const bool counts = result && lists == 1 && (*result)[0] && (*result)[0]->size() == entries.size() &&
                          (entries.empty() || (*result)[0]->front().data() == entries.front().data());
      {
        orv::LockGuard lock(shared.mutex);
        shared.walkEnded = true;
        if (!counts) shared.abandoned = true;
        shared.changed.notify_all();
      }
      walked = std::move(result);
      if (counts) {
        streamed = true;
        decoding->allowFill();
      }
    }
    decodeRuns();
  });
  if (streamed) {
    orv::LockGuard lock(shared.mutex);
    trunk = shared.decoding->finish(latestUpdate);
  }
  return std::move(*walked);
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
    // decoded as a whole to find the other. The unlock's load of a large file decodes the records as the
    // walk finds them.
    std::int64_t latest = 0;
    std::shared_ptr<VTStoreTrunkData> trunk;
    bool streamed = false;
    auto walked = !trunk_ && plain->size() >= kWalkWhileDecodingFrom
                      ? walkAndDecodeTrunk(*plain, std::move(readyArenas), weak_from_this(), trunk, streamed, latest)
                      : QNMessagePackArraysElements(*plain, kTrunkArrays);
    TrunkArrays arrays = walked ? std::move(*walked) : TrunkArrays(std::size(kTrunkArrays));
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
    if (!streamed) trunk = decodeTrunk(*plain, arrays[0], !trunk_, std::move(readyArenas), weak_from_this(), latest);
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
