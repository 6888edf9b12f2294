// The windows of filling other applications, offscreen: the login chooser at a field, the input helper and
// the keyboard helper on a keyboard double.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>
#include <QToolButton>

#include "shell/ShellDoubles.h"
#include "shell/ShellUiSupport.h"
#include "shell/axfill/VTMAppLoginSelectionWindowController.h"
#include "shell/axfill/VTMGlobalKeyMonitor.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/axfill/VTMKeyboardHelper.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"
#include "vault/VTRecentlyUsedManager.h"

namespace {
using shell_ui_test::waitFor;

// These tests drive the login chooser, the keyboard helper and the input panel offscreen and check
// what they show and type. Chooser tests send mouse events to its table and read the login handed
// to the completion handler. Keyboard tests hand the helper a double that records keystrokes and
// pasted text in one string. Panel tests build on that fixture: a key delivered to the context's
// monitor goes through the panel and the helper into the same record. Clipboard restoring and
// clicks on a row finish later, so those checks first wait with the event loop running.
constexpr const char* kOTPURL = "otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example";

// A U.S.-like layout: letters, digits and a few symbols; "é" and emoji have no key.
std::unique_ptr<orv::KeySynthesizerDouble> usKeyboard() {
  // The first string lists characters typed without Shift, the second those that need it. A
  // character in neither, such as "ä", makes canType() false and forces a paste.
  auto keyboard = std::make_unique<orv::KeySynthesizerDouble>(U"abcdefghijklmnopqrstuvwxyz0123456789 -.@/v",
                                                               U"ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%_");
  return keyboard;
}

// Each test gets a vault of its own in a temporary folder. The height test replaces the store once
// per case, so logins do not add up across cases.
class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override { store = vault_test::createVault((dir / "chooser.orvalodb").string(), key); }
  void addLogins(int count) {
    for (int i = 0; i < count; ++i) {
      auto login = vault_test::makeLogin("Login " + std::to_string(i), 1000 + i);
      login->setDomains(std::vector<std::string>{"example.com"});
      // The first login has an empty user name and the others are numbered from 1, so "user2"
      // exists only when at least three logins are added.
      login->setUsername(i == 0 ? "" : "user" + std::to_string(i));
      vault_test::insertIntoTrunk(store, login);
    }
  }
  // The point is in viewport coordinates, which is why the tests send their mouse events to
  // table->viewport() and not to the table.
  QPoint rowCenter(VTMAppleIDSelectionTableView* table, int row) {
    return table->visualRect(table->model()->index(row, 0)).center();
  }

  // Declared before the store, so it is destroyed after it: the fixture lets go of the vault
  // before its folder goes away.
  orv::test::TempDir dir;
  vault_test::TestKey key;
  std::shared_ptr<VTStore> store;
};

