// The item editor base, driven through the login pane and its editor on a fixture vault: adding and editing
// with every shared field (title, security level, notes, custom fields, tags, attachments, custom icon), what
// the store holds afterwards and after a fresh unlock, the trimming rules, saving unchanged, the question on
// Escape and when the owner switches items, and sealing attachments (a failure keeps the editor open).
#include <QBuffer>
#include <QMenu>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>

#include "mainwindow/EditorTestSupport.h"
#include "vault/VTOneTimePassword.h"

using namespace mw_test;

namespace {

// Opens in binary mode so that the bytes on disk equal the string, newlines included. An existing
// file is overwritten, and the folder must already exist. The path comes back as a string, ready
// for addAttachmentWithPath.
std::string writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  return path.string();
}

// Turns the callback into a return value: it waits until the store has answered, reads the file at
// the path it got and deletes that plaintext copy. Without a path the result is an empty string,
// so a comparison with non-empty contents fails.
std::string decrypted(VTStore& store, const VTAttachment& attachment) {
  std::optional<std::string> path;
  bool done = false;
  store.decryptAttachment(attachment, [&](const std::optional<orv::Error>&, const std::optional<std::string>& p) {
    path = p;
    done = true;
  });
  // The answer may arrive after the call has returned, and the callback writes to this function's
  // locals, so nothing is read before done is set.
  EXPECT_TRUE(orv::test::qt::waitFor([&] { return done; }));
  if (!path) return std::string();
  std::ifstream in(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(*path);
  return text;
}

QImage redSquare() {
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(Qt::red);
  return image;
}

// fillEverything and expectEverything are a pair: the first types the raw input, the second holds
// what the store must make of it. A value changed in one needs its counterpart changed in the
// other.
class EditorBaseTest : public EditorTestBase {
 protected:
  // Fills every shared field and every login field of the editor.
  void fillEverything(VTMLoginItemDetailEditViewController* editor) {
    // The padding is deliberate. Title, username and password are expected back without their
    // outer blanks, while the notes typed below keep theirs.
    typeInto(editor->titleField(), QStringLiteral("  Example Shop  "));
    typeInto(editor->usernameField()->contentTextField(), QStringLiteral(" bob@example.org "));
    typeInto(editor->passwordField()->contentTextField(), QStringLiteral("  s3cret-Pass  "));
    // One text holds a comma-separated list. The second entry is a full URL and is expected back
    // as host and port only, "example.net:8443", without scheme and path.
    typeInto(editor->domainField()->contentTextField(), QStringLiteral("shop.example.org, https://example.net:8443/login"));
    typeInto(dynamic_cast<VTMLabeledCellWithTextView*>(editor->existingFieldForSection("notes"))->contentTextView(),
             QStringLiteral("  first line\nsecond line  "));
    editor->otpURLcompleted(QString::fromLatin1(kFixtureOTPURL));
    // Segments count from 0 while stored levels start at -1, so the level is the segment minus
    // one: segment 2 is expected as security level 1.
    QTest::mouseClick(editor->slevelSegmentButton(2), Qt::LeftButton);
    editor->addCustomField();
    // A new custom field is appended, so back() is the one just added. Each field must be filled
    // before the next addCustomField call.
    typeInto(editor->customFields().back()->titleTextField(), QStringLiteral("PIN"));
    typeInto(editor->customFields().back()->contentTextView(), QStringLiteral("4711"));
    // One click marks PIN as sensitive, which is the true in its expected record. The "Name only"
    // field is not clicked and expects false.
    QTest::mouseClick(editor->customFields().back()->sensitiveFieldButton(), Qt::LeftButton);
    editor->addCustomField();
    typeInto(editor->customFields().back()->titleTextField(), QStringLiteral("Name only"));
    editor->addCustomField();  // stays empty: dropped
    // "Shop" is given twice to show that duplicates are dropped and the first occurrence keeps its
    // place: Shop, Work, Shop becomes Shop, Work.
    editor->tagCell()->tokenField()->setTokens({QStringLiteral("Shop"), QStringLiteral("Work"), QStringLiteral("Shop")});
    Q_EMIT editor->tagCell()->tokenField()->textDidChange();
    editor->addAttachmentWithPath(writeFile(files / "receipt.txt", "receipt contents\n"));
    editor->itemIconViewWillAcceptDropImage(editor->itemIconView(), redSquare());
  }

  // The checks only read, so the same item can be checked before and after the vault is locked. A
  // failed ASSERT leaves this helper alone; the calling test runs on.
  void expectEverything(const ItemPtr& item) {
    // A null item and an item of another kind both give a null pointer here, so the next line also
    // covers an item that the store did not find.
    auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->title(), std::optional<std::string>("Example Shop"));
    EXPECT_EQ(login->username(), std::optional<std::string>("bob@example.org"));
    EXPECT_EQ(login->password(), std::optional<std::string>("s3cret-Pass"));
    EXPECT_EQ(login->domains(), (std::optional<std::vector<std::string>>({"shop.example.org", "example.net:8443"})));
    EXPECT_EQ(login->notes(), std::optional<std::string>("  first line\nsecond line  "));
    EXPECT_EQ(login->otpURL(), std::optional<std::string>(kFixtureOTPURL));
    EXPECT_EQ(login->securityLevel(), 1);
    ASSERT_TRUE(login->customFields());
    ASSERT_EQ(login->customFields()->size(), 2u);
    EXPECT_EQ((*login->customFields())[0], VTItemCustomField(std::string("PIN"), std::string("4711"), true));
    // A title alone is enough to keep a custom field, with an empty string as its value. Only the
    // third one, with neither title nor value, is dropped, hence the size of 2 above.
    EXPECT_EQ((*login->customFields())[1], VTItemCustomField(std::string("Name only"), std::string(), false));
    EXPECT_EQ(login->tags(), (std::optional<std::vector<std::string>>({"Shop", "Work"})));
    ASSERT_TRUE(login->attachments());
    ASSERT_EQ(login->attachments()->size(), 1u);
    EXPECT_EQ((*login->attachments())[0].fileName(), std::optional<std::string>("receipt.txt"));
    EXPECT_EQ(decrypted(*vault.store(), (*login->attachments())[0]), "receipt contents\n");
    EXPECT_TRUE(login->iconUUID());
  }

  // Holds the source files of attachments and icons. An attachment's source has to be there when
  // the editor saves, not when its path is added, because sealing happens on save.
  orv::test::TempDir files;
};

