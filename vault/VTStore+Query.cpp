// The read side of the store: look-ups, the lists of each record kind, the section maps of item lists, the
// matching of logins against web domains and the ranking of logins for a page.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "kit/QNPublicSuffix.h"
#include "kit/QNString.h"
#include "vault/VTItemComparators.h"
#include "vault/VTItemKinds.h"
#include "vault/VTRecordMerge.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTSortTitle.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"
#include "platform/foundation/NoDestructor.h"

namespace {

using ItemPtr = VTStore::ItemPtr;
using ItemArray = std::vector<ItemPtr>;

// Shared by both section maps: the letter map puts it last, the identification map sorts it among
// the other titles.
constexpr const char* kOtherSection = "#";

// Placeholders sit in the store's map under their uuid, so each look-up by uuid has to rule them
// out itself.
bool isPlaceholder(const VTItem& item) { return item.itemClass().kind() == VTItemKind::Placeholder; }

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full lower-casing, with a shortcut for the common all-ASCII host.
std::string lowercased(std::string_view text) {
  if (!isASCII(text)) return VTLowercaseString(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A host or a record domain, lower-cased and split into host and port (0 when there is none), as the kit's
// getHostname splits it. The host points into the text given or into the storage given.
struct HostAndPort {
  std::string_view host;
  std::uint16_t port = 0;
  bool valid = false;
};

// The result may view either argument, so the caller keeps both the text and the storage alive
// while it uses the host.
HostAndPort splitHost(std::string_view text, std::string& storage) {
  HostAndPort result;
  const bool alreadyLower = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
  const std::size_t colon = text.rfind(':');
  // The common case, without copies: a lower-case host, perhaps with a port, that is no IPv6 literal.
  if (alreadyLower && !text.starts_with('[') && (colon == std::string_view::npos || !isIPv6Address(text))) {
    result.valid = true;
    // "example.com:8443" gives the host "example.com" and the port 8443. With no colon the
    // position is npos, and substr then takes the whole text.
    result.host = text.substr(0, colon);
    if (colon != std::string_view::npos) result.port = static_cast<std::uint16_t>(QNIntValue(text.substr(colon + 1)));
    return result;
  }
  std::optional<std::string> host;
  getHostname(lowercased(text), &host, &result.port, 0);
  if (host) {
    // The string is moved into the storage first and viewed afterwards; a view taken before the
    // move could be left pointing into the local string that is about to go.
    storage = std::move(*host);
    result.host = storage;
    result.valid = true;
  }
  return result;
}

// hasDomainSuffix on texts already split.
bool liesAtOrBelow(const HostAndPort& receiver, const HostAndPort& domain) {
  // A text that could not be split matches nothing, not even another such text.
  if (!receiver.valid || !domain.valid) return false;
  // A domain without a port accepts a host on any port. One with a port needs the same port, so
  // "example.com:8443" does not cover a host given without one.
  if (domain.port != 0 && domain.port != receiver.port) return false;
  const std::string_view h = receiver.host;
  const std::string_view d = domain.host;
  if (h == d) return true;
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

// Together with std::equal_to<> this lets the map be searched with a string_view, without building
// a std::string for each record domain tested.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// The hosts a page is known by, indexed for the test "some host lies at or below this record domain": a
// host lies at or below a domain when the domain's host is the host itself or what follows one of its dots.
class PageHosts {
 public:
  explicit PageHosts(const std::set<std::string>& hosts) {
    for (const auto& text : hosts) {
      // The views into this storage end with the loop pass; what goes into the map is copied into
      // strings of its own.
      std::string storage;
      HostAndPort host = splitHost(text, storage);
      if (!host.valid) continue;
      const std::string_view h = host.host;
      ports_[std::string(h)].push_back(host.port);
      // Stores each tail after a dot: "a.b.com:8080" is entered as "a.b.com", "b.com" and "com",
      // each with port 8080. The suffix test of liesAtOrBelow then becomes one hash look-up per
      // record domain, however many hosts there are.
      for (std::size_t dot = h.find('.'); dot != std::string_view::npos; dot = h.find('.', dot + 1)) {
        ports_[std::string(h.substr(dot + 1))].push_back(host.port);
      }
    }
  }

  // Whether one of the hosts lies at or below the record domain (hasDomainSuffix of host and domain).
  bool matches(std::string_view domainText) const {
    std::string storage;
    HostAndPort domain = splitHost(domainText, storage);
    if (!domain.valid) return false;
    auto it = ports_.find(domain.host);
    if (it == ports_.end()) return false;
    // Several hosts can share a tail, so the ports are kept as a list and one equal port is
    // enough. Both ways of matching must stay in step with liesAtOrBelow, or the filter and the
    // ranking would disagree.
    return domain.port == 0 || std::find(it->second.begin(), it->second.end(), domain.port) != it->second.end();
  }

 private:
  // Every host and every part of it after a dot -> the ports of the hosts it belongs to.
  std::unordered_map<std::string, std::vector<std::uint16_t>, StringHash, std::equal_to<>> ports_;
};

// Copies the pointers, not the records, and keeps their order.
ItemArray unarchived(const ItemArray& items) {
  ItemArray out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (!item->archived()) out.push_back(item);
  }
  return out;
}

// The section title of a key: the upper-cased first UTF-16 unit when it is a letter A to Z, else "#".
std::string letterSectionFor(const std::optional<std::string>& key) {
  if (!key || key->empty()) return kOtherSection;
  // Read as unsigned, since a plain char may be negative for bytes from 0x80 up and would then
  // pass the ASCII test below.
  const auto first = static_cast<unsigned char>((*key)[0]);
  if (first < 0x80) {
    // "amazon" gives "A"; "7zip" keeps its "7", which is no letter, and lands in "#".
    char upper = static_cast<char>(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first);
    return upper >= 'A' && upper <= 'Z' ? std::string(1, upper) : std::string(kOtherSection);
  }
  // A few letters outside ASCII upper-case to one (the dotless i gives "I", the long s gives "S").
  std::u16string units = QNUTF8ToUTF16(std::string_view(*key).substr(0, 4));
  if (units.empty()) return kOtherSection;
  icu::UnicodeString unit(static_cast<UChar>(units[0]));
  // The root locale makes the section independent of the language the device is set to.
  unit.toUpper(icu::Locale::getRoot());
  // Upper-casing can lengthen the text: the sharp s becomes "SS", fails the length test and goes
  // to "#" instead of "S".
  if (unit.length() == 1 && unit[0] >= u'A' && unit[0] <= u'Z') return std::string(1, static_cast<char>(unit[0]));
  return kOtherSection;
}

bool containsString(const std::optional<std::vector<std::string>>& list, const std::string& value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

// ---- Built-in lists of domains that count as one site

const std::vector<std::vector<std::string>>& VTEquivalentDomainGroups() {
  // Built once, on the first call. loginItemsForDomains compares whole entries with the registered
  // domain of a page, so an entry has to be a registrable domain; a subdomain listed here would
  // not be found. Membership works both ways: one member brings in the whole group.
  static const orv::NoDestructor<std::vector<std::vector<std::string>>> groups(std::vector<std::vector<std::string>>{
      {"apple.com", "icloud.com"},
      {"microsoft.com", "live.com", "outlook.com", "hotmail.com"},
      {"stackoverflow.com", "stackexchange.com", "superuser.com", "serverfault.com", "askubuntu.com",
       "mathoverflow.net"},
  });
  return *groups;
}

const std::vector<std::string>& VTBrandDomainLabels() {
  // Lower-case and without a dot, because they are compared with the start of a lower-cased
  // domain.
  static const orv::NoDestructor<std::vector<std::string>> labels(std::vector<std::string>{"amazon", "ebay", "google", "yahoo"});
  return *labels;
}

const std::vector<std::string>& VTBrandDomainSuffixes() {
  // Appended to a label as they stand, so the leading dot is needed: "amazon" and ".co.uk" make
  // "amazon.co.uk".
  static const orv::NoDestructor<std::vector<std::string>> suffixes(std::vector<std::string>{".com",    ".co.uk", ".de", ".ca",    ".com.au", ".com.br",
                                                    ".cn",     ".fr",    ".in", ".it",    ".co.jp",  ".com.mx",
                                                    ".nl",     ".es",    ".hk", ".com.cn"});
  return *suffixes;
}

bool hasDomainSuffix(std::string_view host, std::string_view domain) {
  std::string hostStorage;
  std::string domainStorage;
  // Each side has its own storage, as both split hosts must stay readable until the comparison is
  // done.
  return liesAtOrBelow(splitHost(host, hostStorage), splitHost(domain, domainStorage));
}

// ---- Look-ups

VTStore::ItemPtr VTStore::itemWithUUID(const std::string& uuid) {
  return syncDispatchReturn([&]() -> ItemPtr {
    // Without a loaded trunk there are no records, and the look-ups and lists answer with nothing
    // instead of failing.
    if (!trunk_) return nullptr;
    auto it = trunk_->itemMap.find(uuid);
    if (it == trunk_->itemMap.end() || isPlaceholder(*it->second)) return nullptr;
    return it->second;
  });
}

std::vector<VTStore::ItemPtr> VTStore::itemsWithUUIDs(const std::vector<std::string>& uuids) {
  return syncDispatchReturn([&] {
    ItemArray out;
    if (!trunk_) return out;
    // Results follow the order asked for. Unknown uuids and placeholders are left out, so the
    // result can be shorter than the request and positions need not line up; a uuid given twice is
    // returned twice.
    for (const auto& uuid : uuids) {
      auto it = trunk_->itemMap.find(uuid);
      if (it != trunk_->itemMap.end() && !isPlaceholder(*it->second)) out.push_back(it->second);
    }
    return out;
  });
}

// Goes by uuid alone, so another instance with the same uuid counts as well. A placeholder that is
// no tombstone also counts here, although itemWithUUID would not return it.
bool VTStore::isItemUUIDExistsInStore(const ItemPtr& item) {
  if (!item) return false;
  std::optional<std::string> uuid = item->uuid();
  if (!uuid) return false;
  return syncDispatchReturn([&] {
    if (!trunk_) return false;
    auto it = trunk_->itemMap.find(*uuid);
    // A deleted record's tombstone is no record.
    return it != trunk_->itemMap.end() &&
           !(isPlaceholder(*it->second) && VTRecordMapIsTombstone(it->second->jsonDictionaryForStore()));
  });
}

bool VTStore::isItemInstanceBelongsToStore(const ItemPtr& item) {
  if (!item) return false;
  std::optional<std::string> uuid = item->uuid();
  if (!uuid) return false;
  return syncDispatchReturn([&] {
    if (!trunk_) return false;
    auto it = trunk_->itemMap.find(*uuid);
    // Compares pointers: an instance whose place in the map was taken by another one with the same
    // uuid no longer belongs to the store.
    return it != trunk_->itemMap.end() && it->second == item;
  });
}

// ---- Lists

std::vector<VTStore::ItemPtr> VTStore::loginItems() {
  // The caller gets a list of its own, which later changes to the trunk's list do not touch; the
  // records in it are shared.
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->logins) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::bankCards() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->bankCards) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::secureNotes() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->secureNotes) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::identifications() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->identifications) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::passwords() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->passwords) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::softwareLicenses() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->softwareLicenses) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::bankAccounts() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->bankAccounts) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::servers() {
  return syncDispatchReturn([&] { return trunk_ ? unarchived(trunk_->servers) : ItemArray(); });
}