TEST_F(ChooserTest, HeightFollowsTheLoginsAndTheExistingUserNameComesFirst) {
  struct Case {
    int logins;
    int height;
  };
  // The heights fit 30 plus 40 per login, levelling off at five rows: 30 + 3 * 40 = 150, while
  // eight logins give 30 + 5 * 40 = 230 and not 350.
  for (Case c : {Case{0, 30}, Case{3, 150}, Case{8, 230}}) {
    SCOPED_TRACE(c.logins);
    store = vault_test::createVault((dir / ("c" + std::to_string(c.logins) + ".orvalodb")).string(), key);
    addLogins(c.logins);
    VTMAppLoginSelectionWindowController chooser(store);
    // The logins are stored under example.com, so finding them here also shows that a subdomain
    // matches.
    chooser.setDomain("login.example.com");
    chooser.setExistingUsername(c.logins ? std::optional<std::string>("user2") : std::nullopt);
    chooser.showWindow();
    EXPECT_EQ(chooser.window()->height(), c.height);
    EXPECT_EQ(static_cast<int>(chooser.items().size()), c.logins);
    if (c.logins) {
      // With eight logins "user2" is neither the first nor the last one added, so insertion order
      // in either direction would not put it on top.
      EXPECT_EQ(chooser.items()[0]->username(), "user2");
    }
    // It never takes the focus from the application being filled.
    EXPECT_TRUE(chooser.window()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    // The window flag refuses focus for as long as the window exists; this attribute covers the
    // moment of showing, when a window would otherwise be activated.
    EXPECT_TRUE(chooser.window()->testAttribute(Qt::WA_ShowWithoutActivating));
  }
}

TEST_F(ChooserTest, HoverHighlightsAndOnlyAReleaseOnTheHighlightedRowChooses) {
  addLogins(4);
  VTMAppLoginSelectionWindowController chooser(store);
  chooser.setDomain("example.com");
  std::vector<std::shared_ptr<VTLoginItem>> answers;
  int calls = 0;
  chooser.setCompletionHandler([&](const std::shared_ptr<VTLoginItem>& login) {
    ++calls;
    answers.push_back(login);
  });
  chooser.showWindow();
  auto* table = chooser.tableView();
  QTest::mouseMove(table->viewport(), rowCenter(table, 1));
  EXPECT_EQ(table->highlightedRow(), 1);
  QTest::mouseMove(table->viewport(), rowCenter(table, 2));
  EXPECT_EQ(table->highlightedRow(), 2);
  // The highlight moves with the pointer and does not pile up: row 1 is no longer selected once
  // row 2 is.
  EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
  QEvent leave(QEvent::Leave);
  // sendEvent delivers at once, so the next line can already expect -1, which stands for no
  // highlighted row.
  QApplication::sendEvent(table, &leave);
  EXPECT_EQ(table->highlightedRow(), -1);
  // Released over a row other than the highlighted one: nothing.
  QTest::mouseMove(table->viewport(), rowCenter(table, 0));
  QTest::mousePress(table->viewport(), Qt::LeftButton, {}, rowCenter(table, 0));
  EXPECT_EQ(table->highlightedRow(), 0);  // a press selects nothing new
  // Selecting in code moves the highlight to row 3 while the pointer stays on row 0, so the
  // release below lands on a row that is not highlighted.
  table->selectRow(3);
  QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, rowCenter(table, 0));
  EXPECT_EQ(calls, 0);
  // Pointing at row 1, pressing and releasing there: row 1, once; the chooser closes.
  QTest::mouseMove(table->viewport(), rowCenter(table, 1));
  // The move before this click is needed: the highlight was still on row 3, and a release on row 1
  // would have chosen nothing.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCenter(table, 1));
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(answers[0], chooser.items()[1]);
  EXPECT_FALSE(chooser.window()->isVisible());
  chooser.cancel();
  EXPECT_EQ(calls, 1);  // answered once only
}

// Cancelling does call the handler, once and with a null login, so whoever waits for an answer
// gets one.
TEST_F(ChooserTest, CancelAnswersNothing) {
  addLogins(1);
  VTMAppLoginSelectionWindowController chooser(store);
  chooser.setDomain("example.com");
  int calls = 0;
  chooser.setCompletionHandler([&](const std::shared_ptr<VTLoginItem>& login) {
    ++calls;
    EXPECT_EQ(login, nullptr);
  });
  chooser.showWindow();
  chooser.window()->findChild<QToolButton*>(QStringLiteral("cancelButton"))->click();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(chooser.window()->isVisible());
}

// The keyboard helper on the double: the paste reads the clipboard as the other program would.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyboard = usKeyboard();
    // The raw pointer is taken before the move below empties the unique_ptr. The helper then owns
    // the double, so double_ is valid only while helper lives.
    double_ = keyboard.get();
    // Reads the clipboard at the moment of the paste and appends its text to the typed characters.
    // The formats are kept because the clipboard is restored before a test could look at them
    // later.
    double_->onPaste = [this] {
      const QMimeData* data = QApplication::clipboard()->mimeData();
      pastedData = data ? data->formats() : QStringList();
      double_->typed += QApplication::clipboard()->text().toStdU32String();
    };
    helper = std::make_unique<VTMKeyboardHelper>(std::move(keyboard));
  }
  std::string typed() const { return QString::fromStdU32String(double_->typed).toStdString(); }

  orv::KeySynthesizerDouble* double_ = nullptr;
  std::unique_ptr<VTMKeyboardHelper> helper;
  QStringList pastedData;
};

