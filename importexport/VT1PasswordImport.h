#pragma once
// Import of 1Password Interchange Format files ("1pif"): one JSON object per line beginning with "{",
// attachment files in the folder "attachments" beside the file, one sub-folder per record uuid.
//
// Secure notes, credit cards, passwords, bank accounts, software licences and logins are brought in; every
// other kind is counted as unknown. Each new item remembers the record's uuid in importSourceUUID, so a
// later import of the same file with skipExisted set leaves those records out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "importexport/VTStoreImportResult.h"
#include "platform/foundation/Value.h"

class VTStore;
class VTItem;

// The record kinds, by "typeName".
inline constexpr const char* kVT1PasswordTypeSecureNote = "securenotes.SecureNote";
inline constexpr const char* kVT1PasswordTypeCreditCard = "wallet.financial.CreditCard";
inline constexpr const char* kVT1PasswordTypePassword = "passwords.Password";
inline constexpr const char* kVT1PasswordTypeBankAccountPrefix = "wallet.financial.BankAccount";
inline constexpr const char* kVT1PasswordTypeSoftwareLicense = "wallet.computer.License";
inline constexpr const char* kVT1PasswordTypeWebForm = "webforms.WebForm";
// The folder of attachment files beside the file.
inline constexpr const char* kVT1PasswordAttachmentsFolderName = "attachments";
// The file read inside a folder the user picks.
inline constexpr const char* kVT1PasswordDataFileName = "data.1pif";

// What one record turns into, before the store is involved.
struct VT1PasswordRecordMapping {
  // The new item (no uuid, no tags, no attachments yet); null for a record of an unknown kind.
  std::shared_ptr<VTItem> item;
  // The title the item got, or the one to log: the record's "title", a login's first domain, or "Untitled".
  std::string title;
  // The record's "uuid" when it is a string.
  std::optional<std::string> sourceUUID;
  // For a login: the user name found in the record (none when it gives none).
  std::optional<std::string> username;
};

// Maps one record: kind and kind fields, title, notes, favourite position, dates (values below 1 or
// missing become `now`), archived state, importSourceUUID.
VT1PasswordRecordMapping VT1PasswordMapRecord(const orv::Map& record, std::int64_t now);

// The domains of a login from its URL texts, in first-seen order without repeats: for each text the
// registered domain of its URL, then the URL's host without a leading "www."; a text without a host that is
// itself a valid host name is taken as it stands.
std::vector<std::string> VT1PasswordDomainsFromURLTexts(const std::vector<std::string>& urlTexts);

// The one-time-password source found in the record's "sections" (nullopt when none).
std::optional<std::string> VT1PasswordOTPFromSections(const orv::Value& sections);

// Imports the file into the store on the store's queue; the caller waits. Never fails as a whole: an
// unreadable file imports nothing.
VTStoreImportResult import1PasswordData(const std::shared_ptr<VTStore>& store, const std::string& path,
                                        bool skipExisted);