std::vector<VTStore::ItemPtr> VTStore::sortedLoginItems() {
  ItemArray logins = loginItems();
  // Sorts the copy after the dispatched part has returned, so the trunk's own list keeps its
  // order.
  VTSortItemsByTitle(logins);
  return logins;
}

// The records of the eight kinds that pass the test. Placeholders are in none of the kind lists, so they
// never show. Walking the lists is quicker than walking the map, and the order is as undefined.
template <typename Test>
static std::vector<VTStore::ItemPtr> recordsOfKnownKinds(const VTStoreTrunkData& trunk, Test&& test) {
  ItemArray out;
  // A new record kind has to be added to this list, or its records would be absent from the full,
  // archived, favorite and tag lists alike. Call this only inside the dispatched block, since it
  // walks the trunk's live lists.
  for (const ItemArray* list : {&trunk.logins, &trunk.passwords, &trunk.bankCards, &trunk.identifications,
                                &trunk.secureNotes, &trunk.softwareLicenses, &trunk.bankAccounts, &trunk.servers}) {
    for (const auto& item : *list) {
      if (test(*item)) out.push_back(item);
    }
  }
  return out;
}

std::vector<VTStore::ItemPtr> VTStore::allItems() {
  return syncDispatchReturn([&] {
    return trunk_ ? recordsOfKnownKinds(*trunk_, [](const VTItem& item) { return !item.archived(); }) : ItemArray();
  });
}

