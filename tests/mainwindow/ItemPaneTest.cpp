// The item panes on a fixture vault with one item of every kind: rows and labels in order, masking and
// verification by security level, custom fields, one-time codes against oathtool on a manual clock, the SSH
// key against ssh-keygen, attachments (preview, open, save, decrypted copies removed), and favourite, archive,
// delete and edit reaching the store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/QtTestSupport.h"
#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/StripTestSupport.h"
#include "mainwindow/fields/VTMAttachmentCells.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/ShellDelegateLink.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellDoubles.h"
#include "shell/AppDelegate.h"
#include "shell/ShellRealServices.h"
#include "shell/VTMWindowHelpers.h"
#include "ssh/VTSSHKey.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

using namespace mw_test;

namespace {

// Reads in binary mode so that the bytes compare exactly. A file that can't be opened gives an
// empty string, so a comparison with the expected text fails and nothing is thrown.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Counts the times the watched widgets are shown and hidden (what the user and a screen reader would see
// flicker by, even within one turn of the event loop).
class ShowsAndHides : public QObject {
 public:
  // Counting starts at construction, so build the counter after the widgets have settled. Qt drops
  // the event filter by itself when this object is destroyed, so a counter can live for one step
  // of a test.
  explicit ShowsAndHides(const std::vector<QWidget*>& widgets) {
    for (QWidget* widget : widgets) widget->installEventFilter(this);
  }
  int count() const { return count_; }

 protected:
  // A hide followed by a show counts 2 although the widget ends as it began; that round trip is
  // what a check of the final visibility would miss. Returning false lets the event go on to the
  // widget.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) ++count_;
    return false;
  }

 private:
  int count_ = 0;
};

// Concealed means that the clipboard carries the marker format with exactly the bytes "true". An
// empty clipboard or another value counts as not concealed.
bool clipboardConcealed() {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  return data && data->data(QString::fromLatin1(kVTMConcealedType)) == QByteArray("true");
}


std::vector<std::string> titlesOf(const std::vector<VTMListCellView*>& rows) {
  std::vector<std::string> titles;
  for (VTMListCellView* row : rows) titles.push_back(row->title().toStdString());
  return titles;
}

// The first row with the title, or null. Callers cast the result with dynamic_cast, which passes
// null through, so one ASSERT catches both a missing row and a row of the wrong class. Look a row
// up again after a reload, since the same title can then belong to another widget.
VTMListCellView* rowTitled(VTItemDetailViewController* pane, const QString& title) {
  for (VTMListCellView* row : pane->listCellViews())
    if (row->title() == title) return row;
  return nullptr;
}

// A stand-in editor: Done writes a new title through the store and reports the change.
class FakeEditor : public QWidget, public VTMItemEditing {
 public:
  // The parent owns the editor, as with other Qt widgets; lastEditor only points at it.
  explicit FakeEditor(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("fakeEditor")); }
  QWidget* editorView() override { return this; }
  void setItem(const std::shared_ptr<VTItem>& item) override { item_ = item; }
  void setCompletionHandler(std::function<void(bool, const std::shared_ptr<VTItem>&)> handler) override {
    handler_ = std::move(handler);
  }
  bool isContentChanged() const override { return true; }
  // Reports false and no item, which the pane takes as cancelled. The completion handler must have
  // been set before, since calling an empty std::function throws.
  void discard() override { handler_(false, nullptr); }
  void done() override {
    // The store is changed before the handler runs, so the pane already finds the new title when
    // it reloads. While a new item is being added item_ is null, and then nothing is written.
    if (auto store = item_ ? item_->store() : nullptr)
      store->updateItem(item_, [](VTItem& item) { item.setTitle(std::string("Edited Title")); });
    handler_(true, item_);
  }
  // Kept public so that a test can run the conversion as if the user had chosen it in the editor.
  void setConvertToLoginBlock(std::function<void()> block) override { convertBlock = std::move(block); }
  std::function<void()> convertBlock;

 private:
  std::shared_ptr<VTItem> item_;
  std::function<void(bool, const std::shared_ptr<VTItem>&)> handler_;
};

// Set by the creators registered below each time a pane opens an editor. It owns nothing and is
// valid only as long as the editor's parent keeps the editor.
FakeEditor* lastEditor = nullptr;

class ItemPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread of the test has to be the main run loop's thread before anything drains that
    // loop. The drain after adding the items runs what this queued, so that no notice about them
    // reaches a pane made later.
    orv::MainRunLoop::adoptCurrentThreadAsMain();
    items = addItemsOfEveryKind(vault.store());
    drain();
    // Security level to policy. The arguments are filling without interaction, the verification
    // method and revealed by default. In the fixture the secure note is at level -1, the login,
    // password and server at 0, the bank card, bank account at 1.
    policies = {{-1, VTItemSecurityPolicy(true, VTVerificationMethod::none, true)},
                {0, VTItemSecurityPolicy(true, VTVerificationMethod::none, false)},
                {1, VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false)}};
    // The panes share this object and do not take a copy of their own, so a test may still replace
    // one of its functions after show() and the pane calls the new one.
    paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
    auto& services = *paneServices;
    // Looks into the map at every call, so a policy that a test changes counts from the next
    // question on. Rows already built keep their form until the pane reloads.
    services.securityPolicy = [this](std::int32_t level) -> std::optional<VTItemSecurityPolicy> {
      return policies.count(level) ? std::optional(policies.at(level)) : std::nullopt;
    };
    // Answers before it returns, so a test can check the outcome right after the click without
    // waiting. The method is logged also when the answer is a refusal.
    services.verify = [this](VTVerificationMethod method, std::function<void(bool)> completion, QWidget*) {
      verifications.push_back(method);
      completion(verificationAnswer);
    };
    // Only the path is noted and the file is left alone, so that a test can read the decrypted
    // copy and later see whether the pane removed it.
    services.previewFile = [this](const std::string& path, QWidget*) { previewed.push_back(path); };
    services.openFile = [this](const std::string& path) { opened.push_back(path); };
    // Time stands still at the member's value unless a test puts a moving clock here.
    services.now = [this] { return now; };
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    choosers = std::make_shared<QNAScriptedFileChooserPresenter>();
    // The presenters are global to the process, which is why TearDown takes them out again.
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setFileChooserPresenter(choosers);
    VTMRegisterItemEditorClass("VTMLoginItemDetailEditViewController", &VTLoginItem::classInfo(),
                               [](QWidget* parent) -> VTMItemEditing* { return lastEditor = new FakeEditor(parent); });
    VTMRegisterItemEditorClass("VTMPasswordItemDetailEditViewController", &VTPasswordItem::classInfo(),
                               [](QWidget* parent) -> VTMItemEditing* { return lastEditor = new FakeEditor(parent); });
  }
  void TearDown() override {
    // The windows go first, while the store, the services and the presenters that their panes use
    // still exist.
    panes.clear();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setFileChooserPresenter(nullptr);
    // Only the one-time code test turns the manual clock on, but it is turned off here so that a
    // failed assertion there can't leave time frozen for the tests after it.
    orv::DispatchClock::useManualClock(false);
    drain();
  }

  static void drain() {
    // The main queue comes first, since its blocks may post Qt events, which the second call then
    // delivers. The store's change notices reach the panes here, so a test that updates an item
    // drains before it looks at the pane.
    orv::MainRunLoop::drain();
    QCoreApplication::processEvents();
  }

  // The pane of an item, shown in a window of its own.
  VTItemDetailViewController* show(const ItemPtr& item) {
    // The window owns the pane. If no pane is made, the window is destroyed on return.
    auto window = std::make_unique<QWidget>();
    window->resize(560, 900);
    VTItemDetailViewController* pane = VTMMakeDetailPane({item}, vault.store(), paneServices, window.get());
    EXPECT_TRUE(pane) << VTMDetailPaneClassNameForItem(item.get());
    // An ASSERT needs a function that returns void, so the failure is recorded above and null
    // handed back for the caller's own ASSERT.
    if (!pane) return nullptr;
    // The window has no layout, so the pane is sized by hand to fill it.
    pane->setGeometry(0, 0, 560, 900);
    window->show();
    // Without the wait, checks of isVisible() and of geometry could run before the window is
    // really on the screen.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Keeps the window until TearDown, so the returned pointer stays valid for the test. Panes
    // shown earlier stay open as well and go on following the store.
    panes.push_back(std::move(window));
    return pane;
  }

  // Waits (running the Qt loop and the main queue) until the predicate holds.
  static bool waitFor(const std::function<bool()>& predicate) { return orv::test::qt::waitFor(predicate); }

  std::shared_ptr<VTMPaneServices> paneServices;
  FixtureVault vault;
  FixtureItems items;
  std::map<std::int32_t, VTItemSecurityPolicy> policies;
  // The methods asked for, in order. Tests compare the whole list, so one that has already
  // triggered a question clears it before the next comparison.
  std::vector<VTVerificationMethod> verifications;
  bool verificationAnswer = true;
  std::vector<std::string> previewed, opened;
  // 1700000010 is a multiple of 30, so this instant lies 10 s into a 30-second code step with 20 s
  // left.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000020));
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedFileChooserPresenter> choosers;
  // Declared last and so destroyed first, before the vault and the services, also where TearDown
  // did not empty it.
  std::vector<std::unique_ptr<QWidget>> panes;
};

}  // namespace

