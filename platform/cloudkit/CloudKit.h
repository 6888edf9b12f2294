#pragma once
// CloudKit on Linux: a local emulation of the service the CloudKit syncer talks to. One folder holds one
// account's private database (a state file written atomically under an flock on the folder, plus one
// file per stored asset), so every container over one folder is one more device of that account, also
// in another process.
//
// What it keeps: record zones (saved, fetched, deleted; a zone deleted by the user answers 28 until it is
// saved again), zone subscriptions (a change pushes a silent notification to the other containers of this
// process that use the folder and subscribed to the zone), records with typed fields, change tags and
// delete-self references, assets as files, a change history per zone behind the change tokens (tokens
// from before expireChangeTokens answer 21).
//
// Every operation completes asynchronously on the container's own serial queue (the "CloudKit callback
// thread"), as CloudKit's operations do. Tests inject errors per operation kind, switch the network off
// (3), limit the request size (27 per record) and the quota (25 per record).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/ThreadAnnotations.h"

namespace orv {

inline constexpr const char* kCKErrorDomain = "CKErrorDomain";
enum CKErrorCode : long {
  CKErrorInternalError = 1,
  CKErrorPartialFailure = 2,
  CKErrorNetworkUnavailable = 3,
  CKErrorNetworkFailure = 4,
  CKErrorUnknownItem = 11,
  CKErrorInvalidArguments = 12,
  CKErrorServerRecordChanged = 14,
  CKErrorChangeTokenExpired = 21,
  CKErrorQuotaExceeded = 25,
  CKErrorZoneNotFound = 26,
  CKErrorLimitExceeded = 27,
  CKErrorUserDeletedZone = 28,
};
Error CKError(long code, std::string text = {});

enum class CKAccountStatus { CouldNotDetermine = 0, Available = 1, Restricted = 2, NoAccount = 3 };
enum class CKReferenceAction { None = 0, DeleteSelf = 1 };

struct CKReference {
  std::string recordName;
  CKReferenceAction action = CKReferenceAction::None;
  bool operator==(const CKReference&) const = default;
};
// An asset: a local file. When saved, the file's content is copied into the database; fetched records
// point at the stored copy.
struct CKAsset {
  std::string fileURL;
  // For an asset of the account (fetched): the account's folder, below which fileURL lies; empty for a file
  // of this machine handed in to be saved.
  std::string accountFolder;
  bool operator==(const CKAsset&) const = default;
};
// The asset's content; an asset of the account is read without following a link below the account's folder,
// which anyone may have filled. A file over maximumSize is refused (EFBIG) before it is read.
Result<Bytes> readAsset(const CKAsset& asset, std::uint64_t maximumSize);
using CKValue = std::variant<std::int64_t, std::string, Bytes, CKReference, CKAsset>;

struct CKRecord {
  std::string recordType;
  std::string recordName;  // CKRecord.recordID.recordName
  std::string zoneName;
  std::string recordChangeTag;  // empty until the server saved the record
  std::map<std::string, CKValue> fields;

  // A new record; an empty name gets a random one, as the platform chooses it.
  static CKRecord make(std::string recordType, std::string recordName, std::string zoneName);

  const CKValue* find(const std::string& key) const;
  void set(const std::string& key, CKValue value) { fields[key] = std::move(value); }
  void remove(const std::string& key) { fields.erase(key); }
  std::optional<std::int64_t> integer(const std::string& key) const;
  const Bytes* bytes(const std::string& key) const;
  const std::string* string(const std::string& key) const;
  const CKReference* reference(const std::string& key) const;
  const CKAsset* asset(const std::string& key) const;
};

// The server change token: opaque to callers, kept as bytes.
using CKServerChangeToken = Bytes;

// A query cursor: where the next page of a query starts.
struct CKQueryCursor {
  std::string recordType;
  std::string zoneName;
  std::string afterRecordName;
};

enum class CKOperationKind { AccountStatus, SaveZone, FetchZone, DeleteZone, SaveSubscription, Query,
                             FetchZoneChanges, FetchRecords, ModifyRecords };

class CKContainer : public std::enable_shared_from_this<CKContainer> {
 public:
  // A container (one device) over the account folder; the folder is created 0700.
  static std::shared_ptr<CKContainer> create(const std::string& accountFolder, std::string identifier);
  ~CKContainer();

  const std::string& containerIdentifier() const { return identifier_; }
  const std::string& accountFolder() const { return folder_; }

  // ---- Operations. Each completion runs later on the container's queue. ----
  void accountStatus(std::function<void(CKAccountStatus, std::optional<Error>)> completion);

  void saveZone(const std::string& zoneName, std::function<void(std::optional<Error>)> completion);
  // Found zone names, and an error: 26 for a zone that does not exist, 28 for one the user deleted.
  void fetchZone(const std::string& zoneName,
                 std::function<void(std::vector<std::string> zones, std::optional<Error>)> completion);
  // byUser: as the user deletes it in the system settings (later operations on it answer 28).
  void deleteZone(const std::string& zoneName, bool byUser, std::function<void(std::optional<Error>)> completion);

