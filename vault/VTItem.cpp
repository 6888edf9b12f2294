/*
 * Implements the base record: class descriptors, text storage, decoding and encoding, comparison,
 * and the sort and search caches. On reading, the "_type" string picks a class, that class makes
 * an empty record, and readFields fills it under the record's mutex. Changes to stored fields go
 * through noteFieldChangeLocked; the kept encoding and search texts remember the change count they
 * were made at and are used only while it still matches. Title readings and the sort key rely on a
 * title generation in the same way. Derived values are computed with the mutex released and kept
 * only if the count has not moved meanwhile.
 */
#include "vault/VTItem.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kit/QNLogger.h"
#include "kit/QNMessagePack.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemComparators.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecordMapCoding.h"
#include "vault/VTSortTitle.h"
#include "platform/foundation/NoDestructor.h"

using namespace vt_coding;

// Selects romaji instead of pinyin readings for sorting. titleSortKey remembers the setting a key
// was made under, so flipping this outdates kept keys without touching any record.
std::atomic<bool> VTItemPrefersRomajiSorting{false};

namespace {

constexpr const char* kUuid = "uuid";
constexpr const char* kImportSourceUUID = "importSourceUUID";
constexpr const char* kTitle = "title";
constexpr const char* kNotes = "notes";
constexpr const char* kCreatedAt = "createdAt";
constexpr const char* kUpdatedAt = "updatedAt";
constexpr const char* kArchived = "archived";
constexpr const char* kFavIdx = "favIdx";
constexpr const char* kType = "_type";
constexpr const char* kCustomFields = "customFields";
constexpr const char* kAttachments = "attachments";
constexpr const char* kTags = "tags";
constexpr const char* kIconUUID = "iconUUID";
constexpr const char* kSecurityLevel = "securityLevel";
constexpr const char* kOtherFields = "otherFields";

constexpr const char* kLogModule = "VTItem";
constexpr const char* kMergeUnknownClass = "Merge from an instance of unkown class";

// Fields that no CSV export carries, whatever the kind.
const std::vector<std::string>& csvBaseExclusions() {
  static const orv::NoDestructor<std::vector<std::string>> fields(std::vector<std::string>{kType,          kArchived,    kFavIdx,       kImportSourceUUID,
                                                  kSecurityLevel, kUuid,        kAttachments,  kCustomFields,
                                                  kIconUUID});
  return *fields;
}

// Map equality as dictionaries compare: the order of keys does not matter, and whole numbers compare by
// value whatever integer form they were read in.
bool valuesEqual(const orv::Value& a, const orv::Value& b);

// With equal sizes, finding each key of a in b is enough, so b needs no pass of its own.
bool mapsEqual(const orv::Map& a, const orv::Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const orv::Value* other = b.find(key);
    if (!other || !valuesEqual(value, *other)) return false;
  }
  return true;
}

