#pragma once
// The base record of the vault and its class operations.
//
// Records are reference objects shared through std::shared_ptr: the store, the windows and the agent all
// hold the same object, and the store changes it in place on its queue while the main thread reads it.
// Each record therefore guards its fields with its own mutex. Every getter returns a copy taken under
// that mutex and every setter replaces the value under it, so a reader on any thread sees each field
// either before or after a change, never half-written. A change of several fields by the store is seen
// field by field; jsonDictionaryForStore takes one consistent snapshot of all fields. The lock is never
// held while calling out (transliteration, key parsing, the store), so it cannot deadlock.
//
// The record kinds are declared in vault/VTItemKinds.h; include that header to work with records.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/SecretArena.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "vault/VTItemFields.h"
#include "vault/VTRecordMapReader.h"

class VTStore;
class VTItem;
class VTLoginItem;
class VTPasswordItem;
class VTBankCardItem;
class VTBankAccountItem;
class VTIdentificationItem;
class VTSecureNoteItem;
class VTSoftwareLicenseItem;
class VTServerItem;

// Set once at start-up when the user's first preferred language is Japanese: sort titles then use the
// romaji reading instead of the pinyin reading. Never cleared.
extern std::atomic<bool> VTItemPrefersRomajiSorting;

// The exact class of a record.
enum class VTItemKind {
  Base,
  Login,
  Password,
  BankCard,
  BankAccount,
  Identification,
  SecureNote,
  SoftwareLicense,
  Server,
  Placeholder,
};

// An extra named field that a kind's editor offers in otherFields.
struct VTExtraField {
  std::string name;
  std::string label;                       // English text, the key of the localized label
  std::optional<std::string> placeholder;  // English text
  bool alwaysMultipleLines = false;
};

// The class operations of one record class (what the record classes answer as classes). Reached
// statically through each class's classInfo() and, for a record in hand, through item->itemClass().
class VTItemClass {
 public:
  struct Definition {
    std::string className;
    VTItemKind kind = VTItemKind::Base;
    const VTItemClass* superclass = nullptr;
    std::optional<std::string> type;                // the type string; none for the base and placeholder
    std::optional<std::string> defaultNewItemName;  // English text; none for the base and placeholder
    std::vector<std::string> ownFieldNames;         // stored fields added by this class, in declaration order
    std::vector<std::string> csvExcludedFields;     // left out of the CSV list besides the base's exclusions
    std::optional<std::vector<VTExtraField>> extraFields;  // nullopt: inherit the superclass's
    std::map<std::string, std::string> ownGenericClasses;      // array field -> nested record class name
    // A new empty record; in the arena when one is given (see VTMakeItem).
    std::function<std::shared_ptr<VTItem>(const std::shared_ptr<orv::SecretArena>& arena)> make;
  };

  explicit VTItemClass(Definition definition);
  VTItemClass(const VTItemClass&) = delete;
  VTItemClass& operator=(const VTItemClass&) = delete;

  const std::string& className() const { return def_.className; }
  VTItemKind kind() const { return def_.kind; }
  const VTItemClass* superclass() const { return def_.superclass; }
  // True for this class and every class derived from it.
  bool isSubclassOf(const VTItemClass& other) const;

  // The type string ("login", ...); nothing for the base class and the placeholder, which have none.
  const std::optional<std::string>& type() const { return def_.type; }
  // The localized title of a new record ("New Login", ...); nothing for the base class and the placeholder.
  std::optional<std::string> defaultNewItemName() const;
  // Every stored field of the class and its bases, in declaration order (the keys of the record map).
  const std::vector<std::string>& storedFieldNames() const { return storedFieldNames_; }
  // The stored fields sorted by plain comparison, without the fields a CSV export leaves out.
  std::vector<std::string> csvDataFields() const;
  // The extra fields a kind's editor offers (nullopt for kinds without a list), their localized labels,
  // their placeholders (nullopt when no field has one) and whether a field always needs several lines.
  std::optional<std::vector<std::string>> possibleFieldNames() const;
  std::optional<std::map<std::string, std::string>> localizedFieldNameMap() const;
  std::optional<std::map<std::string, std::string>> localizedFieldPlaceholderMap() const;
  bool isFieldAlwaysMultipleLines(std::string_view name) const;
  // Array field name -> class name of its elements ("customFields" -> "VTItemCustomField", ...).
  std::map<std::string, std::string> modelContainerPropertyGenericClass() const;
  // A new empty record of the class, on the heap or (for the records of one load) in an arena.
  std::shared_ptr<VTItem> newItem() const { return def_.make(nullptr); }
  std::shared_ptr<VTItem> newItem(const std::shared_ptr<orv::SecretArena>& arena) const { return def_.make(arena); }