TEST_F(ItemPaneTest, EveryKindShowsItsRowsInOrderWithTheirLabels) {
  // Every fixture item ends with these rows: three custom fields, the tags and the attachments.
  // The third custom field has an empty title and shows the default label.
  const std::vector<std::string> tail{"Recovery code", "Account manager", "Custom Field", "Tags", "Attachments"};
  struct Case {
    ItemPtr item;
    std::string paneClass;
    std::vector<std::string> rows;  // before the custom fields, tags and attachments
    // Index of the last row in the main area, or -1 for none. For the login, 2 takes in Username,
    // Password and One-Time Password; for the password item, 0 takes in the Password row alone.
    std::int64_t mainArea;
  };
  const std::vector<Case> cases{
      {items.login, "VTLoginItemDetailViewController",
       {"Username", "Password", "One-Time Password", "Domains", "Notes"}, 2},
      {items.password, "VTMPasswordItemDetailViewController", {"Password", "Notes"}, 0},
      {items.bankCard, "VTMBankCardDetailViewController",
       {"Number", "Expiry Date", "Type", "Card Brand", "PIN", "Issuing Bank", "Cardholder Name", "Billing Address",
        "Notes"},
       1},
      {items.bankAccount, "VTBankAccountItemDetailViewController",
       {"Account Number", "Bank Name", "Name on Bank Account", "PIN", "SWIFT Code", "IBAN", "Routing Number",
        "Bank Address", "Notes"},
       1},
      {items.identification, "VTMIdentificationDetailViewController",
       {"ID", "Type", "Expiry Date", "Issued On", "Notes"}, 0},
      {items.secureNote, "VTMSecureNoteDetailViewController", {"Notes"}, -1},
      {items.softwareLicense, "VTMSoftwareLicenseItemDetailViewController",
       {"License Key", "Licensed to", "Version", "Notes"}, 1},
      {items.server, "VTMServerItemDetailViewController",
       {"Server Address", "SSH Host Alias", "SSH Username", "SSH Port", "SSH Password", "SSH Key",
        "SSH Login One-Time Password", "SSH Additional Parameters", "Notes"},
       0},
  };
  for (const Case& c : cases) {
    VTItemDetailViewController* pane = show(c.item);
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->objectName().toStdString(), c.paneClass);
    std::vector<std::string> expected = c.rows;
    // The whole list is compared, so a row that is missing, added or out of place fails, not just
    // a wrong label.
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(titlesOf(pane->listCellViews()), expected) << c.paneClass;
    EXPECT_EQ(pane->mainAreaIndex(), c.mainArea) << c.paneClass;
    EXPECT_EQ(pane->titleLabel()->text().toStdString(), *c.item->title());
    EXPECT_EQ(pane->slevelLabel()->text().toStdString(), *VTSecurityLevelDisplayName(c.item->securityLevel()));
    EXPECT_FALSE(pane->createdDateLabel()->text().isEmpty());
    // The area's frame shows exactly when there is an index to end it at; of these kinds the
    // secure note has none.
    EXPECT_EQ(pane->mainAreaView()->isVisible(), c.mainArea >= 0);
  }
}

TEST_F(ItemPaneTest, SecretsStayMaskedUntilRevealedWithTheLevelsVerification) {
  // The bank card is at level 1, whose policy asks for the master password (method 1).
  VTItemDetailViewController* pane = show(items.bankCard);
  auto* number = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("Number")));
  ASSERT_TRUE(number);
  // One bullet for each character of the formatted number: 16 digits and 3 blanks make 19. Here
  // the mask follows the length of the value, unlike the mask of a sensitive custom field.
  EXPECT_EQ(number->contentTextField()->text(), QString(19, QChar(0x2022)));
  // The refusal comes first, to show that the click alone reveals nothing and that a later click
  // asks again.
  verificationAnswer = false;
  // On a masked row segment 0 copies and segment 1 reveals.
  clickStripButton(number->segmentedButton(), 1);
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::masterPassword});
  EXPECT_FALSE(number->revealed());
  verificationAnswer = true;
  clickStripButton(number->segmentedButton(), 1);
  EXPECT_TRUE(number->revealed());
  EXPECT_EQ(number->contentTextField()->text(), QStringLiteral("4111 1111 1111 1111"));
  clickStripButton(number->segmentedButton(), 0);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("4111111111111111")) << "copied without blanks";
  EXPECT_TRUE(clipboardConcealed());

  // Under a policy that verifies nothing the number is a plain row; one that reveals by default shows secrets.
  policies[1] = VTItemSecurityPolicy(true, VTVerificationMethod::none, true);
  // The pane isn't told of a changed policy, so it has to rebuild its rows. The number pointer
  // from before is not used after this, as the row is now of another class.
  pane->reloadData();
  EXPECT_EQ(dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("Number"))), nullptr);
  // The PIN shows the other outcome under the same policy: it keeps its masked row but starts
  // revealed, while the number gives up the masked row altogether.
  auto* pin = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("PIN")));
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->revealed());
  EXPECT_FALSE(pin->revealSensitiveValueBlock()) << "no verification block under method 0";

  // The login's password (level 0: masked, no verification) reveals without asking.
  verifications.clear();
  auto* login = dynamic_cast<VTLoginItemDetailViewController*>(show(items.login));
  ASSERT_TRUE(login);
  // The expected mask is built from the length of the fixture password, one bullet a character.
  EXPECT_EQ(login->passwordTextField()->contentTextField()->text(),
            QString(static_cast<int>(std::string(kFixtureLoginPassword).size()), QChar(0x2022)));
  // The fixture login has former passwords; a login without any hides this button.
  EXPECT_TRUE(login->passwordTextField()->historyButton()->isVisible());
  clickStripButton(login->passwordTextField()->segmentedButton(), 1);
  EXPECT_TRUE(login->passwordTextField()->revealed());
  EXPECT_TRUE(verifications.empty());
}