// A kind's editor reduced to the base: the bank card's extra fields (all of them, or only the first) and notes.
class ExtraFieldsEditor : public VTItemDetailEditViewController {
 public:
  explicit ExtraFieldsEditor(QWidget* parent) : VTItemDetailEditViewController(parent) {}
  const VTItemClass* itemClass() const override { return &VTBankCardItem::classInfo(); }
  // Names the sections this editor shows. The short list spells out "issuingBank", while the test
  // reaches that row through names[0], so the two must stay the same field.
  std::vector<std::string> availableSections() const override {
    if (onlyFirst) return {"issuingBank", "notes"};
    auto names = VTBankCardItem::possibleFieldNames().value_or(std::vector<std::string>{});
    names.push_back("notes");
    return names;
  }
  // Static because makeEditor constructs the editor itself and leaves no moment to set a member
  // first. Set it before makeEditor, and set it back afterwards, since the value outlives the
  // editor and the test.
  static inline bool onlyFirst = false;
};

// Gives nullopt both when the item has no dictionary and when the name is missing from it, so
// tests that care about the dictionary itself check otherFields() directly. The local copy of the
// fields must outlive the pointer that find returns.
std::optional<std::string> otherField(const ItemPtr& item, const std::string& name) {
  const auto fields = item->otherFields();
  const orv::Value* value = fields ? fields->find(name) : nullptr;
  return value ? value->stringValue() : std::nullopt;
}

}  // namespace