bool valuesEqual(const orv::Value& a, const orv::Value& b) {
  if (a.isInteger() && b.isInteger()) {
    if (a.type() == b.type()) return a == b;
    const orv::Value& s = a.type() == orv::Value::Type::Integer ? a : b;
    const orv::Value& u = a.type() == orv::Value::Type::Integer ? b : a;
    // Signed 5 equals unsigned 5. The sign test has to come before the cast, which would turn -1
    // into 18446744073709551615 and make it equal to that unsigned number.
    return s.toInt() >= 0 && static_cast<std::uint64_t>(s.toInt()) == u.toUInt();
  }
  if (a.isMap() && b.isMap()) return mapsEqual(a.map(), b.map());
  // Arrays are walked element by element, and order counts here. Comparing them with == instead
  // would lose the lenient integer rule for numbers nested inside.
  if (a.isArray() && b.isArray()) {
    const auto& x = a.array();
    const auto& y = b.array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!valuesEqual(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Exact type strings in the order they are tried, with the class each selects.
const std::vector<const VTItemClass*>& registry() {
  // VTPlaceholderItem is not listed: deserializeFromDictionary falls back to it when no type
  // string here matches.
  static const orv::NoDestructor<std::vector<const VTItemClass*>> classes(std::vector<const VTItemClass*>{
      &VTLoginItem::classInfo(),          &VTBankCardItem::classInfo(),   &VTIdentificationItem::classInfo(),
      &VTSecureNoteItem::classInfo(),     &VTPasswordItem::classInfo(),   &VTSoftwareLicenseItem::classInfo(),
      &VTBankAccountItem::classInfo(),    &VTServerItem::classInfo(),
  });
  return *classes;
}

// "Unknown type: %@" names the map by its type and UUID only: its other values may be secrets.
void VTItemLogUnknownType(const orv::Map& map) {
  orv::Map identity;
  if (const orv::Value* type = map.find(kType)) identity.set(kType, *type);
  if (const orv::Value* uuid = map.find(kUuid)) identity.set(kUuid, *uuid);
  QN_log(kLogModule, "Unknown type: %s", orv::Value(identity).debugDescription().c_str());
}

}  // namespace

// ---- VTItemClass

VTItemClass::VTItemClass(Definition definition) : def_(std::move(definition)) {
  // The superclass's names are copied now, ahead of the class's own, so its descriptor must be
  // complete before this one is built.
  if (def_.superclass) storedFieldNames_ = def_.superclass->storedFieldNames();
  storedFieldNames_.insert(storedFieldNames_.end(), def_.ownFieldNames.begin(), def_.ownFieldNames.end());
}

bool VTItemClass::isSubclassOf(const VTItemClass& other) const {
  // Descriptors are compared by address, which works because classInfo() hands out one object per
  // class. A class counts as a subclass of itself.
  for (const VTItemClass* c = this; c; c = c->superclass()) {
    if (c == &other) return true;
  }
  return false;
}

std::optional<std::string> VTItemClass::defaultNewItemName() const {
  if (!def_.defaultNewItemName) return std::nullopt;
  return VTItemLocalizedString(*def_.defaultNewItemName);
}

// Takes the stored names and drops the base exclusions and those of the class and its ancestors,
// then sorts by byte value. For VTItem itself, 15 stored names less 9 exclusions leave createdAt,
// notes, otherFields, tags, title and updatedAt.
std::vector<std::string> VTItemClass::csvDataFields() const {
  std::vector<std::string> excluded = csvBaseExclusions();
  for (const VTItemClass* c = this; c; c = c->superclass()) {
    excluded.insert(excluded.end(), c->def_.csvExcludedFields.begin(), c->def_.csvExcludedFields.end());
  }
  std::vector<std::string> fields;
  for (const auto& name : storedFieldNames_) {
    if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) fields.push_back(name);
  }
  std::sort(fields.begin(), fields.end());
  return fields;
}

// The nearest class that defines a list wins as a whole; lists are not merged up the chain. A
// subclass that sets an empty list therefore hides its parent's.
const std::optional<std::vector<VTExtraField>>& VTItemClass::extraFields() const {
  for (const VTItemClass* c = this; c; c = c->superclass()) {
    if (c->def_.extraFields) return c->def_.extraFields;
  }
  // The result is a reference, so the answer for "no list" has to outlive the call as well.
  static const orv::NoDestructor<std::optional<std::vector<VTExtraField>>> none;
  return *none;
}

std::optional<std::vector<std::string>> VTItemClass::possibleFieldNames() const {
  const auto& extra = extraFields();
  if (!extra) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& field : *extra) names.push_back(field.name);
  return names;
}

std::optional<std::map<std::string, std::string>> VTItemClass::localizedFieldNameMap() const {
  const auto& extra = extraFields();
  if (!extra) return std::nullopt;
  std::map<std::string, std::string> labels;
  for (const auto& field : *extra) labels[field.name] = VTItemLocalizedString(field.label);
  return labels;
}

std::optional<std::map<std::string, std::string>> VTItemClass::localizedFieldPlaceholderMap() const {
  const auto& extra = extraFields();
  if (!extra) return std::nullopt;
  std::map<std::string, std::string> placeholders;
  for (const auto& field : *extra) {
    if (field.placeholder) placeholders[field.name] = VTItemLocalizedString(*field.placeholder);
  }
  // Unlike the label map, an empty result becomes nullopt, so callers see no difference between no
  // field list and a list without placeholders.
  if (placeholders.empty()) return std::nullopt;
  return placeholders;
}

bool VTItemClass::isFieldAlwaysMultipleLines(std::string_view name) const {
  const auto& extra = extraFields();
  if (!extra) return false;
  for (const auto& field : *extra) {
    if (field.name == name) return field.alwaysMultipleLines;
  }
  return false;
}

std::map<std::string, std::string> VTItemClass::modelContainerPropertyGenericClass() const {
  std::map<std::string, std::string> classes;
  for (const VTItemClass* c = this; c; c = c->superclass()) {
    // emplace leaves an existing key alone, and the walk starts at this class, so a subclass's
    // entry beats an ancestor's for the same field.
    for (const auto& [field, className] : c->def_.ownGenericClasses) classes.emplace(field, className);
  }
  return classes;
}

// ---- VTItemText

namespace {
// Text in the arena is the record's own (the arena is written nowhere else): wiped as soon as it is given up.
void wipeArenaText(std::string_view text) { orv::wipeBytes(const_cast<char*>(text.data()), text.size()); }
}  // namespace

VTItemText& VTItemText::operator=(VTOptionalString text) {
  // The parameter is a copy of its own, so wiping the old text first is harmless even when the new
  // value was converted from this same field.
  forget();
  if (text) v_.emplace<std::string>(std::move(*text));
  return *this;
}

// Stores a copy of the text, on the heap without an arena and in the arena with one. The view must
// not point into this field's current text, because forget() gives that up before the copy is
// made.
void VTItemText::assign(std::string_view text, orv::SecretArena* arena) {
  forget();
  if (!arena) {
    v_.emplace<std::string>(text);
    return;
  }
  v_.emplace<std::string_view>(arena->copy(text));
}

// The view borrows the field's storage and is good only until the next assignment or forget(). An
// empty text yields an empty view, not nullopt.
std::optional<std::string_view> VTItemText::view() const {
  if (const auto* heap = std::get_if<std::string>(&v_)) return std::string_view(*heap);
  if (const auto* inArena = std::get_if<std::string_view>(&v_)) return *inArena;
  return std::nullopt;
}