  // A record-zone subscription asking for silent pushes; its identifier is chosen here.
  void saveSubscription(const std::string& zoneName, std::function<void(std::optional<Error>)> completion);

  // Records of the type in the zone, by name, at most resultsLimit (0: the container's page limit) per
  // call; the completion gives a cursor when more remain.
  void query(const std::string& recordType, const std::string& zoneName, std::optional<CKQueryCursor> cursor,
             std::function<void(const CKRecord&)> recordFetched,
             std::function<void(std::optional<CKQueryCursor>, std::optional<Error>)> completion,
             std::size_t resultsLimit = 0);

  struct ZoneChangesCallbacks {
    std::function<void(const CKRecord&)> recordChanged;
    std::function<void(const std::string& recordName, const std::string& recordType)> recordWithIDWasDeleted;
    std::function<void(const CKServerChangeToken&)> tokensUpdated;
    // token (none after an error), more coming, error
    std::function<void(std::optional<CKServerChangeToken>, bool, std::optional<Error>)> zoneFetchCompletion;
    std::function<void(std::optional<Error>)> fetchCompletion;
  };
  // The zone's changes since the token (all records without one).
  void fetchZoneChanges(const std::string& zoneName, std::optional<CKServerChangeToken> previousToken,
                        ZoneChangesCallbacks callbacks);

  // Records by name. Missing ones are left out and make the error a partial failure (2).
  void fetchRecords(const std::vector<std::string>& recordNames, const std::string& zoneName,
                    std::function<void(std::map<std::string, CKRecord>, std::optional<Error>)> completion);

  // Saves and deletes (not atomic: each record stands alone). A save must carry the server's current
  // change tag (none for a new record), else it fails with 14. Deleting a missing record fails with 11.
  // Deleting a record also deletes the records that reference it with delete-self. Any per-record
  // failure makes the operation's error a partial failure (2).
  void modifyRecords(std::vector<CKRecord> recordsToSave, std::vector<std::string> recordNamesToDelete,
                     const std::string& zoneName,
                     std::function<void(const std::string& recordName, const std::optional<Error>&)> perRecord,
                     std::function<void(std::vector<CKRecord> saved, std::vector<std::string> deleted,
                                        std::optional<Error>)> completion);

  // ---- The device's push channel. Pushes come on the main queue. ----
  void setPushHandler(std::function<void(const std::string& zoneName)> handler);

  // ---- Test controls. ----
  // The next operation of the kind fails with the error (a queue of errors per kind).
  void injectError(CKOperationKind kind, Error error);
  // The next modification that touches the record answers it with the error.
  void injectRecordError(const std::string& recordName, Error error);
  // Off: every operation fails with 3 (network unavailable).
  void setNetworkAvailable(bool available);
  void setAccountStatus(CKAccountStatus status);
  // Account-wide, kept in the folder: the page limit of queries (default 100), the largest request a
  // modification takes in bytes (0: none; above it every record fails with 27), the quota in bytes of
  // stored content (0: none; a save above it fails with 25), and the expiry of every token handed out.
  void setQueryPageLimit(std::size_t limit);
  void setRequestSizeLimit(std::uint64_t bytes);
  void setQuotaBytes(std::uint64_t bytes);
  void expireChangeTokens();
  // Operations run so far, per kind; the number of records each modification was asked to save.
  int operationCount(CKOperationKind kind) const;
  std::vector<std::size_t> savedRecordCounts() const;
  // Returns once every operation handed to the container before the call has completed.
  void waitForOperations();

  struct State;

 private:
  CKContainer(std::string folder, std::string identifier);
  // Runs the body on the queue unless an injected or network error answers first.
  void perform(CKOperationKind kind, std::function<void()> body, std::function<void(const Error&)> fail);
  void pushToOthers(const std::string& zoneName);

  const std::string folder_;
  const std::string identifier_;
  const std::shared_ptr<DispatchQueue> queue_;
  mutable Mutex mutex_;  // the fields below
  std::map<CKOperationKind, std::vector<Error>> injected_ GUARDED_BY(mutex_);
  std::map<CKOperationKind, int> counts_ GUARDED_BY(mutex_);
  std::map<std::string, Error> recordErrors_ GUARDED_BY(mutex_);
  std::vector<std::size_t> savedCounts_ GUARDED_BY(mutex_);
  bool networkAvailable_ GUARDED_BY(mutex_) = true;
  CKAccountStatus accountStatus_ GUARDED_BY(mutex_) = CKAccountStatus::Available;
  std::function<void(const std::string&)> pushHandler_ GUARDED_BY(mutex_);
};

namespace detail {
// Whether a state file's text has the shape the emulation reads (the fuzz harness's entry).
bool cloudKitStateIsValid(const std::uint8_t* data, std::size_t size);
}  // namespace detail

}  // namespace orv
