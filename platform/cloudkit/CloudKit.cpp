/*
 * Keeps a CloudKit-style database in a local account folder, as one JSON state file plus a folder
 * of asset files. Operations go through perform(), which counts them, may turn them into an error
 * and otherwise runs them on the container's serial queue. Those that need the database take the
 * folder's file lock, load the whole state, work on the JSON and write it back if it changed, so
 * containers sharing the folder see each other's changes. Each saved or deleted record takes a
 * number from one counter, on which change tokens rest. Record changes in a subscribed zone are
 * then pushed to this process's other containers on the folder.
 */
#include "platform/cloudkit/CloudKit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"

namespace orv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kStateFile = "Database.json";
constexpr const char* kLockFile = ".lock";
constexpr const char* kAssetsFolder = "Assets";
constexpr std::size_t kDefaultPageLimit = 100;
// The state holds the records' small fields inline; their files are assets.
constexpr std::uint64_t kMaximumStateFileSize = std::uint64_t{256} << 20;

// Holds the account folder's lock for one operation.
class FolderLock {
 public:
  // The lock belongs to this open descriptor, so it also keeps out other containers of the same
  // process, and taking it again while it is held would block forever. O_NOFOLLOW refuses a lock
  // file that is a symbolic link, and O_CLOEXEC stops a newly executed program from inheriting the
  // descriptor and with it the lock.
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open((folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // A signal can interrupt the wait, which is then started again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An account asset's path below the account's folder ("Assets/<name>").
std::string assetRelativePath(const CKAsset& asset) {
  // Only the last component of fileURL counts: "/a/b/Assets/x1" gives "Assets/x1", whatever
  // directories stand before it.
  return std::string(kAssetsFolder) + "/" + fs::path(asset.fileURL).filename().string();
}

// The key tells the type, since JSON alone could not tell encoded bytes from a string. An asset
// keeps just its file name, so the account folder can move; its fileURL must already point at the
// stored copy when this is called.
json fieldToJson(const CKValue& value, const std::string& folder) {
  if (auto* i = std::get_if<std::int64_t>(&value)) return {{"i", *i}};
  if (auto* s = std::get_if<std::string>(&value)) return {{"s", *s}};
  if (auto* b = std::get_if<Bytes>(&value)) return {{"b", base64Encode(*b)}};
  if (auto* r = std::get_if<CKReference>(&value)) return {{"r", r->recordName}, {"a", static_cast<int>(r->action)}};
  const auto& asset = std::get<CKAsset>(value);
  return {{"f", fs::path(asset.fileURL).filename().string()}};
}

// Rebuilds what fieldToJson wrote, joining an asset's name to the folder in use now. On nullopt,
// as for base64 that does not decode, recordFrom leaves the field out.
std::optional<CKValue> fieldFromJson(const json& j, const std::string& folder) {
  if (!j.is_object()) return std::nullopt;
  if (j.contains("i") && j["i"].is_number_integer()) return CKValue(j["i"].get<std::int64_t>());
  if (j.contains("s") && j["s"].is_string()) return CKValue(j["s"].get<std::string>());
  if (j.contains("b") && j["b"].is_string()) {
    auto bytes = base64Decode(j["b"].get<std::string>());
    if (bytes) return CKValue(std::move(*bytes));
  }
  // The stored number 1 stands for DeleteSelf both here and in deleteRecord, so the enumerator
  // must keep that value.
  if (j.contains("r") && j["r"].is_string())
    return CKValue(CKReference{j["r"].get<std::string>(),
                               j.value("a", 0) == 1 ? CKReferenceAction::DeleteSelf : CKReferenceAction::None});
  if (j.contains("f") && j["f"].is_string())
    return CKValue(CKAsset{folder + "/" + kAssetsFolder + "/" + j["f"].get<std::string>(), folder});
  return std::nullopt;
}

// Measures what counts toward the request limit and the quota: bytes and asset files. Integers,
// strings and references count as 0, and so does a file that cannot be examined.
std::uint64_t storedSize(const CKValue& value) {
  if (auto* b = std::get_if<Bytes>(&value)) return b->size();
  if (auto* a = std::get_if<CKAsset>(&value)) {
    // A stored asset is examined beneath its account folder, while one supplied by the caller has
    // no folder and goes by its plain path.
    if (!a->accountFolder.empty()) {
      auto attributes = statBeneath(a->accountFolder, assetRelativePath(*a));
      return attributes && S_ISREG(attributes->st_mode) ? static_cast<std::uint64_t>(attributes->st_size) : 0;
    }
    std::error_code ec;
    auto size = fs::file_size(a->fileURL, ec);
    return ec ? 0 : size;
  }
  return 0;
}

// An absent key passes unless it is required; a present one must have the right type.
bool isInteger(const json& j, const char* key, bool required) {
  if (!j.contains(key)) return !required;
  return j[key].is_number_integer();
}

bool isBool(const json& j, const char* key) { return !j.contains(key) || j[key].is_boolean(); }

bool isString(const json& j, const char* key, bool required) {
  if (!j.contains(key)) return !required;
  return j[key].is_string();
}

// Tests the keys in the same order as fieldFromJson, so the key checked is the one read later. An
// asset's name must be a single path component because it is joined to the assets folder for
// reading and for deleting.
bool validField(const json& f) {
  if (!f.is_object() || f.size() == 0) return false;
  if (f.contains("i")) return f["i"].is_number_integer();
  if (f.contains("s")) return f["s"].is_string();
  if (f.contains("b")) return f["b"].is_string();
  if (f.contains("r")) return f["r"].is_string() && isInteger(f, "a", false);
  if (f.contains("f")) return f["f"].is_string() && isSafePathComponent(f["f"].get<std::string>());
  return false;
}

}  // namespace

// An asset without an account folder is the caller's own file and is read by its path; a stored
// one is read by name beneath the account folder.
Result<Bytes> readAsset(const CKAsset& asset, std::uint64_t maximumSize) {
  if (asset.accountFolder.empty()) return readFile(asset.fileURL, maximumSize);
  return readFileBeneath(asset.accountFolder, assetRelativePath(asset), maximumSize);
}

namespace detail {

// Checks the shapes that later code relies on, because the JSON library's value() and get() throw
// on a value of the wrong type. Missing top-level keys are accepted, since load() or the accessors
// supply defaults for them.
bool cloudKitStateIsValid(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const char* key : {"epoch", "counter"})
    if (!isInteger(j, key, false) || (j.contains(key) && j[key].get<std::int64_t>() < 0)) return false;
  // The parser stores a non-negative whole number as unsigned, so -1 and 1.5 are both refused
  // here.
  for (const char* key : {"pageLimit", "requestLimit", "quota"})
    if (j.contains(key) && !j[key].is_number_unsigned()) return false;
  for (const char* key : {"zones", "records", "deleted"})
    if (j.contains(key) && !j[key].is_object()) return false;
  if (j.contains("zones"))
    for (auto& [name, zone] : j["zones"].items())
      if (!zone.is_object() || !isBool(zone, "deletedByUser") || !isBool(zone, "subscribed") ||
          !isString(zone, "subscriptionID", false))
        return false;
  if (j.contains("records"))
    for (auto& [zoneName, records] : j["records"].items()) {
      if (!records.is_object()) return false;
      for (auto& [name, r] : records.items()) {
        if (!r.is_object() || !isString(r, "type", true) || !isString(r, "tag", true) || !isInteger(r, "modified", true))
          return false;
        if (!r.contains("fields") || !r["fields"].is_object()) return false;
        for (auto& [key, field] : r["fields"].items())
          if (!validField(field)) return false;
      }
    }
  if (j.contains("deleted"))
    for (auto& [zoneName, entries] : j["deleted"].items()) {
      if (!entries.is_array()) return false;
      // An entry is [change number, record name, record type], the form deleteRecord writes.
      for (const auto& e : entries)
        if (!e.is_array() || e.size() != 3 || !e[0].is_number_integer() || !e[1].is_string() || !e[2].is_string())
          return false;
    }
  return true;
}

bool cloudKitStateIsValid(const std::uint8_t* data, std::size_t size) {
  // With exceptions turned off, parse() returns a discarded value for text that is not JSON.
  json j = json::parse(data, data + size, nullptr, false);
  return !j.is_discarded() && cloudKitStateIsValid(j);
}

}  // namespace detail

// Callers may pass the code alone, as deleteZone does; the text is then made from its number.
Error CKError(long code, std::string text) {
  if (text.empty()) text = "CloudKit error " + std::to_string(code);
  return Error(kCKErrorDomain, code, std::move(text));
}

// An empty name gets a fresh UUID. The change tag is not set here, as modifyRecords accepts a
// record that is not stored yet only with an empty tag.
CKRecord CKRecord::make(std::string recordType, std::string recordName, std::string zoneName) {
  CKRecord record;
  record.recordType = std::move(recordType);
  record.recordName = recordName.empty() ? newUUIDString() : std::move(recordName);
  record.zoneName = std::move(zoneName);
  return record;
}

// The pointer leads into fields, as do those from the typed accessors below, so it must not
// outlive the record.
const CKValue* CKRecord::find(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}
// Gives nullopt both for a missing key and for a value of another type; the accessors below return
// null in the same two cases.
std::optional<std::int64_t> CKRecord::integer(const std::string& key) const {
  auto* v = find(key);
  if (auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) return *i;
  return std::nullopt;
}
const Bytes* CKRecord::bytes(const std::string& key) const {
  auto* v = find(key);
  return v ? std::get_if<Bytes>(v) : nullptr;
}
const std::string* CKRecord::string(const std::string& key) const {
  auto* v = find(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}
const CKReference* CKRecord::reference(const std::string& key) const {
  auto* v = find(key);
  return v ? std::get_if<CKReference>(v) : nullptr;
}
const CKAsset* CKRecord::asset(const std::string& key) const {
  auto* v = find(key);
  return v ? std::get_if<CKAsset>(v) : nullptr;
}

// The account's database as the state file holds it; loaded and saved under the folder lock.
struct CKContainer::State {
  std::string folder;
  json j;
  // Tells save() whether there is anything to write. Reading may add empty zone entries to j
  // without setting it, and those are simply dropped.
  bool dirty = false;
  // Zones in which a record was saved or deleted; modifyRecords decides from it whether to push.
  std::set<std::string> changedZones;

  bool load() {
    // The state file is read without following a link, and only up to its limit.
    auto data = readFileBeneath(folder, kStateFile, kMaximumStateFileSize);
    // Only a missing file means an empty database. Taking another read failure for one would let
    // the next save replace the real data with an empty state.
    if (!data && data.error().code != ENOENT) return false;
    if (!data) {
      j = json::object();
    } else {
      // The folder may have been written by anything: a state of another shape is refused whole.
      j = json::parse(data->begin(), data->end(), nullptr, false);
      if (j.is_discarded() || !detail::cloudKitStateIsValid(j)) return false;
    }
    // Later code reaches these keys through the const operator[], which requires them to exist.
    for (const char* key : {"zones", "records", "deleted"})
      if (!j.contains(key) || !j[key].is_object()) j[key] = json::object();
    if (!j.contains("epoch")) j["epoch"] = 0;
    if (!j.contains("counter")) j["counter"] = 0;
    return true;
  }
  // Must run under the same hold of the folder lock as load(), or changes another writer made in
  // between would be lost.
  std::optional<Error> save() {
    if (!dirty) return std::nullopt;
    const std::string text = j.dump();
    return writeFileAtomicallyBeneath(folder, kStateFile, Bytes(text.begin(), text.end()), 0600).failure();
  }

  std::int64_t epoch() const { return j["epoch"].get<std::int64_t>(); }
  std::int64_t counter() const { return j["counter"].get<std::int64_t>(); }
  // Takes the next number of the counter that the zones share: with the counter at 7 it stores and
  // returns 8. In a new database the first change gets 1, which leaves 0 free to mean "from the
  // beginning".
  std::int64_t nextChange() {
    dirty = true;
    j["counter"] = counter() + 1;
    return counter();
  }
  std::size_t pageLimit() const { return j.value("pageLimit", kDefaultPageLimit); }
  // For the request limit and the quota, 0 means that there is no limit.
  std::uint64_t requestLimit() const { return j.value("requestLimit", std::uint64_t{0}); }
  std::uint64_t quota() const { return j.value("quota", std::uint64_t{0}); }

  // nullopt when the zone is usable, else the error an operation on it gets.
  std::optional<Error> zoneError(const std::string& zone) const {
    auto& zones = j["zones"];
    if (!zones.contains(zone)) return CKError(CKErrorZoneNotFound, "Zone does not exist");
    if (zones[zone].value("deletedByUser", false)) return CKError(CKErrorUserDeletedZone, "Zone was deleted by the user");
    return std::nullopt;
  }
  // Creates the zone's object if needed. Callers keep the reference while other keys are added to
  // the state, which works because json objects are std::map nodes that do not move.
  json& records(const std::string& zone) {
    if (!j["records"].contains(zone)) j["records"][zone] = json::object();
    return j["records"][zone];
  }
  json& deletions(const std::string& zone) {
    if (!j["deleted"].contains(zone)) j["deleted"][zone] = json::array();
    return j["deleted"][zone];
  }

  // A stored asset comes back with this folder as its accountFolder, which makes readAsset and
  // storedSize look beneath it.
  CKRecord recordFrom(const std::string& zone, const std::string& name, const json& r) const {
    CKRecord record;
    record.recordType = r.value("type", "");
    record.recordName = name;
    record.zoneName = zone;
    record.recordChangeTag = r.value("tag", "");
    if (r.contains("fields") && r["fields"].is_object())
      for (auto& [key, value] : r["fields"].items())
        if (auto field = fieldFromJson(value, folder)) record.fields[key] = std::move(*field);
    return record;
  }

  // Rebuilds every record and examines every asset file, so the cost grows with the whole account;
  // modifyRecords calls it only when a quota is set.
  std::uint64_t usedBytes() const {
    std::uint64_t used = 0;
    for (auto& [zone, records] : j["records"].items())
      for (auto& [name, r] : records.items())
        for (auto& [key, field] : recordFrom(zone, name, r).fields) used += storedSize(field);
    return used;
  }

  // Must run before the record's JSON is erased or replaced, since the file names are found there.
  // The result of each removal is ignored, so a file that is already gone does not stop the rest.
  void removeAssetFiles(const json& r) {
    if (!r.contains("fields")) return;
    for (auto& [key, value] : r["fields"].items()) {
      if (!value.is_object() || !value.contains("f") || !value["f"].is_string()) continue;
      const std::string name = value["f"].get<std::string>();
      if (!isSafePathComponent(name)) continue;
      (void)removeBeneath(folder, std::string(kAssetsFolder) + "/" + name);
    }
  }

  // Deletes the record and, in turn, every record that references it with delete-self.
  void deleteRecord(const std::string& zone, const std::string& name, std::vector<std::string>& deleted) {
    json& recs = records(zone);
    // A dependent can be listed twice, through two fields or two paths; by the second visit it is
    // gone.
    if (!recs.contains(name)) return;
    const std::string type = recs[name].value("type", "");
    removeAssetFiles(recs[name]);
    // Erasing before the search for dependents ends cycles: if A and B reference each other,
    // deleting A removes B, whose own search no longer finds A.
    recs.erase(name);
    // The number in the log lets fetchZoneChanges report this deletion to holders of older tokens.
    deletions(zone).push_back({nextChange(), name, type});
    changedZones.insert(zone);
    deleted.push_back(name);
    // The names are collected first because the recursive calls erase from recs, which must not
    // happen during the loop over it.
    std::vector<std::string> dependents;
    for (auto& [other, r] : recs.items()) {
      if (!r.contains("fields")) continue;
      for (auto& [key, value] : r["fields"].items())
        if (value.is_object() && value.value("r", "") == name && value.value("a", 0) == 1) dependents.push_back(other);
    }
    for (const auto& other : dependents) deleteRecord(zone, other, deleted);
  }
};

namespace {

// The containers of this process per account folder, so that a change pushes to the others.
struct Registry {
  Mutex mutex;
  // Being listed does not keep a container alive; create() drops the expired entries of its
  // folder.
  std::map<std::string, std::vector<std::weak_ptr<CKContainer>>> containers GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry r;
  return r;
}

// Resolves links and relative parts, so that two spellings of one folder share a registry entry.
// If that fails, the folder is used as spelled.
std::string canonicalFolder(const std::string& folder) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(folder, ec);
  return ec ? folder : canonical.string();
}

// Epoch 2 and counter 17 give the bytes of "2:17".
CKServerChangeToken makeToken(std::int64_t epoch, std::int64_t counter) {
  const std::string text = std::to_string(epoch) + ":" + std::to_string(counter);
  return CKServerChangeToken(text.begin(), text.end());
}

// The change counter the token stands for; nullopt when it is malformed or expired.
std::optional<std::int64_t> readToken(const CKServerChangeToken& token, std::int64_t epoch, std::int64_t counter) {
  const std::string text(token.begin(), token.end());
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Each part must be a whole decimal number.
  const auto number = [](std::string_view part) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    // from_chars takes neither leading spaces nor a plus sign, and comparing the end refuses
    // trailing characters, as in "17x".
    const auto [end, status] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (status != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  const auto tokenEpoch = number(std::string_view(text).substr(0, colon));
  const auto tokenCounter = number(std::string_view(text).substr(colon + 1));
  if (!tokenEpoch || !tokenCounter) return std::nullopt;
  // With epoch 2 and counter 20, "2:17" gives 17. "1:17" is refused because the epoch has moved
  // on, and "2:21" because it names a change that has not happened.
  if (*tokenEpoch != epoch || *tokenCounter < 0 || *tokenCounter > counter) return std::nullopt;
  return *tokenCounter;
}

}  // namespace

std::shared_ptr<CKContainer> CKContainer::create(const std::string& accountFolder, std::string identifier) {
  // The folders are made first, so that the path exists when its canonical form is taken below.
  if (createDirectories(accountFolder, 0700)) (void)createDirectoriesBeneath(accountFolder, kAssetsFolder, 0700);
  auto container = std::shared_ptr<CKContainer>(new CKContainer(canonicalFolder(accountFolder), std::move(identifier)));
  Registry& shared = registry();
  LockGuard lock(shared.mutex);
  auto& list = shared.containers[container->folder_];
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
  // Listing happens here and not in the constructor, because a weak pointer needs the shared owner
  // to exist.
  list.push_back(container);
  return container;
}

CKContainer::CKContainer(std::string folder, std::string identifier)
    : folder_(std::move(folder)), identifier_(std::move(identifier)), queue_(DispatchQueue::serial("CKContainer")) {}

CKContainer::~CKContainer() = default;

// The call is counted and its error chosen right away, not when the block runs, so switching the
// network off later does not stop operations already queued.
void CKContainer::perform(CKOperationKind kind, std::function<void()> body, std::function<void(const Error&)> fail) {
  std::optional<Error> error;
  {
    LockGuard lock(mutex_);
    ++counts_[kind];
    // A missing network wins over an injected error, which then stays in the list for a later
    // call. Injected errors of one kind are used up in the order they were added, one per call.
    if (!networkAvailable_) {
      error = CKError(CKErrorNetworkUnavailable, "The network is unavailable");
    } else if (auto& list = injected_[kind]; !list.empty()) {
      error = list.front();
      list.erase(list.begin());
    }
  }
  // Failures are delivered through the queue as well, so they keep their place behind earlier
  // operations. Holding self keeps the container alive until the block has run.
  auto self = shared_from_this();
  if (error) {
    queue_->async([self, fail = std::move(fail), e = *error] { fail(e); });
    return;
  }
  queue_->async([self, body = std::move(body)] { body(); });
}

// A macro because the lock and the state must live in the caller's scope, and its return must
// leave the calling lambda. The lock lasts until that scope ends, which is why several operations
// open an inner block around it. It expects a variable named self, and onError runs before the
// scope is left.
#define CK_WITH_STATE(onError)                                                        \
  FolderLock lock(self->folder_);                                                     \
  State state{self->folder_, {}, false, {}};                                          \
  if (!lock.locked() || !state.load()) {                                              \
    onError(CKError(CKErrorInternalError, "The account's database cannot be read"));  \
    return;                                                                           \
  }

void CKContainer::accountStatus(std::function<void(CKAccountStatus, std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::AccountStatus,
      [self, completion] {
        CKAccountStatus status;
        {
          // The status is read when the block runs, so one set after the call still counts. The
          // mutex is released before the completion, which may therefore call setAccountStatus().
          LockGuard lock(self->mutex_);
          status = self->accountStatus_;
        }
        completion(status, std::nullopt);
      },
      [completion](const Error& e) { completion(CKAccountStatus::CouldNotDetermine, e); });
}

void CKContainer::saveZone(const std::string& zoneName, std::function<void(std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::SaveZone,
      [self, zoneName, completion] {
        CK_WITH_STATE(completion)
        auto& zones = state.j["zones"];
        // A usable zone is left as it is, subscription included. One the user deleted is replaced
        // by an empty zone, which clears the mark and the error that goes with it.
        if (!zones.contains(zoneName) || zones[zoneName].value("deletedByUser", false)) {
          zones[zoneName] = json::object();
          state.dirty = true;
        }
        // The folder lock is still held while the completion runs, here as in fetchZone,
        // saveSubscription and fetchRecords. The completion must not call a setter such as
        // setQuotaBytes(), which waits for that same lock.
        completion(state.save());
      },
      [completion](const Error& e) { completion(e); });
}

void CKContainer::fetchZone(const std::string& zoneName,
                            std::function<void(std::vector<std::string>, std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::FetchZone,
      [self, zoneName, completion] {
        CK_WITH_STATE([&](const Error& e) { completion({}, e); })
        if (auto error = state.zoneError(zoneName)) return completion({}, error);
        completion({zoneName}, std::nullopt);
      },
      [completion](const Error& e) { completion({}, e); });
}

void CKContainer::deleteZone(const std::string& zoneName, bool byUser,
                             std::function<void(std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::DeleteZone,
      [self, zoneName, byUser, completion] {
        // Kept outside the block so that the result of save() is reported after the lock is
        // released.
        std::optional<Error> error;
        {
          CK_WITH_STATE(completion)
          if (!state.j["zones"].contains(zoneName)) return completion(CKError(CKErrorZoneNotFound));
          for (auto& [name, r] : state.records(zoneName).items()) state.removeAssetFiles(r);
          state.j["records"].erase(zoneName);
          state.j["deleted"].erase(zoneName);
          // A deletion by the user leaves a marked entry, so zoneError() answers
          // CKErrorUserDeletedZone until saveZone() makes the zone anew. Otherwise the zone is
          // simply unknown afterwards.
          if (byUser)
            state.j["zones"][zoneName] = json{{"deletedByUser", true}};
          else
            state.j["zones"].erase(zoneName);
          state.dirty = true;
          error = state.save();
        }
        completion(error);
      },
      [completion](const Error& e) { completion(e); });
}

void CKContainer::saveSubscription(const std::string& zoneName, std::function<void(std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::SaveSubscription,
      [self, zoneName, completion] {
        CK_WITH_STATE(completion)
        if (auto error = state.zoneError(zoneName)) return completion(error);
        // Subscribing again keeps the first subscription ID and writes nothing. The flag is part
        // of the state file, so it holds for all containers on the folder.
        if (!state.j["zones"][zoneName].value("subscribed", false)) {
          state.j["zones"][zoneName]["subscribed"] = true;
          state.j["zones"][zoneName]["subscriptionID"] = newUUIDString();
          state.dirty = true;
        }
        completion(state.save());
      },
      [completion](const Error& e) { completion(e); });
}

void CKContainer::query(const std::string& recordType, const std::string& zoneName, std::optional<CKQueryCursor> cursor,
                        std::function<void(const CKRecord&)> recordFetched,
                        std::function<void(std::optional<CKQueryCursor>, std::optional<Error>)> completion,
                        std::size_t resultsLimit) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::Query,
      [self, recordType, zoneName, cursor, recordFetched, completion, resultsLimit] {
        // The page is copied out under the lock, so that the record callbacks can run after its
        // release.
        std::vector<CKRecord> page;
        std::optional<CKQueryCursor> next;
        {
          CK_WITH_STATE([&](const Error& e) { completion(std::nullopt, e); })
          if (auto error = state.zoneError(zoneName)) return completion(std::nullopt, error);
          // A nonzero limit from the caller wins over the stored page limit. It must be at least
          // 1, because the cursor is made from the last record of a full page.
          const std::size_t limit = std::max<std::size_t>(1, resultsLimit ? resultsLimit : state.pageLimit());
          for (auto& [name, r] : state.records(zoneName).items()) {  // json objects iterate in key order
            if (r.value("type", "") != recordType) continue;
            // Thanks to the key order, the last name delivered is enough to resume from, even if
            // that record has been deleted since.
            if (cursor && name <= cursor->afterRecordName) continue;
            // The cursor is made only once a further match turns up. With limit 2 and records a,
            // b, c it points after b; with just a and b there is none.
            if (page.size() == limit) {
              next = CKQueryCursor{recordType, zoneName, page.back().recordName};
              break;
            }
            page.push_back(state.recordFrom(zoneName, name, r));
          }
        }
        for (const auto& record : page) recordFetched(record);
        completion(next, std::nullopt);
      },
      [completion](const Error& e) { completion(std::nullopt, e); });
}

