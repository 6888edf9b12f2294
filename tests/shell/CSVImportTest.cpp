// The CSV import sheet: the file taken or refused, the preset field types, the table with its type row and
// check boxes, and the import of the chosen columns into a real vault with the result shown.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/ModelTesters.h"
#include "common/TestSupport.h"
#include "importexport/RDVCSVSerialization.h"
#include "kit/QNData.h"
#include "kitui/QNAPresenters.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UUID.h"
#include "shell/csvimport/VTMCSVImport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"

#include "shell/ShellUiSupport.h"

namespace {

using shell_ui_test::waitFor;
using shell_ui_test::dropFile;



std::shared_ptr<VTLoginItem> loginTitled(const std::vector<std::shared_ptr<VTItem>>& items, const std::string& title) {
  for (const auto& item : items)
    if (item->title() == title) return std::dynamic_pointer_cast<VTLoginItem>(item);
  return nullptr;
}

class CSVImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = securityRandomDataWithLength(32);
    store_ = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(vault_.str()));
    ASSERT_TRUE(
        store_->createNewDatabaseWithPasswordKey(key_, securityRandomDataWithLength(16), orv::newUUIDString()));
    ASSERT_EQ(store_->state(), VTStoreStateUnlocked);
    alerts_ = std::make_shared<QNAScriptedAlertPresenter>();
    sheets_ = std::make_shared<QNAScriptedSheetPresenter>();
    QNAPresenters::setAlertPresenter(alerts_);
    QNAPresenters::setSheetPresenter(sheets_);
    window_ = std::make_unique<QWidget>();
    window_->resize(800, 600);
    window_->show();
    listToken_ = orv::NotificationCenter::defaultCenter().addObserver(
        kVTStoreDidUpdateListNotification, store_, [this](const orv::Notification&) { ++listUpdates_; });
    import_ = std::make_unique<VTMCSVImport>([this] { return store_; });
  }

  void TearDown() override {
    import_.reset();
    window_.reset();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    QApplication::processEvents();
    orv::MainRunLoop::drain();
    store_->lock();
  }

  std::string writeFile(const std::string& name, const std::string& contents) {
    const std::string path = (files_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Shows the sheet and drops a file on its drop area; true when the sheet moved on to the table.
  bool showWithFile(const std::string& contents) {
    import_->showInWindow(window_.get());
    if (!import_->fileDropView()) return false;
    if (!dropFile(import_->fileDropView(), writeFile("logins.csv", contents))) return false;
    if (!waitFor([&] { return import_->modal()->currentStep() == 1 && import_->tableView(); })) return false;
    // The table's model (and the type pop-ups' lists) checked through every update the test drives.
    orv::test::attachModelTesters(import_->tableView()->window());
    return import_->tableView()->model()->findChild<QAbstractItemModelTester*>() != nullptr;
  }

  // Presses "Import" and waits for the result alert.
  bool pressImport() {
    const std::size_t before = alerts_->presented().size();
    import_->modal()->nextButtonPressed();
    return waitFor([&] { return alerts_->presented().size() > before && !import_->importing(); });
  }

  QComboBox* typePopUp(int field) {
    return qobject_cast<QComboBox*>(import_->tableView()->indexWidget(import_->model()->index(0, field + 1)));
  }

  orv::test::TempDir vault_;
  orv::test::TempDir files_;
  orv::Bytes key_;
  std::shared_ptr<VTStore> store_;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts_;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<VTMCSVImport> import_;
  std::shared_ptr<orv::NotificationCenter::Token> listToken_;
  int listUpdates_ = 0;
};

TEST_F(CSVImportTest, StepsTextsAndPresetTypes) {
  import_->showInWindow(window_.get());
  auto& modal = *import_->modal();
  ASSERT_EQ(sheets_->stepSheets().size(), 1u);
  EXPECT_EQ(import_->titleForStep(modal, 0), "Import CSV");
  EXPECT_EQ(import_->subtitleForStep(modal, 0), "Drag and drop a CSV file here to import login items.");
  EXPECT_FALSE(import_->shouldShowNextButtonForStep(modal, 0));
  EXPECT_EQ(import_->subtitleForStep(modal, 1), "Assign the data field type");
  EXPECT_EQ(import_->nextButtonTitleForStep(modal, 1), std::optional<QString>("Import"));
  EXPECT_TRUE(import_->isFinalStep(modal, 1));
  EXPECT_EQ(import_->modal()->contentView(), import_->fileDropView());

  // The second line is sampled: "@" in the first field is a user name, a capitalised URL in the third a URL.
  ASSERT_TRUE(showWithFile("login,secret,address\r\nann@example.com,pw,HTTPS://Example.com/x\r\n"));
  EXPECT_EQ(import_->fieldNameMap(), (VTMCSVFieldMap{{0, VTMCSVFieldTypeUsername}, {2, VTMCSVFieldTypeURL}}));
  EXPECT_EQ(import_->modal()->contentView(), import_->view());
  ASSERT_NE(typePopUp(0), nullptr);
  EXPECT_EQ(typePopUp(0)->currentText(), "Username");
  EXPECT_EQ(typePopUp(1)->currentIndex(), 0);
  EXPECT_EQ(typePopUp(2)->currentText(), "URL");
  EXPECT_EQ(import_->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Field");

  // Back to the drop area: a new file replaces the records, the excluded set and the types.
  import_->model()->setData(import_->model()->index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
  import_->modal()->backButtonPressed();
  ASSERT_EQ(import_->modal()->currentStep(), 0);
  EXPECT_EQ(import_->tableView(), nullptr);
  ASSERT_TRUE(import_->fileDropView());
  ASSERT_TRUE(import_->fileDropViewDidReceiveFile(*import_->fileDropView(), writeFile("other.csv", "x,https://y\n")));
  ASSERT_TRUE(waitFor([&] { return import_->modal()->currentStep() == 1 && import_->tableView(); }));
  EXPECT_EQ(import_->data(), (RDVCSVSerialization::Records{{"x", "https://y"}}));
  EXPECT_TRUE(import_->disabledIndexSet().empty());
  EXPECT_EQ(import_->fieldNameMap(), (VTMCSVFieldMap{{1, VTMCSVFieldTypeURL}}));
  EXPECT_EQ(typePopUp(1)->currentText(), "URL");

  // A one-line file is sampled from that line.
  EXPECT_EQ(VTMCSVImportGuessFieldTypes({{"http://a.example", "b@c", "plain"}}),
            (VTMCSVFieldMap{{0, VTMCSVFieldTypeURL}, {1, VTMCSVFieldTypeUsername}}));
}

TEST_F(CSVImportTest, TypeRowCheckBoxesAndSkippedFirstLine) {
  ASSERT_TRUE(showWithFile("user,pass\na@x.org,1\nb@x.org,2\n"));
  auto* model = import_->model();
  // The first line names the columns: it starts skipped; unticked, it is a record like the others.
  ASSERT_TRUE(import_->skipFirstLineButton()->isChecked());
  import_->skipFirstLineButton()->click();
  EXPECT_EQ(model->rowCount(), 4);
  EXPECT_EQ(model->columnCount(), 3);
  EXPECT_EQ(model->index(1, 1).data().toString(), "user");

  // Skipping the first line: the type row and two record rows, starting with the second record.
  import_->skipFirstLineButton()->click();
  EXPECT_EQ(model->rowCount(), 3);
  EXPECT_EQ(model->index(1, 1).data().toString(), "a@x.org");
  ASSERT_NE(typePopUp(1), nullptr);  // the pop-ups come back after the reload

  // Choosing in a pop-up sets the column's type; unticking a record excludes it and leaves the types alone.
  typePopUp(1)->setCurrentIndex(VTMCSVFieldTypePassword);
  Q_EMIT typePopUp(1)->activated(VTMCSVFieldTypePassword);
  EXPECT_EQ(import_->fieldNameMap().at(1), VTMCSVFieldTypePassword);
  const QModelIndex check = model->index(2, 0);
  EXPECT_EQ(check.data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_TRUE(model->setData(check, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_EQ(import_->disabledIndexSet(), (std::set<std::size_t>{2}));
  // A screen reader sees the ticks: a ticked record's box reads checked, the unticked one not.
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(import_->tableView());
  ASSERT_TRUE(table && table->tableInterface());
  QAccessibleInterface* ticked = table->tableInterface()->cellAt(1, 0);
  QAccessibleInterface* unticked = table->tableInterface()->cellAt(2, 0);
  ASSERT_TRUE(ticked && unticked);
  EXPECT_TRUE(ticked->state().checkable);
  EXPECT_TRUE(ticked->state().checked);
  EXPECT_TRUE(unticked->state().checkable);
  EXPECT_FALSE(unticked->state().checked);
  // Qt's AT-SPI bridge does not pass "checkable" on: the name tells the box and its state.
  EXPECT_EQ(ticked->text(QAccessible::Name), "Import, checked");
  EXPECT_EQ(unticked->text(QAccessible::Name), "Import, not checked");
  EXPECT_EQ(import_->fieldNameMap().at(0), VTMCSVFieldTypeUsername);
  EXPECT_FALSE(model->flags(model->index(1, 1)).testFlag(Qt::ItemIsEditable));
  EXPECT_TRUE(model->flags(model->index(0, 1)).testFlag(Qt::ItemIsEditable));

  ASSERT_TRUE(pressImport());
  const auto logins = store_->loginItems();
  ASSERT_EQ(logins.size(), 1u);  // the header line skipped, the unticked record excluded
  EXPECT_EQ(logins[0]->title(), "Untitled");
  EXPECT_EQ(std::dynamic_pointer_cast<VTLoginItem>(logins[0])->password(), "1");
}

TEST_F(CSVImportTest, ImportsLoginsInOneBatchAndShowsTheResult) {
  const std::string file =
      "Title,User,Password,Site,Domains\r\n"
      "Mail,ann,pw1,https://www.mail.example.com/login,\r\n"
      ",bob,pw2,https://shop.example.org,  a.example.net ; b.example.net ;a.example.net\r\n"
      ",carol,pw3,,\r\n"
      "short,row\r\n";
  ASSERT_TRUE(showWithFile(file));
  import_->skipFirstLineButton()->setChecked(true);
  import_->setFieldType(0, VTMCSVFieldTypeTitle);
  import_->setFieldType(1, VTMCSVFieldTypeUsername);
  import_->setFieldType(2, VTMCSVFieldTypePassword);
  import_->setFieldType(3, VTMCSVFieldTypeURL);
  import_->setFieldType(4, VTMCSVFieldTypeNone);  // the header named it; the URL column is read instead
  EXPECT_EQ(typePopUp(3)->currentText(), "URL");
  listUpdates_ = 0;
  ASSERT_TRUE(pressImport());

  EXPECT_EQ(alerts_->presented().back().messageText, "Import Completed");
  EXPECT_EQ(alerts_->presented().back().informativeText, "3 items imported. Failed to import 1 item.");
  orv::MainRunLoop::drain();
  EXPECT_EQ(listUpdates_, 1);  // one list update for the whole import

  const auto logins = store_->loginItems();
  ASSERT_EQ(logins.size(), 3u);
  const std::string tag = VTStoreImportTagForDate(std::chrono::system_clock::now());
  auto mail = loginTitled(logins, "Mail");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->username(), "ann");
  EXPECT_EQ(mail->password(), "pw1");
  EXPECT_EQ(mail->domains(), (std::vector<std::string>{"example.com", "mail.example.com"}));
  EXPECT_EQ(mail->tags(), std::vector<std::string>{tag});
  // Without a title: the first domain from the URL.
  auto shop = loginTitled(logins, "example.org");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->domains(), (std::vector<std::string>{"example.org", "shop.example.org"}));
  // Neither title nor domain.
  auto untitled = loginTitled(logins, "Untitled");
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->username(), "carol");
  EXPECT_FALSE(untitled->domains());

  // The result alert's button ends the sheet.
  alerts_->answer(0);
  EXPECT_TRUE(waitFor([&] { return !import_->modal()->window()->isVisible(); }));
}

TEST_F(CSVImportTest, AHeaderLineNamesTheColumnsAndStartsSkipped) {
  // The names a header gives, whatever their case and spaces; a line that holds data is no header.
  struct Case {
    RDVCSVSerialization::Record first;
    VTMCSVFieldMap expected;
  };
  const std::vector<Case> cases{
      {{"Title", "Username", "Password", "URL"},
       {{0, VTMCSVFieldTypeTitle}, {1, VTMCSVFieldTypeUsername}, {2, VTMCSVFieldTypePassword}, {3, VTMCSVFieldTypeURL}}},
      {{" name ", "E-Mail", "notes", "PASS", "Domains"},
       {{0, VTMCSVFieldTypeTitle}, {1, VTMCSVFieldTypeUsername}, {3, VTMCSVFieldTypePassword},
        {4, VTMCSVFieldTypeDomains}}},
      {{"Password", "ann@example.com"}, {}},           // holds an address: data
      {{"url", "https://example.com/login"}, {}},      // holds a URL: data
      {{"login", "secret", "address"}, {}},            // one name alone is no header
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(VTMCSVImportHeaderFieldTypes(c.first), c.expected);

  // The header's types win over the sample's: the password below holds an "@", the user name none.
  ASSERT_TRUE(showWithFile("Title,Username,Password,URL\r\nMail,ann,p@ss,https://mail.example.com\r\n"
                           "Shop,bob,pw2,https://shop.example.org\r\n"));
  EXPECT_EQ(import_->fieldNameMap(), (VTMCSVFieldMap{{0, VTMCSVFieldTypeTitle}, {1, VTMCSVFieldTypeUsername},
                                                     {2, VTMCSVFieldTypePassword}, {3, VTMCSVFieldTypeURL}}));
  EXPECT_TRUE(import_->skipFirstLineButton()->isChecked());
  EXPECT_EQ(import_->model()->rowCount(), 3);  // the type row and the two records
  EXPECT_EQ(typePopUp(0)->currentText(), "Title");
  EXPECT_EQ(typePopUp(2)->currentText(), "Password");
  ASSERT_TRUE(pressImport());
  EXPECT_EQ(alerts_->presented().back().informativeText, "2 items imported.");
  const auto logins = store_->loginItems();
  ASSERT_EQ(logins.size(), 2u);
  auto mail = loginTitled(logins, "Mail");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->username(), "ann");
  EXPECT_EQ(mail->password(), "p@ss");
  EXPECT_FALSE(loginTitled(logins, "Title")) << "the header line is not imported";
}

TEST_F(CSVImportTest, DomainsColumnWinsOverURLAndSkipsExistingLogins) {
  const std::string file =
      "One,u1,p1,https://ignored.example.com,  example.net ; b.example.net ;example.net\r\n"
      "Two,u2,p2,https://ignored.example.com,example.org\r\n";
  ASSERT_TRUE(showWithFile(file));
  for (const auto& [column, type] : std::vector<std::pair<int, int>>{{0, VTMCSVFieldTypeTitle},
                                                                     {1, VTMCSVFieldTypeUsername},
                                                                     {2, VTMCSVFieldTypePassword},
                                                                     {3, VTMCSVFieldTypeURL},
                                                                     {4, VTMCSVFieldTypeDomains}})
    import_->setFieldType(column, type);
  ASSERT_TRUE(import_->skipExistingButton()->isChecked());
  ASSERT_TRUE(pressImport());
  EXPECT_EQ(alerts_->presented().back().informativeText, "2 items imported.");
  auto one = loginTitled(store_->loginItems(), "One");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->domains(), (std::vector<std::string>{"example.net", "b.example.net"}));

  // The same file again: both logins exist (same first domain, user name and password).
  const VTMCSVImportColumns columns = VTMCSVImportColumnsFromFieldMap(import_->fieldNameMap());
  VTMCSVImportOptions options;
  options.skipExisting = true;
  auto records = RDVCSVSerialization::CSVRecordsWithData(orv::Bytes(file.begin(), file.end()),
                                                         RDVCSVSerialization::kUTF8StringEncoding, 0);
  ASSERT_TRUE(records);
  const auto again = VTMCSVImportRecords(store_, *records, columns, options, std::chrono::system_clock::now());
  EXPECT_EQ(again.imported(), 0);
  EXPECT_EQ(again.skippedAlreadyImported(), 2);
  EXPECT_EQ(again.resultMessage(), "0 item imported. Skipped 2 items that already exists.");
  EXPECT_EQ(store_->loginItems().size(), 2u);

  // A locked vault imports nothing rather than claiming success.
  store_->lock();
  const auto locked = VTMCSVImportRecords(store_, *records, columns, {}, std::chrono::system_clock::now());
  EXPECT_EQ(locked.imported(), 0);
  EXPECT_TRUE(store_->unlockWithMasterKey(key_).ok());
}

TEST_F(CSVImportTest, RequiresUserNameAndPasswordColumns) {
  ASSERT_TRUE(showWithFile("a@b.c,secret\r\n"));
  ASSERT_EQ(import_->fieldNameMap(), (VTMCSVFieldMap{{0, VTMCSVFieldTypeUsername}}));
  import_->modal()->nextButtonPressed();
  ASSERT_EQ(alerts_->presented().size(), 1u);
  EXPECT_EQ(alerts_->presented()[0].messageText, "The username and password field must be provided.");
  EXPECT_FALSE(import_->importing());
  EXPECT_EQ(import_->modal()->currentStep(), 1);
  EXPECT_TRUE(store_->allItemsIncludedArchived().empty());
}

TEST_F(CSVImportTest, MalformedFileShowsTheReadersErrorAndStays) {
  struct Case {
    const char* contents;
    const char* why;
  };
  for (const Case& c : {Case{"\"unterminated,field\r\n", "an unterminated quoted field"},
                        Case{"\"quoted\"x,y\r\n", "text after a closing quote"},
                        Case{"a,\xff\xfe,b\r\n", "bytes that are not UTF-8"}}) {
    SCOPED_TRACE(c.why);
    import_ = std::make_unique<VTMCSVImport>([this] { return store_; });
    import_->showInWindow(window_.get());
    const std::size_t before = alerts_->presented().size();
    EXPECT_FALSE(dropFile(import_->fileDropView(), writeFile("bad.csv", c.contents)));
    ASSERT_EQ(alerts_->presented().size(), before + 1);
    // The reader's own error, as the error sheet words it.
    orv::Error expected;
    const std::string text = c.contents;
    ASSERT_FALSE(RDVCSVSerialization::CSVRecordsWithData(orv::Bytes(text.begin(), text.end()),
                                                         RDVCSVSerialization::kUTF8StringEncoding, 0, &expected));
    EXPECT_TRUE(
        alerts_->presented().back().informativeText.contains(QString::fromStdString(expected.localizedDescription)));
    EXPECT_TRUE(alerts_->presented().back().informativeText.contains("RDVCSVErrorDomain"));
    QApplication::processEvents();
    EXPECT_EQ(import_->modal()->currentStep(), 0);
    alerts_->answer(0);
    import_->modal()->cancelButtonPressed();
  }
  EXPECT_TRUE(store_->allItemsIncludedArchived().empty());
}

}  // namespace