TEST_F(ItemPaneTest, SensitiveCustomFieldsAlwaysVerifyAndStayRevealedForTheShownItem) {
  VTItemDetailViewController* pane = show(items.login);
  auto* recovery = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("Recovery code")));
  ASSERT_TRUE(recovery);
  // Custom field rows are tagged 1000000 plus the index of the field, so the third one, checked
  // below, has 1000002.
  EXPECT_EQ(recovery->tag(), 1000000);
  EXPECT_EQ(recovery->contentTextField()->text(), QString(12, QChar(0x2022))) << "the mask hides the length";
  // Unlike the login's own password, a sensitive custom field calls the verification also when the
  // method is none. With another method the same call would prompt the user.
  clickStripButton(recovery->segmentedButton(), 1);
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::none}) << "asked even though the level verifies nothing";
  EXPECT_TRUE(recovery->revealed());
  // The pane remembers revealed fields by index, not by title, so the set means something only for
  // the item shown and its present list of fields.
  EXPECT_EQ(pane->revealedCustomFieldIndexes(), std::set<std::int64_t>{0});
  EXPECT_EQ(rowTitled(pane, QStringLiteral("Custom Field"))->tag(), 1000002) << "an empty title reads Custom Field";

  // Another item's change leaves it revealed; a change of this item masks it again.
  vault.store()->updateItem(items.password, [](VTItem& item) { item.setNotes(std::string("changed")); });
  // The notice of the change arrives with the drain. Without it the next check would pass before
  // the pane had heard of anything.
  drain();
  EXPECT_EQ(pane->revealedCustomFieldIndexes(), std::set<std::int64_t>{0});
  vault.store()->updateItem(items.login, [](VTItem& item) { item.setNotes(std::string("changed too")); });
  drain();
  EXPECT_TRUE(pane->revealedCustomFieldIndexes().empty());
  // The row must be masked again in the widget too, not only in the pane's set, so it is looked up
  // afresh.
  EXPECT_NE(dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("Recovery code"))), nullptr);

  // A sensitive value of several lines comes back as a plain row of several lines once verified.
  vault.store()->updateItem(items.login, [](VTItem& item) {
    // Replaces the whole list with one field, given as title, value and sensitive flag. The line
    // break in "a\nb" is what leads to the other kind of row after the reveal.
    item.setCustomFields(std::vector<VTItemCustomField>{VTItemCustomField(std::string("Keys"), std::string("a\nb"), true)});
  });
  drain();
  auto* keys = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("Keys")));
  ASSERT_TRUE(keys);
  clickStripButton(keys->segmentedButton(), 1);
  // Revealing exchanged the masked row for a text row, so the keys pointer is done with and the
  // row has to be found by its title again.
  auto* plain = dynamic_cast<VTMLabeledCellWithTextView*>(rowTitled(pane, QStringLiteral("Keys")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value(), QStringLiteral("a\nb"));
}

TEST_F(ItemPaneTest, OneTimeCodeMatchesOathtoolAndItsBarMovesOnTheManualClock) {
  // The manual clock must be on before the start is read and before the pane exists, so that the
  // pane's timer is scheduled on it.
  orv::DispatchClock::useManualClock(true);
  const auto start = orv::DispatchClock::now();
  const auto base = now;
  // Ties the time used for the codes to the clock that drives the timer: the fixed instant plus
  // what the manual clock has advanced. After advancing 1 s and 19 s it reads 1700000040.
  paneServices->now = [start, base] { return base + (orv::DispatchClock::now() - start); };
  auto* login = dynamic_cast<VTLoginItemDetailViewController*>(show(items.login));
  ASSERT_TRUE(login);
  ASSERT_TRUE(login->otpTimerRunning());
  // The expected code comes from an independent program: oathtool computes a time-based code from
  // the base32 secret (-b) for the given Unix second (-N @...). Its trailing line break is cut off
  // before comparing.
  auto oathtool = [](std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    std::string code = orv::test::runCommand("oathtool --totp -b -N @" + std::to_string(seconds) + " " +
                                             std::string(kFixtureOTPSecret));
    while (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
  };
  auto nowOf = [&] { return paneServices->now(); };
  EXPECT_EQ(login->otpTextField()->value().value_or(QString()).toStdString(), oathtool(nowOf()));
  // The bar has 100 units for each of the 30 seconds, 3000 in all, while progressValue() speaks in
  // seconds.
  EXPECT_EQ(login->otpTextField()->progressIndicator()->maximum(), 30 * 100);
  EXPECT_DOUBLE_EQ(login->otpTextField()->progressValue(), 10);  // 1700000020 is 10 s into its step

  const std::string first = oathtool(nowOf());
  orv::DispatchClock::advance(std::chrono::seconds(1));
  // Advancing makes the timer due; its block runs in the drain.
  drain();
  EXPECT_DOUBLE_EQ(login->otpTextField()->progressValue(), 11) << "the bar moves each second";
  // The second before brought the time to 1700000021, so 19 more land exactly on the next multiple
  // of 30.
  orv::DispatchClock::advance(std::chrono::seconds(19));  // 1700000040: a new step
  drain();
  EXPECT_DOUBLE_EQ(login->otpTextField()->progressValue(), 0) << "back to empty at the boundary";
  const std::string second = oathtool(nowOf());
  // Shows that the step really changed the code. If both were equal, the comparison below would
  // pass with a stale code too.
  EXPECT_NE(second, first);
  EXPECT_EQ(login->otpTextField()->value().value_or(QString()).toStdString(), second);

  // Copying the code asks the level's verification and writes plain text.
  verifications.clear();
  clickStripButton(login->otpTextField()->segmentedButton(), 0);
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::none});
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), second);
  EXPECT_FALSE(clipboardConcealed());

  // A hidden pane generates nothing until it shows again.
  login->hide();
  // Thirty seconds bring 1700000070, again a boundary, so a pane still at work would have put up a
  // new code.
  orv::DispatchClock::advance(std::chrono::seconds(30));
  drain();
  EXPECT_EQ(login->otpTextField()->value().value_or(QString()).toStdString(), second);
  login->show();
  // No drain comes between show() and this check: the pane has to renew the code as it is shown,
  // not at the next tick.
  EXPECT_EQ(login->otpTextField()->value().value_or(QString()).toStdString(), oathtool(nowOf()));
  // Stops the timer for good while the manual clock still drives it.
  login->invalidate();
  EXPECT_FALSE(login->otpTimerRunning());
}

TEST_F(ItemPaneTest, ServerKeyRowShowsTheKeyAndCopiesWhatSshKeygenDerives) {
  auto* pane = dynamic_cast<VTMServerItemDetailViewController*>(show(items.server));
  ASSERT_TRUE(pane);
  // The same object as items.server, cast to reach its key. It is not a snapshot: the updates
  // below change it as well.
  auto server = std::dynamic_pointer_cast<VTServerItem>(items.server);
  auto* keyRow = dynamic_cast<VTMLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("SSH Key")));
  ASSERT_TRUE(keyRow);
  EXPECT_EQ(keyRow->tag(), 101);
  EXPECT_EQ(keyRow->value().value_or(QString()), QStringLiteral("deploy@build (ssh-ed25519 256-Bit)"));
  // The fingerprint and the public key are compared with what ssh-keygen makes of the same private
  // key, so an error in reading the key can't confirm itself.
  EXPECT_EQ(keyRow->contentTextField()->toolTip().toStdString(), sshKeygenFingerprint(*server->sshKey()));
  EXPECT_EQ(keyRow->segmentedButtonTitles(), (QStringList{QStringLiteral("Copy Public Key"), QStringLiteral("Copy Private Key")}));

  clickStripButton(keyRow->segmentedButton(), 0);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), sshKeygenPublicKey(*server->sshKey()));
  EXPECT_TRUE(clipboardConcealed());
  EXPECT_TRUE(verifications.empty()) << "the public key copies at once";

  // Changed without a reload: the private key's button takes the policy at the moment of the
  // click, after the row was built.
  policies[0] = VTItemSecurityPolicy(true, VTVerificationMethod::masterPassword, false);
  verificationAnswer = false;
  clickStripButton(keyRow->segmentedButton(), 1);
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::masterPassword});
  // After the refusal the clipboard must still hold the public key copied above.
  EXPECT_NE(QApplication::clipboard()->text().toStdString(), *server->sshKey());
  verificationAnswer = true;
  clickStripButton(keyRow->segmentedButton(), 1);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), *server->sshKey());

  // A key that does not parse: the row stays, empty and without buttons.
  vault.store()->updateItem(items.server, [](VTItem& item) {
    // The store hands over the base class; the cast holds because items.server is a VTServerItem.
    static_cast<VTServerItem&>(item).setSshKey(std::string("not a key"));
  });
  drain();
  // Taken again after the reload, as the pane may have put another widget in the row's place.
  keyRow = dynamic_cast<VTMLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("SSH Key")));
  ASSERT_TRUE(keyRow);
  EXPECT_TRUE(keyRow->value().value_or(QString()).isEmpty());
  EXPECT_FALSE(keyRow->segmentedButton()->isVisible());
}

