// The editors of passwords, bank accounts, bank cards, identifications, secure notes and software licences on
// a fixture vault: adding and editing an item of each kind with every field stores what was typed (trimmed
// where the editors trim), read back from the store and after a fresh unlock; the bank card's digit fields and
// focus advance, its pop-ups; the password's generator and conversion into a login; the licence's icon taken
// from an installed application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/OtherEditorsTestTyping.h"
#include "mainwindow/VTMIntegerValueFormatter.h"
#include "mainwindow/editors/VTMBankAccountItemDetailEditViewController.h"
#include "mainwindow/editors/VTMBankCardItemDetailEditViewController.h"
#include "mainwindow/editors/VTMIdentificationDetailEditViewController.h"
#include "mainwindow/editors/VTMPasswordItemDetailEditViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/editors/VTMSecureNoteDetailEditViewController.h"
#include "mainwindow/editors/VTMSoftwareLicenseItemDetailEditViewController.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/editors/VTMServerItemDetailEditViewController.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/ShellRealServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

using namespace mw_test;
using namespace editor_test;

namespace {

using Getter = std::function<std::optional<std::string>(const VTItem&)>;

// Wraps a member getter such as &VTPasswordItem::password so that the tables can call it on a
// plain VTItem. The cast is to a reference, so a record of another kind throws std::bad_cast
// instead of passing for an absent value.
template <typename Kind>
Getter field(VTOptionalString (Kind::*get)() const) {
  return [get](const VTItem& item) { return (dynamic_cast<const Kind&>(item).*get)(); };
}
// For values that are looked up by name rather than through a getter of the kind. The name is
// captured by value because the static table in kinds() keeps the getter long after the argument
// is gone.
Getter extra(const std::string& name) {
  return [name](const VTItem& item) { return extraField(item, name); };
}
// A template rather than a lambda, so that the address of each instantiation fits the plain
// function pointer in the pane test's table.
template <typename Editor>
bool isA(VTItemDetailEditViewController* editor) {
  return dynamic_cast<Editor*>(editor) != nullptr;
}

// Notes are read through VTItem itself, so this getter needs no cast and serves the rows of
// different kinds alike.
Getter notes() {
  return [](const VTItem& item) { return item.notes(); };
}

// One field of a kind: what is typed when adding and when editing, and what the store then holds.
struct FieldCase {
  std::string section;  // "code.month", "code.year", "code.cvv" name the bank card's code fields
  std::string addTyped;
  // std::nullopt means the field has to be absent, which differs from an optional holding an empty
  // string. A bank name edited to "" must read back as std::nullopt; a row expecting "" would
  // fail.
  std::optional<std::string> addStored;
  std::string editTyped;
  std::optional<std::string> editStored;
  Getter stored;
};

// The expectations for one editor class. The title is what a new item's title field shows before
// anything is typed.
struct KindCase {
  std::string editorClass;
  std::string defaultTitle;
  // The order matters: the adding test derives the expected availableSections() from it, so a row
  // moved here without moving it in the editor fails the test.
  std::vector<FieldCase> fields;
};

const std::vector<KindCase>& kinds() {
  // Built once and returned by reference, so the loops can hold references into it. The typed
  // values pick out the trimming rules: the SWIFT code " EXAMPLEXX " loses its blanks and "   "
  // becomes absent, while notes keep theirs, so the identification's "  " stays "  " and just an
  // empty text becomes absent.
  static const std::vector<KindCase> cases{
      {"VTMPasswordItemDetailEditViewController",
       "New Password",
       {
           {"password", "  hunter2-Pass ", "hunter2-Pass", "second-Pass", "second-Pass", field(&VTPasswordItem::password)},
           {"notes", "  kept as typed \n", "  kept as typed \n", "", std::nullopt, notes()},
       }},
      {"VTMBankAccountItemDetailEditViewController",
       "New Bank Account",
       {
           {"accountNumber", " 0012345678 ", "0012345678", "99", "99", field(&VTBankAccountItem::accountNumber)},
           {"bankName", "Example Bank", "Example Bank", "", std::nullopt, field(&VTBankAccountItem::bankName)},
           {"nameOnAccount", "Alice Example", "Alice Example", "Bob", "Bob", field(&VTBankAccountItem::nameOnAccount)},
           {"pin", "4321", "4321", " 1 ", "1", field(&VTBankAccountItem::pin)},
           {"swift", " EXAMPLEXX ", "EXAMPLEXX", "   ", std::nullopt, extra("swift")},
           {"iban", "DE02 1203 0000 0000 2020 51", "DE02 1203 0000 0000 2020 51", "GB33", "GB33", extra("iban")},
           {"routingNumber", "021000021", "021000021", "021000022", "021000022", extra("routingNumber")},
           {"bankAddress", "1 Main St\nSpringfield\n", "1 Main St\nSpringfield", "2 Side St", "2 Side St",
            extra("bankAddress")},
           {"notes", "account notes", "account notes", "changed notes", "changed notes", notes()},
       }},
      {"VTMBankCardItemDetailEditViewController",
       "New Card",
       {
           {"cardNumber", " 4111 1111 1111 1111 ", "4111 1111 1111 1111", "5500000000000004", "5500000000000004",
            field(&VTBankCardItem::cardNumber)},
           {"code.month", "07", "07", "12", "12", field(&VTBankCardItem::cardExpiryDateMonth)},
           {"code.year", "2029", "2029", "", std::nullopt, field(&VTBankCardItem::cardExpiryDateYear)},
           {"code.cvv", "123", "123", "9876", "9876", field(&VTBankCardItem::cardVerificationCode)},
           {"cardType", "Debit Card", "Debit Card", "Bank Account", "Bank Account", field(&VTBankCardItem::cardType)},
           {"cardBrand", "VISA", "VISA", "JCB", "JCB", field(&VTBankCardItem::cardBrand)},
           {"pin", " 0000 ", "0000", "", std::nullopt, field(&VTBankCardItem::pin)},
           {"issuingBank", "Example Bank", "Example Bank", "Other Bank", "Other Bank", extra("issuingBank")},
           {"cardholderName", "ALICE EXAMPLE", "ALICE EXAMPLE", "", std::nullopt, extra("cardholderName")},
           {"billingAddress", "1 Main St\nSpringfield", "1 Main St\nSpringfield", "PO Box 1", "PO Box 1",
            extra("billingAddress")},
           {"notes", "card notes", "card notes", "", std::nullopt, notes()},
       }},
      {"VTMIdentificationDetailEditViewController",
       "New ID",
       {
           {"identificationNumber", " X1234567 ", "X1234567", "Y7654321", "Y7654321",
            field(&VTIdentificationItem::identificationNumber)},
           {"identificationType", "Passport", "Passport", "", std::nullopt,
            field(&VTIdentificationItem::identificationType)},
           // Dates are free text, stored as typed.
           {"identificationExpiryDate", " 31.02.2030 ", "31.02.2030", "next spring", "next spring",
            field(&VTIdentificationItem::identificationExpiryDate)},
           {"identificationIssuedDate", "2020-01-01", "2020-01-01", "unknown", "unknown",
            field(&VTIdentificationItem::identificationIssuedDate)},
           {"notes", "id notes", "id notes", "  ", "  ", notes()},
       }},
      {"VTMSecureNoteDetailEditViewController",
       "New Note",
       {
           {"notes", "the secret\nsecond line", "the secret\nsecond line", "replaced", "replaced", notes()},
       }},
      {"VTMSoftwareLicenseItemDetailEditViewController",
       "New Software License",
       {
           {"key", "  AAAA-BBBB\nCCCC-DDDD \n", "AAAA-BBBB\nCCCC-DDDD", "ZZZZ", "ZZZZ", field(&VTSoftwareLicenseItem::key)},
           {"licensedTo", " Alice ", "Alice", "", std::nullopt, field(&VTSoftwareLicenseItem::licensedTo)},
           {"version", "2.1", "2.1", "3", "3", extra("version")},
           {"notes", "licence notes", "licence notes", "", std::nullopt, notes()},
       }},
  };
  return cases;
}

// Sets up a fresh vault, window and pair of scripted presenters for a test. open() puts an editor
// into the window, type() fills its rows, completions collects what a save reports, and
// expectStored() compares the store with the table.
class OtherEditorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that the registration and all editor work after it run on a thread already
    // adopted as the main one.
    orv::MainRunLoop::adoptCurrentThreadAsMain();
    // open() asks for editors by class name, so the classes have to be registered before a test
    // body runs. This happens again for each test and must therefore bear repetition.
    VTMRegisterItemEditors();
    // New presenters for each test, so presented() and sheets() start out empty. The fixture keeps
    // its own pointers to inspect and answer what the editors show.
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setSheetPresenter(sheets);
    window.resize(560, 1000);
  }
  void TearDown() override {
    // Sheets still up at the end of a test are dismissed and the loop drained while the presenters
    // and the fixture's members still exist; whatever the dismissal sets off must not run after
    // them.
    for (auto& sheet : sheets->sheets()) sheet->dismiss();
    drain();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    // The folder list is static and would outlast the test that set it, leaving later tests to
    // search a temporary folder that is gone.
    VTMSoftwareLicenseItemDetailEditViewController::setApplicationFoldersForTesting({});
  }

  // An editor of the class over the item (null: a new one), shown in the test's window.
  template <typename Editor = VTItemDetailEditViewController>
  Editor* open(const std::string& editorClass, const ItemPtr& item,
               const std::function<void(VTItemDetailEditViewController*)>& configure = nullptr) {
    // A function that returns a value can't use the ASSERT macros, so a failure is recorded here
    // and reported to the caller as null. Callers check the result before using it.
    VTMItemEditing* editing = VTMMakeItemEditor(editorClass, &window);
    EXPECT_TRUE(editing) << editorClass;
    auto* editor = dynamic_cast<VTItemDetailEditViewController*>(editing);
    if (!editor) return nullptr;
    // Store, item and context are set before editorView() is asked for, and configure runs at the
    // same stage. That is how the block for the conversion into a login is in place before the
    // view is made and its button looked at.
    editor->setStore(vault.store());
    editor->setItem(item);
    editor->setContext(makeRealShellContext());
    if (configure) configure(editor);
    // Emptied on each opening, so a test that opens several editors in turn can expect exactly one
    // entry after each save. An entry holds whether something changed and the saved item.
    completions.clear();
    editor->setCompletionHandler([this](bool changed, const ItemPtr& saved) { completions.push_back({changed, saved}); });
    QWidget* view = editor->editorView();
    view->setGeometry(0, 0, 560, 1000);
    // Both the view and its window are shown because isVisible() and keyboard focus depend on the
    // ancestors too; a view in a hidden window would fail those checks.
    view->show();
    window.show();
    drain();
    // Null also when the class name made an editor of a type other than the one asked for, so the
    // two arguments of a call have to agree.
    return dynamic_cast<Editor*>(editor);
  }

  // Types into the row of a section. A failed ASSERT in here leaves just this helper, not the
  // calling test, so the caller goes on with the field unfilled.
  void type(VTItemDetailEditViewController* editor, const std::string& section, const std::string& text) {
    // A dot marks a part of the bank card's code row: "code.year" goes to the row "code" and,
    // within it, to the year field.
    const auto dot = section.find('.');
    if (dot != std::string::npos) {
      auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(editor->existingFieldForSection("code"));
      ASSERT_TRUE(code);
      const std::string part = section.substr(dot + 1);
      // Any part other than "month" and "year" ends up in the security code field, so a misspelt
      // part in the table would be typed there unnoticed.
      typeInto(part == "month" ? code->monthTextField() : part == "year" ? code->yearTextField() : code->cvvTextField(),
               text);
      return;
    }
    VTMListCellView* row = editor->existingFieldForSection(section);
    ASSERT_TRUE(row) << section;
    ASSERT_TRUE(typeIntoRow(row, text)) << section;
  }

  // The store's record, and after a fresh unlock of the vault folder the record read back from disk.
  void expectStored(const std::string& uuid, const KindCase& kind, bool edited, const std::string& title) {
    // Pass 0 reads the store as the editor left it, pass 1 after locking and unlocking. A value
    // that reached the object in memory but not the disk passes the first and fails the second.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        vault.lock();
        ASSERT_TRUE(vault.unlock());
      }
      // Looked up by uuid in each pass instead of being handed in as a pointer, so the second pass
      // can't be satisfied by an object kept from before the lock.
      ItemPtr stored = vault.store()->itemWithUUID(uuid);
      ASSERT_TRUE(stored) << kind.editorClass;
      EXPECT_EQ(stored->title(), title) << kind.editorClass;
      for (const FieldCase& f : kind.fields)
        EXPECT_EQ(f.stored(*stored), edited ? f.editStored : f.addStored)
            << kind.editorClass << " " << f.section << (pass ? " after unlocking again" : "");
    }
  }

  // Declared before the window and so destroyed after it: editors still in the window go away
  // while the vault whose store they were given exists.
  FixtureVault vault;
  QWidget window;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
  std::vector<std::pair<bool, ItemPtr>> completions;
};

}  // namespace

