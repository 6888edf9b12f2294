// The own export format: the JSON file, its sibling folders and their failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ImportExportTestSupport.h"
#include "kit/QNJSON.h"

namespace {

namespace fs = std::filesystem;
using impexp_test::ItemPtr;
using impexp_test::TestVault;

// Reads an exported file back as its top-level JSON array. A missing or unparsable file marks the
// test failed and gives an empty array, so the size checks in the callers fail too. EXPECT is used
// because ASSERT cannot return from a function with a result.
orv::Array exportedArray(const fs::path& path) {
  auto data = orv::readFile(path.string());
  EXPECT_TRUE(data) << path;
  auto value = data ? QN_JSONObject(*data) : std::nullopt;
  EXPECT_TRUE(value && value->isArray());
  return value ? value->array() : orv::Array();
}

TEST(ExportOwnFormat, WritesItemsAttachmentsAndIconsPrivately) {
  TestVault vault;
  auto items = impexp_test::itemsOfEveryKind();
  for (const auto& item : items) vault.store->addItem(item);
  impexp_test::writeText(vault.dir / "in" / "report.txt", "attachment one");
  const VTAttachment attachment = vault.sealAttachment(vault.dir / "in" / "report.txt");
  // The attachment is added through the store after the item was saved. The checks below expect
  // the change both in the test's own items[0] and in the exported record.
  vault.store->updateItem(items[0], [&](VTItem& record) { record.setAttachments(std::vector{attachment}); });
  // Any bytes will do as an icon here: they are copied as they are, and the MD5 of the bytes
  // serves as the file name.
  const orv::Bytes icon = orv::bytesFromString("not really a png");
  vault.store->setIconForItem(items[2], icon).value();
  const std::string iconName = QN_MD5(icon);

  orv::test::TempDir out;
  const fs::path file = out / "Vault.orvaloexport";
  // The helper returns the error if there was one, so false means that the export succeeded.
  ASSERT_FALSE(impexp_test::exportOwnFormat(vault.store, items, file.string()));

  const orv::Array array = exportedArray(file);
  ASSERT_EQ(array.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(array[i].map(), items[i]->jsonDictionaryForStore()) << i;  // in the given order, every field
  }
  // Checked apart from the loop, which would also pass if the attachment or the icon name were
  // absent from both sides.
  EXPECT_EQ(array[0].map().get("attachments")[0].map(), attachment.dictionary());
  EXPECT_EQ(array[2].map().get("iconUUID").string(), iconName);

  // The sibling folders append their suffix to the whole file name, extension included. Inside,
  // each attachment has a subfolder named by its uuid, which keeps attachments with the same file
  // name apart.
  const fs::path attachmentsFolder = out / "Vault.orvaloexport.attachments";
  const fs::path exportedAttachment = attachmentsFolder / *attachment.uuid() / "report.txt";
  // The exported copy holds the original text again, although the vault keeps the attachment
  // sealed.
  EXPECT_EQ(impexp_test::readText(exportedAttachment), "attachment one");
  EXPECT_EQ(impexp_test::readText(out / "Vault.orvaloexport.icons" / iconName), "not really a png");
  // Everything of an export is readable by the owner only.
  EXPECT_EQ(impexp_test::modeOf(file), 0600u);
  EXPECT_EQ(impexp_test::modeOf(attachmentsFolder), 0700u);
  EXPECT_EQ(impexp_test::modeOf(attachmentsFolder / *attachment.uuid()), 0700u);
  // Attachment copies are read-only even for their owner, unlike the JSON file and the icons,
  // which are 0600.
  EXPECT_EQ(impexp_test::modeOf(exportedAttachment), 0400u);
  EXPECT_EQ(impexp_test::modeOf(out / "Vault.orvaloexport.icons"), 0700u);
  EXPECT_EQ(impexp_test::modeOf(out / "Vault.orvaloexport.icons" / iconName), 0600u);
}

// Folders are made only when something goes into them. This covers an item without attachments or
// icon, and an export of no items at all.
TEST(ExportOwnFormat, WithoutAttachmentsOrIconsOnlyTheFile) {
  TestVault vault;
  orv::test::TempDir out;
  auto login = vault_test::makeLogin("Plain");
  vault.store->addItem(login);
  ASSERT_FALSE(impexp_test::exportOwnFormat(vault.store, {login}, (out / "One.orvaloexport").string()));
  ASSERT_FALSE(impexp_test::exportOwnFormat(vault.store, {}, (out / "None.orvaloexport").string()));

  EXPECT_EQ(exportedArray(out / "One.orvaloexport").size(), 1u);
  // An empty export is still a valid JSON array, so it can be read like any other.
  EXPECT_EQ(impexp_test::readText(out / "None.orvaloexport"), "[]");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out.path())) names.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"None.orvaloexport", "One.orvaloexport"}));
}