TEST_F(KeyboardTest, TypesWithShiftWhereNeededAndPastesWhatHasNoKey) {
  EXPECT_TRUE(helper->canType("Ab1!"));
  ASSERT_TRUE(helper->typeOrPasteString("Ab1!"));
  EXPECT_EQ(typed(), "Ab1!");
  EXPECT_EQ(double_->pastes, 0);
  // One character without a key rejects the whole text: a composed é, an e followed by a combining
  // accent, and an emoji after plain letters.
  for (const char* text : {"caf\u00e9", "e\u0301t\u00e9", "key \xF0\x9F\x94\x91"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(helper->canType(text));
  }
  // The user's clipboard holds rich contents; after the paste it holds them again.
  auto* mine = new QMimeData;
  mine->setText(QStringLiteral("my clipboard"));
  mine->setHtml(QStringLiteral("<b>my clipboard</b>"));
  // The clipboard takes ownership of the data, so the test must not delete it.
  QApplication::clipboard()->setMimeData(mine);
  double_->typed.clear();
  ASSERT_TRUE(helper->typeOrPasteString("caf\u00e9 \xF0\x9F\x94\x91"));
  EXPECT_EQ(typed(), "caf\u00e9 \xF0\x9F\x94\x91");
  // Two characters have no key, yet there is one paste: they are not pasted one by one.
  EXPECT_EQ(double_->pastes, 1);
  // These three formats are markers by which clipboard managers know to leave the contents out of
  // their history.
  EXPECT_TRUE(pastedData.contains(QStringLiteral("org.nspasteboard.TransientType")));
  EXPECT_TRUE(pastedData.contains(QStringLiteral("org.nspasteboard.ConcealedType")));
  EXPECT_TRUE(pastedData.contains(QStringLiteral("x-kde-passwordManagerHint")));
  ASSERT_TRUE(waitFor([&] { return !helper->restorePending(); }));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("my clipboard"));
  // The HTML must come back too; a restore that saved only the text would pass the line above and
  // fail here.
  EXPECT_TRUE(QApplication::clipboard()->mimeData()->hasHtml());
}

TEST_F(KeyboardTest, OverlappingPastesRestoreTheFirstContentsAndEmptyStaysEmpty) {
  QApplication::clipboard()->clear();
  ASSERT_TRUE(helper->pasteString(std::string("\u00e9")));
  // This starts while the first restore is still pending. The helper must keep the contents saved
  // before the first paste, here none; saving again now would bring back "é" in the end.
  ASSERT_TRUE(helper->pasteString(std::string("\u00fc")));
  EXPECT_EQ(typed(), "\u00e9\u00fc");
  ASSERT_TRUE(waitFor([&] { return !helper->restorePending(); }));
  EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
  // No text: nothing changes.
  QApplication::clipboard()->setText(QStringLiteral("kept"));
  EXPECT_TRUE(helper->pasteString(std::nullopt));
  // Still the two pastes from above: a missing text counts as success without touching the
  // clipboard or scheduling a restore.
  EXPECT_EQ(double_->pastes, 2);
  EXPECT_FALSE(helper->restorePending());
  // Copied meanwhile: the user's newer copy stays.
  ASSERT_TRUE(helper->pasteString(std::string("\u00e9")));
  QApplication::clipboard()->setText(QStringLiteral("newer"));
  ASSERT_TRUE(waitFor([&] { return !helper->restorePending(); }));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("newer"));
}

TEST_F(KeyboardTest, NothingMoreIsTypedOnceTheFocusLeftTheWindow) {
  double_->focus = 7;
  int presses = 0;
  // Runs ahead of each key press. Presses 1 and 2 find window 7 focused; the third moves the focus
  // to 8 but still goes through, and the fourth, "r", is refused.
  double_->beforePress = [&] {
    if (++presses == 3) double_->focus = 8;  // the user clicked another window
  };
  EXPECT_FALSE(helper->typeString("secret", 7));
  EXPECT_EQ(typed(), "sec");  // the third key was under way when the focus moved
  // The paste path checks the window as well, and returns false before any paste is sent.
  EXPECT_FALSE(helper->typeOrPasteString("\u00e9", 7));
  EXPECT_EQ(double_->pastes, 0);
  EXPECT_FALSE(helper->typeReturn(7));
}