// Takes each kind through its whole life: a new item is typed, saved and checked, then the stored
// record is opened, retyped, saved and checked again.
TEST_F(OtherEditorsTest, AddingAndEditingEveryKindStoresWhatWasTyped) {
  for (const KindCase& kind : kinds()) {
    SCOPED_TRACE(kind.editorClass);
    VTItemDetailEditViewController* editor = open(kind.editorClass, nullptr);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->titleField()->text().toStdString(), kind.defaultTitle);
    // The expected rows follow from the table: names starting with "code." are left out because
    // they are parts of one row, and a section listed twice would count once.
    std::vector<std::string> sections;
    for (const FieldCase& f : kind.fields)
      if (f.section.rfind("code.", 0) != 0 && sections.end() == std::find(sections.begin(), sections.end(), f.section))
        sections.push_back(f.section);
    // The three code fields skipped above share the row "code", which stands second: cardNumber,
    // code, cardType and so on. Index 1 holds as long as cardNumber leads the card's table.
    if (kind.editorClass == "VTMBankCardItemDetailEditViewController")
      sections.insert(sections.begin() + 1, "code");
    EXPECT_EQ(editor->availableSections(), sections);

    // The blanks are typed on purpose: the stored title is later expected to be "Added Item"
    // without them.
    typeInto(editor->titleField(), "  Added Item  ");
    for (const FieldCase& f : kind.fields) type(editor, f.section, f.addTyped);
    editor->done();
    drain();
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions[0].first);
    ItemPtr added = completions[0].second;
    ASSERT_TRUE(added && added->uuid());
    // Compares addresses, not contents: the item has to refer to the very class object that is
    // assigned to the editor class.
    EXPECT_EQ(&added->itemClass(), VTMItemClassOfEditorClass(kind.editorClass));
    // The presenter lives for the whole test, so from the second kind on this also covers alerts
    // from the edits of the kinds before.
    EXPECT_TRUE(alerts->presented().empty());
    const std::string uuid = *added->uuid();
    expectStored(uuid, kind, false, "Added Item");
    editor->deleteLater();

    // Editing the stored record: the editor shows what is stored, and the edits replace it.
    ItemPtr record = vault.store()->itemWithUUID(uuid);
    // The record was fetched after expectStored() had locked and unlocked the vault, so the editor
    // works on the object that the current store holds and not on the one saved before the lock.
    editor = open(kind.editorClass, record);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->titleField()->text(), QStringLiteral("Added Item"));
    // Filling the rows from a record must not count as a change, or closing an untouched editor
    // would look like an edit.
    EXPECT_FALSE(editor->isContentChanged());
    // Typing replaces the row's text instead of adding to it: "99" over the account number
    // "0012345678" has to be stored as "99".
    for (const FieldCase& f : kind.fields) type(editor, f.section, f.editTyped);
    EXPECT_TRUE(editor->isContentChanged());
    editor->done();
    drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].first);
    // Compares pointers: an edit changes the record it was given and hands that same object back,
    // not a copy.
    EXPECT_EQ(completions[0].second, record);
    expectStored(uuid, kind, true, "Added Item");
    editor->deleteLater();
  }
}