std::vector<VTStore::ItemPtr> VTStore::allItemsIncludedArchived() {
  return syncDispatchReturn([&] {
    return trunk_ ? recordsOfKnownKinds(*trunk_, [](const VTItem&) { return true; }) : ItemArray();
  });
}

std::vector<VTStore::ItemPtr> VTStore::archivedItems() {
  ItemArray archived = syncDispatchReturn([&] {
    return trunk_ ? recordsOfKnownKinds(*trunk_, [](const VTItem& item) { return item.archived(); }) : ItemArray();
  });
  VTSortItemsByTitle(archived);
  return archived;
}

std::vector<VTStore::ItemPtr> VTStore::favoritedItems() {
  return syncDispatchReturn([&] {
    if (!trunk_) return ItemArray();
    // An index of 0 means no favorite. Archived records are not filtered out here, unlike in
    // itemsWithTag.
    return recordsOfKnownKinds(*trunk_, [](const VTItem& item) { return item.favIdx() != 0; });
  });
}

std::vector<VTStore::ItemPtr> VTStore::itemsWithTag(const std::string& tag) {
  return syncDispatchReturn([&] {
    if (!trunk_) return ItemArray();
    return recordsOfKnownKinds(*trunk_, [&](const VTItem& item) {
      // Tags are compared exactly, including case; a record without a tag list matches no tag.
      return !item.archived() && containsString(item.tags(), tag);
    });
  });
}