 private:
  const std::optional<std::vector<VTExtraField>>& extraFields() const;

  Definition def_;
  std::vector<std::string> storedFieldNames_;
};

// Declares the class operations of a record class; each one answers for the class it is written in.
#define VT_ITEM_CLASS_OPERATIONS                                                                              \
 public:                                                                                                      \
  static const VTItemClass& classInfo();                                                                      \
  const VTItemClass& itemClass() const override { return classInfo(); }                                       \
  static std::optional<std::string> type() { return classInfo().type(); }                                     \
  static std::optional<std::string> defaultNewItemName() { return classInfo().defaultNewItemName(); }         \
  static std::vector<std::string> csvDataFields() { return classInfo().csvDataFields(); }                     \
  static std::optional<std::vector<std::string>> possibleFieldNames() { return classInfo().possibleFieldNames(); } \
  static std::optional<std::map<std::string, std::string>> localizedFieldNameMap() {                          \
    return classInfo().localizedFieldNameMap();                                                               \
  }                                                                                                           \
  static std::optional<std::map<std::string, std::string>> localizedFieldPlaceholderMap() {                   \
    return classInfo().localizedFieldPlaceholderMap();                                                        \
  }                                                                                                           \
  static bool isFieldAlwaysMultipleLines(std::string_view name) {                                             \
    return classInfo().isFieldAlwaysMultipleLines(name);                                                      \
  }                                                                                                           \
  static std::map<std::string, std::string> modelContainerPropertyGenericClass() {                            \
    return classInfo().modelContainerPropertyGenericClass();                                                  \
  }

// A field read and written under the record's mutex.
#define VT_ITEM_PROPERTY(Type, name, setterName)            \
 public:                                                    \
  Type name() const {                                       \
    orv::LockGuard fieldLock(mutex_);                       \
    return name##_;                                         \
  }                                                         \
  void setterName(Type value) {                             \
    orv::LockGuard fieldLock(mutex_);                       \
    name##_ = std::move(value);                             \
    noteFieldChangeLocked();                                \
  }

// The lower-cased texts of the fields a record's search looks into: those always searched, and those
// searched only when all fields are. Each group is kept as one text, the fields separated by a NUL
// character, with the position where each field starts; a match never spans two fields.
class VTItemSearchTexts {
 public:
  // Adds the field's text lower-cased; nothing for a missing field.
  void add(const std::optional<std::string>& field, bool onlyInAllFields);
  // Adds the field's text as it is, for a field compared without lower-casing.
  void addUnlowered(const std::optional<std::string>& field, bool onlyInAllFields);
  // Whether one of the fields searched contains the (lower-cased) keyword.
  bool contains(const std::string& loweredKeyword, bool inAllFields) const;
  // A group's fields as one text, separated by NUL characters: for a caller that keeps the texts of many
  // records side by side. A keyword without a NUL character matches where it lies within this text.
  std::string_view text(bool allFieldsOnly) const { return allFieldsOnly ? allFieldsOnly_.text : always_.text; }

 private:
  struct Group {
    std::string text;
    std::vector<std::size_t> starts;
    void append(std::string_view field);
    bool contains(std::string_view keyword) const;
  };
  Group always_;
  Group allFieldsOnly_;
};

using VTOptionalString = std::optional<std::string>;

// How a record keeps an optional text field: absent, on the heap, or, for a record a load read, in the
// load's arena (which the record keeps alive), so that the load does not make one heap allocation per
// field. Read out as a VTOptionalString like any other field. Text given up while it lies in the arena is
// wiped at once; the rest of the arena is wiped when the arena goes.
class VTItemText {
 public:
  VTItemText() = default;
  ~VTItemText() { forget(); }
  VTItemText(const VTItemText&) = delete;
  VTItemText& operator=(const VTItemText&) = delete;

