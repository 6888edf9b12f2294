// Mapping of 1Password Interchange Format records to items. The store side of the import (duplicate
// tests, attachments, adding the items) follows the mapping below.
#include "importexport/VTValueText.h"
#include "importexport/VT1PasswordImport.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "importexport/VTStore+Import.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNStorageHelper.h"
#include "kit/QNString.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTStore";
constexpr const char* kUntitled = "Untitled";
constexpr const char* kSkipUnknownFormat = "Skip unknown item: %@\n";
constexpr const char* kLoginExistsFormat = "Login item already exists: %@\n";
constexpr const char* kCreditCardType = "Credit Card";
constexpr const char* kOTPURLFormatPrefix = "otpauth://totp/1password-1pif?secret=";

const orv::Map& mapAt(const orv::Map& map, std::string_view key) { return map.get(key).map(); }
const orv::Array& arrayAt(const orv::Map& map, std::string_view key) { return map.get(key).array(); }

std::optional<std::string> stringAt(const orv::Map& map, std::string_view key) { return map.get(key).stringValue(); }

// A value as text: a string unchanged, a number in its decimal text, anything else no value.
std::optional<std::string> textOf(const orv::Value& value) {
  if (value.isString()) return value.string();
  if (value.isNumber()) return VTValueNumberText(value);
  return std::nullopt;
}

std::optional<std::string> textAt(const orv::Map& map, std::string_view key) { return textOf(map.get(key)); }

// The value as a string when it is a non-empty string.
std::optional<std::string> nonEmptyStringAt(const orv::Map& map, std::string_view key) {
  auto text = stringAt(map, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The "value" of the last "fields" entry whose "designation" is the given one.
std::optional<std::string> designatedFieldValue(const orv::Map& secure, std::string_view designation) {
  std::optional<std::string> found;
  for (const auto& field : arrayAt(secure, "fields")) {
    if (!field.isMap()) continue;
    if (field.map().get("designation").stringValue() == designation) {
      if (auto value = textAt(field.map(), "value")) found = std::move(value);
    }
  }
  return found;
}

std::optional<std::string> passwordOf(const orv::Map& secure) {
  if (auto password = textAt(secure, "password")) return password;
  return designatedFieldValue(secure, "password");
}

std::optional<std::string> cardBrandForType(const std::optional<std::string>& type) {
  static const std::pair<const char*, const char*> kBrands[] = {
      {"mc", "MasterCard"},       {"visa", "VISA"},         {"carteblanche", "Carte Blanche"},
      {"amex", "American Express"}, {"diners", "Diners Club"}, {"discover", "Discover"},
      {"jcb", "JCB"},             {"unionpay", "UnionPay"}, {"laser", "Laser"},
  };
  if (!type) return std::nullopt;
  for (const auto& [key, brand] : kBrands) {
    if (*type == key) return std::string(brand);
  }
  return type;
}

// Base32 of RFC 4648, letters of either case, trailing "=" padding allowed; true when the text decodes to
// at least one byte.
bool decodesAsBase32(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  const std::size_t tail = end % 8;
  if (end == 0 || tail == 1 || tail == 3 || tail == 6) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '2' && c <= '7')) return false;
  }
  return end * 5 / 8 > 0;
}

std::string lowercasedASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void appendUnique(std::vector<std::string>& list, std::string value) {
  for (const auto& existing : list) {
    if (existing == value) return;
  }
  list.push_back(std::move(value));
}

std::int64_t timestampOrNow(const orv::Map& record, std::string_view key, std::int64_t now) {
  const orv::Value& value = record.get(key);
  const std::int64_t seconds = value.isNumber() ? value.toInt() : 0;
  return seconds < 1 ? now : seconds;
}

}  // namespace

std::vector<std::string> VT1PasswordDomainsFromURLTexts(const std::vector<std::string>& urlTexts) {
  std::vector<std::string> domains;
  for (const auto& text : urlTexts) {
    const auto url = URLWithStringAllowsNumberSign(text);
    if (url) {
      if (auto domain = registeredDomain(*url)) appendUnique(domains, std::move(*domain));
    }
    if (url && url->host()) {
      std::string host = *url->host();
      if (host.starts_with("www.")) host.erase(0, 4);
      if (!host.empty()) appendUnique(domains, std::move(host));
    } else if (isValidHostname(text)) {
      appendUnique(domains, text);
    }
  }
  return domains;
}