std::vector<std::string> VTStore::usedExtendedTypes() {
  return syncDispatchReturn([&] {
    std::vector<std::string> types;
    if (!trunk_) return types;
    // Tests the trunk's lists directly, so a kind whose records are all archived is still
    // reported.
    if (!trunk_->softwareLicenses.empty()) types.push_back(*VTSoftwareLicenseItem::type());
    if (!trunk_->bankAccounts.empty()) types.push_back(*VTBankAccountItem::type());
    if (!trunk_->servers.empty()) types.push_back(*VTServerItem::type());
    return types;
  });
}

// ---- Logins for web domains

std::vector<VTStore::ItemPtr> VTStore::loginItemsForDomain(const std::optional<std::string>& domain) {
  if (!domain) return {};
  return loginItemsForDomains({*domain});
}

std::vector<VTStore::ItemPtr> VTStore::loginItemsForDomains(const std::set<std::string>& domains) {
  // The given domains, their equivalent domains and their brand siblings; each split once.
  std::set<std::string> candidates = domains;
  for (const auto& domain : domains) {
    // A page on "login.live.com" has the registered domain "live.com", which adds "microsoft.com",
    // "outlook.com" and "hotmail.com" to the candidates.
    if (std::optional<std::string> registered = registeredDomain(domain)) {
      for (const auto& group : VTEquivalentDomainGroups()) {
        if (std::find(group.begin(), group.end(), *registered) != group.end()) {
          candidates.insert(group.begin(), group.end());
        }
      }
    }
    const std::string lowered = lowercased(domain);
    for (const auto& label : VTBrandDomainLabels()) {
      // The label must open the domain and be followed by a dot: "amazon.de" adds the brand under
      // every listed suffix, while "amazonia.com" has an "i" at index 6 and adds nothing.
      if (lowered.size() > label.size() && lowered.compare(0, label.size(), label) == 0 &&
          lowered[label.size()] == '.') {
        for (const auto& suffix : VTBrandDomainSuffixes()) candidates.insert(label + suffix);
        break;
      }
    }
  }
  // Indexed before the dispatch, so that the dispatched block only has to match.
  const PageHosts hosts(candidates);

  return syncDispatchReturn([&] {
    ItemArray out;
    if (!trunk_) return out;
    for (const auto& item : trunk_->logins) {
      if (item->archived()) continue;
      // The cast relies on the trunk's login list holding nothing but login records.
      std::optional<std::vector<std::string>> loginDomains = static_cast<const VTLoginItem&>(*item).domains();
      if (!loginDomains) continue;
      if (std::any_of(loginDomains->begin(), loginDomains->end(),
                      [&](const std::string& domain) { return hosts.matches(domain); })) {
        out.push_back(item);
      }
    }
    return out;
  });
}

