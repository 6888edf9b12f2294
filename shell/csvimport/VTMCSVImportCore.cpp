/*
 * Turns parsed CSV records into logins in a store, in stages that share no state. A map from
 * column to type is guessed from the first two records, may be altered by the caller, and is
 * reduced to one column per type. The import then walks the records on the store's queue, deriving
 * the domains and title of each and counting what was added, skipped or too short. Record indexes
 * always count from the start of the file, header line included, so a caller's exclusions must
 * count the same way.
 */
#include "shell/csvimport/VTMCSVImportCore.h"

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <functional>
#include <unordered_set>

#include "importexport/VTStore+Import.h"
#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNString.h"
#include "kit/QNURL.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTMCSVImport";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be as plain char.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void addDomain(std::vector<std::string>& domains, const std::string& domain) {
  if (domain.empty()) return;
  if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
}

// An unassigned column fits any record. For 3 fields, column 2 fits and column 3 doesn't.
bool fits(const std::optional<std::size_t>& column, std::size_t size) { return !column || *column < size; }

}  // namespace

// "Name, E-Mail, Password" gives title, user name and password for columns 0, 1 and 2. "Name,
// Notes, 42" has a single known name and gives an empty map.
VTMCSVFieldMap VTMCSVImportHeaderFieldTypes(const RDVCSVSerialization::Record& first) {
  static const std::map<std::string, int> kNames{
      {"title", VTMCSVFieldTypeTitle},       {"name", VTMCSVFieldTypeTitle},
      {"username", VTMCSVFieldTypeUsername}, {"user name", VTMCSVFieldTypeUsername},
      {"user", VTMCSVFieldTypeUsername},     {"login", VTMCSVFieldTypeUsername},
      {"email", VTMCSVFieldTypeUsername},    {"e-mail", VTMCSVFieldTypeUsername},
      {"password", VTMCSVFieldTypePassword}, {"pass", VTMCSVFieldTypePassword},
      {"url", VTMCSVFieldTypeURL},           {"website", VTMCSVFieldTypeURL},
      {"web site", VTMCSVFieldTypeURL},      {"link", VTMCSVFieldTypeURL},
      {"domains", VTMCSVFieldTypeDomains},   {"domain", VTMCSVFieldTypeDomains},
  };
  VTMCSVFieldMap map;
  for (std::size_t index = 0; index < first.size(); ++index) {
    const std::string name = lowered(trimmedString(first[index]));
    // One field that looks like data discards the whole map, including names already found,
    // because a login record may happen to contain words such as "user" or "link".
    if (name.rfind("http", 0) == 0 || name.find('@') != std::string::npos) return {};
    if (auto found = kNames.find(name); found != kNames.end()) map[static_cast<int>(index)] = found->second;
  }
  // The map is keyed by column, so this counts named columns, not different types: "user, email"
  // passes although both are user names.
  if (map.size() < 2) return {};
  return map;
}

// Take a first line "site, login, password" and a second with a web address, a mail address and a
// secret. The sample gives URL for column 0 and user name for column 1. The header then confirms
// column 1 and adds password for column 2, while "site" isn't a known name, so the sampled URL
// stays.
VTMCSVFieldMap VTMCSVImportGuessFieldTypes(const RDVCSVSerialization::Records& records) {
  VTMCSVFieldMap map;
  if (records.empty()) return map;
  const VTMCSVFieldMap header = VTMCSVImportHeaderFieldTypes(records[0]);
  const auto& sample = records.size() >= 2 ? records[1] : records[0];
  for (std::size_t index = 0; index < records[0].size(); ++index) {
    // The sample may be shorter than the first record; the columns it lacks can then get a type
    // only from the header.
    if (index >= sample.size()) continue;
    const std::string& field = sample[index];
    // The URL test comes first, so an address that contains "@" still counts as a URL.
    if (lowered(field).rfind("http", 0) == 0)
      map[static_cast<int>(index)] = VTMCSVFieldTypeURL;
    else if (field.find('@') != std::string::npos)
      map[static_cast<int>(index)] = VTMCSVFieldTypeUsername;
  }
  for (const auto& [column, type] : header) map[column] = type;
  return map;
}

// Types 2, 2 and 3 in columns 0, 3 and 4 give user name 0 and password 4. "None" and unknown codes
// leave the slot null and are passed over.
VTMCSVImportColumns VTMCSVImportColumnsFromFieldMap(const VTMCSVFieldMap& fieldMap) {
  VTMCSVImportColumns columns;
  // The map is ordered by column, so the first column of a type wins.
  for (const auto& [column, type] : fieldMap) {
    if (column < 0) continue;
    std::optional<std::size_t>* slot = nullptr;
    switch (type) {
      case VTMCSVFieldTypeTitle: slot = &columns.title; break;
      case VTMCSVFieldTypeUsername: slot = &columns.username; break;
      case VTMCSVFieldTypePassword: slot = &columns.password; break;
      case VTMCSVFieldTypeURL: slot = &columns.url; break;
      case VTMCSVFieldTypeDomains: slot = &columns.domains; break;
      default: break;
    }
    if (slot && !*slot) *slot = static_cast<std::size_t>(column);
  }
  return columns;
}

