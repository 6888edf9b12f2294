// Import of the own export format: a round trip into a fresh vault, skipping existing items, the result
// texts and refused paths.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ImportExportTestSupport.h"
#include "importexport/VTStore+Import.h"
#include "kit/QNJSON.h"

namespace {

namespace fs = std::filesystem;
using impexp_test::ItemPtr;
using impexp_test::TestVault;

// The expected tag follows the current date, so the tests hold on whatever day they run.
std::string todayTag() { return VTStoreImportTagForDate(std::chrono::system_clock::now()); }

// The dictionary without what an import changes: uuid, tags and the attachments' uuids.
orv::Map comparable(const ItemPtr& item) {
  // Works on a copy, so erasing keys here does not change the item. Everything not erased, such as
  // times, notes, custom fields and iconUUID, must survive an import unchanged.
  orv::Map map = item->jsonDictionaryForStore();
  map.erase("uuid");
  map.erase("tags");
  // Items without attachments have no such key, and find gives null for them. Only the uuid of
  // each entry is dropped; its other fields and the order of the entries are still compared.
  if (auto* attachments = map.find("attachments")) {
    for (auto& attachment : attachments->mutableArray()) attachment.mutableMap().erase("uuid");
  }
  return map;
}

// Fills a vault with all kinds, two attachments and an icon, exports it and imports the file into
// an empty vault, then compares item by item and reads the attachments back.
TEST(ImportOwnFormat, RoundTripIntoAFreshVault) {
  TestVault source;
  auto items = impexp_test::itemsOfEveryKind();
  for (const auto& item : items) source.store->addItem(item);
  impexp_test::writeText(source.dir / "in" / "report.txt", "attachment one");
  // A name with a leading dot is a valid file name and has to come through like any other.
  impexp_test::writeText(source.dir / "in" / ".hidden", "attachment two");
  const VTAttachment first = source.sealAttachment(source.dir / "in" / "report.txt");
  const VTAttachment second = source.sealAttachment(source.dir / "in" / ".hidden");
  // The files are sealed first, so the uuids listed in the login already have sealed content when
  // the export looks for it.
  source.store->updateItem(items[0], [&](VTItem& record) { record.setAttachments(std::vector{first, second}); });
  const orv::Bytes icon = orv::bytesFromString("icon bytes");
  source.store->setIconForItem(items[7], icon).value();
  orv::test::TempDir out;
  const std::string file = (out / "Vault.orvaloexport").string();
  ASSERT_FALSE(impexp_test::exportOwnFormat(source.store, items, file));

  TestVault target;
  VTStoreImportResult result = importOVDEC(target.store, file, false);
  EXPECT_EQ(result.imported(), 8);
  EXPECT_EQ(result.skippedAlreadyImported(), 0);
  EXPECT_EQ(result.skippedUnknown(), 0);
  // An import without problems leaves a log that is present but empty. A new VTStoreImportResult
  // has no log at all, and comparing that with "" would fail.
  EXPECT_EQ(result.log(), "");
  EXPECT_EQ(result.resultMessage(), "8 items imported.");

  ASSERT_EQ(target.items().size(), 8u);
  // The title links each original with its copy, since the uuids differ by design.
  for (const auto& original : items) {
    SCOPED_TRACE(*original->title());
    ItemPtr imported = target.itemTitled(*original->title());
    ASSERT_TRUE(imported);
    // Compares addresses: both items must refer to the very same class object, not just to one
    // that looks alike.
    EXPECT_EQ(&imported->itemClass(), &original->itemClass());
    EXPECT_EQ(comparable(imported), comparable(original));
    EXPECT_NE(imported->uuid(), original->uuid());
    // The import keeps the original tags in order and puts its own at the end, so the login ends
    // with "kind", "Login" and then the tag of the day.
    auto tags = *original->tags();
    tags.push_back(todayTag());
    EXPECT_EQ(imported->tags(), tags);
  }

  const auto attachments = *target.itemTitled("Login")->attachments();
  ASSERT_EQ(attachments.size(), 2u);
  const std::string contents[] = {"attachment one", "attachment two"};
  for (std::size_t i = 0; i < 2; ++i) {
    // Each attachment is sealed anew under a uuid of its own. The wait comes before the decryption
    // because that sealing runs in the background.
    EXPECT_NE(attachments[i].uuid(), (i == 0 ? first : second).uuid());
    ASSERT_TRUE(target.waitForSealedAttachment(*attachments[i].uuid()));
    EXPECT_EQ(target.attachmentContent(attachments[i]), contents[i]);
  }
  // An icon is named by the MD5 of its bytes, so unlike the item's uuid its name stays the same in
  // the target vault, and the file is found under that name in Icons.
  EXPECT_EQ(target.itemTitled("Server")->iconUUID(), QN_MD5(icon));
  EXPECT_EQ(impexp_test::readText(fs::path(target.vaultPath()) / "Icons" / QN_MD5(icon)), "icon bytes");
}

// Imports a file back into the vault it came from, where the uuids in the file still exist, and
// then into a vault that has never seen them.
TEST(ImportOwnFormat, SkipsItemsWhoseUUIDExists) {
  TestVault source;
  std::vector<ItemPtr> items;
  for (const char* title : {"One", "Two", "Three"}) {
    items.push_back(vault_test::makeLogin(title));
    source.store->addItem(items.back());
  }
  orv::test::TempDir out;
  const std::string file = (out / "Vault.orvaloexport").string();
  ASSERT_FALSE(impexp_test::exportOwnFormat(source.store, items, file));

  VTStoreImportResult same = importOVDEC(source.store, file, true);
  EXPECT_EQ(same.imported(), 0);
  EXPECT_EQ(same.skippedAlreadyImported(), 3);
  EXPECT_EQ(same.resultMessage(), "0 item imported. Skipped 3 items that already exists.");
  // Each skipped item gets a line of its own with its title, in the order of the exported list.
  EXPECT_EQ(same.log(), "Skip existed item: One\nSkip existed item: Two\nSkip existed item: Three\n");
  EXPECT_EQ(source.items().size(), 3u);

  // Imported items get new uuids, so importing again adds them again, with or without the flag.
  TestVault target;
  EXPECT_EQ(importOVDEC(target.store, file, false).imported(), 3);
  EXPECT_EQ(importOVDEC(target.store, file, true).imported(), 3);
  EXPECT_EQ(target.items().size(), 6u);
}

TEST(ImportOwnFormat, ResultTextsForUnknownAndUnreadableRecords) {
  TestVault vault;
  orv::test::TempDir in;
  const std::string tag = todayTag();
  // The three records are a note with hardly any fields, a type that no item class knows, and a
  // password that already carries today's tag. The adjacent literals join into one JSON array,
  // with the tag spliced in between.
  impexp_test::writeText(in / "Mixed.orvaloexport",
                         R"([{"_type":"securenote","title":"A","uuid":"U1"},)"
                         R"({"_type":"spaceship","title":"Ship","uuid":"U2","warp":9},)"
                         R"({"_type":"password","title":"B","password":"p","tags":[")" + tag + R"("]}])");
  VTStoreImportResult mixed = importOVDEC(vault.store, (in / "Mixed.orvaloexport").string(), false);
  EXPECT_EQ(mixed.resultMessage(), "2 items imported. Failed to import 1 item.");
  // The logged record shows type, uuid and title only. The extra field "warp" is not printed, so
  // contents of a record that could not be read do not spill into the log.
  EXPECT_EQ(mixed.log(), "Failed to parse item: {_type = spaceship; uuid = U2; title = Ship; }\n");
  // The tag is appended even when the item already carries the same text.
  EXPECT_EQ(vault.itemTitled("B")->tags(), (std::vector<std::string>{tag, tag}));
  EXPECT_EQ(vault.itemTitled("A")->tags(), std::vector<std::string>{tag});

  // Text that is not JSON, a JSON object where an array is expected, and an empty file all count
  // as having no records. None of them raises the failed count, so the message has only its first
  // phrase.
  for (const char* content : {"not json", R"({"_type":"securenote"})", ""}) {
    impexp_test::writeText(in / "Bad.orvaloexport", content);
    VTStoreImportResult bad = importOVDEC(vault.store, (in / "Bad.orvaloexport").string(), true);
    EXPECT_EQ(bad.resultMessage(), "0 item imported.") << content;
    EXPECT_EQ(bad.log(), "");
  }
  VTStoreImportResult missing = importOVDEC(vault.store, (in / "Missing.orvaloexport").string(), false);
  EXPECT_EQ(missing.resultMessage(), "0 item imported.");
  // The two items are those of the mixed file; the unreadable and missing files added nothing.
  EXPECT_EQ(vault.items().size(), 2u);
}

// A crafted file tries to reach outside its side folders in two ways: by names with ".." in them
// and by links placed in the folders. Names are refused with a log line, links are passed over.
TEST(ImportOwnFormat, NamesFromTheFileNeverLeaveItsFolders) {
  TestVault vault;
  orv::test::TempDir in;
  const fs::path file = in / "Vault.orvaloexport";
  const fs::path attachments = in / "Vault.orvaloexport.attachments";
  orv::test::TempDir elsewhere;
  impexp_test::writeText(elsewhere / "a.txt", "outside a");
  impexp_test::writeText(elsewhere / "b.txt", "outside b");
  // This is the target of the ".." names. From the attachments folder, "../secret" leads here, and
  // so does "FILELINK/../../secret"; the iconUUID "../secret" gets here from the icons folder.
  impexp_test::writeText(in / "secret", "outside the folder");
  // FILELINK is a real folder holding a linked file, while DIRLINK is itself a link to a folder,
  // so a link is met both as the last and as an earlier part of the path.
  fs::create_directories(attachments / "FILELINK");
  fs::create_symlink(elsewhere.path(), attachments / "DIRLINK");
  fs::create_symlink(elsewhere / "b.txt", attachments / "FILELINK" / "b.txt");
  impexp_test::writeText(in / "Vault.orvaloexport.icons" / "real", "icon");
  fs::create_symlink(elsewhere / "a.txt", in / "Vault.orvaloexport.icons" / "linked");
  impexp_test::writeText(file,
                         R"([{"_type":"login","title":"Crafted","iconUUID":"../secret","attachments":[)"
                         R"({"uuid":"..","fileName":"secret"},)"
                         R"({"uuid":"FILELINK","fileName":"../../secret"},)"
                         R"({"uuid":"DIRLINK","fileName":"a.txt"},)"
                         R"({"uuid":"FILELINK","fileName":"b.txt"},)"
                         R"({"uuid":"NOFOLDER","fileName":"c.txt"}]},)"
                         R"({"_type":"securenote","title":"Linked icon","iconUUID":"linked"},)"
                         R"({"_type":"securenote","title":"Real icon","iconUUID":"real"}])");

  VTStoreImportResult result = importOVDEC(vault.store, file.string(), false);
  EXPECT_EQ(result.imported(), 3);
  // The two lines belong to the uuid ".." and to the file name "../../secret". The refused
  // iconUUID is dropped without a line of its own.
  EXPECT_EQ(result.log(), "Refused an attachment with an invalid name: Crafted\n"
                          "Refused an attachment with an invalid name: Crafted\n");
  ItemPtr crafted = vault.itemTitled("Crafted");
  ASSERT_TRUE(crafted);
  EXPECT_FALSE(crafted->iconUUID());
  // Linked and missing files are not read: those attachments stay listed as they were, without content.
  std::vector<std::string> uuids;
  const auto listed = crafted->attachments();
  ASSERT_TRUE(listed);
  for (const auto& attachment : *listed) uuids.push_back(*attachment.uuid());
  // The two refused entries are gone and the rest keep their order. FILELINK is here through its
  // second entry, "b.txt", whose name is valid although the file is a link.
  EXPECT_EQ(uuids, (std::vector<std::string>{"DIRLINK", "FILELINK", "NOFOLDER"}));
  // "linked" is an acceptable name, so the item keeps it even though no icon was copied. The
  // iconUUID with ".." in it was removed from its item instead.
  EXPECT_EQ(vault.itemTitled("Linked icon")->iconUUID(), "linked");
  const fs::path icons = fs::path(vault.vaultPath()) / "Icons";
  EXPECT_FALSE(fs::exists(icons / "linked"));
  EXPECT_EQ(impexp_test::readText(icons / "real"), "icon");
  // Writing "../secret" below the vault's Icons folder would have ended up here.
  EXPECT_FALSE(fs::exists(fs::path(vault.vaultPath()) / "secret"));
}

// An unpacked export whose side folders are links (to the user's home, say) seals none of the files there:
// no link is followed anywhere on the way to an attachment or an icon.
TEST(ImportOwnFormat, LinkedSideFoldersAreNotFollowed) {
  TestVault vault;
  orv::test::TempDir in;
  orv::test::TempDir home;
  // Both ".ssh" and "id_ed25519" are ordinary single names, so a check of names alone would let
  // them pass. What has to stop the import is that the side folder itself is a link.
  impexp_test::writeText(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
  impexp_test::writeText(home / "icons" / "face", "icon");
  const fs::path file = in / "Vault.orvaloexport";
  fs::create_symlink(home.path(), in / "Vault.orvaloexport.attachments");
  fs::create_symlink(home / "icons", in / "Vault.orvaloexport.icons");
  impexp_test::writeText(file, R"([{"_type":"login","title":"Crafted","iconUUID":"face","attachments":[)"
                               R"({"uuid":".ssh","fileName":"id_ed25519"}]}])");

  VTStoreImportResult result = importOVDEC(vault.store, file.string(), false);
  // The item is still imported; only its linked files are left out.
  EXPECT_EQ(result.imported(), 1);
  ItemPtr crafted = vault.itemTitled("Crafted");
  ASSERT_TRUE(crafted);
  const auto listed = crafted->attachments();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*listed->front().uuid(), ".ssh");  // not taken over: a sealed one gets a new uuid
  EXPECT_FALSE(fs::exists(fs::path(vault.vaultPath()) / "Icons" / "face"));
  const fs::path sealed = fs::path(vault.vaultPath()) / "Attachments";
  // The vault may not have an Attachments folder at all, so a missing folder counts as well as an
  // empty one.
  EXPECT_TRUE(!fs::exists(sealed) || fs::is_empty(sealed));
}

}  // namespace