// The input helper on the keyboard double, with a notification centre and a recently-used list of its own
// in its context.
class InputHelperTest : public KeyboardTest {
 protected:
  void SetUp() override {
    // Must come first, since the context below is built around the helper that the base fixture
    // creates.
    KeyboardTest::SetUp();
    recent = std::make_shared<VTRecentlyUsedManager>(orv::UserDefaults::withFile((dir / "recent.plist").string()));
    auto made = ShellContextTypingWith(*helper);
    // Both lambdas capture the fixture, so the context must not be used after the fixture is gone.
    // They are set before the context is stored as a pointer to const.
    made->notifications = [this]() -> orv::NotificationCenter& { return notifications; };
    made->recentlyUsed = [this] { return recent; };
    context = made;
  }
  // The panel is configured before it is shown, and showing it makes it hold itself. The returned
  // pointer is therefore borrowed: close the panel, do not delete it.
  VTMInputHelpWindowController* open(const std::shared_ptr<VTItem>& item, bool mask) {
    auto* panel = new VTMInputHelpWindowController(context);
    panel->setMaskPassword(mask);
    panel->configureWithItem(item);
    panel->showAndHoldReference();
    return panel;
  }
  // A grabbed key released in another application.
  void press(std::uint32_t keysym) { context->keyMonitor().deliver(keysym); }
  // Closes panels a test left open and runs what that posted while the helper, context and
  // notification centre they use still exist.
  void TearDown() override {
    for (auto* panel : VTMWindowController::allActiveInstances<VTMInputHelpWindowController>()) panel->close();
    QApplication::processEvents();
  }

  orv::test::TempDir dir;
  orv::NotificationCenter notifications;
  std::shared_ptr<VTRecentlyUsedManager> recent;
  std::shared_ptr<const ShellContext> context;
};