VTStore::ItemPtr VTStore::autoFillLoginItemsForDomains(const std::set<std::string>& domains,
                                                       const std::optional<std::string>& pageDomain,
                                                       const std::optional<std::string>& possibleUsername) {
  std::optional<std::string> username = possibleUsername;
  // An empty name is no hint. Left in place, it would earn a point for every login whose stored
  // username is empty.
  if (username && username->empty()) username.reset();
  ItemArray matches = loginItemsForDomains(domains);
  if (matches.empty()) return nullptr;
  std::shared_ptr<VTSensitiveSettings> settings = VTSensitiveSettings::sharedSettings();
  // Walks from the best rank down and returns the first login that may be filled, so a blocked
  // favorite gives way to the next match. If all are blocked, the answer is null.
  for (const auto& item : sortedItemsForList(matches, username, pageDomain)) {
    std::optional<VTItemSecurityPolicy> policy = settings->securityPolicyForLevel(item->securityLevel());
    // A security level without a policy counts as not allowed.
    if (!policy || !policy->allowsAutoFill()) continue;
    if (static_cast<const VTLoginItem&>(*item).disableAutoFill()) continue;
    return item;
  }
  return nullptr;
}

bool VTStore::isLoginItemExistsForDomain(const std::string& domain, const std::optional<std::string>& username,
                                         const std::optional<std::string>& password) {
  std::optional<std::string> registered = registeredDomain(domain);
  if (!registered) return false;
  for (const auto& item : loginItemsForDomains({*registered})) {
    const auto& login = static_cast<const VTLoginItem&>(*item);
    std::optional<std::string> storedPassword = login.password();
    // The password must be given and equal; without one the answer is false whatever else matches.
    if (!password || !storedPassword || *storedPassword != *password) continue;
    // With no username to compare, an equal password is enough. A given username must match
    // exactly, including case, unlike in the ranking.
    if (!username) return true;
    std::optional<std::string> storedUsername = login.username();
    if (storedUsername && *storedUsername == *username) return true;
  }
  return false;
}

// ---- Sections

VTItemSectionMap VTStore::letterSectionMapForItems(const std::vector<ItemPtr>& items, const VTItemSectionKey& key) {
  // "A" to "Z" at 0 to 25, "#" at 26; each section's array made once at its final size.
  std::vector<std::uint8_t> indexes(items.size());
  std::array<std::size_t, 27> counts{};
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The key is asked for once per record, and the index is remembered for the second pass. An
    // empty key function puts every record under "#".
    std::string title = letterSectionFor(key ? key(*items[i]) : std::nullopt);
    indexes[i] = static_cast<std::uint8_t>(title == kOtherSection ? 26 : title[0] - 'A');
    ++counts[indexes[i]];
  }
  std::array<ItemArray, 27> sections;
  for (std::size_t s = 0; s < sections.size(); ++s) sections[s].reserve(counts[s]);
  for (std::size_t i = 0; i < items.size(); ++i) sections[indexes[i]].push_back(items[i]);
  VTItemSectionMap map;
  // Insertion order is display order: "A" to "Z", then "#". Empty sections are left out.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].empty()) continue;
    std::string title = i == 26 ? std::string(kOtherSection) : std::string(1, static_cast<char>('A' + i));
    map.setObject(std::move(sections[i]), title);
  }
  return map;
}