void CKContainer::fetchZoneChanges(const std::string& zoneName, std::optional<CKServerChangeToken> previousToken,
                                   ZoneChangesCallbacks callbacks) {
  auto self = shared_from_this();
  // Both completions hear of a failure, the zone's first, so a caller waiting on either one gets
  // an answer.
  auto fail = [callbacks](const Error& e) {
    if (callbacks.zoneFetchCompletion) callbacks.zoneFetchCompletion(std::nullopt, false, e);
    if (callbacks.fetchCompletion) callbacks.fetchCompletion(e);
  };
  perform(
      CKOperationKind::FetchZoneChanges,
      [self, zoneName, previousToken, callbacks, fail] {
        std::vector<CKRecord> changed;
        std::vector<std::pair<std::string, std::string>> deleted;
        CKServerChangeToken token;
        {
          CK_WITH_STATE(fail)
          if (auto error = state.zoneError(zoneName)) return fail(*error);
          // Change numbers start at 1, so 0 selects all of the zone's records.
          std::int64_t since = 0;
          if (previousToken) {
            // A malformed token gets the same answer as an expired one; the caller can then start
            // over without a token.
            auto read = readToken(*previousToken, state.epoch(), state.counter());
            if (!read) return fail(CKError(CKErrorChangeTokenExpired, "The change token has expired"));
            since = *read;
          }
          for (auto& [name, r] : state.records(zoneName).items())
            if (r.value("modified", std::int64_t{0}) > since) changed.push_back(state.recordFrom(zoneName, name, r));
          // A caller without a token, or with one from before the first change, has no records to
          // drop, so deletions are left out. A name that exists again is reported as changed, not
          // as deleted.
          if (since > 0)
            for (auto& entry : state.deletions(zoneName))
              if (entry[0].get<std::int64_t>() > since && !state.records(zoneName).contains(entry[1].get<std::string>()))
                deleted.emplace_back(entry[1].get<std::string>(), entry[2].get<std::string>());
          // Made under the same lock as the lists, so a change that comes later has a higher
          // number and falls into the next fetch.
          token = makeToken(state.epoch(), state.counter());
        }
        // Records and deletions are delivered before the token, so a caller that stores the token
        // has already received what it covers.
        for (const auto& record : changed)
          if (callbacks.recordChanged) callbacks.recordChanged(record);
        for (const auto& [name, type] : deleted)
          if (callbacks.recordWithIDWasDeleted) callbacks.recordWithIDWasDeleted(name, type);
        if (callbacks.tokensUpdated) callbacks.tokensUpdated(token);
        if (callbacks.zoneFetchCompletion) callbacks.zoneFetchCompletion(token, false, std::nullopt);
        if (callbacks.fetchCompletion) callbacks.fetchCompletion(std::nullopt);
      },
      fail);
}