TEST_F(EditorBaseTest, AddingALoginStoresWhatWasTypedAndSurvivesAFreshUnlock) {
  // With a null item the pane is built for a new login and is already editing, so loginEditorOf
  // only fetches its editor instead of starting one.
  VTLoginItemDetailViewController* pane = showLoginPane(nullptr);
  auto* editor = loginEditorOf(pane);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->titleField()->text(), QStringLiteral("New Login"));
  EXPECT_EQ(editor->selectedSlevelSegment(), 1);
  // A new item counts as changed before anything is typed, whereas an editor opened on a stored
  // item starts as unchanged.
  EXPECT_TRUE(editor->isContentChanged());
  fillEverything(editor);

  editor->done();
  // Sealing the attachment finishes after done() has returned, so the test waits for the pane's
  // handler. That handler stores the item before it raises the counter, so addedItems[0] exists
  // once the count is 1.
  ASSERT_TRUE(waitFor([&] { return addCompletions == 1; }));
  ASSERT_TRUE(addedItems[0]);
  EXPECT_FALSE(pane->isEditing());
  EXPECT_EQ(pane->item(), addedItems[0]);
  // The identifier is copied out so that the item can be looked up again after the relock without
  // relying on the object from before it.
  const std::string uuid = *addedItems[0]->uuid();
  expectEverything(vault.store()->itemWithUUID(uuid));

  vault.lock();
  ASSERT_TRUE(vault.unlock());
  expectEverything(vault.store()->itemWithUUID(uuid));
}

TEST_F(EditorBaseTest, EditingALoginReplacesEveryFieldAndKeepsTheOldPasswordInTheHistory) {
  const auto before = std::dynamic_pointer_cast<VTLoginItem>(stored(items.login));
  const std::size_t historyBefore = before->passwordHistories().value_or(std::vector<VTItemHistoryValue>{}).size();
  // The fixture must start with two attachments. Otherwise the single one expected after the edit
  // would not show that the old ones were removed.
  ASSERT_TRUE(before->attachments() && before->attachments()->size() == 2);
  VTLoginItemDetailViewController* pane = showLoginPane(items.login);
  auto* editor = loginEditorOf(pane);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->usernameField()->value(), QStringLiteral("alice@example.com"));
  EXPECT_EQ(editor->domainField()->value(), QStringLiteral("mail.example.com, example.com"));
  EXPECT_FALSE(editor->isContentChanged());

  // Remove the fixture's custom fields and attachments first, then type everything anew.
  while (!editor->customFields().empty()) editor->removeCustomField(editor->customFields().front());
  // findChildren returns a list of its own, so removing attachments inside the loop does not
  // disturb the iteration. Button 1 of a subcell removes it, button 0 renames it.
  for (auto* subcell : editor->attachmentCell()->findChildren<VTMAttachmentItemSubcellViewEditable*>())
    editor->attachmentItemCellDidClickButtonAtIndex(subcell, 1);
  fillEverything(editor);
  pane->editItem();  // the pane's Done
  ASSERT_TRUE(waitFor([&] { return !pane->isEditing(); }));

  expectEverything(stored(items.login));
  const auto after = std::dynamic_pointer_cast<VTLoginItem>(stored(items.login));
  const auto history = after->passwordHistories().value_or(std::vector<VTItemHistoryValue>{});
  // Exactly one entry may be added, at the end, and it is the password from before the edit. The
  // new password itself does not belong in the history.
  ASSERT_EQ(history.size(), historyBefore + 1);
  EXPECT_EQ(history.back().value(), std::optional<std::string>(kFixtureLoginPassword));

  vault.lock();
  ASSERT_TRUE(vault.unlock());
  expectEverything(stored(items.login));
}