TEST_F(ItemPaneTest, AttachmentsPreviewOpenAndSaveAndLeaveNoDecryptedCopies) {
  VTItemDetailViewController* pane = show(items.login);
  auto* row = dynamic_cast<VTMAttachmentCell*>(rowTitled(pane, QStringLiteral("Attachments")));
  ASSERT_TRUE(row);
  // The two attachments come in a fixed order, the text file first and then the photo; the casts
  // below depend on it.
  ASSERT_EQ(row->stackView()->count(), 2);
  auto* readme = qobject_cast<VTMAttachmentItemSubcellView*>(row->stackView()->itemAt(0)->widget());
  auto* photo = qobject_cast<VTMAttachmentItemSubcellView*>(row->stackView()->itemAt(1)->widget());
  ASSERT_TRUE(readme && photo);
  EXPECT_EQ(readme->filenameLabel()->text(), QStringLiteral("readme.txt"));
  // The readme ends with this line after the text common to the fixture, so comparing the whole
  // file would show a truncated decryption.
  const std::string readmeText = std::string(kFixtureAttachmentText) + "Example Mail\n";

  // Preview: verified, decrypted, handed over; the next preview removes the former copy.
  policies[0] = VTItemSecurityPolicy(true, VTVerificationMethod::masterPassword, false);
  // Calls the pane as a click in the attachment cell would. Button 0 previews, 1 opens and 2 saves
  // under a chosen name.
  pane->attachmentItemCellDidClickButtonAtIndex(readme, 0);
  // Decryption runs away from the main thread and the result is handed over later, hence the wait
  // after each accepted request.
  ASSERT_TRUE(waitFor([&] { return previewed.size() == 1; }));
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::masterPassword});
  EXPECT_EQ(readFile(previewed[0]), readmeText);
  // 077 picks the permission bits of group and others: mode 0600 gives 0, while 0644 would give
  // 044 and fail.
  EXPECT_EQ(orv::test::modeOf(previewed[0]) & 077, 0u) << "the decrypted copy is the owner's only";
  pane->attachmentItemCellDidClickButtonAtIndex(photo, 0);
  ASSERT_TRUE(waitFor([&] { return previewed.size() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(previewed[0]));
  pane->setItem(items.password);
  EXPECT_FALSE(std::filesystem::exists(previewed[1])) << "showing another item removes the preview copy";
  pane->setItem(items.login);

  // A refused verification decrypts nothing.
  verificationAnswer = false;
  // The pane has shown another item in between, so the cells are fetched again and not used from
  // before.
  row = dynamic_cast<VTMAttachmentCell*>(rowTitled(pane, QStringLiteral("Attachments")));
  readme = qobject_cast<VTMAttachmentItemSubcellView*>(row->stackView()->itemAt(0)->widget());
  pane->attachmentItemCellDidClickButtonAtIndex(readme, 1);
  // The global queue is emptied before the main one, the way a decrypted file would travel.
  // Without both, the empty list below would only show that nothing had arrived yet.
  orv::test::drainQueues({orv::DispatchQueue::global()});  // where a decryption would run
  drain();
  EXPECT_TRUE(opened.empty());
  verificationAnswer = true;

  // Open hands the decrypted file to its application.
  pane->attachmentItemCellDidClickButtonAtIndex(readme, 1);
  ASSERT_TRUE(waitFor([&] { return opened.size() == 1; }));
  EXPECT_EQ(readFile(opened[0]), readmeText);

  // Save as: the chosen file gets the contents; the decrypted copy is gone. Onto an existing file: an error.
  orv::test::TempDir target;
  pane->attachmentItemCellDidClickButtonAtIndex(readme, 2);
  ASSERT_TRUE(waitFor([&] { return choosers->hasPending(); }));
  EXPECT_EQ(choosers->asked().back().suggestedName, QStringLiteral("readme.txt"));
  const std::string saved = (target / "saved.txt").string();
  // The answer is handled before the call returns, so the saved file can be read on the next line.
  choosers->answer(saved);
  EXPECT_EQ(readFile(saved), readmeText);
  const auto decryptedFolder = std::filesystem::path(VTStore::attachmentDecryptDirectoryPath());
  // Counts regular files at any depth and passes over empty folders left behind. A missing folder
  // counts as 0 and is tested first, because the iterator throws on a path that does not exist.
  auto leftovers = [&] {
    std::size_t count = 0;
    if (std::filesystem::exists(decryptedFolder))
      for (const auto& entry : std::filesystem::recursive_directory_iterator(decryptedFolder))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
  };
  // The saved attachment's decrypted copy is gone (the one Open handed out had the same path).
  EXPECT_EQ(leftovers(), 0u);
  // The same target again: saved.txt now exists, which is what makes this save fail.
  pane->attachmentItemCellDidClickButtonAtIndex(readme, 2);
  ASSERT_TRUE(waitFor([&] { return choosers->hasPending(); }));
  choosers->answer(saved);
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, QStringLiteral("Error"));
  EXPECT_EQ(leftovers(), 0u) << "a failed save leaves no decrypted copy either";
}

TEST_F(ItemPaneTest, FavouriteArchiveDeleteAndEditReachTheStore) {
  VTItemDetailViewController* pane = show(items.login);
  EXPECT_EQ(pane->favoriteImageName(), QStringLiteral("icon-favorites-empty"));
  QTest::mouseClick(pane->favoriteButton(), Qt::LeftButton);
  drain();
  // Read back from the store by UUID, so the check doesn't rest on the pane's own state. A favIdx
  // of 0 means that the item is no favourite.
  EXPECT_NE(vault.store()->itemWithUUID(*items.login->uuid())->favIdx(), 0);
  EXPECT_EQ(pane->favoriteImageName(), QStringLiteral("icon-favorites")) << "the pane follows the store";

  QTest::mouseClick(pane->archiveButton(), Qt::LeftButton);
  drain();
  EXPECT_TRUE(vault.store()->itemWithUUID(*items.login->uuid())->archived());
  EXPECT_EQ(pane->archiveImageName(), QStringLiteral("button-restore"));
  EXPECT_EQ(pane->actionButtonFrameWidth(), 90);
  // The same button restores an item that is archived.
  QTest::mouseClick(pane->archiveButton(), Qt::LeftButton);
  drain();
  EXPECT_FALSE(vault.store()->itemWithUUID(*items.login->uuid())->archived());

  // Edit: the editor lies over the pane; its save reloads once and the store's own notice is swallowed.
  QTest::mouseClick(pane->editButton(), Qt::LeftButton);
  ASSERT_TRUE(pane->isEditing());
  // The editor has to cover the pane exactly, or rows of the item would show beside it.
  EXPECT_EQ(pane->editViewController()->editorView()->geometry(), pane->rect());
  QTest::mouseClick(pane->editButton(), Qt::LeftButton);  // Done
  EXPECT_FALSE(pane->isEditing());
  // Nothing was drained yet, so the new title comes from the reload on completion and not from the
  // store's notice.
  EXPECT_EQ(pane->titleLabel()->text(), QStringLiteral("Edited Title"));
  // The notice of the pane's own save is still queued, and this flag makes the pane pass over it.
  EXPECT_TRUE(pane->ignoresNextUpdateEvent());
  drain();
  // The flag has to be used up by that one notice. If it stayed set, the next change from
  // elsewhere would be missed.
  EXPECT_FALSE(pane->ignoresNextUpdateEvent());
  EXPECT_EQ(*vault.store()->itemWithUUID(*items.login->uuid())->title(), "Edited Title");

  // Delete asks first; Cancel keeps the item, Delete removes it.
  QTest::mouseClick(pane->deleteButton(), Qt::LeftButton);
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, QStringLiteral("Do you want to delete Edited Title permanently?"));
  EXPECT_EQ(alerts->presented()[0].buttonTitles, (QStringList{QStringLiteral("Delete"), QStringLiteral("Cancel")}));
  // Answers are indexes into the button titles above: 1 is Cancel and 0 is Delete.
  alerts->answer(1);
  EXPECT_TRUE(vault.store()->itemWithUUID(*items.login->uuid()));
  QTest::mouseClick(pane->deleteButton(), Qt::LeftButton);
  alerts->answer(0);
  // The fixture still holds the deleted item through its shared pointer, so its UUID can be read
  // to look for it.
  EXPECT_FALSE(vault.store()->itemWithUUID(*items.login->uuid()));
}