VTItemText::operator VTOptionalString() const {
  if (auto text = view()) return std::string(*text);
  return std::nullopt;
}

// Absent equals only absent: a present empty string is a value and differs from nullopt.
bool VTItemText::operator==(const VTOptionalString& other) const {
  auto text = view();
  return text ? other && *text == *other : !other;
}

// Arena text is overwritten before the view to it is dropped, as afterwards the field no longer
// knows where it lies. The field ends up absent, which is the state assign and operator= start
// from.
void VTItemText::forget() {
  if (auto* inArena = std::get_if<std::string_view>(&v_)) wipeArenaText(*inArena);
  v_.emplace<std::monostate>();
}

// A key that is missing clears the field rather than leaving it, so reading into a record that
// already has values keeps nothing of the old ones.
void vt_coding::readText(VTRecordMapReader& map, std::string_view key, VTItemText& field, orv::SecretArena* arena) {
  if (auto text = map.string(key)) {
    field.assign(*text, arena);
  } else {
    field = std::nullopt;
  }
}

// ---- VTItemTextList

VTItemTextList& VTItemTextList::operator=(VTOptionalStrings list) {
  forget();
  if (list) v_.emplace<std::vector<std::string>>(std::move(*list));
  return *this;
}

void VTItemTextList::assign(const VTRecordStrings& values, orv::SecretArena* arena) {
  forget();
  if (!arena) {
    auto& list = v_.emplace<std::vector<std::string>>();
    list.reserve(values.count());
    values.forEach([&](std::string_view text) { list.emplace_back(text); });
    return;
  }
  const std::size_t count = values.count();
  // The arena holds both the array of views and the texts they point to. An empty list still asks
  // for one slot, so no zero-sized allocation is made, and it stays a present list with count 0.
  auto* texts = static_cast<std::string_view*>(arena->allocate(sizeof(std::string_view) * std::max<std::size_t>(count, 1),
                                                               alignof(std::string_view)));
  std::size_t i = 0;
  // The arena memory is raw, so each view is constructed in place. The array was sized by count(),
  // so forEach must yield no more texts than that.
  values.forEach([&](std::string_view text) { new (&texts[i++]) std::string_view(arena->copy(text)); });
  v_.emplace<InArena>(InArena{texts, count});
}

// Absent and empty lists both report 0; test the list itself to tell them apart.
std::size_t VTItemTextList::size() const {
  if (const auto* heap = std::get_if<std::vector<std::string>>(&v_)) return heap->size();
  if (const auto* inArena = std::get_if<InArena>(&v_)) return inArena->count;
  return 0;
}

// The list must be present and the index below size(). An absent list makes std::get throw
// std::bad_variant_access, while the index is not checked.
std::string_view VTItemTextList::operator[](std::size_t index) const {
  if (const auto* heap = std::get_if<std::vector<std::string>>(&v_)) return (*heap)[index];
  return std::get<InArena>(v_).texts[index];
}

VTItemTextList::operator VTOptionalStrings() const {
  if (!*this) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

void VTItemTextList::forget() {
  if (auto* inArena = std::get_if<InArena>(&v_)) {
    for (std::size_t i = 0; i < inArena->count; ++i) wipeArenaText(inArena->texts[i]);
  }
  v_.emplace<std::monostate>();
}

void vt_coding::readTextList(VTRecordMapReader& map, std::string_view key, VTItemTextList& field,
                             orv::SecretArena* arena) {
  if (auto values = map.strings(key)) {
    field.assign(*values, arena);
  } else {
    field = std::nullopt;
  }
}

// An absent list writes no key and an empty one writes an empty array, so the difference survives
// storing and reading back.
void vt_coding::putStringArray(orv::Map& map, const char* key, const VTItemTextList& value) {
  if (!value) return;
  orv::Array array;
  array.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) array.emplace_back(std::string(value[i]));
  map.set(key, std::move(array));
}

// ---- VTItem: class operations

const VTItemClass& VTItem::classInfo() {
  // The field names are the keys that writeFields and readFields handle, in the same order. A
  // field added there must be added here too, or the lists built from these names, such as the CSV
  // columns, will miss it.
  static const orv::NoDestructor<VTItemClass> info(VTItemClass::Definition{
      .className = "VTItem",
      .kind = VTItemKind::Base,
      .superclass = nullptr,
      .type = std::nullopt,
      .defaultNewItemName = std::nullopt,
      .ownFieldNames = {kUuid, kImportSourceUUID, kTitle, kNotes, kCreatedAt, kUpdatedAt, kArchived, kFavIdx, kType,
                        kCustomFields, kAttachments, kTags, kIconUUID, kSecurityLevel, kOtherFields},
      .csvExcludedFields = {},
      .extraFields = std::nullopt,
      .ownGenericClasses = {{kCustomFields, "VTItemCustomField"}, {kAttachments, "VTAttachment"}},
      .make = VTMakeItem<VTItem>,
  });
  return *info;
}