// An editor that is opened and finished without typing has to leave its record exactly as it was,
// for the six kinds edited here.
TEST_F(OtherEditorsTest, SavingUntouchedItemsWritesNothing) {
  const FixtureItems items = addItemsOfEveryKind(vault.store());
  drain();
  const std::vector<std::pair<std::string, ItemPtr>> cases{
      {"VTMPasswordItemDetailEditViewController", items.password},
      {"VTMBankAccountItemDetailEditViewController", items.bankAccount},
      {"VTMBankCardItemDetailEditViewController", items.bankCard},
      {"VTMIdentificationDetailEditViewController", items.identification},
      {"VTMSecureNoteDetailEditViewController", items.secureNote},
      {"VTMSoftwareLicenseItemDetailEditViewController", items.softwareLicense},
  };
  for (const auto& [editorClass, item] : cases) {
    // The whole dictionary meant for the store is compared, so a value that an editor quietly
    // trims or reformats while loading would show up even if nothing is reported as changed.
    const orv::Map before = item->jsonDictionaryForStore();
    VTItemDetailEditViewController* editor = open(editorClass, item);
    ASSERT_TRUE(editor);
    editor->done();
    drain();
    ASSERT_EQ(completions.size(), 1u) << editorClass;
    // An untouched stored item is reported as unchanged and without an item, so a completion
    // handler has to be ready for null.
    EXPECT_FALSE(completions[0].first) << editorClass;
    EXPECT_EQ(completions[0].second, nullptr) << editorClass;
    EXPECT_EQ(item->jsonDictionaryForStore(), before) << editorClass;
    editor->deleteLater();
  }
}