TEST_F(ItemPaneTest, AReadOnlyVaultRefusesEveryChangeWithItsAlert) {
  VTItemDetailViewController* pane = show(items.password);
  // Set after the pane is shown, so each action must look at the store when it is clicked and not
  // when the pane was made.
  vault.store()->setReadonly(true);
  QTest::mouseClick(pane->favoriteButton(), Qt::LeftButton);
  QTest::mouseClick(pane->archiveButton(), Qt::LeftButton);
  QTest::mouseClick(pane->deleteButton(), Qt::LeftButton);
  QTest::mouseClick(pane->editButton(), Qt::LeftButton);
  drain();
  // One alert for each of the four clicks. Delete gives this alert in place of its question, and
  // no alert needs an answer before the next action.
  ASSERT_EQ(alerts->presented().size(), 4u);
  for (const QNAAlert& alert : alerts->presented()) {
    EXPECT_EQ(alert.messageText, QStringLiteral("The vault is in read-only mode."));
    EXPECT_EQ(alert.informativeText, QStringLiteral("Please export the item and import it to the main vault."));
  }
  EXPECT_FALSE(pane->isEditing());
  auto stored = vault.store()->itemWithUUID(*items.password->uuid());
  EXPECT_EQ(stored->favIdx(), 0);
  EXPECT_FALSE(stored->archived());
  // Writable again before the teardown and whatever still works on the store.
  vault.store()->setReadonly(false);
}

TEST_F(ItemPaneTest, PasswordEditorOffersConversionToLogin) {
  VTItemDetailViewController* pane = show(items.password);
  std::vector<ItemPtr> converted;
  // Set once the pane is up; the pane looks the function up in the shared services when the
  // conversion is asked for.
  paneServices->convertPasswordToLogin = [&](const ItemPtr& item, QWidget*) { converted.push_back(item); };
  pane->startEditing();
  ASSERT_TRUE(pane->isEditing());
  ASSERT_TRUE(lastEditor->convertBlock);
  // Converting also ends the editing. The editor may be gone after this call, so lastEditor isn't
  // touched again.
  lastEditor->convertBlock();
  EXPECT_FALSE(pane->isEditing());
  // The very item shown is handed on, and exactly once.
  EXPECT_EQ(converted, std::vector<ItemPtr>{items.password});
}

TEST_F(ItemPaneTest, SecureNoteHidesItsNotesUntilRevealedForTheShownItem) {
  // Revealed by default plays no part for the note.
  policies[-1] = VTItemSecurityPolicy(true, VTVerificationMethod::masterPassword, true);
  auto* pane = dynamic_cast<VTMSecureNoteDetailViewController*>(show(items.secureNote));
  ASSERT_TRUE(pane);
  // The secure note has no main area, and so no control for its actions.
  EXPECT_EQ(pane->mainAreaActionSegmentedControl(), nullptr);
  VTMListCellView* notes = pane->listCellViews().front();
  EXPECT_EQ(notes->tag(), 100);
  // Twelve bullets whatever the length of the note, as with sensitive custom fields.
  EXPECT_EQ(notes->value(), QString(12, QChar(0x2022)));
  EXPECT_EQ(notes->segmentedButtonTitles(), QStringList{QStringLiteral("Reveal")});
  clickStripButton(notes->segmentedButton(), 0);
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::masterPassword});
  ASSERT_TRUE(pane->revealed());
  // The row is taken from the pane again, as revealing may have put another widget in its place.
  EXPECT_EQ(pane->listCellViews().front()->value().value_or(QString()).toStdString(), *items.secureNote->notes());
  // Here the note differs from a sensitive custom field, which is masked again when its item
  // changes.
  vault.store()->updateItem(items.secureNote, [](VTItem& item) { item.setNotes(std::string("changed elsewhere")); });
  drain();
  EXPECT_TRUE(pane->revealed()) << "a change from elsewhere keeps it revealed";
  // Setting the item counts as showing it anew, even when it is the one already shown.
  pane->setItem(items.secureNote);
  EXPECT_FALSE(pane->revealed()) << "showing the item anew hides it";
}

TEST_F(ItemPaneTest, FactoryGivesOnePaneForOneItemOfAKnownKind) {
  QWidget parent;
  // No pane comes of no item, of two items, or of a plain VTItem, whose class belongs to no known
  // kind. Callers have to expect null.
  EXPECT_EQ(VTMMakeDetailPane({}, vault.store(), paneServices, &parent), nullptr);
  EXPECT_EQ(VTMMakeDetailPane({items.login, items.password}, vault.store(), paneServices, &parent), nullptr);
  EXPECT_EQ(VTMMakeDetailPane({std::make_shared<VTItem>()}, vault.store(), paneServices, &parent), nullptr);
  // The local parent owns this pane, so it is gone at the end of the test, before the fixture is
  // torn down.
  VTItemDetailViewController* adding = VTMMakeDetailPaneForNewItemTag(VTMNewItemTag::password, vault.store(), paneServices, &parent);
  ASSERT_TRUE(adding);
  EXPECT_TRUE(adding->isEditing()) << "a new-item entry opens an empty editor";
  EXPECT_EQ(adding->item(), nullptr);
}