  VTItemText& operator=(VTOptionalString text);
  // A copy of the text in the arena (on the heap when there is no arena).
  void assign(std::string_view text, orv::SecretArena* arena);

  explicit operator bool() const { return !std::holds_alternative<std::monostate>(v_); }
  std::optional<std::string_view> view() const;
  operator VTOptionalString() const;
  bool operator==(const VTOptionalString& other) const;

 private:
  void forget();
  std::variant<std::monostate, std::string, std::string_view> v_;
};

using VTOptionalStrings = std::optional<std::vector<std::string>>;

// How a record keeps an optional list of texts (domains, tags): like VTItemText, on the heap or, for a
// record a load read, in the load's arena.
class VTItemTextList {
 public:
  VTItemTextList() = default;
  ~VTItemTextList() { forget(); }
  VTItemTextList(const VTItemTextList&) = delete;
  VTItemTextList& operator=(const VTItemTextList&) = delete;

  VTItemTextList& operator=(VTOptionalStrings list);
  // The string elements of the array, copied into the arena (onto the heap when there is no arena).
  void assign(const VTRecordStrings& values, orv::SecretArena* arena);

  explicit operator bool() const { return !std::holds_alternative<std::monostate>(v_); }
  std::size_t size() const;
  std::string_view operator[](std::size_t index) const;
  operator VTOptionalStrings() const;

 private:
  struct InArena {
    const std::string_view* texts;
    std::size_t count;
  };
  void forget();
  std::variant<std::monostate, std::vector<std::string>, InArena> v_;
};

namespace vt_coding {
// The text under key (copied into the arena when one is given); absent when the key holds no string.
void readText(VTRecordMapReader& map, std::string_view key, VTItemText& field, orv::SecretArena* arena);
inline void putString(orv::Map& map, const char* key, const VTItemText& value) {
  if (auto text = value.view()) map.set(key, std::string(*text));
}
// The string elements of the array under key (copied into the arena when one is given); absent when the key
// holds no array.
void readTextList(VTRecordMapReader& map, std::string_view key, VTItemTextList& field, orv::SecretArena* arena);
void putStringArray(orv::Map& map, const char* key, const VTItemTextList& value);
}  // namespace vt_coding

using VTOptionalCustomFields = std::optional<std::vector<VTItemCustomField>>;
using VTOptionalAttachments = std::optional<std::vector<VTAttachment>>;
using VTOptionalStringMap = std::optional<orv::Map>;  // values are strings

class VTItem : public std::enable_shared_from_this<VTItem> {
 public:
  VTItem() = default;
  virtual ~VTItem() = default;
  VTItem(const VTItem&) = delete;
  VTItem& operator=(const VTItem&) = delete;

  // ---- Class operations (of the base; each kind declares its own through VT_ITEM_CLASS_OPERATIONS)
  static const VTItemClass& classInfo();
  virtual const VTItemClass& itemClass() const { return classInfo(); }
  static std::optional<std::string> type() { return classInfo().type(); }  // nothing: the base has no type
  static std::optional<std::string> defaultNewItemName() { return classInfo().defaultNewItemName(); }
  static std::vector<std::string> csvDataFields() { return classInfo().csvDataFields(); }
  static std::optional<std::vector<std::string>> possibleFieldNames() { return std::nullopt; }
  static std::optional<std::map<std::string, std::string>> localizedFieldNameMap() { return std::nullopt; }
  static std::optional<std::map<std::string, std::string>> localizedFieldPlaceholderMap() { return std::nullopt; }
  static bool isFieldAlwaysMultipleLines(std::string_view) { return false; }
  static std::map<std::string, std::string> modelContainerPropertyGenericClass() {
    return classInfo().modelContainerPropertyGenericClass();
  }

