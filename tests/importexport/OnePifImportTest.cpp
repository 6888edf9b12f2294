// Import of a 1Password Interchange Format file into a vault.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ImportExportTestSupport.h"
#include "importexport/VT1PasswordImport.h"

namespace {

namespace fs = std::filesystem;
using impexp_test::ItemPtr;
using impexp_test::TestVault;

// Whole seconds, the unit in which items keep their times.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sample file in a folder of its own, with attachment folders beside it: A1 has two files, a
// sub-folder and a link to a file outside; "elsewhere" lies outside the attachments folder.
struct Sample {
  orv::test::TempDir in;
  orv::test::TempDir outside;
  // Built from in, so in has to be declared before it.
  fs::path file = in / "data.1pif";

  Sample() {
    // The fixture is copied because the import looks for an "attachments" folder beside the file,
    // and the test has to be free to put one there.
    fs::copy_file(fs::path(ORVALO_SOURCE_DIR) / "tests/importexport/fixtures/sample.1pif", file);
    impexp_test::writeText(in / "attachments" / "A1" / "receipt.txt", "receipt");
    impexp_test::writeText(in / "attachments" / "A1" / ".hidden", "hidden");
    // A folder and a link lie among the files to show that neither is taken as an attachment.
    fs::create_directories(in / "attachments" / "A1" / "folder");
    impexp_test::writeText(outside / "private.txt", "private");
    fs::create_symlink(outside / "private.txt", in / "attachments" / "A1" / "link");
    // A record with the uuid "../elsewhere" would reach this folder if its uuid were simply joined
    // to the attachments path.
    impexp_test::writeText(in / "elsewhere" / "f.txt", "not an attachment");
  }
};

TEST(OnePifImport, ImportsEachKindAsMapped) {
  TestVault vault;
  Sample sample;
  // The times before and after the import bracket the creation time given to records that have
  // none of their own, so the test needs no exact clock value.
  const std::int64_t before = nowSeconds();
  VTStoreImportResult result = import1PasswordData(vault.store, sample.file.string(), false);
  const std::int64_t after = nowSeconds();
  const std::string tag = VTStoreImportTagForDate(std::chrono::system_clock::now());

  EXPECT_EQ(result.imported(), 8);
  EXPECT_EQ(result.skippedAlreadyImported(), 0);
  EXPECT_EQ(result.skippedUnknown(), 2);  // the identity and the line that is not JSON
  // The line that is not JSON has no title to report, so it appears as "Untitled".
  EXPECT_EQ(result.log(), "Skip unknown item: Me\nSkip unknown item: Untitled\n");
  EXPECT_EQ(result.resultMessage(), "8 items imported. Failed to import 2 items.");
  ASSERT_EQ(vault.items().size(), 8u);
  for (const auto& item : vault.items()) {
    EXPECT_EQ(item->tags(), std::vector<std::string>{tag});
    // Each item gets a new uuid of 36 characters, the usual text form with dashes. The uuid of the
    // record is kept apart in importSourceUUID.
    EXPECT_EQ(item->uuid()->size(), 36u);
    EXPECT_NE(item->uuid(), item->importSourceUUID());
  }

  auto login = std::dynamic_pointer_cast<VTLoginItem>(vault.itemTitled("Example"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->importSourceUUID(), "L1");
  EXPECT_EQ(login->username(), "ann");
  EXPECT_EQ(login->password(), "pw1");
  EXPECT_EQ(login->domains(), (std::vector<std::string>{"example.com", "example.org", "accounts.example.org"}));
  EXPECT_EQ(login->otpURL(), "otpauth://totp/1password-1pif?secret=JBSWY3DP");
  EXPECT_EQ(login->notes(), "login note");
  EXPECT_EQ(login->favIdx(), 2);
  EXPECT_EQ(login->createdAt(), 1500000000);
  EXPECT_EQ(login->updatedAt(), 1500000100);
  // No folder in "attachments" is named L1, so the list is unset, not empty.
  EXPECT_FALSE(login->attachments());

  auto note = vault.itemTitled("Note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->itemClass().kind(), VTItemKind::SecureNote);
  EXPECT_TRUE(note->archived());
  // This record gives no creation time, so the time of the import stands in for it.
  EXPECT_GE(note->createdAt(), before);
  EXPECT_LE(note->createdAt(), after);

  auto card = std::dynamic_pointer_cast<VTBankCardItem>(vault.itemTitled("Card"));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->cardBrand(), "American Express");
  EXPECT_EQ(card->cardType(), "Credit Card");
  EXPECT_EQ(card->cardNumber(), "4111111111111111");

  auto license = std::dynamic_pointer_cast<VTSoftwareLicenseItem>(vault.itemTitled("Tool"));
  ASSERT_TRUE(license);
  EXPECT_EQ(license->key(), "AAAA-BBBB");
  EXPECT_EQ(license->otherFields(), (orv::Map{{"version", "3"}}));

  auto account = std::dynamic_pointer_cast<VTBankAccountItem>(vault.itemTitled("Bank"));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->accountNumber(), "123");
  EXPECT_EQ(account->otherFields(), (orv::Map{{"routingNumber", "021"}}));

  auto password = std::dynamic_pointer_cast<VTPasswordItem>(vault.itemTitled("Wifi"));
  ASSERT_TRUE(password);
  // A cast also succeeds for a derived class, so the kind is compared as well to be sure the item
  // is a plain password.
  EXPECT_EQ(password->itemClass().kind(), VTItemKind::Password);
  EXPECT_EQ(password->password(), "wifi-pw");

  // A login without a title is named by its first domain; only plain files of its folder are attached.
  auto shop = std::dynamic_pointer_cast<VTLoginItem>(vault.itemTitled("shop.example.net"));
  ASSERT_TRUE(shop);
  const auto attachments = shop->attachments();
  ASSERT_TRUE(attachments);
  ASSERT_EQ(attachments->size(), 2u);
  // The files are expected in name order, where "." sorts before "r", so the indices do not depend
  // on the order in which the file system lists them.
  EXPECT_EQ((*attachments)[0].fileName(), ".hidden");
  EXPECT_EQ((*attachments)[1].fileName(), "receipt.txt");
  EXPECT_EQ((*attachments)[1].fileSize(), 7);
  for (const auto& attachment : *attachments) {
    // The item must not keep pointing at the file it was imported from. The content is sealed in
    // the background, hence the wait before it is read.
    EXPECT_FALSE(attachment.sourcePath());
    ASSERT_TRUE(vault.waitForSealedAttachment(*attachment.uuid()));
  }
  EXPECT_EQ(vault.attachmentContent((*attachments)[0]), "hidden");
  EXPECT_EQ(vault.attachmentContent((*attachments)[1]), "receipt");

  // A record whose uuid would name a folder outside "attachments" gets no attachments.
  auto crafted = vault.itemTitled("Crafted");
  ASSERT_TRUE(crafted);
  // The record's uuid is kept as text even though it is not accepted as a folder name.
  EXPECT_EQ(crafted->importSourceUUID(), "../elsewhere");
  EXPECT_FALSE(crafted->attachments());
}

// The second run has to recognise all 8 items although they have new uuids in the vault, and
// although most kinds have no domain or user to compare.
TEST(OnePifImport, SkipsWhatAnEarlierImportBroughtIn) {
  TestVault vault;
  Sample sample;
  ASSERT_EQ(import1PasswordData(vault.store, sample.file.string(), false).imported(), 8);

  VTStoreImportResult again = import1PasswordData(vault.store, sample.file.string(), true);
  EXPECT_EQ(again.imported(), 0);
  EXPECT_EQ(again.skippedAlreadyImported(), 8);
  // Records that could not be imported left nothing in the vault, so they fail again in each run
  // and are not counted as skipped.
  EXPECT_EQ(again.skippedUnknown(), 2);
  EXPECT_EQ(again.log(), "Skip unknown item: Me\nSkip unknown item: Untitled\n");  // no lines for skipped ones
  EXPECT_EQ(again.resultMessage(), "0 item imported. Skipped 8 items that already exists. Failed to import 2 items.");

  // With the flag off everything is added once more: 8 and 8 make 16.
  EXPECT_EQ(import1PasswordData(vault.store, sample.file.string(), false).imported(), 8);
  EXPECT_EQ(vault.items().size(), 16u);
}

// An attachments folder, or a record's folder in it, that is a link to the user's files seals none of them.
TEST(OnePifImport, LinkedAttachmentFoldersAreNotFollowed) {
  // Each case gets an empty import folder and a folder that plays the user's home, and places its
  // link between the two.
  struct Case {
    const char* name;
    std::function<void(const fs::path& in, const fs::path& home)> place;
  };
  // In both cases "attachments/A1/id_ed25519" leads to a file in home. The first case links the
  // whole attachments folder, the second only the folder of the record A1, so each level of the
  // path has to be checked.
  const std::vector<Case> cases = {
      {"attachments folder", [](const fs::path& in, const fs::path& home) {
         fs::create_directories(home / "A1");
         impexp_test::writeText(home / "A1" / "id_ed25519", "PRIVATE KEY");
         fs::create_symlink(home, in / "attachments");
       }},
      {"record folder", [](const fs::path& in, const fs::path& home) {
         impexp_test::writeText(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
         fs::create_directories(in / "attachments");
         fs::create_symlink(home / ".ssh", in / "attachments" / "A1");
       }},
  };
  // A fresh vault for each case keeps the counts and the Attachments folder free of what the other
  // case did.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestVault vault;
    orv::test::TempDir in;
    orv::test::TempDir home;
    fs::copy_file(fs::path(ORVALO_SOURCE_DIR) / "tests/importexport/fixtures/sample.1pif", in / "data.1pif");
    test.place(in.path(), home.path());
    ASSERT_EQ(import1PasswordData(vault.store, (in / "data.1pif").string(), false).imported(), 8);
    auto shop = vault.itemTitled("shop.example.net");
    ASSERT_TRUE(shop);
    // The login itself is imported; only its list of attachments is missing.
    EXPECT_FALSE(shop->attachments());
    const fs::path sealed = fs::path(vault.vaultPath()) / "Attachments";
    EXPECT_TRUE(!fs::exists(sealed) || fs::is_empty(sealed));
  }
}

TEST(OnePifImport, SkipsLoginsThatExistForTheDomain) {
  TestVault vault;
  // The login the records are measured against: user "ann", password "pw1", domain "example.com".
  auto existing = std::make_shared<VTLoginItem>();
  existing->setTitle("Mine");
  existing->setUsername("ann");
  existing->setPassword("pw1");
  existing->setDomains(std::vector<std::string>{"example.com"});
  vault.store->addItem(existing);
  orv::test::TempDir in;
  // D1 has the same user and password, and its host login.example.com belongs to example.com, so
  // it is skipped. D2 differs in the user and is imported. D3 names no user but has the same
  // password for the same domain, which is enough to skip it. The lines end in "\r\n", which the
  // reader has to accept.
  impexp_test::writeText(
      in / "data.1pif",
      R"({"uuid":"D1","typeName":"webforms.WebForm","title":"Same","location":"https://login.example.com",)"
      R"("secureContents":{"fields":[{"designation":"username","value":"ann"},{"designation":"password","value":"pw1"}]}})"
      "\r\n"
      R"({"uuid":"D2","typeName":"webforms.WebForm","title":"Other user","location":"https://example.com",)"
      R"("secureContents":{"fields":[{"designation":"username","value":"bob"},{"designation":"password","value":"pw1"}]}})"
      "\r\n"
      R"({"uuid":"D3","typeName":"webforms.WebForm","title":"No user","location":"https://www.example.com",)"
      R"("secureContents":{"password":"pw1"}})"
      "\r\n");
  VTStoreImportResult result = import1PasswordData(vault.store, (in / "data.1pif").string(), true);
  EXPECT_EQ(result.imported(), 1);
  EXPECT_EQ(result.skippedAlreadyImported(), 2);
  // Logins skipped for their domain are named in the log, unlike records skipped because an
  // earlier import brought them in.
  EXPECT_EQ(result.log(), "Login item already exists: Same\nLogin item already exists: No user\n");
  EXPECT_TRUE(vault.itemTitled("Other user"));

  // Without the flag nothing is compared.
  EXPECT_EQ(import1PasswordData(vault.store, (in / "data.1pif").string(), false).imported(), 3);
}

TEST(OnePifImport, UnreadableFileImportsNothing) {
  TestVault vault;
  orv::test::TempDir in;
  VTStoreImportResult missing = import1PasswordData(vault.store, (in / "missing.1pif").string(), true);
  EXPECT_EQ(missing.resultMessage(), "0 item imported.");
  EXPECT_EQ(missing.log(), "");
  // The byte E9 is "é" in Latin-1, but followed by a quote it is not valid UTF-8. The whole file
  // is then refused, so its record is not even counted as failed.
  impexp_test::writeText(in / "latin1.1pif", "{\"title\":\"caf\xe9\",\"typeName\":\"webforms.WebForm\"}\n");
  VTStoreImportResult notUTF8 = import1PasswordData(vault.store, (in / "latin1.1pif").string(), false);
  EXPECT_EQ(notUTF8.resultMessage(), "0 item imported.");
  EXPECT_TRUE(vault.items().empty());
}

}  // namespace