TEST_F(ItemPaneTest, LoginMainAreaOffersTheBrowserFillAndFollowsTheFormerApplication) {
  // A second login made like the fixture's, then stripped of its one-time password, domains and
  // former passwords, so that each part of the pane that depends on them is tested without them.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(makeLogin());
  login->setOtpURL(std::nullopt);
  login->setDomains(std::vector<std::string>{});
  login->setPasswordHistories(std::vector<VTItemHistoryValue>{});
  vault.store()->addItem(login);
  drain();
  bool canFill = false;
  QString former = QStringLiteral("Firefox");
  std::vector<ItemPtr> filled, helped;
  auto& services = (*paneServices);
  // These functions read the local variables by reference, so changing canFill or former alters
  // the answer at the next call without setting the services again.
  services.canFillLoginToActiveBrowser = [&] { return canFill; };
  services.previousFrontmostApplicationName = [&]() -> std::optional<QString> { return former; };
  services.fillActiveBrowser = [&](const ItemPtr& item) { filled.push_back(item); };
  services.showInputHelper = [&](const ItemPtr& item, QWidget*) { helped.push_back(item); };

  auto* pane = dynamic_cast<VTLoginItemDetailViewController*>(show(login));
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->mainAreaIndex(), 1) << "without a one-time password the main area ends at the password";
  // Without a code there is nothing to renew, so the timer isn't started.
  EXPECT_FALSE(pane->otpTimerRunning());
  EXPECT_FALSE(pane->passwordTextField()->historyButton()->isVisible());
  auto* domains = dynamic_cast<VTMLabeledCellWithTextView*>(rowTitled(pane, QStringLiteral("Domains")));
  ASSERT_TRUE(domains);
  EXPECT_EQ(domains->placeholderTextField()->text(), QStringLiteral("Domains"));
  // The placeholder reads as a hint, not as a domain: no value, and drawn in the placeholder colour, not in the
  // colour of the values (whatever the style draws labels with).
  EXPECT_TRUE(domains->contentTextView()->toPlainText().isEmpty());
  QLabel* placeholder = domains->placeholderTextField();
  const QColor hint = domains->palette().color(QPalette::PlaceholderText);
  EXPECT_EQ(placeholder->palette().color(QPalette::WindowText), hint);
  EXPECT_EQ(placeholder->palette().color(placeholder->foregroundRole()), hint);
  EXPECT_NE(hint, domains->contentTextView()->palette().color(QPalette::Text));
  // The one segment is the input helper; the fill is added as a second segment when it is
  // possible.
  EXPECT_EQ(pane->mainAreaActionSegmentedControl()->segmentCount(), 1);
  pane->executeReturnAction();
  EXPECT_EQ(helped.size(), 1u) << "Return opens the input helper when no fill is offered";

  canFill = true;
  // Changing canFill alone does nothing to the pane; it asks again on this notification. The
  // control is checked without a drain, so the observer has to run within post().
  orv::NotificationCenter::defaultCenter().post(kVTMAppDelegatePreviousRunningApplicationDidUpdate);
  ASSERT_EQ(pane->mainAreaActionSegmentedControl()->segmentCount(), 2);
  EXPECT_EQ(pane->mainAreaActionSegmentedControl()->label(1), QStringLiteral("Fill to Firefox"));
  former = QStringLiteral("Chromium");
  orv::NotificationCenter::defaultCenter().post(kVTMAppDelegatePreviousRunningApplicationDidUpdate);
  EXPECT_EQ(pane->mainAreaActionSegmentedControl()->label(1), QStringLiteral("Fill to Chromium"));
  // Return now takes the fill in preference to the input helper, which is why filled holds the
  // login.
  pane->executeReturnAction();
  EXPECT_EQ(filled, std::vector<ItemPtr>{login});

  // The menu's commands over the pane's login, with the panes' services: the user name plainly at once, the
  // password concealed after the verification its level asks for.
  VTMLoginItemCommands commands(std::dynamic_pointer_cast<VTLoginItem>(pane->item()), pane->window(), paneServices);
  commands.copyUsername();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("alice@example.com"));
  EXPECT_FALSE(clipboardConcealed());
  // The commands already exist at this point, so the policy must be read when the password is
  // copied.
  policies[0] = VTItemSecurityPolicy(true, VTVerificationMethod::masterPassword, false);
  commands.copyPassword();
  EXPECT_EQ(verifications, std::vector{VTVerificationMethod::masterPassword});
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(kFixtureLoginPassword));
  EXPECT_TRUE(clipboardConcealed());
}

TEST_F(ItemPaneTest, KindRowsFollowWhatTheItemHolds) {
  // A card with only a number: no code row, the main area is the number; a month of 3 shows as 03.
  auto card = std::make_shared<VTBankCardItem>();
  card->setTitle(std::string("Bare Card"));
  card->setCardNumber(std::string("5500 0000 0000 0004"));
  vault.store()->addItem(card);
  auto datedCard = std::dynamic_pointer_cast<VTBankCardItem>(makeBankCard());
  // The expiry date stays, so the row remains and only its code part is empty.
  datedCard->setCardVerificationCode(std::nullopt);
  vault.store()->addItem(datedCard);
  // An identification without number under verification: a masked "None".
  auto id = std::make_shared<VTIdentificationItem>();
  // At level 1 with no number set. The row is still masked, and what the mask covers is the word
  // "None".
  id->setTitle(std::string("Card"));
  id->setSecurityLevel(1);
  vault.store()->addItem(id);
  // Licence keys with a line break: several lines without verification, masked with it.
  auto license = std::make_shared<VTSoftwareLicenseItem>();
  license->setTitle(std::string("Suite"));
  license->setKey(std::string("AAAA-BBBB\nCCCC-DDDD"));
  vault.store()->addItem(license);
  auto account = std::make_shared<VTBankAccountItem>();
  account->setTitle(std::string("Plain Account"));
  account->setSecurityLevel(1);
  vault.store()->addItem(account);
  drain();

  VTItemDetailViewController* pane = show(card);
  // A card without custom fields, tags or attachments has none of the closing rows either; empty
  // parts leave no row behind.
  EXPECT_EQ(titlesOf(pane->listCellViews()), std::vector<std::string>{"Number"});
  EXPECT_EQ(pane->mainAreaIndex(), 0);
  pane = show(datedCard);
  auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(rowTitled(pane, QStringLiteral("Expiry Date")));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->monthTextField()->text(), QStringLiteral("03"));
  EXPECT_EQ(code->yearTextField()->text(), QStringLiteral("2027"));
  EXPECT_EQ(code->cvvTextField()->text(), QString());

  pane = show(id);
  auto* number = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("ID")));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->sensitiveValue(), QStringLiteral("None"));
  EXPECT_EQ(rowTitled(pane, QStringLiteral("Type"))->value(), QStringLiteral("None"));

  pane = show(license);
  EXPECT_NE(dynamic_cast<VTMLabeledCellWithTextView*>(rowTitled(pane, QStringLiteral("License Key"))), nullptr);
  // Verification and revealed by default are both on, the combination in which a bank card's PIN
  // would be open at once if its policy said so; the licence key has to stay masked all the same.
  policies[0] = VTItemSecurityPolicy(true, VTVerificationMethod::masterPassword, true);
  pane->reloadData();
  auto* key = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("License Key")));
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->revealed()) << "a licence key is never revealed by default";

  pane = show(account);
  // An account holding only a title still gets its number row, so the main area ends at index 0
  // and is not missing.
  EXPECT_EQ(titlesOf(pane->listCellViews()), std::vector<std::string>{"Account Number"});
  EXPECT_EQ(pane->mainAreaIndex(), 0);
}

TEST_F(ItemPaneTest, AddingEndsWithTheNewItemOrNothing) {
  VTMRegisterItemEditorClass("VTMSecureNoteDetailEditViewController", &VTSecureNoteItem::classInfo(),
                             [](QWidget* parent) -> VTMItemEditing* { return lastEditor = new FakeEditor(parent); });
  QWidget window;
  std::vector<ItemPtr> added;
  VTItemDetailViewController* pane = VTMMakeDetailPaneForNewItemTag(VTMNewItemTag::secureNote, vault.store(), paneServices, &window);
  ASSERT_TRUE(pane);
  // The editor is already open when the factory returns, so the handler is set afterwards and must
  // still be used when editing ends.
  pane->setAddNewCompletionHandler([&](const ItemPtr& item) { added.push_back(item); });
  ASSERT_TRUE(pane->isEditing());
  pane->discardEditingByAsking();  // the stand-in ends as cancelled
  EXPECT_FALSE(pane->isEditing());
  // One element that is null, not an empty list: the handler must be called once even when nothing
  // was added.
  EXPECT_EQ(added, std::vector<ItemPtr>{nullptr});
  EXPECT_EQ(pane->item(), nullptr);
}