std::optional<std::string> VT1PasswordOTPFromSections(const orv::Value& sections) {
  for (const auto& section : sections.array()) {
    for (const auto& field : section.map().get("fields").array()) {
      const orv::Map& entry = field.map();
      const auto value = stringAt(entry, "v");
      if (!value) continue;
      if (lowercasedASCII(*value).starts_with("otpauth")) return value;
      const auto name = stringAt(entry, "n");
      if (!name || !name->starts_with("TOTP_")) continue;
      std::string secret;
      for (char c : *value) {
        if (c != ' ') secret.push_back(c);
      }
      if (decodesAsBase32(secret)) return kOTPURLFormatPrefix + secret;
    }
  }
  return std::nullopt;
}

VT1PasswordRecordMapping VT1PasswordMapRecord(const orv::Map& record, std::int64_t now) {
  VT1PasswordRecordMapping mapping;
  mapping.sourceUUID = stringAt(record, "uuid");
  const orv::Map& secure = mapAt(record, "secureContents");
  const std::string typeName = record.get("typeName").string();
  const std::optional<std::string> recordTitle = nonEmptyStringAt(record, "title");
  const std::optional<std::string> username = designatedFieldValue(secure, "username");
  const std::optional<std::string> password = passwordOf(secure);
  mapping.title = recordTitle ? *recordTitle : VTItemLocalizedString(kUntitled);

  std::shared_ptr<VTItem> item;
  if (typeName == kVT1PasswordTypeSecureNote) {
    item = std::make_shared<VTSecureNoteItem>();
  } else if (typeName == kVT1PasswordTypeCreditCard) {
    auto card = std::make_shared<VTBankCardItem>();
    card->setCardNumber(textAt(secure, "ccnum"));
    card->setCardVerificationCode(textAt(secure, "cvv"));
    card->setCardExpiryDateMonth(textAt(secure, "expiry_mm"));
    card->setCardExpiryDateYear(textAt(secure, "expiry_yy"));
    card->setCardType(std::string(kCreditCardType));
    card->setCardBrand(cardBrandForType(textAt(secure, "type")));
    item = card;
  } else if (typeName == kVT1PasswordTypePassword) {
    auto passwordItem = std::make_shared<VTPasswordItem>();
    passwordItem->setPassword(password);
    item = passwordItem;
  } else if (typeName.starts_with(kVT1PasswordTypeBankAccountPrefix)) {
    auto account = std::make_shared<VTBankAccountItem>();
    account->setNameOnAccount(textAt(secure, "owner"));
    account->setBankName(textAt(secure, "bankName"));
    account->setAccountNumber(textAt(secure, "accountNo"));
    account->setPin(textAt(secure, "telephonePin"));
    orv::Map extra;
    static const std::pair<const char*, const char*> kExtraFields[] = {
        {"routingNumber", "routingNo"}, {"iban", "iban"}, {"swift", "swift"}, {"bankAddress", "branchAddress"}};
    for (const auto& [name, key] : kExtraFields) {
      if (auto value = nonEmptyStringAt(secure, key)) extra.set(name, *value);
    }
    if (!extra.empty()) account->setOtherFields(std::move(extra));
    item = account;
  } else if (typeName == kVT1PasswordTypeSoftwareLicense) {
    auto license = std::make_shared<VTSoftwareLicenseItem>();
    license->setKey(textAt(secure, "reg_code"));
    license->setLicensedTo(textAt(secure, "reg_name"));
    if (auto version = nonEmptyStringAt(secure, "product_version")) {
      license->setOtherFields(orv::Map{{"version", *version}});
    }
    item = license;
  } else if (typeName == kVT1PasswordTypeWebForm || username || password) {
    auto login = std::make_shared<VTLoginItem>();
    login->setUsername(username);
    login->setPassword(password);
    std::vector<std::string> urlTexts;
    if (auto location = stringAt(record, "location")) urlTexts.push_back(*location);
    for (const auto& entry : arrayAt(secure, "URLs")) {
      if (auto url = stringAt(entry.map(), "url")) urlTexts.push_back(*url);
    }
    const auto domains = VT1PasswordDomainsFromURLTexts(urlTexts);
    if (!domains.empty()) {
      login->setDomains(domains);
      if (!recordTitle) mapping.title = domains.front();
    }
    login->setOtpURL(VT1PasswordOTPFromSections(secure.get("sections")));
    mapping.username = username;
    item = login;
  } else {
    return mapping;
  }

  item->setImportSourceUUID(mapping.sourceUUID);
  item->setTitle(mapping.title);
  item->setNotes(stringAt(secure, "notesPlain"));
  const orv::Value& faveIndex = mapAt(record, "openContents").get("faveIndex");
  item->setFavIdx(faveIndex.isNumber() ? static_cast<std::int32_t>(faveIndex.toInt()) : 0);
  item->setUpdatedAt(timestampOrNow(record, "updatedAt", now));
  item->setCreatedAt(timestampOrNow(record, "createdAt", now));
  const orv::Value& trashed = record.get("trashed");
  if (trashed.isNumber() && trashed.toBool()) item->setArchived(true);
  mapping.item = std::move(item);
  return mapping;
}