  // A record of the kind named by the map's "_type" (compared exactly). Any other "_type", or none, gives
  // a VTPlaceholderItem that keeps the map unchanged and writes it back unchanged. Never null.
  // With an arena, the record object is made in it (a load's records share one).
  static std::shared_ptr<VTItem> deserializeFromDictionary(const orv::Map& map,
                                                           const std::shared_ptr<orv::SecretArena>& arena = nullptr);
  // The same from a record map's MessagePack encoding (an entry of "Trunk"). Bytes exactly as the writer
  // writes them are read in place, without decoding them into values, and the record keeps them as its
  // encoding (storeEncoding), so that the first write after the read encodes only what changed since; any
  // other encoding is decoded and read as deserializeFromDictionary reads the map. A malformed encoding is
  // an error; one that holds no map gives no record (nullptr).
  static orv::Result<std::shared_ptr<VTItem>> deserializeFromEncoding(
      orv::ByteView encoding, const std::shared_ptr<orv::SecretArena>& arena = nullptr);
  // The metadata block of a UUID text: the sum of its 16 bytes modulo 64. A text that is not a UUID
  // (and a missing UUID) always lies in block 0.
  static std::int32_t blockNumberForUUID(std::string_view uuid);

  // ---- Instance operations
  using LoginBlock = std::function<void(VTLoginItem&)>;
  using PasswordBlock = std::function<void(VTPasswordItem&)>;
  using BankCardBlock = std::function<void(VTBankCardItem&)>;
  using BankAccountBlock = std::function<void(VTBankAccountItem&)>;
  using IdentificationBlock = std::function<void(VTIdentificationItem&)>;
  using SecureNoteBlock = std::function<void(VTSecureNoteItem&)>;
  using SoftwareLicenseBlock = std::function<void(VTSoftwareLicenseItem&)>;
  using ServerBlock = std::function<void(VTServerItem&)>;
  // Runs the one block (when given) whose kind is exactly the record's class; a login runs only the
  // login block, a placeholder none.
  void typeDispatchLoginItem(const LoginBlock& login, const PasswordBlock& password, const BankCardBlock& creditCard,
                             const BankAccountBlock& bankAccount, const IdentificationBlock& identification,
                             const SecureNoteBlock& secureNote, const SoftwareLicenseBlock& softwareLicense,
                             const ServerBlock& server);

  // True for the same object, or for a record of exactly the same class with an equal record map.
  bool isEqual(const VTItem* other) const;
  // True when the two record maps are equal, whatever the classes.
  bool isEqualToItem(const VTItem* other) const;

  // The type string of the record's class (a "_type" read from a map is not kept); nothing for a
  // placeholder.
  std::optional<std::string> _type() const { return itemClass().type(); }

  // The sort key: the romaji reading when VTItemPrefersRomajiSorting is set, else the pinyin reading,
  // else the title itself.
  std::optional<std::string> titleForSorting() const;
  // titleForSorting in the form the title comparator compares (VTCaseInsensitiveSortKey, with an empty
  // text for no title). Cached until the title changes.
  std::shared_ptr<const std::string> titleSortKey() const;
  // The title in pinyin without tone marks; nullopt when it holds no Han character. Cached until the
  // title changes.
  std::optional<std::string> titleInPinyin() const;
  // The title in romaji; nullopt when it holds no Han, Hiragana or Katakana character or reads as empty.
  std::optional<std::string> titleInJapaneseRomajiPinyin() const;

  // A short text for logs: the class and the UUID. It never shows field values, which hold secrets.
  std::string description() const;

  // Whether one keyword (lower-cased, as a substring) is found in the record's searched fields; an empty
  // keyword matches nothing. Without all fields only the kind's always-searched fields, the title, its
  // pinyin reading and the tags are searched.
  virtual bool matchsSearchKeyword(const std::string& keyword, bool inAllFields) const;
  bool matchsSearchKeyword(const std::string& keyword) const { return matchsSearchKeyword(keyword, false); }
  // True only when every keyword matches; an empty list matches nothing.
  bool matchsSearchKeywords(const std::vector<std::string>& keywords, bool inAllFields) const;
  // Builds the search texts now (they are otherwise built by the first search after a change), so that a
  // list can prepare its items while the user is not typing.
  void prepareForSearch() const;
  // For a caller that keeps the search texts across searches (a list, between keystrokes): the texts with
  // the change count they are current for, and whether the record is unchanged since a count, asked
  // without the record's lock.
  struct SearchTextsSnapshot {
    std::shared_ptr<const VTItemSearchTexts> texts;
    std::uint64_t changeCount = 0;
  };
  SearchTextsSnapshot searchTextsSnapshot() const;
  bool isUnchangedSince(std::uint64_t changeCount) const {
    return changeCount_.load(std::memory_order_acquire) == changeCount;
  }
  // A count that moves on with every change of any record (the sum of per-thread counts, so that records
  // changed on many threads at once do not contend for one): records whose change counts were read after
  // it was taken are all unchanged for as long as it stays the same, which one call tells without a look at
  // each of them.
  static std::uint64_t changesOfAllRecords();
  // matchsSearchKeywords over kept texts, with keywords already lower-cased (none of them empty).
  static bool textsMatchLoweredKeywords(const VTItemSearchTexts& texts, const std::vector<std::string>& keywords,
                                        bool inAllFields);