void CKContainer::fetchRecords(const std::vector<std::string>& recordNames, const std::string& zoneName,
                               std::function<void(std::map<std::string, CKRecord>, std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::FetchRecords,
      [self, recordNames, zoneName, completion] {
        CK_WITH_STATE([&](const Error& e) { completion({}, e); })
        if (auto error = state.zoneError(zoneName)) return completion({}, error);
        std::map<std::string, CKRecord> found;
        bool missing = false;
        json& recs = state.records(zoneName);
        // A missing name does not fail the others: the completion gets the records found together
        // with CKErrorPartialFailure.
        for (const auto& name : recordNames) {
          if (recs.contains(name))
            found[name] = state.recordFrom(zoneName, name, recs[name]);
          else
            missing = true;
        }
        // The asset files stay readable while the completion runs: the lock keeps writers out.
        completion(std::move(found),
                   missing ? std::optional<Error>(CKError(CKErrorPartialFailure, "Some records were not found"))
                           : std::nullopt);
      },
      [completion](const Error& e) { completion({}, e); });
}

// Saves come first, then deletions, and each record is judged by itself, so a refused one does not
// stop the rest. The state is written once at the end, and the per-record results are reported
// after the lock is released. If the request as a whole fails, only the completion is called.
void CKContainer::modifyRecords(
    std::vector<CKRecord> recordsToSave, std::vector<std::string> recordNamesToDelete, const std::string& zoneName,
    std::function<void(const std::string&, const std::optional<Error>&)> perRecord,
    std::function<void(std::vector<CKRecord>, std::vector<std::string>, std::optional<Error>)> completion) {
  auto self = shared_from_this();
  perform(
      CKOperationKind::ModifyRecords,
      [self, recordsToSave = std::move(recordsToSave), recordNamesToDelete = std::move(recordNamesToDelete),
       zoneName, perRecord, completion]() mutable {
        std::vector<std::pair<std::string, std::optional<Error>>> results;
        std::vector<CKRecord> saved;
        std::vector<std::string> deleted;
        std::optional<Error> operationError;
        bool changed = false;
        {
          CK_WITH_STATE([&](const Error& e) { completion({}, {}, e); })
          if (auto error = state.zoneError(zoneName)) return completion({}, {}, error);
          json& recs = state.records(zoneName);
          std::uint64_t requestBytes = 0;
          for (const auto& record : recordsToSave)
            for (const auto& [key, field] : record.fields) requestBytes += storedSize(field);
          // The limit is for the whole request: going over it refuses all the records to save,
          // though the deletions still go ahead.
          const bool tooLarge = state.requestLimit() && requestBytes > state.requestLimit();
          std::uint64_t used = state.quota() ? state.usedBytes() : 0;
          std::map<std::string, Error> injected;
          {
            LockGuard guard(self->mutex_);
            self->savedCounts_.push_back(recordsToSave.size());
            for (const auto& record : recordsToSave)
              if (auto it = self->recordErrors_.find(record.recordName); it != self->recordErrors_.end()) {
                // An injected error serves a single request, so it is taken out of the container
                // here. It wins over the checks below.
                injected.insert(*it);
                self->recordErrors_.erase(it);
              }
          }
          for (auto& record : recordsToSave) {
            std::optional<Error> error;
            // A record that is not stored must carry an empty tag, and a stored one its current
            // tag. Creating a name that already exists is thus refused as changed, as is updating
            // a record that was deleted meanwhile.
            const std::string current = recs.contains(record.recordName) ? recs[record.recordName].value("tag", "") : "";
            std::uint64_t size = 0;
            for (const auto& [key, field] : record.fields) size += storedSize(field);
            // The old version's bytes are given back before the new ones are counted: with quota
            // 100, used 90, replaced 30 and size 35, the total is 90 - 30 + 35 = 95 and fits. The
            // std::min below keeps the unsigned subtraction from wrapping.
            std::uint64_t replaced = 0;
            if (state.quota() && recs.contains(record.recordName))
              for (const auto& [key, field] : state.recordFrom(zoneName, record.recordName, recs[record.recordName]).fields)
                replaced += storedSize(field);
            if (auto it = injected.find(record.recordName); it != injected.end()) {
              error = it->second;
            } else if (tooLarge) {
              error = CKError(CKErrorLimitExceeded, "The request is too large");
            } else if (record.recordChangeTag != current) {
              error = CKError(CKErrorServerRecordChanged, "The record was changed on the server");
            } else if (state.quota() && used - std::min(used, replaced) + size > state.quota()) {
              error = CKError(CKErrorQuotaExceeded, "The account's storage is full");
            }
            if (!error) {
              json fields = json::object();
              for (auto& [key, field] : record.fields) {
                if (auto* asset = std::get_if<CKAsset>(&field)) {
                  // The asset's content is copied in; the record points at the stored copy.
                  const std::string stored = newUUIDString();
                  // The copy must be made before the old version's files are removed below,
                  // because a record that was fetched and saved back names the very file its old
                  // version owns.
                  auto data = readAsset(*asset, std::numeric_limits<std::uint64_t>::max());
                  if (!data || !writeFileAtomicallyBeneath(state.folder, std::string(kAssetsFolder) + "/" + stored, *data, 0600)) {
                    error = CKError(CKErrorInvalidArguments, "The asset's file cannot be read");
                    break;
                  }
                  asset->fileURL = state.folder + "/" + kAssetsFolder + "/" + stored;
                  asset->accountFolder = state.folder;
                }
                fields[key] = fieldToJson(field, state.folder);
              }
              if (!error) {
                // The old files go only when all the new fields are ready, so a record refused
                // above keeps its stored version and assets.
                if (recs.contains(record.recordName)) state.removeAssetFiles(recs[record.recordName]);
                // A new tag for each save makes copies fetched earlier stale, which the tag check
                // notices. The record handed to the completion carries it and can be saved again.
                record.recordChangeTag = newUUIDString();
                recs[record.recordName] = json{{"type", record.recordType}, {"tag", record.recordChangeTag},
                                               {"modified", state.nextChange()}, {"fields", fields}};
                // Keeps the quota check right for the records still to come in this request.
                used = used - std::min(used, replaced) + size;
                state.changedZones.insert(zoneName);
                saved.push_back(record);
              }
            }
            results.emplace_back(record.recordName, error);
            if (error) operationError = CKError(CKErrorPartialFailure, "Some records failed");
          }
          for (const auto& name : recordNamesToDelete) {
            std::optional<Error> error;
            // A name already removed as a dependent of an earlier deletion gets the unknown item
            // error here, although it is in the deleted list.
            if (!recs.contains(name))
              error = CKError(CKErrorUnknownItem, "The record does not exist");
            else
              state.deleteRecord(zoneName, name, deleted);
            results.emplace_back(name, error);
            if (error) operationError = CKError(CKErrorPartialFailure, "Some records failed");
          }
          changed = !state.changedZones.empty();
          // If the state cannot be written, the completion gets empty lists and no per-record
          // results are sent.
          if (auto error = state.save()) return completion({}, {}, CKError(CKErrorInternalError, error->localizedDescription));
        }
        for (const auto& [name, error] : results)
          if (perRecord) perRecord(name, error);
        completion(std::move(saved), std::move(deleted), operationError);
        // Must stay outside the block above: pushToOthers() takes the folder lock itself and would
        // wait forever for the one held there.
        if (changed) self->pushToOthers(zoneName);
      },
      [completion](const Error& e) { completion({}, {}, e); });
}