namespace {

// The folder that holds the file.
std::string parentFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isValidUTF8(const std::string& text) { return QNUTF16ToUTF8(QNUTF8ToUTF16(text)) == text; }

// The record's attachment files: every regular file directly inside attachments/<record uuid>, each sealed
// into the vault in the background. nullopt when the record has no such folder. No link is followed from the
// folder that holds the export: not the attachments folder, not the record's, not a file.
std::optional<std::vector<VTAttachment>> takeOverAttachments(VTStore& store, const std::string& exportFolder,
                                                             const std::optional<std::string>& recordUUID) {
  if (!recordUUID) return std::nullopt;
  if (!orv::isSafePathComponent(*recordUUID)) {
    QN_log(kModule, "Refused the attachments of a record whose uuid is not a plain file name");
    return std::nullopt;
  }
  const std::string relative = std::string(kVT1PasswordAttachmentsFolderName) + "/" + *recordUUID;
  if (!vt_import::isDirectoryBelow(exportFolder, relative)) return std::nullopt;
  std::vector<VTAttachment> attachments;
  auto entries = QN_subpathsOfDirectoryAtPathByShallowSearch(exportFolder + "/" + relative);
  if (!entries) return attachments;
  for (const auto& name : *entries) {
    // Only plain files: a link could lead out of the folder, a pipe would never end.
    if (!orv::isSafePathComponent(name) || !vt_import::isRegularFileBelow(exportFolder, relative + "/" + name))
      continue;
    VTAttachment attachment = VTAttachment::attachmentWithPath(exportFolder + "/" + relative + "/" + name);
    store.addAttachment(attachment, nullptr);
    attachment.setSourcePath(std::nullopt);
    attachments.push_back(std::move(attachment));
  }
  return attachments;
}

}  // namespace

VTStoreImportResult import1PasswordData(const std::shared_ptr<VTStore>& store, const std::string& path,
                                        bool skipExisted) {
  VTStoreImportResult result;
  result.setLog(std::string());
  const auto now = std::chrono::system_clock::now();
  const std::string tag = VTStoreImportTagForDate(now);
  const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  store->syncDispatch([&] {
    if (!vt_import::storeAcceptsImport(*store)) {
      QN_log(kModule, "Import refused: the vault is not unlocked or is read-only");
      return;
    }
    store->beginBatchOperations();
    const std::string exportFolder = parentFolder(path);
    std::unordered_set<std::string> knownSources;
    if (skipExisted) {
      for (const auto& item : store->allItemsIncludedArchived()) {
        if (auto source = item->importSourceUUID()) knownSources.insert(*source);
      }
    }
    std::string text;
    if (auto data = orv::readFile(path)) text = orv::stringFromBytes(*data);
    if (!isValidUTF8(text)) {
      QN_log(kModule, "Nothing to import: the file is not UTF-8 text");
      text.clear();
    }

    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.starts_with('{')) continue;

      const auto parsed = QN_JSONObject(line);
      const orv::Map record = parsed && parsed->isMap() ? parsed->map() : orv::Map();
      if (skipExisted) {
        const auto uuid = record.get("uuid").stringValue();
        if (uuid && knownSources.count(*uuid)) {
          result.setSkippedAlreadyImported(result.skippedAlreadyImported() + 1);
          continue;
        }
      }
      auto mapping = VT1PasswordMapRecord(record, nowSeconds);
      if (!mapping.item) {
        result.setSkippedUnknown(result.skippedUnknown() + 1);
        result.appendLog(VTStoreImportFormat(kSkipUnknownFormat, mapping.title));
        continue;
      }
      auto& item = mapping.item;
      if (skipExisted && item->itemClass().kind() == VTItemKind::Login) {
        const auto& login = static_cast<const VTLoginItem&>(*item);
        const auto domain = login.firstDomain();
        if (domain && store->isLoginItemExistsForDomain(*domain, mapping.username, login.password())) {
          result.setSkippedAlreadyImported(result.skippedAlreadyImported() + 1);
          result.appendLog(VTStoreImportFormat(kLoginExistsFormat, mapping.title));
          continue;
        }
      }
      item->setUuid(orv::newUUIDString());
      item->setTags(std::vector<std::string>{tag});
      if (auto attachments = takeOverAttachments(*store, exportFolder, mapping.sourceUUID)) {
        item->setAttachments(std::move(*attachments));
      }
      store->addItem(item);
      result.setImported(result.imported() + 1);
    }
    store->endBatchOperations();
    store->saveTrunk();
  });
  return result;
}