  // The metadata block that holds the record, recomputed whenever uuid is set.
  std::int32_t blockNumber() const;
  // Set by the store when it removes the record.
  bool deleted() const;
  void setDeleted(bool deleted);
  // Appends the tag unless an equal one is present.
  void addTag(const std::string& tag);
  // The store that holds the record (weak); null outside a store.
  std::shared_ptr<VTStore> store() const;
  void setStore(std::weak_ptr<VTStore> store);

  // The record map: every stored field under its name, "_type" the class's type string; integer and
  // boolean fields always present, unset strings, arrays and maps left out.
  virtual orv::Map jsonDictionaryForStore() const;
  // jsonDictionaryForStore encoded as MessagePack, kept until the record next changes, so that writing a
  // block or the trunk encodes only the records changed since; nullptr when the map has no MessagePack form.
  // The bytes lie on the heap or, for a record a load read in place, in the load's arena; either way they are
  // wiped when they go.
  std::shared_ptr<const orv::ByteView> storeEncoding() const;
  // Whether storeEncoding has bytes kept for the record as it is now, so that the next write does not encode it.
  bool keepsEncoding() const;
  // Asks the processor ahead for what blockNumber and storeEncoding read of the record; reads nothing.
  void prefetchForBlockWrite() const {
    __builtin_prefetch(&mutex_);
    __builtin_prefetch(&storeEncodingChangeCount_);
  }
  // Copies every stored field of another record of exactly the same class into this one, so that this
  // object keeps its identity for everyone holding it. Another class throws
  // std::invalid_argument("Merge from an instance of unkown class").
  void mergeAllPropertiesFrom(const VTItem& other);

  // ---- Stored fields
  VTOptionalString uuid() const;
  void setUuid(VTOptionalString uuid);  // also sets blockNumber
  VT_ITEM_PROPERTY(VTOptionalString, importSourceUUID, setImportSourceUUID)
  VTOptionalString title() const;
  void setTitle(VTOptionalString title);  // also forgets both cached readings
  VT_ITEM_PROPERTY(VTOptionalString, notes, setNotes)
  VT_ITEM_PROPERTY(std::int64_t, createdAt, setCreatedAt)
  VT_ITEM_PROPERTY(std::int64_t, updatedAt, setUpdatedAt)
  VT_ITEM_PROPERTY(bool, archived, setArchived)
  VT_ITEM_PROPERTY(std::int32_t, favIdx, setFavIdx)
  VT_ITEM_PROPERTY(VTOptionalCustomFields, customFields, setCustomFields)
  VT_ITEM_PROPERTY(VTOptionalAttachments, attachments, setAttachments)
  VT_ITEM_PROPERTY(VTOptionalStrings, tags, setTags)
  VT_ITEM_PROPERTY(VTOptionalString, iconUUID, setIconUUID)
  VT_ITEM_PROPERTY(std::int32_t, securityLevel, setSecurityLevel)  // -1 Convenient, 0 Moderate, 1 High
  VT_ITEM_PROPERTY(VTOptionalStringMap, otherFields, setOtherFields)

 protected:
  // Write or read this class's stored fields; called with mutex_ held. readFields assigns every field
  // (a missing key gives the field's default).
  virtual void writeFields(orv::Map& map) const REQUIRES(mutex_);
  // arena: where the texts read go (a load's arena), or null for the heap.
  virtual void readFields(VTRecordMapReader& map, orv::SecretArena* arena) REQUIRES(mutex_);
  // Adds the texts of the kind's own searched fields (read through the getters).
  virtual void addKindSearchTexts(VTItemSearchTexts& texts) const {}
  // Every change of a stored field calls this with the mutex held, so that the cached search texts are
  // built anew.
  void noteFieldChangeLocked() REQUIRES(mutex_) {
    changeCount_.fetch_add(1, std::memory_order_acq_rel);
    noteAnyRecordChanged();
  }