TEST_F(OtherEditorsTest, BankCardCodeFieldsTakeDigitsAndMoveTheFocusOn) {
  auto* editor = open<VTMBankCardItemDetailEditViewController>("VTMBankCardItemDetailEditViewController", nullptr);
  ASSERT_TRUE(editor);
  QApplication::setActiveWindow(&window);
  // Qt gives keyboard focus just to widgets of the active window, so without this wait the
  // hasFocus() checks below could fail for reasons outside the editor.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(editor->existingFieldForSection("code"));
  ASSERT_TRUE(code);
  EXPECT_TRUE(qobject_cast<const VTMIntegerValueFormatter*>(code->cvvTextField()->validator()));

  code->monthTextField()->setFocus();
  // The letter is dropped and "1" stays. That is one digit of the two a month takes, so the focus
  // has no reason to move yet.
  QTest::keyClicks(code->monthTextField(), QStringLiteral("a1"));
  EXPECT_EQ(code->monthTextField()->text(), QStringLiteral("1")) << "letters are refused";
  EXPECT_TRUE(code->monthTextField()->hasFocus());
  QTest::keyClicks(code->monthTextField(), QStringLiteral("2"));
  EXPECT_TRUE(code->yearTextField()->hasFocus()) << "a full month moves on to the year";
  // QTest sends keys straight to the widget it is given, although the focus is already on the
  // year. The refusal therefore comes from the month field itself and not from the focus having
  // moved.
  QTest::keyClicks(code->monthTextField(), QStringLiteral("3"));
  EXPECT_EQ(code->monthTextField()->text(), QStringLiteral("12")) << "a third month digit is refused";

  // Without the x these keys make "202", three digits of four, so the focus stays. The 8 typed
  // next completes 2028 and moves it on.
  QTest::keyClicks(code->yearTextField(), QStringLiteral("20x2"));
  EXPECT_EQ(code->yearTextField()->text(), QStringLiteral("202"));
  EXPECT_TRUE(code->yearTextField()->hasFocus());
  QTest::keyClicks(code->yearTextField(), QStringLiteral("8"));
  EXPECT_TRUE(code->cvvTextField()->hasFocus()) << "a full year moves on to the security code";
  QTest::keyClicks(code->yearTextField(), QStringLiteral("9"));
  EXPECT_EQ(code->yearTextField()->text(), QStringLiteral("2028")) << "a fifth year digit is refused";

  // Just the letter goes missing: five digits are more than a usual security code has, and all of
  // them are kept.
  QTest::keyClicks(code->cvvTextField(), QStringLiteral("12a345"));
  EXPECT_EQ(code->cvvTextField()->text(), QStringLiteral("12345")) << "the security code has no length limit";
}