// An icon that cannot be copied leaves the export usable: the file is written, the item keeps its icon name,
// and the completion's warning tells how many icons were left out and why.
TEST(ExportOwnFormat, AnIconLeftOutIsAWarning) {
  struct Case {
    const char* what;
    // Runs after the icon is stored and before the export. It gets the vault, the icon's name and
    // the export path, since one case damages the source and the other blocks the destination.
    std::function<void(TestVault&, const std::string& iconName, const fs::path& file)> breakIt;
  };
  const std::vector<Case> cases = {
      {"the vault's icon file is gone",
       [](TestVault& vault, const std::string& iconName, const fs::path&) {
         fs::remove(vault.dir / "Main.orvalodb" / "Icons" / iconName);
       }},
      {"a file in the icons folder's place",
       [](TestVault&, const std::string&, const fs::path& file) {
         impexp_test::writeText(file.string() + ".icons", "in the way");
       }},
  };
  // Each case gets its own vault and output folder, so the damage done by one cannot affect the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestVault vault;
    auto login = vault_test::makeLogin("With icon");
    vault.store->addItem(login);
    const orv::Bytes icon = orv::bytesFromString("an icon");
    vault.store->setIconForItem(login, icon).value();
    const std::string iconName = QN_MD5(icon);
    orv::test::TempDir out;
    const fs::path file = out / "Vault.orvaloexport";
    c.breakIt(vault, iconName, file);

    // This variant of the helper also returns the warning, which has to be told apart from an
    // error: here the export succeeds.
    auto outcome = impexp_test::exportOwnFormatOutcome(vault.store, {login}, file.string());
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.warning);
    // rfind with position 0 matches only at the start, so this tests the prefix with its count.
    // The reason after the colon differs between the cases and is left open.
    EXPECT_EQ(outcome.warning->localizedDescription.rfind("1 icon was left out of the export: ", 0), 0u)
        << outcome.warning->localizedDescription;
    const orv::Array array = exportedArray(file);
    ASSERT_EQ(array.size(), 1u);
    EXPECT_EQ(array[0].map().get("iconUUID").string(), iconName);
  }
}

// Goes through three failures: a file already in the way, a lost attachment and a name that points
// outside. Each must return an error without writing or replacing the JSON.
TEST(ExportOwnFormat, FailuresLeaveNoNewJSON) {
  TestVault vault;
  orv::test::TempDir out;
  impexp_test::writeText(vault.dir / "in" / "a.txt", "a");
  auto login = vault_test::makeLogin("With file");
  login->setAttachments(std::vector{vault.sealAttachment(vault.dir / "in" / "a.txt")});
  vault.store->addItem(login);
  auto note = std::make_shared<VTSecureNoteItem>();
  note->setTitle("Note");
  vault.store->addItem(note);
  const fs::path file = out / "Vault.orvaloexport";
  // This first export has to succeed, as it leaves behind the attachment file that the second one
  // runs into.
  ASSERT_FALSE(impexp_test::exportOwnFormat(vault.store, {login}, file.string()));

  // Again to the same place: the attachment file is in the way, so the export fails and keeps its JSON.
  auto again = impexp_test::exportOwnFormat(vault.store, {login, note}, file.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->domain, orv::kPOSIXErrorDomain);
  EXPECT_EQ(again->code, EEXIST);
  // The second export had two items, so a single entry shows that the JSON of the first one is
  // still in place.
  EXPECT_EQ(exportedArray(file).size(), 1u);

  // An attachment whose sealed file is gone from the vault.
  auto lost = vault_test::makeLogin("Lost");
  // Has a uuid and a file name like a real attachment, but nothing was ever sealed under that
  // uuid.
  VTAttachment missing;
  missing.setUuid(orv::newUUIDString());
  missing.setFileName("gone.txt");
  lost->setAttachments(std::vector{missing});
  vault.store->addItem(lost);
  const fs::path lostFile = out / "Lost.orvaloexport";
  // The intact note comes first, so the failure is met only at the second item, and still no file
  // may appear.
  auto error = impexp_test::exportOwnFormat(vault.store, {note, lost}, lostFile.string());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kVTStoreErrorDomain);
  EXPECT_EQ(error->code, kVTStoreErrorAttachmentLost);
  EXPECT_EQ(error->localizedDescription, "The attachment was lost.");
  EXPECT_FALSE(fs::exists(lostFile));

  // A record whose attachment names would leave the export's folder is refused, and nothing is written.
  auto crafted = vault_test::makeLogin("Crafted");
  VTAttachment outside;
  // Used as a folder name, this would lead from Crafted.orvaloexport.attachments back up to the
  // output folder, and the file would land at out/escape.txt. The last check looks at exactly that
  // path.
  outside.setUuid("..");
  outside.setFileName("escape.txt");
  crafted->setAttachments(std::vector{outside});
  const fs::path craftedFile = out / "Crafted.orvaloexport";
  // Only the presence of an error is required here, not a particular domain or code. The item is
  // passed straight to the export without being added to the store.
  EXPECT_TRUE(impexp_test::exportOwnFormat(vault.store, {crafted}, craftedFile.string()));
  EXPECT_FALSE(fs::exists(craftedFile));
  EXPECT_FALSE(fs::exists(out / "escape.txt"));
}

}  // namespace