  mutable orv::Mutex mutex_;

 private:
  // Transient state, never in the record map. What writing a block reads of each of its thousand records,
  // which are seldom in the cache, lies beside the mutex, so that the lock and these reads fall on one or two
  // adjacent cache lines of the record.
  // The block number: written with the uuid under mutex_, read without it, as writing a block asks every
  // record of the block for it and the lock of each would cost more than the read.
  std::atomic<std::int32_t> blockNumber_{0};
  // Bumped by every field change (with the mutex held), so stale search texts are not kept; read without it
  // by isUnchangedSince.
  std::atomic<std::uint64_t> changeCount_{0};
  mutable std::shared_ptr<const orv::ByteView> storeEncoding_ GUARDED_BY(mutex_);
  mutable std::uint64_t storeEncodingChangeCount_ GUARDED_BY(mutex_) = 0;  // changeCount_ when storeEncoding_ was made

  // The search texts, built on the first search after a change and shared until the next one.
  std::shared_ptr<const VTItemSearchTexts> searchTexts() const;
  void addBaseSearchTexts(VTItemSearchTexts& texts) const;
  void resetReadingsLocked() REQUIRES(mutex_);
  // The encoding the record was just read from, kept as its storeEncoding (copied into the arena when one
  // is given).
  void keepEncodingLocked(orv::ByteView encoding, const std::shared_ptr<orv::SecretArena>& arena) REQUIRES(mutex_);

  VTItemText uuid_ GUARDED_BY(mutex_);
  VTItemText importSourceUUID_ GUARDED_BY(mutex_);
  VTItemText title_ GUARDED_BY(mutex_);
  VTItemText notes_ GUARDED_BY(mutex_);
  std::int64_t createdAt_ GUARDED_BY(mutex_) = 0;
  std::int64_t updatedAt_ GUARDED_BY(mutex_) = 0;
  bool archived_ GUARDED_BY(mutex_) = false;
  std::int32_t favIdx_ GUARDED_BY(mutex_) = 0;
  VTOptionalCustomFields customFields_ GUARDED_BY(mutex_);
  VTOptionalAttachments attachments_ GUARDED_BY(mutex_);
  VTItemTextList tags_ GUARDED_BY(mutex_);
  VTItemText iconUUID_ GUARDED_BY(mutex_);
  std::int32_t securityLevel_ GUARDED_BY(mutex_) = 0;
  VTOptionalStringMap otherFields_ GUARDED_BY(mutex_);

  static void noteAnyRecordChanged();

  bool deleted_ GUARDED_BY(mutex_) = false;
  std::weak_ptr<VTStore> store_ GUARDED_BY(mutex_);
  // Each reading: nullopt = not computed yet; a nullopt inside = known to be absent.
  mutable std::optional<std::optional<std::string>> pinyinReading_ GUARDED_BY(mutex_);
  mutable std::optional<std::optional<std::string>> romajiReading_ GUARDED_BY(mutex_);
  std::uint64_t titleGeneration_ GUARDED_BY(mutex_) = 0;  // bumped by every title change, so a stale reading is not cached
  mutable std::shared_ptr<const std::string> titleSortKey_ GUARDED_BY(mutex_);
  mutable std::uint64_t titleSortKeyGeneration_ GUARDED_BY(mutex_) = 0;  // titleGeneration_ when titleSortKey_ was made
  mutable bool titleSortKeyRomaji_ GUARDED_BY(mutex_) = false;           // the reading titleSortKey_ was made with
  mutable std::shared_ptr<const VTItemSearchTexts> searchTexts_ GUARDED_BY(mutex_);
  mutable std::uint64_t searchTextsChangeCount_ GUARDED_BY(mutex_) = 0;  // changeCount_ when searchTexts_ was built
};

// The maker of a record class: the record on the heap, or in the arena when one is given (the record then
// keeps the arena alive).
template <typename T>
std::shared_ptr<VTItem> VTMakeItem(const std::shared_ptr<orv::SecretArena>& arena) {
  if (arena) return std::allocate_shared<T>(orv::SecretArenaAllocator<T>(arena));
  return std::make_shared<T>();
}