TEST_F(InputHelperTest, LoginRowsTypeTheirFieldsAndTheLiveCode) {
  auto login = vault_test::makeLogin("Example");
  login->setUsername("alice");
  login->setPassword("P\u00e4ss!");
  login->setOtpURL(kOTPURL);
  auto* panel = open(login, true);
  ASSERT_EQ(panel->cells().size(), 3u);
  // Three rows of 44 plus 12 make 144.
  EXPECT_EQ(panel->window()->height(), 3 * 44 + 12);
  EXPECT_EQ(panel->window()->minimumWidth(), 277);
  EXPECT_EQ(panel->window()->maximumWidth(), 1000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(panel->cells()[i]->fnLabel()->text(), QStringLiteral("F%1").arg(i + 1));
  // Masked: a bullet per UTF-16 unit until Alt is held.
  EXPECT_EQ(panel->cells()[1]->valueLabel()->text().size(), 5);
  EXPECT_NE(panel->cells()[1]->valueLabel()->text(), QStringLiteral("P\u00e4ss!"));
  panel->optionKeyEvent(true);
  EXPECT_EQ(panel->cells()[1]->valueLabel()->text(), QStringLiteral("P\u00e4ss!"));
  panel->optionKeyEvent(false);
  EXPECT_NE(panel->cells()[1]->valueLabel()->text(), QStringLiteral("P\u00e4ss!"));
  EXPECT_EQ(panel->otpCell()->valueLabel()->text().toStdString(), panel->code());
  // The fallback "?" keeps a failed computation from matching an empty code in the panel.
  EXPECT_EQ(panel->code(), VTOneTimePassword::otpCodeWithURL(std::string(kOTPURL)).value_or("?"));

  const auto& keys = VTMInputHelpWindowController::fnKeys();
  // Opening the panel does not count as use; the list is still unset until something is typed.
  EXPECT_FALSE(recent->recentItemUUIDs());
  press(keys[0]);
  EXPECT_EQ(typed(), "alice");
  EXPECT_EQ(recent->recentItemUUIDs(), std::vector<std::string>{*login->uuid()}) << "typing marks the item used";
  double_->typed.clear();
  press(keys[1]);  // "ä" has no key: pasted
  EXPECT_EQ(typed(), "P\u00e4ss!");
  double_->typed.clear();
  panel->cells()[2]->button()->click();  // a click types through the main queue
  // Unlike press(), whose result is checked immediately, the click only queues the typing, so the
  // loop has to run first.
  ASSERT_TRUE(waitFor([&] { return !double_->typed.empty(); }));
  EXPECT_EQ(typed(), panel->code());
  double_->typed.clear();
  press(0xffca);  // F13: no row
  press(0xffcb);  // F14: not a function key of the panel
  EXPECT_TRUE(double_->typed.empty());
  // Escape closes the panel.
  press(VTMGlobalKeyMonitor::kEscapeKeysym);
  EXPECT_FALSE(panel->window()->isVisible());
}

TEST_F(InputHelperTest, RowsPerKindServerReturnAndUnmaskedPanels) {
  auto card = std::make_shared<VTBankCardItem>();
  card->setCardNumber("4111111111111111");
  // Each line of the address becomes a row of its own, which is why the key at index 6, F7, types
  // only "Springfield" below.
  card->setOtherFields(orv::Map{{"billingAddress", orv::Value("1 Main St\nSpringfield\nUSA")}});
  auto* cardPanel = open(card, false);
  ASSERT_EQ(cardPanel->cells().size(), 8u);
  EXPECT_EQ(cardPanel->cells()[0]->valueLabel()->text(), QStringLiteral("4111111111111111"));
  cardPanel->optionKeyEvent(true);  // not masked: nothing reacts
  press(VTMInputHelpWindowController::fnKeys()[6]);
  EXPECT_EQ(typed(), "Springfield");
  cardPanel->close();
  // The card panel has to be gone before the next presses, which are meant for the server panel
  // alone.
  QApplication::processEvents();

  // A secure note has nothing to type: no panel.
  auto note = std::make_shared<VTSecureNoteItem>();
  auto* notePanel = new VTMInputHelpWindowController(context);
  notePanel->configureWithItem(note);
  EXPECT_TRUE(notePanel->cells().empty());
  // It was never shown, so it holds no reference to itself and the test still has to delete it.
  delete notePanel;

  // A server with only a password: typed, Return pressed, the panel closes; with a code it stays.
  double_->typed.clear();
  auto server = std::make_shared<VTServerItem>();
  server->setSshPassword("ssh-pass");
  auto* serverPanel = open(server, true);
  press(VTMInputHelpWindowController::fnKeys()[0]);
  // The double records Return as "\n", so this covers the password and the key press after it.
  EXPECT_EQ(typed(), "ssh-pass\n");
  EXPECT_FALSE(serverPanel->window()->isVisible());
  server = std::make_shared<VTServerItem>();
  server->setSshPassword("ssh-pass");
  // The code adds a second thing to type, so the panel must outlive the password.
  server->setSshOTPURL(kOTPURL);
  serverPanel = open(server, true);
  press(VTMInputHelpWindowController::fnKeys()[0]);
  EXPECT_TRUE(serverPanel->window()->isVisible());
}

TEST_F(InputHelperTest, ChangingOrDeletingTheItemClosesItsPanel) {
  auto changed = vault_test::makeLogin("Changed");
  auto deleted = vault_test::makeLogin("Deleted");
  auto other = vault_test::makeLogin("Other");
  auto* changedPanel = open(changed, false);
  auto* deletedPanel = open(deleted, false);
  // A notification about another record leaves both open; one about theirs closes each (posted from a queue).
  notifications.post(kVTStoreDidRemoteItemNotification, other);
  QApplication::processEvents();
  // Both loops are run so that the notification has had its chance to act; otherwise the panel
  // could be visible merely because nothing was handled yet.
  orv::MainRunLoop::drain();
  EXPECT_TRUE(changedPanel->window()->isVisible());
  orv::DispatchQueue::global()->sync([&] {
    // The two notifications name their items differently: this one carries a list in its user
    // info, the removal below passes the item itself as the object. The panels must understand
    // both.
    notifications.post(kVTStoreDidUpdateItemsNotification, {}, {},
                                                  {{kVTStoreNotificationItemsKey,
                                                    std::make_shared<std::vector<std::shared_ptr<VTItem>>>(
                                                        std::vector<std::shared_ptr<VTItem>>{changed})}});
    notifications.post(kVTStoreDidRemoteItemNotification, deleted);
  });
  // sync() returns once both are posted, but the closing may follow later on the main thread,
  // hence the wait.
  EXPECT_TRUE(waitFor([&] { return !changedPanel->window()->isVisible() && !deletedPanel->window()->isVisible(); }));
}

}  // namespace