TEST_F(OtherEditorsTest, BankCardPopUpsOfferTheTypesAndBrands) {
  auto* editor = open<VTMBankCardItemDetailEditViewController>("VTMBankCardItemDetailEditViewController", nullptr);
  ASSERT_TRUE(editor);
  auto* type = dynamic_cast<VTMPopUpButtonLabeledTextField*>(editor->existingFieldForSection("cardType"));
  auto* brand = dynamic_cast<VTMPopUpButtonLabeledTextField*>(editor->existingFieldForSection("cardBrand"));
  ASSERT_TRUE(type && brand);
  EXPECT_EQ(type->title(), QStringLiteral("Type"));
  EXPECT_EQ(brand->title(), QStringLiteral("Card Brand"));
  // The lists are compared entry by entry, order included. The empty entry counts as an item of
  // the combo box: it has index 3, which puts "Bank Account" at 4.
  QStringList types;
  for (int i = 0; i < type->popUpButton()->count(); ++i) types << type->popUpButton()->itemText(i);
  EXPECT_EQ(types, (QStringList{"Credit Card", "Debit Card", "Prepaid Card", "", "Bank Account"}));
  QStringList brands;
  for (int i = 0; i < brand->popUpButton()->count(); ++i) brands << brand->popUpButton()->itemText(i);
  EXPECT_EQ(brands, (QStringList{"American Express", "Carte Blanche", "Diners Club", "Discover", "JCB", "Laser",
                                 "MasterCard", "UnionPay", "VISA"}));
  // A new card: "Credit Card" unless another type is chosen; no brand until one is chosen.
  editor->done();
  drain();
  ASSERT_EQ(completions.size(), 1u);
  // Nothing was typed, yet a new item is saved and handed over, unlike an untouched stored item,
  // for which the completion gets null.
  ItemPtr card = completions[0].second;
  ASSERT_TRUE(card);
  EXPECT_EQ(std::dynamic_pointer_cast<VTBankCardItem>(card)->cardType(), "Credit Card");
  EXPECT_EQ(std::dynamic_pointer_cast<VTBankCardItem>(card)->cardBrand(), std::nullopt);
  editor->deleteLater();

  // Choosing only a type or only a brand is an edit; a stored brand that is not offered survives a save.
  std::dynamic_pointer_cast<VTBankCardItem>(card)->setCardBrand(std::string("Maestro"));
  // The same card is edited twice, so the passes build on each other: the first sets the type to
  // "Prepaid Card", the second replaces "Maestro" by "Laser". Finding both at the end shows that
  // the second save didn't undo the first.
  for (const char* section : {"cardType", "cardBrand"}) {
    auto* edit = open<VTMBankCardItemDetailEditViewController>("VTMBankCardItemDetailEditViewController", card);
    ASSERT_TRUE(edit);
    auto* row = dynamic_cast<VTMPopUpButtonLabeledTextField*>(edit->existingFieldForSection(section));
    ASSERT_TRUE(row);
    EXPECT_FALSE(edit->isContentChanged());
    // The section is a C string, hence the conversion: comparing the pointers directly would not
    // compare the text.
    choose(row->popUpButton(), std::string(section) == "cardType" ? "Prepaid Card" : "Laser");
    EXPECT_TRUE(edit->isContentChanged()) << section;
    if (std::string(section) == "cardType") {
      auto* brandRow = dynamic_cast<VTMPopUpButtonLabeledTextField*>(edit->existingFieldForSection("cardBrand"));
      // The pop-up has no "Maestro" entry, but the row must still report it after the type has
      // changed; otherwise saving the new type would take the old brand away.
      EXPECT_EQ(brandRow->value(), QStringLiteral("Maestro"));
    }
    edit->done();
    drain();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0].first) << section;
    edit->deleteLater();
  }
  auto stored = std::dynamic_pointer_cast<VTBankCardItem>(vault.store()->itemWithUUID(*card->uuid()));
  EXPECT_EQ(stored->cardType(), "Prepaid Card");
  EXPECT_EQ(stored->cardBrand(), "Laser");
}

// The short values are set on the item directly, past the editor's fields, to see how the editor
// presents them.
TEST_F(OtherEditorsTest, BankCardShowsStoredExpiryInFullForm) {
  auto card = std::make_shared<VTBankCardItem>();
  card->setTitle(std::string("Short expiry"));
  card->setCardExpiryDateMonth(std::string("3"));
  card->setCardExpiryDateYear(std::string("27"));
  vault.store()->addItem(card);
  auto* editor = open<VTMBankCardItemDetailEditViewController>("VTMBankCardItemDetailEditViewController", card);
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(editor->existingFieldForSection("code"));
  ASSERT_TRUE(code);
  // A one-digit month is padded, "3" to "03", and a two-digit year gets its century, "27" to
  // "2027". The security code was not set and shows as empty.
  EXPECT_EQ(code->monthTextField()->text(), QStringLiteral("03"));
  EXPECT_EQ(code->yearTextField()->text(), QStringLiteral("2027"));
  EXPECT_EQ(code->cvvTextField()->text(), QString());
}

TEST_F(OtherEditorsTest, PasswordGeneratorFillsThePasswordAndTheHistoryKeepsTheOldOne) {
  auto item = std::make_shared<VTPasswordItem>();
  item->setTitle(std::string("Router"));
  item->setPassword(std::string("old-Pass-1"));
  vault.store()->addItem(item);

  // Saving the same password (blanks around it are trimmed) adds nothing to the history.
  auto* editor = open<VTMPasswordItemDetailEditViewController>("VTMPasswordItemDetailEditViewController", item);
  ASSERT_TRUE(editor);
  // Differs from the stored password by its outer blanks alone. Once trimmed it is the same value,
  // so the save must not add a history entry.
  type(editor, "password", " old-Pass-1 ");
  editor->done();
  drain();
  ASSERT_EQ(completions.size(), 1u);
  // Accepts both an absent history and an empty one, since neither holds an old password.
  EXPECT_FALSE(item->passwordHistories().has_value() && !item->passwordHistories()->empty());
  editor->deleteLater();

  editor = open<VTMPasswordItemDetailEditViewController>("VTMPasswordItemDetailEditViewController", item);
  VTMListCellView* row = editor->existingFieldForSection("password");
  // isHidden() asks about the button itself, whatever the state of its ancestors, so this checks
  // that the editor offers the generator on this row.
  ASSERT_TRUE(row && !row->actionButton()->isHidden());
  EXPECT_FALSE(row->actionButton()->icon().isNull());
  row->actionButton()->click();
  ASSERT_TRUE(editor->passwordGeneratorModal());
  auto sheet = sheets->last();
  // The sheet the presenter was given and the one the editor holds on to are the same object, so
  // the test can drive it from either side.
  ASSERT_EQ(sheet, editor->passwordGeneratorModal());
  EXPECT_EQ(sheet->title(), QStringLiteral("Generate New Password"));
  // These positions are the ones passed to actionButtonPressed() below: 0 takes the generated
  // password over, 1 throws it away.
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Use"));
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Discard"));
  // Clicked while the first sheet is still open: the count has to stay at one.
  row->actionButton()->click();
  EXPECT_EQ(sheets->sheets().size(), 1u) << "one generator sheet at a time";

  // Discard and Escape only close.
  sheet->actionButtonPressed(1);
  // The loop runs before the checks, giving the end of the sheet time to reach the editor; the
  // editor must then have let go of it, so that the next click can open another.
  drain();
  EXPECT_FALSE(editor->passwordGeneratorModal());
  EXPECT_FALSE(editor->isContentChanged());
  row->actionButton()->click();
  // The click presented a new sheet, so it is taken from the presenter again; the variable still
  // refers to the one discarded above.
  sheets->last()->cancelOperation();
  drain();
  EXPECT_FALSE(editor->passwordGeneratorModal());

  row->actionButton()->click();
  sheet = sheets->last();
  auto* generator = dynamic_cast<VTMPasswordGeneratorViewController*>(sheet->contentView());
  ASSERT_TRUE(generator);
  // Read before "Use" is pressed and kept as a copy, because the generator belongs to a sheet that
  // is about to close.
  const QString generated = generator->getValue();
  ASSERT_FALSE(generated.isEmpty());
  sheet->actionButtonPressed(0);
  drain();
  EXPECT_FALSE(editor->passwordGeneratorModal());
  EXPECT_EQ(row->value(), generated);
  EXPECT_TRUE(editor->isContentChanged());
  editor->done();
  drain();
  // The editor changes the item it was given, so the test's own pointer shows the saved password.
  EXPECT_EQ(item->password(), generated.toStdString());
  ASSERT_TRUE(item->passwordHistories());
  // Exactly one entry: the earlier save of the unchanged password left none, and this one adds the
  // password that was replaced.
  ASSERT_EQ(item->passwordHistories()->size(), 1u);
  EXPECT_EQ(item->passwordHistories()->front().value(), "old-Pass-1");
}

