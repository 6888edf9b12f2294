/*
 * Gives each import and export test its own vault, a set of ready-made items and blocking versions
 * of the store's callback calls. Each of those wrappers keeps a promise on its stack, starts the
 * store call and waits for the callback to fill the promise, so the callbacks can capture locals
 * by reference. A test usually builds items, adds them to a TestVault, exports them to a file and
 * reads the result back through a second vault. Items are looked up by title, because an import
 * gives them new uuids.
 */
#pragma once
// Helpers of the import and export tests: vaults made with a ready key (no Argon2id), items of every kind,
// attachments sealed and read back, and waits for the exporters' completions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "importexport/VTStore+Export.h"
#include "kit/QNData.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace impexp_test {

using ItemPtr = std::shared_ptr<VTItem>;

// An ofstream does not create folders, so the parent is made first; an existing folder is left as
// it is. Opening truncates, so writing the same path again replaces the old text. Binary mode
// keeps line ends such as "\r\n" byte for byte.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be read gives an empty string, the same as an empty file. Comparing with a
// non-empty text therefore fails the test in both cases.
inline std::string readText(const std::filesystem::path& path) {
  auto data = orv::readFile(path.string());
  return data ? orv::stringFromBytes(*data) : std::string();
}

using orv::test::modeOf;

// A vault of its own in a temporary folder.
struct TestVault {
  // The order of these members matters: the initializer of store uses both dir and key, and
  // members are built in the order they are declared. They are destroyed in reverse, so the
  // reference to the store goes before the key and the folder.
  orv::test::TempDir dir;
  vault_test::TestKey key;
  std::shared_ptr<VTStore> store = vault_test::createVault((dir / "Main.orvalodb").string(), key);

  std::string vaultPath() const { return (dir / "Main.orvalodb").string(); }
  // The map is read on the store's queue, and the pointers are copied into a list the caller can
  // walk afterwards. The items themselves are shared with the vault. Their order is that of the
  // map, not the order of adding.
  std::vector<ItemPtr> items() const {
    return store->syncDispatchReturn([&] {
      std::vector<ItemPtr> out;
      for (const auto& [uuid, item] : store->trunk()->itemMap) out.push_back(item);
      return out;
    });
  }
  // Returns the first match in map order, so a title should be unique in a vault for the answer to
  // be definite. No match gives nullptr, which callers check before they use the item.
  ItemPtr itemTitled(const std::string& title) const {
    for (const auto& item : items()) {
      if (item->title() == title) return item;
    }
    return nullptr;
  }
  // Seals the file into the vault and waits for it.
  VTAttachment sealAttachment(const std::filesystem::path& file) const {
    VTAttachment attachment = VTAttachment::attachmentWithPath(file.string());
    std::promise<std::optional<orv::Error>> sealed;
    store->addAttachment(attachment, [&](const std::optional<orv::Error>& error) { sealed.set_value(error); });
    // The get() blocks until the callback has run, which keeps the captured promise alive long
    // enough. An empty optional means there was no error.
    EXPECT_FALSE(sealed.get_future().get());
    // Once sealed, the attachment is no longer tied to the plain file it came from, so the
    // returned value describes only what is in the vault.
    attachment.setSourcePath(std::nullopt);
    return attachment;
  }
  // The decrypted content of an attachment; nullopt when it does not open.
  std::optional<std::string> attachmentContent(const VTAttachment& attachment) const {
    std::promise<std::optional<std::string>> opened;
    // The file is read inside the callback, while the path it was given is at hand. The path alone
    // decides the result: without one the answer is nullopt, whatever the error says.
    store->decryptAttachment(attachment, [&](const std::optional<orv::Error>& error,
                                             const std::optional<std::string>& path) {
      opened.set_value(path ? std::optional<std::string>(readText(*path)) : std::nullopt);
    });
    return opened.get_future().get();
  }
  // Waits until the sealed file of the attachment is in the vault (imports seal in the background).
  bool waitForSealedAttachment(const std::string& uuid) const {
    // A sealed attachment is stored in the vault folder under its uuid, not its file name, so the
    // uuid is all that is needed to watch for it. The wait ends after 30 seconds at the latest.
    const auto file = dir / "Main.orvalodb" / "Attachments" / uuid;
    return orv::test::waitFor([&] { return std::filesystem::exists(file); }, std::chrono::seconds(30));
  }
};

struct ExportOutcome {
  std::optional<orv::Error> error;
  std::optional<orv::Error> warning;
};