TEST_F(ItemPaneTest, SecurityPopoverExplainsTheLevelsPolicyAndTheIconMenuOffersRemovalOnlyWithAnIcon) {
  struct Case {
    VTItemSecurityPolicy policy;
    std::vector<QString> texts;
  };
  const std::vector<Case> cases{
      {VTItemSecurityPolicy(true, VTVerificationMethod::none, true),
       {"AutoFill without interaction: </span><b>Yes", "Revealed by default", "No Verification"}},
      {VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false),
       {"interaction: </span><b>No", "Mask sensitive fields: </span><b>Yes", "Master Password"}},
      {VTItemSecurityPolicy(false, VTVerificationMethod::watch, false), {"Apple Watch"}},
  };
  VTItemDetailViewController* pane = show(items.bankCard);
  for (const Case& c : cases) {
    // The popover builds its text when it is opened, so each round only has to set the policy
    // first.
    policies[1] = c.policy;
    pane->securityHelpButton(nullptr);
    // The label uses non-breaking blanks; made plain, they match the texts written above.
    const QString html = pane->securityTextLabel()->text().replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    EXPECT_TRUE(html.contains(QStringLiteral("You may specify the security level for every item.")));
    EXPECT_TRUE(html.contains(QStringLiteral(">High<")));
    // The "</span>" is taken out of the expected text before the search, so "interaction:
    // </span><b>No" is looked for as "interaction: <b>No".
    for (const QString& text : c.texts) EXPECT_TRUE(html.contains(QString(text).remove(QStringLiteral("</span>")))) << text.toStdString() << "\n" << html.toStdString();
    pane->securityPopover()->hide();
  }
  // What the icon menu shows: the removal only while the item has a custom icon.
  const auto shownIconActions = [&] {
    // The removal stays in the menu and is only made invisible, so the actions are filtered by
    // visibility before they are compared.
    QStringList shown;
    for (const QAction* action : pane->iconMenu()->actions())
      if (action->isVisible()) shown << action->text();
    return shown;
  };
  ASSERT_TRUE(pane->iconMenu());
  EXPECT_EQ(shownIconActions(), QStringList{QStringLiteral("Select Custom Icon…")});
  QImage image(64, 64, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it is filled before use.
  image.fill(Qt::red);
  EXPECT_TRUE(pane->itemIconViewWillAcceptDropImage(image));
  drain();
  ASSERT_TRUE(items.bankCard->iconUUID());
  EXPECT_EQ(shownIconActions(), (QStringList{QStringLiteral("Select Custom Icon…"), QStringLiteral("Remove Custom Icon")}));
  // Called directly as the menu's action would do it. After the drain both the item and the menu
  // must be back where they began.
  pane->removeCustomIcon();
  drain();
  EXPECT_FALSE(items.bankCard->iconUUID());
  EXPECT_EQ(shownIconActions(), QStringList{QStringLiteral("Select Custom Icon…")});
}

TEST_F(ItemPaneTest, RevealingAsksTheApplicationsMasterPasswordSheetByDefault) {
  // The verification the application offers: a delegate on stand-in services, its master-password sheet.
  auto log = std::make_shared<ShellCallLog>();
  ShellDoubles shell(log);
  shell.unlocker->rightPassword_ = orv::SecretString(std::string_view("correct horse"));
  auto sheets = std::make_shared<QNAScriptedSheetPresenter>();
  QNAPresenters::setSheetPresenter(sheets);
  auto delegate = std::make_unique<AppDelegate>(shell);
  // The delegate is launched before the link hands it to the panes' services.
  delegate->applicationWillFinishLaunching();
  auto application = std::make_shared<ShellDelegateLink>();
  application->setDelegate(delegate.get());
  paneServices->verify = VTMDefaultPaneServices(paneServices->context, application).verify;

  VTItemDetailViewController* pane = show(items.bankAccount);  // level 1: the master password
  auto* number = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(rowTitled(pane, QStringLiteral("Account Number")));
  ASSERT_TRUE(number);
  clickStripButton(number->segmentedButton(), 1);
  ASSERT_EQ(sheets->sheets().size(), 1u);
  auto sheet = sheets->last();
  EXPECT_EQ(sheet->title(), QStringLiteral("Master Password"));
  // As long as the sheet is open the value stays masked.
  EXPECT_FALSE(number->revealed());
  sheet->contentView()->findChild<QLineEdit*>(QStringLiteral("masterPasswordField"))->setText(QStringLiteral("correct horse"));
  QTest::mouseClick(sheet->buttonAtIndex(0), Qt::LeftButton);
  // The password is checked without holding up the click, so the reveal arrives some turns of the
  // loop later.
  EXPECT_TRUE(waitFor([&] { return number->revealed(); }));
  EXPECT_EQ(number->contentTextField()->text(), QStringLiteral("DE89 3704 0044 0532 0130 00"));

  // The window closes before the delegate it may ask is destroyed. The link holds a plain pointer,
  // so the delegate must outlive its last use.
  pane->window()->close();
  delegate.reset();
  // TearDown does not take out the sheet presenter, so this test does it.
  QNAPresenters::setSheetPresenter(nullptr);
}

TEST(ItemCountStringTest, SingularBelowTwo) {
  // Zero takes the singular as well.
  EXPECT_EQ(VTLocalizedItemCountString(0), QStringLiteral("0 item"));
  EXPECT_EQ(VTLocalizedItemCountString(1), QStringLiteral("1 item"));
  EXPECT_EQ(VTLocalizedItemCountString(2), QStringLiteral("2 items"));
}

// Moving to another item of the same kind shows it in the same row widgets, each as a new pane shows it:
// nothing revealed, no value, button or title of the item before; and back again.
TEST_F(ItemPaneTest, AnotherItemOfTheKindReusesTheRowsAsNewOnes) {
  auto other = std::make_shared<VTLoginItem>();
  // Has no one-time password, notes or former passwords, so the pane must drop rows and buttons
  // that the fixture login needs.
  other->setTitle(std::string("Other"));
  other->setUsername(std::string("someone"));
  other->setPassword(std::string("p2"));
  other->setTags(std::vector<std::string>{"first", "second"});
  vault.store()->addItem(other);
  // Rows of the same shape as the other's: the stack is kept as it is.
  auto third = std::make_shared<VTLoginItem>();
  third->setTitle(std::string("Third"));
  third->setUsername(std::string("another"));
  third->setPassword(std::string("p3p3"));
  third->setTags(std::vector<std::string>{"third"});
  vault.store()->addItem(third);
  drain();

  auto* pane = dynamic_cast<VTLoginItemDetailViewController*>(show(items.login));
  ASSERT_TRUE(pane);
  VTMMaskedLabeledTextFieldCellView* password = pane->passwordTextField();
  // Revealed on purpose: this state must not pass to the next item along with the widget.
  clickStripButton(password->segmentedButton(), 1);
  ASSERT_TRUE(password->revealed());
  VTMListCellView* username = rowTitled(pane, QStringLiteral("Username"));
  ASSERT_TRUE(username);

  // The measure is a second pane made from nothing for the same item; each reused row is compared
  // with its counterpart there. Call it after the drain, when the reused pane has settled.
  const auto expectLikeANewPane = [&](const ItemPtr& item) {
    VTItemDetailViewController* fresh = show(item);
    // Stops here when the lists differ, since the loop uses one index for both.
    ASSERT_EQ(titlesOf(pane->listCellViews()), titlesOf(fresh->listCellViews()));
    for (std::size_t i = 0; i < fresh->listCellViews().size(); ++i) {
      VTMListCellView* reused = pane->listCellViews()[i];
      VTMListCellView* made = fresh->listCellViews()[i];
      SCOPED_TRACE(made->title().toStdString());
      // Compares the classes of the objects themselves, so a row of a derived class doesn't pass
      // for its base.
      EXPECT_TRUE(typeid(*reused) == typeid(*made));
      EXPECT_EQ(reused->value(), made->value());
      EXPECT_EQ(reused->segmentedButtonTitles(), made->segmentedButtonTitles());
      EXPECT_EQ(reused->usesMainAreaStyle(), made->usesMainAreaStyle());
      EXPECT_EQ(reused->separatorView() != nullptr, made->separatorView() != nullptr);
      // isVisibleTo() asks whether the part would show if the row did, so a window that is covered
      // or hidden does not affect the result.
      EXPECT_EQ(reused->iconView()->isVisibleTo(reused), made->iconView()->isVisibleTo(made));
      EXPECT_EQ(reused->titleLabel()->geometry(), made->titleLabel()->geometry()) << "laid out for its icon";
      // A row may have no strip at all, and that counts the same as a hidden one.
      EXPECT_EQ(reused->segmentedButton() && reused->segmentedButton()->isVisibleTo(reused),
                made->segmentedButton() && made->segmentedButton()->isVisibleTo(made));
      EXPECT_EQ(reused->tag(), made->tag());
      if (auto* masked = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(reused)) {
        auto* madeMasked = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(made);
        EXPECT_EQ(masked->revealed(), madeMasked->revealed());
        EXPECT_EQ(masked->contentTextField()->text(), madeMasked->contentTextField()->text());
        EXPECT_EQ(masked->historyButton()->isVisibleTo(masked), madeMasked->historyButton()->isVisibleTo(madeMasked));
      }
      if (auto* tags = dynamic_cast<VTMTagCellView*>(reused)) {
        auto* madeTags = dynamic_cast<VTMTagCellView*>(made);
        EXPECT_EQ(tags->title(), madeTags->title());
        EXPECT_EQ(tags->tokenField()->tokens(), madeTags->tokenField()->tokens());
        EXPECT_EQ(tags->tokenField()->isEditable(), madeTags->tokenField()->isEditable());
      }
      // Shown in the stack in the order of the rows.
      EXPECT_TRUE(reused->isVisibleTo(pane));
      // Each row must come after the one before it in the stack, though not right after it. The
      // first is compared with -1, which is also what indexOf() gives for a widget that is not in
      // the stack.
      EXPECT_GT(pane->stackView()->indexOf(reused), i == 0 ? -1 : pane->stackView()->indexOf(pane->listCellViews()[i - 1]));
    }
  };

  pane->setItem(other);
  drain();
  EXPECT_EQ(pane->passwordTextField(), password) << "the same row widget";
  EXPECT_EQ(rowTitled(pane, QStringLiteral("Username")), username);
  EXPECT_FALSE(password->revealed());
  // "p2" has two characters, so a longer mask would be left over from the password before.
  EXPECT_EQ(password->contentTextField()->text(), QString(2, QChar(0x2022)));
  EXPECT_FALSE(password->historyButton()->isVisibleTo(password));
  expectLikeANewPane(other);

  // The parts a reused row shows for both items (its icon, hover strip, history button) are not hidden and
  // shown again on the way.
  std::vector<QWidget*> parts;
  for (VTMListCellView* row : pane->listCellViews()) {
    parts.push_back(row->iconView());
    // Rows without a strip have nothing to watch here.
    if (row->segmentedButton()) parts.push_back(row->segmentedButton());
    if (auto* masked = dynamic_cast<VTMMaskedLabeledTextFieldCellView*>(row)) parts.push_back(masked->historyButton());
  }
  const ShowsAndHides partChanges(parts);
  // Without attachments the tags are the last row. They differ in number, two and then one, so the
  // row has to take new tokens and not just stay.
  VTMListCellView* tagRow = pane->listCellViews().back();
  pane->setItem(third);
  drain();
  EXPECT_EQ(pane->listCellViews().back(), tagRow) << "the tag row reused";
  EXPECT_EQ(partChanges.count(), 0);
  expectLikeANewPane(third);

  pane->setItem(items.login);
  drain();
  EXPECT_EQ(pane->passwordTextField(), password);
  // The history button comes back for the login that has former passwords, although the same
  // widget hid it for the two items between.
  EXPECT_TRUE(password->historyButton()->isVisible());
  expectLikeANewPane(items.login);
  // An upper bound on the rows kept for later use after three changes of item; a pane that kept a
  // new set each time would pass it.
  EXPECT_LE(pane->reusableRowCount(), 4u) << "rows let go are kept, not piled up";
}