TEST_F(OtherEditorsTest, ConvertToLoginAsksOnlyWhenThereAreChanges) {
  auto item = std::make_shared<VTPasswordItem>();
  item->setTitle(std::string("Convert me"));
  item->setPassword(std::string("pw"));
  vault.store()->addItem(item);

  // Opened without a configure step, so the editor has no conversion block.
  auto* without = open<VTMPasswordItemDetailEditViewController>("VTMPasswordItemDetailEditViewController", item);
  EXPECT_TRUE(without->actionButton2()->isHidden()) << "no block, no button";
  without->deleteLater();

  int converted = 0;
  // Opens a fresh editor over the same item with a block that counts its calls. The block is set
  // through configure, before the view is made.
  const auto withBlock = [&] {
    return open<VTMPasswordItemDetailEditViewController>(
        "VTMPasswordItemDetailEditViewController", item,
        [&](VTItemDetailEditViewController* editor) { editor->setConvertToLoginBlock([&] { ++converted; }); });
  };
  auto* editor = withBlock();
  ASSERT_FALSE(editor->actionButton2()->isHidden());
  EXPECT_EQ(editor->actionButton2()->text(), QStringLiteral("Convert to Login"));
  editor->actionButton2()->click();
  // Checked without draining the loop first: with nothing to lose the block has to run within the
  // click itself.
  EXPECT_EQ(converted, 1) << "without changes at once";
  EXPECT_TRUE(alerts->presented().empty());
  editor->deleteLater();

  editor = withBlock();
  type(editor, "password", "changed");
  // The numbers are positions in the alert's button titles. Cancel goes first because it leaves
  // the editor open with its changes, so the second click can ask again.
  for (int answer : {1, 0}) {  // Cancel, then Discard
    editor->actionButton2()->click();
    ASSERT_TRUE(alerts->hasPending());
    const QNAAlert& alert = alerts->presented().back();
    EXPECT_EQ(alert.messageText, QStringLiteral("Are you sure you want to discard your changes?"));
    EXPECT_EQ(alert.informativeText, QStringLiteral("The modifications won't be saved."));
    EXPECT_EQ(alert.buttonTitles, (QStringList{"Discard", "Cancel"}));
    alerts->answer(answer);
    // The count stands at 1 from the editor before. Cancel leaves it there, Discard runs the block
    // and makes it 2.
    EXPECT_EQ(converted, answer == 0 ? 2 : 1);
  }
  // The row says "changed", but discarding has to leave the stored password alone.
  EXPECT_EQ(item->password(), "pw") << "nothing was saved";
}