void CKContainer::setPushHandler(std::function<void(const std::string&)> handler) {
  LockGuard lock(mutex_);
  pushHandler_ = std::move(handler);
}

void CKContainer::pushToOthers(const std::string& zoneName) {
  {
    FolderLock lock(folder_);
    State state{folder_, {}, false, {}};
    if (!lock.locked() || !state.load()) return;
    if (!state.j["zones"].contains(zoneName) || !state.j["zones"][zoneName].value("subscribed", false)) return;
  }
  // Strong references are gathered under the registry's mutex and used after its release. Handlers
  // are copied out in the same way and run on the main queue, without these mutexes held.
  std::vector<std::shared_ptr<CKContainer>> others;
  {
    Registry& shared = registry();
    LockGuard lock(shared.mutex);
    for (const auto& weak : shared.containers[folder_])
      if (auto other = weak.lock(); other && other.get() != this) others.push_back(other);
  }
  for (const auto& other : others) {
    std::function<void(const std::string&)> handler;
    {
      LockGuard lock(other->mutex_);
      handler = other->pushHandler_;
    }
    if (handler) DispatchQueue::main()->async([handler, zoneName] { handler(zoneName); });
  }
}

void CKContainer::injectError(CKOperationKind kind, Error error) {
  LockGuard lock(mutex_);
  injected_[kind].push_back(std::move(error));
}