namespace {

// The record class of a "_type" (compared exactly); null for any other type, or none.
const VTItemClass* classOfType(std::optional<std::string_view> type) {
  // The registry's type strings, taken once rather than copied out for every record read.
  static const orv::NoDestructor<std::vector<std::pair<std::string, const VTItemClass*>>> types([] {
    std::vector<std::pair<std::string, const VTItemClass*>> out;
    for (const VTItemClass* candidate : registry()) {
      if (candidate->type()) out.emplace_back(*candidate->type(), candidate);
    }
    return out;
  }());
  if (!type) return nullptr;
  for (const auto& [name, candidate] : *types) {
    if (name == *type) return candidate;
  }
  return nullptr;
}

}  // namespace

// Gives a record for any map: an unknown or missing "_type" yields a placeholder instead of an
// error. With a null arena the texts go to the heap.
std::shared_ptr<VTItem> VTItem::deserializeFromDictionary(const orv::Map& map,
                                                          const std::shared_ptr<orv::SecretArena>& arena) {
  VTRecordMapReader reader(map);
  const VTItemClass* itemClass = classOfType(reader.peekString(kType));
  if (!itemClass) {
    // The map itself may hold secrets, so only what identifies it goes to the log.
    VTItemLogUnknownType(map);
    itemClass = &VTPlaceholderItem::classInfo();
  }
  std::shared_ptr<VTItem> item = itemClass->newItem(arena);
  orv::LockGuard lock(item->mutex_);
  item->readFields(reader, arena.get());
  return item;
}

// Tries to read the fields straight from the bytes first. If the type is known and the reader
// finds them just as the writer would write them, the input also becomes the record's kept
// encoding. Otherwise the bytes are decoded into a map and read from that. Undecodable input
// returns the decoder's error, but a well-formed value that is not a map returns success with a
// null pointer, so callers must check both.
orv::Result<std::shared_ptr<VTItem>> VTItem::deserializeFromEncoding(orv::ByteView encoding,
                                                                     const std::shared_ptr<orv::SecretArena>& arena) {
  if (auto reader = VTRecordMapReader::inPlace(encoding)) {
    if (const VTItemClass* itemClass = classOfType(reader->peekString(kType))) {
      std::shared_ptr<VTItem> item = itemClass->newItem(arena);
      orv::LockGuard lock(item->mutex_);
      item->readFields(*reader, arena.get());
      if (reader->asWritten()) {
        item->keepEncodingLocked(encoding, arena);
        return item;
      }
      // Not as the writer writes it: read again below from the decoded map. The texts this record put in
      // the arena are wiped as it goes.
    }
  }
  auto decoded = QNMessagePackDecode(encoding);
  if (!decoded) return decoded.error();
  if (!decoded->isMap()) return std::shared_ptr<VTItem>();
  std::shared_ptr<VTItem> item = deserializeFromDictionary(decoded->map(), arena);
  // Records of known kinds that reach this point keep no encoding; storeEncoding makes one when it
  // is first asked.
  if (item->itemClass().kind() == VTItemKind::Placeholder) {
    // A record of a kind this version does not know writes its map back as read: those bytes when the
    // writer writes them so.
    auto written = QNMessagePackEncodeSecret(*decoded);
    orv::LockGuard lock(item->mutex_);
    // MessagePack allows several encodings of one value: 5 may be the single byte 05 or the pair
    // cc 05. The input is kept only when it equals the writer's own form, so that kept and freshly
    // encoded bytes never differ.
    if (written && std::equal(written->begin(), written->end(), encoding.begin(), encoding.end())) {
      item->keepEncodingLocked(encoding, arena);
    }
  }
  return item;
}

namespace {

// Encoded bytes on the heap, wiped when the last holder lets them go.
std::shared_ptr<const orv::ByteView> heapEncoding(orv::SecretBytes bytes) {
  struct Held {
    orv::SecretBytes bytes;
    orv::ByteView view;
  };
  auto held = std::make_shared<Held>();
  held->bytes = std::move(bytes);
  // The view must be taken after the move, when the bytes have reached their final place.
  held->view = held->bytes;
  // An aliasing pointer: it points at the view but shares ownership of the whole holder, so the
  // bytes live as long as the view does.
  return std::shared_ptr<const orv::ByteView>(held, &held->view);
}

}  // namespace

// The caller holds mutex_. The bytes are copied, so the caller's buffer may go afterwards.
void VTItem::keepEncodingLocked(orv::ByteView encoding, const std::shared_ptr<orv::SecretArena>& arena) {
  if (arena) {
    auto* copy = static_cast<std::uint8_t*>(arena->allocate(std::max<std::size_t>(encoding.size(), 1), 1));
    std::memcpy(copy, encoding.data(), encoding.size());
    // allocate_shared places the view and its reference count in the arena as well, not just the
    // bytes.
    storeEncoding_ = std::allocate_shared<orv::ByteView>(orv::SecretArenaAllocator<orv::ByteView>(arena), copy,
                                                          encoding.size());
  } else {
    storeEncoding_ = heapEncoding(orv::SecretBytes(encoding.begin(), encoding.end()));
  }
  // Stamped with the present count, so this must run after readFields, which itself notes a
  // change; stamped earlier, the encoding would be stale at once.
  storeEncodingChangeCount_ = changeCount_.load(std::memory_order_relaxed);
}