TEST_F(EditorBaseTest, SharedFieldsFollowTheTrimmingAndEmptyRules) {
  // Each row pairs the typed input with the stored result. The level follows from the segment, 0
  // giving -1 and 1 giving 0, and an empty optional means that the item has no such field at all.
  struct Case {
    const char* name;
    QString title, notes, customTitle, customValue;
    QStringList tags;
    int segment;
    std::optional<std::string> storedTitle, storedNotes;
    bool hasCustomFields;
    std::optional<std::vector<std::string>> storedTags;
    std::int32_t level;
  };
  // The rows contrast blank with empty. A title of three spaces becomes an empty string, not none
  // and not the default name. Notes of two spaces stay as they are, but empty notes become none. A
  // custom field without title and value leaves no list, while the title "k" alone is enough for
  // one.
  const std::vector<Case> cases{
      {"blank title kept empty, blank notes kept", QStringLiteral("   "), QStringLiteral("  "), QString(), QString(),
       {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}, 0, std::string(), std::string("  "), false,
       std::vector<std::string>{"a", "b"}, -1},
      {"empty notes stored as none, no tags", QStringLiteral("\tTrip "), QString(), QStringLiteral("k"), QString(), {},
       1, std::string("Trip"), std::nullopt, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record of completions is shared by the whole test, so it is emptied for index 0 and the
    // size of 1 to refer to the current case.
    completions.clear();
    auto* editor = makeEditor<VTMLoginItemDetailEditViewController>(nullptr);
    typeInto(editor->titleField(), c.title);
    typeInto(dynamic_cast<VTMLabeledCellWithTextView*>(editor->existingFieldForSection("notes"))->contentTextView(),
             c.notes);
    editor->addCustomField();
    typeInto(editor->customFields().back()->titleTextField(), c.customTitle);
    typeInto(editor->customFields().back()->contentTextView(), c.customValue);
    editor->tagCell()->tokenField()->setTokens(c.tags);
    editor->setSelectedSlevelSegment(c.segment);
    editor->done();
    // No wait is needed here: with no attachment to seal, done() has called the completion handler
    // by the time it returns.
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions[0].changed);
    const ItemPtr item = stored(completions[0].item);
    EXPECT_EQ(item->title(), c.storedTitle);
    EXPECT_EQ(item->notes(), c.storedNotes);
    EXPECT_EQ(item->customFields().has_value(), c.hasCustomFields);
    EXPECT_EQ(item->tags(), c.storedTags);
    EXPECT_EQ(item->securityLevel(), c.level);
    EXPECT_FALSE(item->otherFields());
  }
}

TEST_F(EditorBaseTest, NewItemSavedUntouchedGetsTheDefaultNameAndAnUnchangedEditWritesNothing) {
  auto* adding = makeEditor<VTMLoginItemDetailEditViewController>(nullptr);
  adding->done();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].changed);
  ASSERT_TRUE(completions[0].item);
  EXPECT_EQ(stored(completions[0].item)->title(), std::optional<std::string>("New Login"));
  EXPECT_EQ(stored(completions[0].item)->securityLevel(), 0);

  // Time stamp and item count are taken after the first half has added its item, so any difference
  // later can only come from the unchanged edit.
  const std::int64_t updatedAt = stored(items.login)->updatedAt();
  const std::size_t count = vault.store()->allItems().size();
  auto* editing = makeEditor<VTMLoginItemDetailEditViewController>(items.login);
  editing->done();
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_FALSE(completions[1].changed);
  // An unchanged save still calls the completion handler, but with false and no item. Callers must
  // check the flag before they use the item.
  EXPECT_FALSE(completions[1].item);
  EXPECT_EQ(stored(items.login)->updatedAt(), updatedAt);
  EXPECT_EQ(vault.store()->allItems().size(), count);
  // Once ended, the editor ignores further saves.
  editing->done();
  EXPECT_EQ(completions.size(), 2u);
}