// Builds a small folder of application entries, first checks the search by word on its own and
// then what a saved licence makes of it.
TEST_F(OtherEditorsTest, NewLicenceTakesTheIconOfAMatchingApplication) {
  orv::test::TempDir apps;
  QImage png(32, 32, QImage::Format_ARGB32);
  png.fill(Qt::darkGreen);
  ASSERT_TRUE(png.save(QString::fromStdString((apps / "sublime.png").string())));
  {
    // An application that matches none of the words used here and whose icon file doesn't exist;
    // it must not disturb the search. The block around the streams closes both files, so their
    // text is on disk before anything reads them.
    std::ofstream other(apps / "org.gnome.Calculator.desktop");
    other << "[Desktop Entry]\nName=Calculator\nIcon=" << (apps / "missing.png").string() << "\n";
    std::ofstream entry(apps / "com.sublimetext.desktop");
    // The second group has a Name and an Icon of its own. Reading has to keep to the first group,
    // or "New Window" and "other" would replace the values that matter.
    entry << "[Desktop Entry]\nType=Application\nName=Sublime Text\nIcon=" << (apps / "sublime.png").string()
          << "\n[Desktop Action New]\nName=New Window\nIcon=other\n";
  }
  // The first folder doesn't exist, so the search has to pass over it and go on to the second.
  VTMSoftwareLicenseItemDetailEditViewController::setApplicationFoldersForTesting(
      {QString::fromStdString((apps / "none").string()), QString::fromStdString(apps.str())});
  // Together these set the rule for a word: case doesn't count, four letters of the name are
  // enough, two are too few even though the name begins with them, and a word found in no name
  // gives no icon.
  EXPECT_TRUE(VTMSoftwareLicenseItemDetailEditViewController::applicationIconForWord(QStringLiteral("SUBLIME")));
  EXPECT_TRUE(VTMSoftwareLicenseItemDetailEditViewController::applicationIconForWord(QStringLiteral("subl")));
  EXPECT_FALSE(VTMSoftwareLicenseItemDetailEditViewController::applicationIconForWord(QStringLiteral("su")));
  EXPECT_FALSE(VTMSoftwareLicenseItemDetailEditViewController::applicationIconForWord(QStringLiteral("photoshop")));

  // One licence to save: whether it is already in the vault, whether the user drops an image on it
  // first, and whether it should end up with an icon.
  struct Case {
    const char* title;
    bool existing;
    bool customIcon;
    bool expectsIcon;
  };
  // The first word of the title is what gets searched: "Sublime Text 4" looks for "Sublime" and
  // finds the entry, while "Su blime" looks for "Su" and finds none.
  const Case cases[] = {
      {"Sublime Text 4", false, false, true},
      {"sublime", false, false, true},
      {"Su blime", false, false, false},  // the first word is too short
      {"Photoshop", false, false, false},
      {"Sublime Text", false, true, true},  // the chosen image, not the application's
      {"Sublime Text", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ItemPtr existing;
    // The stored licence gets a title that would match an application, yet has to stay without an
    // icon: the search is for new licences.
    if (c.existing) {
      existing = std::make_shared<VTSoftwareLicenseItem>();
      existing->setTitle(std::string("old"));
      vault.store()->addItem(existing);
    }
    VTItemDetailEditViewController* editor = open("VTMSoftwareLicenseItemDetailEditViewController", existing);
    typeInto(editor->titleField(), c.title);
    // Red here against dark green in the application's image, so a single pixel tells which of the
    // two was used.
    QImage chosen(16, 16, QImage::Format_ARGB32);
    chosen.fill(Qt::red);
    if (c.customIcon) editor->itemIconViewWillAcceptDropImage(editor->itemIconView(), chosen);
    editor->done();
    drain();
    ASSERT_EQ(completions.size(), 1u);
    ItemPtr saved = completions[0].second;
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->iconUUID().has_value(), c.expectsIcon);
    if (c.customIcon) {
      // The image is still with the editor after the save, while the item carries just the icon's
      // identifier; the test reads the picture from here.
      ASSERT_TRUE(editor->customIconWaitingToAdd());
      EXPECT_EQ(editor->customIconWaitingToAdd()->pixel(8, 8), chosen.pixel(8, 8));
    } else if (c.expectsIcon) {
      ASSERT_TRUE(editor->customIconWaitingToAdd());
      // The icon may come back in another size or format than the 32 by 32 file, so it is
      // converted first and sampled at its own centre.
      const QImage icon = editor->customIconWaitingToAdd()->convertToFormat(QImage::Format_ARGB32);
      EXPECT_EQ(icon.pixelColor(icon.width() / 2, icon.height() / 2), QColor(Qt::darkGreen));
    }
    editor->deleteLater();
  }
}

TEST_F(OtherEditorsTest, SecureNoteShowsOnlyTheNotesRow) {
  VTItemDetailEditViewController* editor = open("VTMSecureNoteDetailEditViewController", nullptr);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->availableSections(), std::vector<std::string>{"notes"});
  // A section that belongs to another kind gives null rather than an empty row.
  EXPECT_EQ(editor->createFieldForSection("password"), nullptr);
  // With notes as the sole section there is no main area, which is expressed as -1.
  EXPECT_EQ(editor->mainAreaIndex(), -1);
  VTMListCellView* notes = editor->existingFieldForSection("notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->title(), QStringLiteral("Notes"));
  auto* textRow = dynamic_cast<VTMLabeledCellWithTextView*>(notes);
  ASSERT_TRUE(textRow);
  EXPECT_EQ(textRow->placeholderTextField()->text(), QStringLiteral("Write some notes here"));
  // Notes, then the custom fields, tags and attachments of every editor.
  ASSERT_GE(editor->listCellViews().size(), 3u);
  // The number of custom field rows between notes and tags is left open, so the fixed rows are
  // checked from both ends of the list, not by absolute position.
  EXPECT_EQ(editor->listCellViews().front(), notes);
  EXPECT_EQ(editor->listCellViews()[editor->listCellViews().size() - 2], editor->tagCell());
  EXPECT_EQ(editor->listCellViews().back(), editor->attachmentCell());
}