// The domains row's placeholder shows only where an item has no domains: one list of domains that replaces
// another does not bring it up on the way.
TEST_F(ItemPaneTest, TheDomainsPlaceholderComesAndGoesOnlyWithTheDomains) {
  // Makes a login that differs from the others only in title and domains, so no other difference
  // can explain a change of the placeholder.
  const auto login = [&](const std::string& title, std::vector<std::string> domains) {
    auto item = std::make_shared<VTLoginItem>();
    item->setTitle(title);
    item->setDomains(std::move(domains));
    vault.store()->addItem(item);
    return item;
  };
  const auto first = login("First", {"one.example", "two.example"});
  const auto second = login("Second", {"three.example"});
  const auto none = login("None", {});
  const auto third = login("Third", {"four.example"});
  drain();
  auto* pane = show(first);
  auto* domains = dynamic_cast<VTMLabeledCellWithTextView*>(rowTitled(pane, QStringLiteral("Domains")));
  ASSERT_TRUE(domains);
  struct Step {
    ItemPtr item;
    QString text;
    bool placeholderShown;
    // Shows and hides during the step. Going from one list to another gives 0; losing the domains
    // gives one show; gaining them again gives one hide. A flicker would give 2 where 0 is
    // expected.
    int placeholderChanges;
  };
  for (const Step& step : {Step{second, QStringLiteral("three.example"), false, 0},
                           Step{none, QString(), true, 1},
                           Step{third, QStringLiteral("four.example"), false, 1}}) {
    SCOPED_TRACE(step.item->title().value_or(std::string()));
    // A new counter for each step, so the counts don't add up over the loop.
    const ShowsAndHides changes({domains->placeholderTextField()});
    pane->setItem(step.item);
    drain();
    ASSERT_EQ(rowTitled(pane, QStringLiteral("Domains")), domains) << "the same row widget";
    EXPECT_EQ(domains->contentTextView()->toPlainText(), step.text);
    EXPECT_EQ(domains->placeholderTextField()->isVisibleTo(domains), step.placeholderShown);
    EXPECT_EQ(changes.count(), step.placeholderChanges);
  }
}

// A text row shown again for the next item shows that item's text and no selection of the item before, also
// where the two texts are the same; a text row let go keeps no text.
TEST_F(ItemPaneTest, ATextRowShownAgainHasTheNewTextAndARowLetGoNone) {
  // Without notes the item has no notes row at all, which is the case that makes the pane let a
  // row go.
  const auto login = [&](const std::string& title, std::optional<std::string> notes) {
    auto item = std::make_shared<VTLoginItem>();
    item->setTitle(title);
    item->setUsername(std::string("someone"));
    if (notes) item->setNotes(*notes);
    vault.store()->addItem(item);
    return item;
  };
  const auto first = login("First", std::string("First note\nline two"));
  const auto second = login("Second", std::string("Second note"));
  const auto same = login("Same", std::string("Second note"));
  const auto none = login("None", std::nullopt);
  drain();

  auto* pane = show(first);
  const auto notesRow = [&] {
    return dynamic_cast<VTMLabeledCellWithTextView*>(rowTitled(pane, QStringLiteral("Notes")));
  };
  // A QPointer turns null when its widget is deleted, so the end of the test can tell a row that
  // was kept from one that was destroyed.
  QPointer<VTMLabeledCellWithTextView> notes = notesRow();
  ASSERT_TRUE(notes);
  // textCursor() returns a copy, so the selection takes effect only once the cursor is set back.
  // The check at the end makes sure there is a selection to lose.
  const auto selectAll = [&] {
    QTextCursor cursor = notes->contentTextView()->textCursor();
    cursor.select(QTextCursor::Document);
    notes->contentTextView()->setTextCursor(cursor);
    ASSERT_TRUE(notes->contentTextView()->textCursor().hasSelection());
  };
  // To another text, then to the same text once more.
  for (const auto& next : {second, same}) {
    // The second round matters because the text is "Second note" both times: a row that skipped
    // setting equal text would keep the old selection.
    SCOPED_TRACE(next == same ? "the same text again" : "another text");
    selectAll();
    pane->setItem(next);
    drain();
    ASSERT_EQ(notesRow(), notes.data()) << "the same row widget";
    EXPECT_EQ(notes->value(), QStringLiteral("Second note"));
    EXPECT_FALSE(notes->contentTextView()->textCursor().hasSelection());
    EXPECT_FALSE(notes->placeholderTextField()->isVisibleTo(notes));
  }

  pane->setItem(none);
  drain();
  EXPECT_EQ(notesRow(), nullptr);
  // The pane may keep the row for reuse or delete it. Only a kept one can still hold the old note,
  // so only then is it checked.
  if (notes) {
    EXPECT_TRUE(notes->contentTextView()->document()->isEmpty()) << "a row let go keeps no text";
    EXPECT_TRUE(notes->title().isEmpty());
  }
}