VTItemSectionMap VTStore::typeSectionMapForIdentifications(const std::vector<ItemPtr>& items) {
  std::vector<std::string> titles;
  std::map<std::string, ItemArray> groups;
  for (const auto& item : items) {
    std::optional<std::string> type;
    // A record of another kind, or an identification without a type, falls into "#".
    if (const auto* identification = dynamic_cast<const VTIdentificationItem*>(item.get())) {
      type = identification->identificationType();
    }
    std::string title = type.value_or(kOtherSection);
    auto [it, inserted] = groups.try_emplace(title);
    // Each title is noted once, when its group is created; records keep their given order within
    // the group.
    if (inserted) titles.push_back(title);
    it->second.push_back(item);
  }
  // Plain comparison, in UTF-16 code-unit order.
  std::stable_sort(titles.begin(), titles.end(), [](const std::string& a, const std::string& b) {
    // Differs from comparing the UTF-8 bytes: characters beyond U+FFFF start with a surrogate from
    // 0xD800 up and so sort before those from U+E000 to U+FFFF.
    return QNUTF8ToUTF16(a) < QNUTF8ToUTF16(b);
  });
  VTItemSectionMap map;
  for (const auto& title : titles) map.setObject(std::move(groups[title]), title);
  return map;
}

// ---- Ranking

std::vector<VTStore::ItemPtr> VTStore::sortedItemsForList(const std::vector<ItemPtr>& list,
                                                          const std::optional<std::string>& existingUsername,
                                                          const std::optional<std::string>& pageDomain) {
  ItemArray sorted = list;
  // Sets the order among equal scores, which the stable sort below preserves; with neither hint it
  // is the final order.
  VTSortItemsByFavoriteAndTitle(sorted);
  if (!pageDomain && !existingUsername) return sorted;

  std::string pageStorage;
  const HostAndPort page = pageDomain ? splitHost(*pageDomain, pageStorage) : HostAndPort();
  std::vector<_VTScoreStruct> scored;
  scored.reserve(sorted.size());
  for (auto& item : sorted) {
    std::int64_t score = 0;
    if (const auto* login = dynamic_cast<const VTLoginItem*>(item.get())) {
      if (page.valid) {
        if (std::optional<std::vector<std::string>> domains = login->domains()) {
          for (const auto& domain : *domains) {
            std::string storage;
            if (liesAtOrBelow(page, splitHost(domain, storage))) {
              // The longest matching domain counts, not the sum. On "login.example.com", a login
              // stored for "example.com" scores 1100 and one stored for the full host 1700. A
              // login found only through an equivalent domain gets nothing here and ranks below
              // both.
              score = std::max(score, static_cast<std::int64_t>(100 * QNUTF16Length(domain)));
            }
          }
        }
      }
      if (existingUsername) {
        std::optional<std::string> username = login->username();
        // One point only breaks ties, since a single character of domain length is worth 100. Only
        // the stored name is lower-cased, so the hint must arrive in lower case to match.
        if (username && lowercased(*username) == *existingUsername) score += 1;
      }
    }
    // Moving the pointer empties its slot in the sorted list, so this has to stay the last use of
    // the item in the loop.
    scored.push_back(_VTScoreStruct{std::move(item), score});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const _VTScoreStruct& a, const _VTScoreStruct& b) { return a.score > b.score; });
  ItemArray ranked;
  ranked.reserve(scored.size());
  for (auto& entry : scored) ranked.push_back(std::move(entry.obj));
  return ranked;
}