TEST_F(OtherEditorsTest, RowsCarryTheirTitlesAndPlaceholders) {
  struct Case {
    std::string editorClass;
    std::vector<std::tuple<std::string, QString, QString>> rows;  // section, title, placeholder
    std::int64_t mainArea;
  };
  // The sections listed are a selection, not the full set of each editor. They are limited to rows
  // with a one-line text field, since the loop casts to that type.
  const std::vector<Case> cases{
      {"VTMPasswordItemDetailEditViewController", {{"password", "Password", "Password"}}, 0},
      {"VTMBankAccountItemDetailEditViewController",
       {{"accountNumber", "Account Number", "Account Number"},
        {"bankName", "Bank Name", "Bank Name"},
        {"nameOnAccount", "Name on Bank Account", "Name on Bank Account"},
        {"pin", "PIN", "PIN"}},
       1},
      {"VTMBankCardItemDetailEditViewController",
       {{"cardNumber", "Number", "Card Number"}, {"pin", "PIN", "PIN"}},
       1},
      {"VTMIdentificationDetailEditViewController",
       {{"identificationNumber", "ID", "ID Number"},
        {"identificationType", "Type", "Identification Type"},
        {"identificationExpiryDate", "Expiry Date", "Expiry Date"},
        {"identificationIssuedDate", "Issued On", "Issued On"}},
       0},
      {"VTMSoftwareLicenseItemDetailEditViewController", {{"licensedTo", "Licensed to", "Licensed to"}}, 1},
  };
  for (const Case& c : cases) {
    VTItemDetailEditViewController* editor = open(c.editorClass, nullptr);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->mainAreaIndex(), c.mainArea) << c.editorClass;
    for (const auto& [section, title, placeholder] : c.rows) {
      auto* row = dynamic_cast<VTMLabeledTextFieldCellViewEditable*>(editor->existingFieldForSection(section));
      ASSERT_TRUE(row) << section;
      EXPECT_EQ(row->title(), title) << section;
      EXPECT_EQ(row->contentTextField()->placeholderText(), placeholder) << section;
    }
    editor->deleteLater();
  }
  // The licence key: several lines, its placeholder shown only while empty.
  VTItemDetailEditViewController* licence = open("VTMSoftwareLicenseItemDetailEditViewController", nullptr);
  auto* key = dynamic_cast<VTMLabeledCellWithTextView*>(licence->existingFieldForSection("key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->title(), QStringLiteral("License Key"));
  EXPECT_EQ(key->placeholderTextField()->text(), QStringLiteral("License Key"));
  // isVisible() needs the window to be on screen, which open() has seen to. One typed character is
  // then enough to hide the placeholder.
  EXPECT_TRUE(key->placeholderTextField()->isVisible());
  typeInto(key->contentTextView(), "K");
  EXPECT_FALSE(key->placeholderTextField()->isVisible());
}

// Goes through the real panes instead of open(): the pane picks the editor, gives it the item and
// takes the result, so the fixture's completions play no part here.
TEST_F(OtherEditorsTest, EachPaneOpensItsEditorAndShowsWhatWasSaved) {
  const FixtureItems items = addItemsOfEveryKind(vault.store());
  drain();
  auto services = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
  // The policy and the verification are the two services replaced, so that startEditing() doesn't
  // stop to ask for a password.
  services->securityPolicy = [](std::int32_t) -> std::optional<VTItemSecurityPolicy> {
    return VTItemSecurityPolicy(true, VTVerificationMethod::none, true);
  };
  // Answers within the call, which is why isEditing() can be checked straight after startEditing()
  // without draining the loop.
  services->verify = [](VTVerificationMethod, std::function<void(bool)> completion, QWidget*) { completion(true); };
  struct Case {
    ItemPtr item;
    const char* section;
    Getter stored;
    bool (*isEditorOfKind)(VTItemDetailEditViewController*);
  };
  const std::vector<Case> cases{
      {items.server, "serverHostname", field(&VTServerItem::serverHostname), &isA<VTMServerItemDetailEditViewController>},
      {items.password, "password", field(&VTPasswordItem::password), &isA<VTMPasswordItemDetailEditViewController>},
      {items.bankAccount, "bankName", field(&VTBankAccountItem::bankName),
       &isA<VTMBankAccountItemDetailEditViewController>},
      {items.bankCard, "cardNumber", field(&VTBankCardItem::cardNumber), &isA<VTMBankCardItemDetailEditViewController>},
      {items.identification, "identificationNumber", field(&VTIdentificationItem::identificationNumber),
       &isA<VTMIdentificationDetailEditViewController>},
      {items.secureNote, "notes", notes(), &isA<VTMSecureNoteDetailEditViewController>},
      {items.softwareLicense, "licensedTo", field(&VTSoftwareLicenseItem::licensedTo),
       &isA<VTMSoftwareLicenseItemDetailEditViewController>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.item->title());
    // A window of its own for each item, gone at the end of the round together with the pane made
    // in it.
    QWidget paneWindow;
    paneWindow.resize(560, 900);
    VTItemDetailViewController* pane = VTMMakeDetailPane({c.item}, vault.store(), services, &paneWindow);
    ASSERT_TRUE(pane);
    pane->setGeometry(0, 0, 560, 900);
    paneWindow.show();
    pane->startEditing();
    ASSERT_TRUE(pane->isEditing());
    auto* editor = dynamic_cast<VTItemDetailEditViewController*>(pane->editViewController());
    ASSERT_TRUE(editor);
    // The same address means the pane opened an editor for exactly the item's kind; the check
    // after it confirms the editor's C++ type as well.
    EXPECT_EQ(editor->itemClass(), &c.item->itemClass());
    EXPECT_TRUE(c.isEditorOfKind(editor));
    // The password pane hands over the conversion into a login.
    EXPECT_EQ(editor->actionButton2()->isHidden(), c.item != items.password);
    // The same words go into each kind, even into the card number, which the editor keeps as free
    // text.
    type(editor, c.section, "Typed in the pane");
    editor->done();
    drain();
    // Finishing the editor has to bring the pane back out of editing by itself; the test doesn't
    // tell it to.
    EXPECT_FALSE(pane->isEditing());
    EXPECT_EQ(c.stored(*vault.store()->itemWithUUID(*c.item->uuid())), "Typed in the pane");
    // Done while the pane and its window still exist, before the end of the round destroys them.
    pane->invalidate();
  }
}