// Adds up the 16 bytes of the UUID and takes the remainder by 64, giving 0 to 63. Sixteen bytes of
// 0x11 add up to 272, which gives block 16. Text that is no UUID goes to block 0, as does a record
// without one.
std::int32_t VTItem::blockNumberForUUID(std::string_view uuid) {
  std::optional<orv::UUIDBytes> bytes = orv::parseUUID(uuid);
  if (!bytes) return 0;
  unsigned sum = 0;
  for (std::uint8_t b : *bytes) sum += b;
  return static_cast<std::int32_t>(sum % 64);
}

// ---- VTItem: instance operations

void VTItem::typeDispatchLoginItem(const LoginBlock& login, const PasswordBlock& password,
                                   const BankCardBlock& creditCard, const BankAccountBlock& bankAccount,
                                   const IdentificationBlock& identification, const SecureNoteBlock& secureNote,
                                   const SoftwareLicenseBlock& softwareLicense, const ServerBlock& server) {
  // The casts are unchecked and rely on each kind belonging to its one class. Empty blocks are
  // skipped, and base and placeholder records call none. There is no default branch, so compilers
  // that check enum switches point here when a kind is added.
  switch (itemClass().kind()) {
    case VTItemKind::Login:
      if (login) login(static_cast<VTLoginItem&>(*this));
      break;
    case VTItemKind::Password:
      if (password) password(static_cast<VTPasswordItem&>(*this));
      break;
    case VTItemKind::BankCard:
      if (creditCard) creditCard(static_cast<VTBankCardItem&>(*this));
      break;
    case VTItemKind::BankAccount:
      if (bankAccount) bankAccount(static_cast<VTBankAccountItem&>(*this));
      break;
    case VTItemKind::Identification:
      if (identification) identification(static_cast<VTIdentificationItem&>(*this));
      break;
    case VTItemKind::SecureNote:
      if (secureNote) secureNote(static_cast<VTSecureNoteItem&>(*this));
      break;
    case VTItemKind::SoftwareLicense:
      if (softwareLicense) softwareLicense(static_cast<VTSoftwareLicenseItem&>(*this));
      break;
    case VTItemKind::Server:
      if (server) server(static_cast<VTServerItem&>(*this));
      break;
    case VTItemKind::Base:
    case VTItemKind::Placeholder:
      break;
  }
}

bool VTItem::isEqual(const VTItem* other) const {
  if (other == this) return true;
  if (!other || &other->itemClass() != &itemClass()) return false;
  // Each call locks only its own record and releases it before the other is read, so two threads
  // comparing the same pair in opposite order cannot deadlock.
  return mapsEqual(jsonDictionaryForStore(), other->jsonDictionaryForStore());
}

// Compares contents without requiring the same class, although "_type" is among the values the
// base writes and so still takes part.
bool VTItem::isEqualToItem(const VTItem* other) const {
  if (other == this) return true;
  if (!other) return false;
  return mapsEqual(jsonDictionaryForStore(), other->jsonDictionaryForStore());
}

std::optional<std::string> VTItem::titleForSorting() const {
  std::optional<std::string> reading =
      VTItemPrefersRomajiSorting.load() ? titleInJapaneseRomajiPinyin() : titleInPinyin();
  if (reading) return reading;
  return title();
}

std::shared_ptr<const std::string> VTItem::titleSortKey() const {
  const bool romaji = VTItemPrefersRomajiSorting.load();
  std::uint64_t generation;
  {
    orv::LockGuard lock(mutex_);
    // A key is reusable only if both the title and the romaji setting are those it was made from.
    if (titleSortKey_ && titleSortKeyGeneration_ == titleGeneration_ && titleSortKeyRomaji_ == romaji) {
      return titleSortKey_;
    }
    generation = titleGeneration_;
  }
  // titleForSorting takes mutex_ itself, so it is called with the mutex released.
  auto key = std::make_shared<const std::string>(VTCaseInsensitiveSortKey(titleForSorting().value_or(std::string())));
  orv::LockGuard lock(mutex_);
  // If the title changed meanwhile, say from generation 4 to 5, the key made for 4 is still
  // returned to this caller but not kept.
  if (generation == titleGeneration_) {
    titleSortKey_ = key;
    titleSortKeyGeneration_ = generation;
    titleSortKeyRomaji_ = romaji;
  }
  return key;
}

std::optional<std::string> VTItem::titleInPinyin() const {
  std::optional<std::string> currentTitle;
  std::uint64_t generation;
  {
    orv::LockGuard lock(mutex_);
    // Two levels of optional: the outer one is empty until a reading has been computed, the inner
    // one is empty when the title has none. A title without a reading is thus not converted again
    // on each call.
    if (pinyinReading_) return *pinyinReading_;
    currentTitle = title_;
    generation = titleGeneration_;
  }
  std::optional<std::string> reading = currentTitle ? VTPinyinReading(*currentTitle) : std::nullopt;
  orv::LockGuard lock(mutex_);
  if (generation == titleGeneration_) pinyinReading_ = reading;
  return reading;
}