TEST_F(EditorBaseTest, EscapeAndSwitchingItemsAskBeforeDiscardingChanges) {
  struct Case {
    const char* name;
    bool viaPane;   // the owner switching items asks through the pane; else Escape in the editor
    int answer;     // 0 Save, 1 Don't Save, 2 Cancel
    bool editorStays;
    bool titleSaved;
  };
  const std::vector<Case> cases{{"Escape, Save", false, 0, false, true},
                                {"Escape, Don't Save", false, 1, false, false},
                                {"Escape, Cancel", false, 2, true, false},
                                {"switching, Save", true, 0, false, true},
                                {"switching, Don't Save", true, 1, false, false},
                                {"switching, Cancel", true, 2, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round and used both as the expected title when nothing is saved and as the
    // value to put back after a Save.
    const std::string original = stored(items.login)->title().value_or(std::string());
    VTLoginItemDetailViewController* pane = showLoginPane(items.login);
    auto* editor = loginEditorOf(pane);
    ASSERT_TRUE(editor);
    typeInto(editor->titleField(), QStringLiteral("Changed Title"));
    // The presenter keeps its alerts across the cases, so the test compares with the count from
    // just before the question instead of with a fixed number.
    const std::size_t asked = alerts->presented().size();
    if (c.viaPane) {
      pane->discardEditingByAsking();
    } else {
      editor->titleField()->setFocus();
      QTest::keyClick(editor->titleField(), Qt::Key_Escape);
    }
    ASSERT_EQ(alerts->presented().size(), asked + 1);
    const QNAAlert& alert = alerts->presented().back();
    EXPECT_EQ(alert.messageText, QStringLiteral("Do you want to save the changes?"));
    EXPECT_EQ(alert.informativeText, QStringLiteral("The changes will be discarded if you don't save."));
    EXPECT_EQ(alert.buttonTitles, (QStringList{QStringLiteral("Save"), QStringLiteral("Don't Save"), QStringLiteral("Cancel")}));
    alerts->answer(c.answer);
    drain();
    EXPECT_EQ(pane->isEditing(), c.editorStays);
    // The editor pointer is used only if the answer was Cancel. After the other two answers the
    // pane has ended editing and the editor may be gone.
    if (c.editorStays) {
      EXPECT_EQ(editor->titleField()->text(), QStringLiteral("Changed Title"));
    }
    EXPECT_EQ(stored(items.login)->title(), std::optional<std::string>(c.titleSaved ? "Changed Title" : original));
    if (c.titleSaved) {
      // Put the fixture's title back for the next case.
      vault.store()->updateItem(items.login, [&](VTItem& item) { item.setTitle(original); });
    }
    // Cancel leaves the pane in edit mode with unsaved text. Editing is ended without a question
    // before the window, and the pane with it, is destroyed, so that the next case starts afresh.
    if (pane->isEditing()) pane->discardEditing();
    windows.clear();
    drain();
  }
  // Without changes Escape ends at once without asking.
  VTLoginItemDetailViewController* pane = showLoginPane(items.login);
  auto* editor = loginEditorOf(pane);
  const std::size_t asked = alerts->presented().size();
  editor->titleField()->setFocus();
  QTest::keyClick(editor->titleField(), Qt::Key_Escape);
  drain();
  EXPECT_EQ(alerts->presented().size(), asked);
  EXPECT_FALSE(pane->isEditing());
}

TEST_F(EditorBaseTest, AttachmentsAreSealedOnSaveAndAFailureKeepsTheEditorOpen) {
  auto* editor = makeEditor<VTMLoginItemDetailEditViewController>(items.login);
  // Added and removed again before saving: never sealed.
  editor->addAttachmentWithPath(writeFile(files / "gone.txt", "gone"));
  // New subcells come last among the children, so last() is the file just added. The file name
  // check below guards this assumption before the removal.
  auto* gone = editor->attachmentCell()->findChildren<VTMAttachmentItemSubcellViewEditable*>().last();
  ASSERT_EQ(gone->attachment()->fileName(), std::optional<std::string>("gone.txt"));
  editor->attachmentItemCellDidClickButtonAtIndex(gone, 1);
  EXPECT_TRUE(editor->addedAttachments().empty());

  // The first of two added files is missing: both are attempted, the error is shown, nothing is written.
  const std::string missing = (files / "later.txt").string();
  // Adding a path does not check that the file exists. The missing file is noticed only when the
  // save tries to seal it.
  editor->addAttachmentWithPath(missing);
  editor->addAttachmentWithPath(writeFile(files / "second.txt", "second"));
  const auto before = stored(items.login)->attachments();
  const std::size_t alertsBefore = alerts->presented().size();
  editor->done();
  EXPECT_TRUE(editor->isSaving());
  ASSERT_TRUE(waitFor([&] { return !editor->isSaving(); }));
  // A failed save does not call the completion handler at all, so an owner waiting for it keeps
  // the editor open.
  EXPECT_TRUE(completions.empty());
  EXPECT_EQ(alerts->presented().size(), alertsBefore + 1);
  EXPECT_EQ(stored(items.login)->attachments(), before);
  // Both files stay pending, also the one that could be read, so a second done() tries the pair
  // again without the user adding them anew.
  EXPECT_EQ(editor->addedAttachments().size(), 2u);

  // Renaming changes only the file name; the next save seals both.
  auto* second = editor->attachmentCell()->findChildren<VTMAttachmentItemSubcellViewEditable*>().last();
  editor->attachmentItemCellDidClickButtonAtIndex(second, 0);
  auto sheet = sheets->last();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), QStringLiteral("Rename Attachment"));
  EXPECT_EQ(sheet->subtitle(), QStringLiteral("second.txt"));
  sheet->textField()->clear();
  sheet->actionButtonPressed(0);
  EXPECT_TRUE(sheet->window() && sheet->window()->isVisible());  // an empty name keeps the sheet open
  sheet->textField()->setText(QStringLiteral("renamed.txt"));
  sheet->actionButtonPressed(0);
  drain();
  EXPECT_EQ(second->filenameLabel()->text(), QStringLiteral("renamed.txt"));

  // Creates the file at the very path that was added before, so the next save can succeed with the
  // editor's list as it stands.
  writeFile(missing, "now here");
  editor->done();
  ASSERT_TRUE(waitFor([&] { return !completions.empty(); }));
  const auto attachments = stored(items.login)->attachments().value_or(std::vector<VTAttachment>{});
  // New attachments follow the existing ones in the order they were added. With the fixture's two
  // this makes four: later.txt at index 2 and renamed.txt at index 3.
  ASSERT_EQ(attachments.size(), before->size() + 2);
  EXPECT_EQ(attachments[attachments.size() - 2].fileName(), std::optional<std::string>("later.txt"));
  EXPECT_EQ(attachments.back().fileName(), std::optional<std::string>("renamed.txt"));
  EXPECT_EQ(decrypted(*vault.store(), attachments[attachments.size() - 2]), "now here");
  EXPECT_EQ(decrypted(*vault.store(), attachments.back()), "second");
}