// Runs the own export and waits for its completion, which must come on the store's queue.
inline ExportOutcome exportOwnFormatOutcome(const std::shared_ptr<VTStore>& store, const std::vector<ItemPtr>& items,
                                            const std::string& path) {
  // Call this from outside the store's queue: the completion is expected on that queue, and
  // blocking there would hold up the very callback being waited for.
  std::promise<ExportOutcome> done;
  exportItems(store, items, path, true,
              [&](const std::optional<orv::Error>& error, const std::optional<orv::Error>& warning) {
                EXPECT_TRUE(store->isOnSelfDispatchQueue());
                done.set_value({error, warning});
              });
  return done.get_future().get();
}

// The export's error; an export expected to leave nothing out has no warning either.
inline std::optional<orv::Error> exportOwnFormat(const std::shared_ptr<VTStore>& store,
                                                 const std::vector<ItemPtr>& items, const std::string& path) {
  ExportOutcome outcome = exportOwnFormatOutcome(store, items, path);
  // The message is only evaluated when the expectation fails, that is when a warning exists, so
  // the optional is not dereferenced while empty.
  EXPECT_FALSE(outcome.warning) << outcome.warning->localizedDescription;
  return outcome.error;
}

// One item of every kind with every field it has, custom fields and a password history.
inline std::vector<ItemPtr> itemsOfEveryKind() {
  std::vector<ItemPtr> items;
  // Runs last for each item, filling the shared fields and appending it to the list, so the calls
  // to it fix the list order. The fixed times differ by 100 seconds, which would show up a swap of
  // created and updated.
  auto common = [&](const ItemPtr& item, const std::string& title) {
    item->setTitle(title);
    item->setNotes("notes of " + title);
    item->setCreatedAt(1600000000);
    item->setUpdatedAt(1600000100);
    item->setTags(std::vector<std::string>{"kind", title});
    item->setSecurityLevel(1);
    item->setCustomFields(std::vector<VTItemCustomField>{VTItemCustomField("Field", "value of " + title, false),
                                                         VTItemCustomField("Secret", "hidden", true)});
    items.push_back(item);
  };
  auto login = std::make_shared<VTLoginItem>();
  login->setUsername("ann");
  login->setPassword("pw-login");
  login->setDomains(std::vector<std::string>{"example.com", "example.org"});
  login->setOtpURL("otpauth://totp/x?secret=JBSWY3DP");
  login->setPasswordHistories(std::vector<VTItemHistoryValue>{VTItemHistoryValue("old", 1500000000)});
  login->setDisableAutoSubmit(true);
  login->setFavIdx(1000);
  common(login, "Login");
  auto password = std::make_shared<VTPasswordItem>();
  password->setPassword("pw-plain");
  common(password, "Password");
  auto card = std::make_shared<VTBankCardItem>();
  card->setCardNumber("4111111111111111");
  card->setCardBrand("VISA");
  card->setCardType("Credit Card");
  card->setCardExpiryDateMonth("7");
  card->setCardExpiryDateYear("31");
  card->setCardVerificationCode("123");
  card->setPin("0000");
  card->setOtherFields(orv::Map{{"cardholderName", "Ann"}});
  common(card, "Card");
  auto account = std::make_shared<VTBankAccountItem>();
  account->setAccountNumber("12345678");
  account->setBankName("First");
  account->setNameOnAccount("Ann");
  account->setPin("42");
  account->setOtherFields(orv::Map{{"iban", "DE00"}, {"swift", "ABCDEF"}});
  common(account, "Account");
  auto id = std::make_shared<VTIdentificationItem>();
  id->setIdentificationType("Passport");
  id->setIdentificationNumber("X123");
  id->setIdentificationExpiryDate("2030-01-01");
  id->setIdentificationIssuedDate("2020-01-01");
  common(id, "Identity");
  auto note = std::make_shared<VTSecureNoteItem>();
  // Only the note is archived; the other kinds leave the flag unset, so both states go through an
  // export.
  note->setArchived(true);
  common(note, "Note");
  auto license = std::make_shared<VTSoftwareLicenseItem>();
  license->setKey("AAAA-BBBB");
  license->setLicensedTo("Ann");
  license->setOtherFields(orv::Map{{"version", "2"}});
  common(license, "License");
  auto server = std::make_shared<VTServerItem>();
  server->setServerHostname("host.example.com");
  server->setSshHost("box");
  server->setSshUsername("root");
  server->setSshPassword("pw-ssh");
  server->setSshPort("2222");
  server->setOtherFields(orv::Map{{"sshAdditionalParameters", "ForwardAgent no"}});
  common(server, "Server");
  return items;
}

}  // namespace impexp_test