// Works as titleInPinyin does, with a slot of its own; resetReadingsLocked clears both.
std::optional<std::string> VTItem::titleInJapaneseRomajiPinyin() const {
  std::optional<std::string> currentTitle;
  std::uint64_t generation;
  {
    orv::LockGuard lock(mutex_);
    if (romajiReading_) return *romajiReading_;
    currentTitle = title_;
    generation = titleGeneration_;
  }
  std::optional<std::string> reading = currentTitle ? VTRomajiReading(*currentTitle) : std::nullopt;
  orv::LockGuard lock(mutex_);
  if (generation == titleGeneration_) romajiReading_ = reading;
  return reading;
}

std::string VTItem::description() const {
  std::optional<std::string> id = uuid();
  return "<" + itemClass().className() + " " + (id ? *id : std::string("(no uuid)")) + ">";
}

namespace {

// Full lower-casing, with a shortcut for all-ASCII text (the same result).
std::string lowercasedText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return VTLowercaseString(text);
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// An absent field adds nothing. The flag picks the group: one is searched each time, the other
// only when all fields are asked for.
void VTItemSearchTexts::add(const std::optional<std::string>& field, bool onlyInAllFields) {
  if (field) (onlyInAllFields ? allFieldsOnly_ : always_).append(lowercasedText(*field));
}

// Keeps the case as given. Keywords arrive lowered, so a capital letter stored this way matches
// nothing; it suits text that has no capitals.
void VTItemSearchTexts::addUnlowered(const std::optional<std::string>& field, bool onlyInAllFields) {
  if (field) (onlyInAllFields ? allFieldsOnly_ : always_).append(*field);
}

bool VTItemSearchTexts::contains(const std::string& loweredKeyword, bool inAllFields) const {
  return always_.contains(loweredKeyword) || (inAllFields && allFieldsOnly_.contains(loweredKeyword));
}

void VTItemSearchTexts::Group::append(std::string_view field) {
  // Tests starts rather than text, so an empty first field still gets its separator. Adding "ab"
  // and "cd" gives "ab\0cd" with starts 0 and 3; adding "" and "x" gives "\0x" with starts 0 and
  // 1.
  if (!starts.empty()) text.push_back('\0');
  starts.push_back(text.size());
  text.append(field);
}

bool VTItemSearchTexts::Group::contains(std::string_view keyword) const {
  // Without this, an empty keyword would be found in a group that holds no fields.
  if (starts.empty()) return false;
  // A keyword without the separator cannot match across two fields.
  if (keyword.find('\0') == std::string_view::npos) return text.find(keyword) != std::string::npos;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The next start less one leaves out the separator: with starts 0 and 3 the first field ends
    // at 2. The last field runs to the end of the text.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    if (std::string_view(text).substr(starts[i], end - starts[i]).find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// The changes of all records, counted per thread in one of a few counters of a cache line each.
struct alignas(64) RecordChangeCounter {
  std::atomic<std::uint64_t> changes{0};
};
constexpr unsigned kRecordChangeCounters = 32;
RecordChangeCounter recordChangeCounters[kRecordChangeCounters];
std::atomic<unsigned> nextRecordChangeCounter{0};

}  // namespace

void VTItem::noteAnyRecordChanged() {
  // A thread takes its counter once, in turn, and keeps it. The 33rd thread shares counter 0 with
  // the first, which costs some speed but loses no change, as the addition is atomic.
  thread_local const unsigned counter =
      nextRecordChangeCounter.fetch_add(1, std::memory_order_relaxed) % kRecordChangeCounters;
  recordChangeCounters[counter].changes.fetch_add(1, std::memory_order_acq_rel);
}

// The counters are read one after another, not at one instant, so the sum serves to notice changes
// rather than to count them exactly at a given moment.
std::uint64_t VTItem::changesOfAllRecords() {
  // Each counter only grows, so a change made after an earlier sum was taken makes this one larger.
  std::uint64_t sum = 0;
  for (const auto& counter : recordChangeCounters) sum += counter.changes.load(std::memory_order_acquire);
  return sum;
}

std::shared_ptr<const VTItemSearchTexts> VTItem::searchTexts() const { return searchTextsSnapshot().texts; }

VTItem::SearchTextsSnapshot VTItem::searchTextsSnapshot() const {
  std::uint64_t changeCount;
  {
    orv::LockGuard lock(mutex_);
    changeCount = changeCount_.load(std::memory_order_relaxed);
    if (searchTexts_ && searchTextsChangeCount_ == changeCount) return {searchTexts_, changeCount};
  }
  auto texts = std::make_shared<VTItemSearchTexts>();
  // A record of a kind this version does not know is never found.
  if (itemClass().kind() != VTItemKind::Placeholder) {
    // addBaseSearchTexts goes through getters that lock mutex_ one at a time, so the texts may mix
    // fields from before and after a change. The comparison of counts below keeps such a mixture
    // out of the cache.
    addKindSearchTexts(*texts);
    addBaseSearchTexts(*texts);
  }
  orv::LockGuard lock(mutex_);
  // A change while the texts were read leaves them uncached and stale: the count they carry is already
  // passed, so a caller keeping them asks again.
  if (changeCount == changeCount_.load(std::memory_order_relaxed)) {
    searchTexts_ = texts;
    searchTextsChangeCount_ = changeCount;
  }
  return {std::move(texts), changeCount};
}

// Each keyword must match, though they may match in different fields. The keywords must already be
// lowered. An empty list or an empty keyword matches nothing, whereas a plain text search would
// find the empty string everywhere.
bool VTItem::textsMatchLoweredKeywords(const VTItemSearchTexts& texts, const std::vector<std::string>& keywords,
                                       bool inAllFields) {
  if (keywords.empty()) return false;
  for (const auto& keyword : keywords)
    if (keyword.empty() || !texts.contains(keyword, inAllFields)) return false;
  return true;
}

bool VTItem::matchsSearchKeyword(const std::string& keyword, bool inAllFields) const {
  std::string lowered = lowercasedText(keyword);
  if (lowered.empty()) return false;
  return searchTexts()->contains(lowered, inAllFields);
}

// Title, pinyin reading and tags are searched each time; notes, other fields and custom fields
// only when all fields are asked for.
void VTItem::addBaseSearchTexts(VTItemSearchTexts& texts) const {
  texts.add(title(), false);
  texts.add(titleInPinyin(), false);
  if (auto tagList = tags()) {
    for (const auto& tag : *tagList) texts.add(tag, false);
  }
  texts.add(notes(), true);
  if (auto extra = otherFields()) {
    for (const auto& [name, value] : *extra) texts.add(value.stringValue(), true);
  }
  if (auto fields = customFields()) {
    for (const auto& field : *fields) {
      // Values of sensitive custom fields are never added, so no search here can find a record by
      // them.
      if (!field.sensitive()) texts.add(field.value(), true);
    }
  }
}

// Fills the cache ahead of time; a later search reuses it unless the record changes in between.
void VTItem::prepareForSearch() const { (void)searchTexts(); }

bool VTItem::matchsSearchKeywords(const std::vector<std::string>& keywords, bool inAllFields) const {
  if (keywords.empty()) return false;
  std::shared_ptr<const VTItemSearchTexts> texts;  // fetched once for all keywords
  for (const auto& keyword : keywords) {
    std::string lowered = lowercasedText(keyword);
    if (lowered.empty()) return false;
    // Fetched only after a keyword proves non-empty, so a list starting with an empty one returns
    // without building any texts.
    if (!texts) texts = searchTexts();
    if (!texts->contains(lowered, inAllFields)) return false;
  }
  return true;
}

// Reads an atomic that setUuid and readFields keep in step with the UUID, so no lock is taken.
std::int32_t VTItem::blockNumber() const { return blockNumber_.load(std::memory_order_relaxed); }

bool VTItem::deleted() const {
  orv::LockGuard lock(mutex_);
  return deleted_;
}

void VTItem::setDeleted(bool deleted) {
  orv::LockGuard lock(mutex_);
  deleted_ = deleted;
  noteFieldChangeLocked();
}

void VTItem::addTag(const std::string& tag) {
  orv::LockGuard lock(mutex_);
  // Works on a heap copy. Storing it back replaces the whole list and wipes texts that lay in the
  // arena. A tag already present is not added twice, yet the call still counts as a change.
  VTOptionalStrings list = tags_;
  if (!list) list.emplace();
  if (std::find(list->begin(), list->end(), tag) == list->end()) list->push_back(tag);
  tags_ = std::move(list);
  noteFieldChangeLocked();
}

std::shared_ptr<VTStore> VTItem::store() const {
  orv::LockGuard lock(mutex_);
  // Null when no store was set or the store is gone, since the record does not keep it alive.
  return store_.lock();
}

void VTItem::setStore(std::weak_ptr<VTStore> store) {
  orv::LockGuard lock(mutex_);
  // No change is noted, because the store is not among the written fields and kept encodings stay
  // valid.
  store_ = std::move(store);
}

orv::Map VTItem::jsonDictionaryForStore() const {
  orv::Map map;
  orv::LockGuard lock(mutex_);
  // All fields are written under one lock, so the map shows the record at a single moment.
  writeFields(map);
  return map;
}

// Returns null when encoding fails. A later change leads to a new buffer instead of altering the
// returned one, so callers may go on reading theirs.
std::shared_ptr<const orv::ByteView> VTItem::storeEncoding() const {
  std::uint64_t changeCount;
  std::shared_ptr<const orv::ByteView> kept;
  {
    orv::LockGuard lock(mutex_);
    changeCount = changeCount_.load(std::memory_order_relaxed);
    if (storeEncoding_ && storeEncodingChangeCount_ == changeCount) kept = storeEncoding_;
  }
#ifdef NDEBUG
  if (kept) return kept;
#endif
  auto encoded = QNMessagePackEncodeSecret(orv::Value(jsonDictionaryForStore()));
#ifndef NDEBUG
  // A field changed without counting the change would leave a stale encoding to be written in place of the
  // record: debug builds encode every time and check the kept bytes against it.
  if (kept) {
    if (!encoded || !std::equal(encoded->begin(), encoded->end(), kept->begin(), kept->end())) {
      std::fputs("VTItem: a record changed without noting the change\n", stderr);
      std::abort();
    }
    return kept;
  }
#endif
  if (!encoded) return nullptr;
  auto bytes = heapEncoding(std::move(*encoded));
  orv::LockGuard lock(mutex_);
  // A change while the map was read leaves the bytes uncached: the next call encodes again.
  if (changeCount == changeCount_.load(std::memory_order_relaxed)) {
    storeEncoding_ = bytes;
    storeEncodingChangeCount_ = changeCount;
  }
  return bytes;
}

bool VTItem::keepsEncoding() const {
  orv::LockGuard lock(mutex_);
  // A noted change makes this false even though the old bytes are still held.
  return storeEncoding_ && storeEncodingChangeCount_ == changeCount_.load(std::memory_order_relaxed);
}

void VTItem::mergeAllPropertiesFrom(const VTItem& other) {
  if (&other.itemClass() != &itemClass()) throw std::invalid_argument(kMergeUnknownClass);
  if (&other == this) return;
  // The other record's lock is taken and released inside this call, before this record's own is
  // taken. The two are never held together, so opposite merges cannot deadlock.
  orv::Map map = other.jsonDictionaryForStore();
  VTRecordMapReader reader(map);
  orv::LockGuard lock(mutex_);
  // Replaces rather than combines: fields absent in the other record are cleared here, and its
  // UUID is taken over along with the block number. Without an arena, the new texts go to the
  // heap.
  readFields(reader, nullptr);
}

VTOptionalString VTItem::uuid() const {
  orv::LockGuard lock(mutex_);
  return uuid_;
}

void VTItem::setUuid(VTOptionalString uuid) {
  // Computed before the UUID is moved away below.
  std::int32_t block = uuid ? blockNumberForUUID(*uuid) : 0;
  orv::LockGuard lock(mutex_);
  uuid_ = std::move(uuid);
  blockNumber_.store(block, std::memory_order_relaxed);
  noteFieldChangeLocked();
}

VTOptionalString VTItem::title() const {
  orv::LockGuard lock(mutex_);
  return title_;
}

void VTItem::setTitle(VTOptionalString title) {
  orv::LockGuard lock(mutex_);
  title_ = std::move(title);
  // Without this, readings and the sort key of the old title would go on being used.
  resetReadingsLocked();
  noteFieldChangeLocked();
}

void VTItem::resetReadingsLocked() {
  pinyinReading_.reset();
  romajiReading_.reset();
  // Outdates the kept sort key and makes a reading still being computed from the old title be
  // dropped when it finishes.
  ++titleGeneration_;
}

// The caller holds mutex_. Keep this in step with readFields: a key missing from either one is
// lost on storing or on loading.
void VTItem::writeFields(orv::Map& map) const {
  putString(map, kUuid, uuid_);
  putString(map, kImportSourceUUID, importSourceUUID_);
  putString(map, kTitle, title_);
  putString(map, kNotes, notes_);
  putInt(map, kCreatedAt, createdAt_);
  putInt(map, kUpdatedAt, updatedAt_);
  putBool(map, kArchived, archived_);
  putInt(map, kFavIdx, favIdx_);
  // The type comes from the class, not from a field of the record; VTItem itself has none and
  // writes no key.
  if (const auto& type = itemClass().type()) map.set(kType, *type);
  putRecords(map, kCustomFields, customFields_);
  putRecords(map, kAttachments, attachments_);
  putStringArray(map, kTags, tags_);
  putString(map, kIconUUID, iconUUID_);
  putInt(map, kSecurityLevel, securityLevel_);
  putMap(map, kOtherFields, otherFields_);
}

// The caller holds mutex_. Used both to fill a new record and to overwrite an existing one in
// mergeAllPropertiesFrom, so each stored field is assigned even when its key is missing.
void VTItem::readFields(VTRecordMapReader& map, orv::SecretArena* arena) {
  noteFieldChangeLocked();
  readText(map, kUuid, uuid_, arena);
  // The block number follows the UUID here as in setUuid, so this must come after the UUID is
  // read.
  blockNumber_.store(uuid_ ? blockNumberForUUID(*uuid_.view()) : 0, std::memory_order_relaxed);
  readText(map, kImportSourceUUID, importSourceUUID_, arena);
  readText(map, kTitle, title_, arena);
  resetReadingsLocked();
  readText(map, kNotes, notes_, arena);
  createdAt_ = readInt(map, kCreatedAt);
  updatedAt_ = readInt(map, kUpdatedAt);
  archived_ = readBool(map, kArchived);
  favIdx_ = readInt32(map, kFavIdx);
  // The type is not read into a field; the reader is only given the value that writeFields would
  // put there.
  map.typeAsWritten(itemClass().type());
  customFields_ = readRecords<VTItemCustomField>(map, kCustomFields);
  attachments_ = readRecords<VTAttachment>(map, kAttachments);
  readTextList(map, kTags, tags_, arena);
  readText(map, kIconUUID, iconUUID_, arena);
  securityLevel_ = readInt32(map, kSecurityLevel);
  otherFields_ = readStringMap(map, kOtherFields);
}