TEST_F(EditorBaseTest, CustomIconDropRemoveAndChooseDecideWhatIsStored) {
  // Drop, then remove: the stored icon goes and no image is stored.
  vault.store()->setIconForItem(items.login, orv::Bytes{1, 2, 3}).value();
  // The three bytes are no real picture; the item only needs some stored icon. Without this check
  // the later one for a missing icon would prove nothing.
  ASSERT_TRUE(stored(items.login)->iconUUID());
  auto* first = makeEditor<VTMLoginItemDetailEditViewController>(items.login);
  EXPECT_TRUE(first->removeCustomIconMenuItem()->isEnabled());
  first->itemIconViewWillAcceptDropImage(first->itemIconView(), redSquare());
  first->removeCustomIcon();
  // One removal covers both the image just dropped and the icon already stored, so nothing is left
  // to remove and the menu item goes grey.
  EXPECT_FALSE(first->removeCustomIconMenuItem()->isEnabled());
  first->done();
  EXPECT_FALSE(stored(items.login)->iconUUID());

  // Remove, then choose a file: the image is stored. A file that is no image changes nothing.
  auto* second = makeEditor<VTMLoginItemDetailEditViewController>(items.login);
  second->removeCustomIcon();
  // The name ends in .png but the contents are plain text, so the file has to be refused by what
  // it holds, not by its extension.
  const std::string notImage = writeFile(files / "icon.png", "not an image");
  second->selectCustomIcon();
  choosers->answer(notImage);
  // The refused file must not cancel the earlier removal: the flag stays set until a readable
  // image is chosen, which clears it below.
  EXPECT_TRUE(second->customIconDeleted());
  QImage image = redSquare();
  image.save(QString::fromStdString((files / "real.png").string()));
  second->selectCustomIcon();
  choosers->answer((files / "real.png").string());
  EXPECT_FALSE(second->customIconDeleted());
  second->done();
  EXPECT_TRUE(stored(items.login)->iconUUID());
}