// An assigned domains column settles the matter: the URL isn't consulted even if that field is
// empty or missing. The order counts, since the import uses the first domain as the fallback title
// and for the check for existing logins.
std::vector<std::string> VTMCSVImportDomainsForRecord(const RDVCSVSerialization::Record& record,
                                                      const VTMCSVImportColumns& columns) {
  std::vector<std::string> domains;
  if (columns.domains) {
    if (*columns.domains >= record.size()) return domains;
    const std::string& field = record[*columns.domains];
    if (field.find(';') != std::string::npos) {
      if (auto parts = trimmedComponentsSeparatedByString(field, ";", 0))
        for (const auto& part : *parts) addDomain(domains, part);
    } else {
      addDomain(domains, trimmedString(field));
    }
    return domains;
  }
  if (columns.url && *columns.url < record.size()) {
    auto url = URLWithStringAllowsNumberSign(record[*columns.url]);
    if (url && url->host()) {
      const std::string& host = *url->host();
      if (auto registered = registeredDomain(host)) addDomain(domains, *registered);
      addDomain(domains, host.rfind("www.", 0) == 0 ? host.substr(4) : host);
    }
  }
  return domains;
}

VTStoreImportResult VTMCSVImportRecords(const std::shared_ptr<VTStore>& store,
                                        const RDVCSVSerialization::Records& records, const VTMCSVImportColumns& columns,
                                        const VTMCSVImportOptions& options, QNTimePoint now) {
  VTStoreImportResult result;
  if (!store) return result;
  const std::string tag = VTStoreImportTagForDate(now);
  const std::string untitled = QCoreApplication::translate("VTMCSVImport", "Untitled").toStdString();
  // The call waits for the block, which makes it sound to capture the locals by reference. If the
  // store refuses the import, the result keeps its initial state.
  store->syncDispatch([&] {
    QNAssert(store->state() == VTStoreStateUnlocked);
    if (!vt_import::storeAcceptsImport(*store)) {
      QN_log(kModule, "Import refused: the vault is not unlocked or is read-only");
      return;
    }
    // The store's check for an existing login scans every login; it can only answer yes for a password some
    // login has, so it is asked only for those (the passwords are kept as hashes, collisions just ask).
    std::unordered_set<std::size_t> knownPasswords;
    if (options.skipExisting)
      for (const auto& item : store->loginItems())
        if (auto known = static_cast<const VTLoginItem&>(*item).password())
          knownPasswords.insert(std::hash<std::string>()(*known));
    // Each begin needs its end. The loop leaves a record only with continue; an early return in
    // between would leave the batch open.
    store->beginBatchOperations();
    std::int32_t imported = 0, skippedExisting = 0, failed = 0;
    for (std::size_t index = 0; index < records.size(); ++index) {
      if (index == 0 && options.skipFirstLine) continue;
      if (options.excludedRecords.count(index)) continue;
      const auto& record = records[index];
      const std::size_t size = record.size();
      // Every assigned column is checked before any field is read, because operator[] below does
      // no bounds check. With the password in column 3, a record of 3 fields is counted as failed
      // and adds nothing.
      if (!fits(columns.title, size) || !fits(columns.username, size) || !fits(columns.password, size) ||
          !fits(columns.url, size) || !fits(columns.domains, size)) {
        ++failed;
        QN_log(kModule, "Exception catched when import: record %zu has %zu fields", index + 1, size);
        continue;
      }
      std::optional<std::string> username, password;
      if (columns.username) username = record[*columns.username];
      if (columns.password) password = record[*columns.password];
      const auto domains = VTMCSVImportDomainsForRecord(record, columns);
      std::string title;
      if (columns.title) title = record[*columns.title];
      // The title falls back from its own column to the first domain, then to "Untitled", so no
      // login gets an empty one.
      if (title.empty() && !domains.empty()) title = domains.front();
      if (title.empty()) title = untitled;
      // The cheap tests come first, and the store is asked last. A record without domains or
      // without a password is never treated as existing, and only the first domain is compared.
      if (options.skipExisting && !domains.empty() && password &&
          knownPasswords.count(std::hash<std::string>()(*password)) &&
          store->isLoginItemExistsForDomain(domains.front(), username, password)) {
        ++skippedExisting;
        continue;
      }
      auto login = std::make_shared<VTLoginItem>();
      login->setTitle(title);
      login->setUsername(username);
      login->setPassword(password);
      if (!domains.empty()) login->setDomains(domains);
      login->setTags(std::vector<std::string>{tag});
      store->addItem(login);
      // Adds the new password to the known ones, so that a repeated line later in the same file is
      // also put to the store's check.
      if (password) knownPasswords.insert(std::hash<std::string>()(*password));
      ++imported;
    }
    store->endBatchOperations();
    // Unticked records and a skipped first line appear in none of the three counts.
    result.setImported(imported);
    result.setSkippedAlreadyImported(skippedExisting);
    result.setSkippedUnknown(failed);
  });
  return result;
}