// The error waits until a request saves this record; a second one for the same name replaces the
// first.
void CKContainer::injectRecordError(const std::string& recordName, Error error) {
  LockGuard lock(mutex_);
  recordErrors_[recordName] = std::move(error);
}

// Has one entry for each modifyRecords request that got as far as a usable zone, counting the
// records it was asked to save, refused ones included.
std::vector<std::size_t> CKContainer::savedRecordCounts() const {
  LockGuard lock(mutex_);
  return savedCounts_;
}

// The empty block runs after everything queued before it, so returning means those operations are
// done. Push handlers go to the main queue and are not waited for.
void CKContainer::waitForOperations() { queue_->sync([] {}); }

void CKContainer::setNetworkAvailable(bool available) {
  LockGuard lock(mutex_);
  networkAvailable_ = available;
}

void CKContainer::setAccountStatus(CKAccountStatus status) {
  LockGuard lock(mutex_);
  accountStatus_ = status;
}

namespace {
// Works at once on the caller's thread, outside the operation queue, so an operation still waiting
// there will see the new value. Being part of the state file, a setting applies to all containers
// on the folder, unlike injected errors and network availability. If the state cannot be loaded,
// nothing changes.
void updateSetting(const std::string& folder, const std::function<void(json&)>& change) {
  FolderLock lock(folder);
  CKContainer::State state{folder, {}, false, {}};
  if (!lock.locked() || !state.load()) return;
  change(state.j);
  state.dirty = true;
  state.save();
}
}  // namespace

void CKContainer::setQueryPageLimit(std::size_t limit) {
  updateSetting(folder_, [&](json& j) { j["pageLimit"] = limit; });
}
void CKContainer::setRequestSizeLimit(std::uint64_t bytes) {
  updateSetting(folder_, [&](json& j) { j["requestLimit"] = bytes; });
}
void CKContainer::setQuotaBytes(std::uint64_t bytes) {
  updateSetting(folder_, [&](json& j) { j["quota"] = bytes; });
}
// Raising the epoch makes readToken() refuse the tokens given out so far. Records keep their
// change numbers, so a fetch without a token still returns them all.
void CKContainer::expireChangeTokens() {
  updateSetting(folder_, [&](json& j) { j["epoch"] = j.value("epoch", std::int64_t{0}) + 1; });
}

// Calls that ended in an error count too, and a kind not called yet gives 0.
int CKContainer::operationCount(CKOperationKind kind) const {
  LockGuard lock(mutex_);
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace orv