TEST_F(EditorBaseTest, TagCompletionOffersTheStoresTagsByPrefix) {
  auto* editor = makeEditor<VTMLoginItemDetailEditViewController>(items.login);
  // An empty prefix matches every tag, which shows that the store has tags to offer and that the
  // empty result for "zzz" is a real miss.
  const QStringList all = editor->tokenFieldCompletionsForSubstring(QString());
  EXPECT_FALSE(all.isEmpty());
  // The odd casing checks that the prefix is matched without regard to case: "wO" finds "Work" and
  // returns it as stored.
  EXPECT_EQ(editor->tokenFieldCompletionsForSubstring(QStringLiteral("wO")), QStringList{QStringLiteral("Work")});
  EXPECT_TRUE(editor->tokenFieldCompletionsForSubstring(QStringLiteral("zzz")).isEmpty());
}

TEST_F(EditorBaseTest, ExtraFieldsAreStoredTrimmedAndBlankOnesAreDropped) {
  const auto names = VTBankCardItem::possibleFieldNames().value_or(std::vector<std::string>{});
  // Three fields play three parts below: the first is retyped, the second is blanked and the third
  // is left alone and must survive the save.
  ASSERT_GE(names.size(), 3u);
  const auto labels = VTBankCardItem::localizedFieldNameMap().value_or(std::map<std::string, std::string>{});
  ExtraFieldsEditor::onlyFirst = false;
  auto* editor = makeEditor<ExtraFieldsEditor>(items.bankCard);
  auto* first = dynamic_cast<VTMLabeledCellWithTextView*>(editor->existingFieldForSection(names[0]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title().toStdString(), labels.at(names[0]));
  EXPECT_EQ(first->value(), QString::fromStdString(*otherField(items.bankCard, names[0])));
  // Extra fields lose their outer blanks and the trailing newline although they are typed into a
  // multi-line text view, unlike notes, which are kept as typed.
  typeInto(first->contentTextView(), QStringLiteral("  Other Bank \n"));
  typeInto(dynamic_cast<VTMLabeledCellWithTextView*>(editor->existingFieldForSection(names[1]))->contentTextView(),
           QStringLiteral("   "));
  editor->done();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(otherField(stored(items.bankCard), names[0]), std::optional<std::string>("Other Bank"));
  EXPECT_FALSE(otherField(stored(items.bankCard), names[1]));
  EXPECT_TRUE(otherField(stored(items.bankCard), names[2]));

  // Every field emptied: no dictionary at all.
  auto* emptying = makeEditor<ExtraFieldsEditor>(items.bankCard);
  for (const std::string& name : names)
    typeInto(dynamic_cast<VTMLabeledCellWithTextView*>(emptying->existingFieldForSection(name))->contentTextView(),
             QString());
  emptying->done();
  EXPECT_FALSE(stored(items.bankCard)->otherFields());

  // An editor that shows only the first field keeps the values it does not show.
  vault.store()->updateItem(items.bankCard, [&](VTItem& item) {
    // Replaces the whole dictionary, leaving values for the first and third names only. The third
    // is the one the reduced editor does not show and must carry over.
    item.setOtherFields(orv::Map{{names[0], orv::Value(std::string("A"))}, {names[2], orv::Value(std::string("C"))}});
  });
  ExtraFieldsEditor::onlyFirst = true;
  auto* partial = makeEditor<ExtraFieldsEditor>(items.bankCard);
  typeInto(dynamic_cast<VTMLabeledCellWithTextView*>(partial->existingFieldForSection(names[0]))->contentTextView(),
           QStringLiteral("B"));
  partial->done();
  // Set back at once so that an editor made later shows all fields again.
  ExtraFieldsEditor::onlyFirst = false;
  EXPECT_EQ(otherField(stored(items.bankCard), names[0]), std::optional<std::string>("B"));
  EXPECT_EQ(otherField(stored(items.bankCard), names[2]), std::optional<std::string>("C"));
}
