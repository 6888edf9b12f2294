// The save-login prompt opened by a "storeLoginDetail" of a paired extension: its three choices (save a new
// login, update the existing one, never ask for a domain) read back from the store and the settings.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "bridge/BridgeWindowsSupport.h"
#include "kitui/QNAPresenters.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/autofill/VTMFloatingWindow.h"
#include "vault/VTUserDefaults.h"

using namespace bridge_windows_test;

namespace {

// The prompt's outlets, found by their names.
struct PromptOutlets {
  // Looks up each outlet by type and object name; findChild gives nullptr when either differs. The
  // prompt must not be null, and the pointers are borrowed from its window, so every new prompt
  // needs a fresh PromptOutlets.
  explicit PromptOutlets(VTMNewLoginWindowController* prompt) {
    QWidget* w = prompt->window();
    domainPopUpButton = w->findChild<QComboBox*>("domainPopUpButton");
    popUpButton = w->findChild<QComboBox*>("popUpButton");
    titleTextField = w->findChild<QLineEdit*>("titleTextField");
    usernameTextField = w->findChild<QLineEdit*>("usernameTextField");
    passwordTextField = w->findChild<QLineEdit*>("passwordTextField");
    updateUsernameButton = w->findChild<QCheckBox*>("updateUsernameButton");
    updatePasswordButton = w->findChild<QCheckBox*>("updatePasswordButton");
    doneButton = w->findChild<QPushButton*>("doneButton");
    addNewView = w->findChild<QWidget*>("addNewView");
    updateExistingView = w->findChild<QWidget*>("updateExistingView");
  }
  // Returns the struct itself, so a plain value is read with an arrow, as in ui->doneButton.
  PromptOutlets* operator->() { return this; }
  QComboBox* domainPopUpButton;
  QComboBox* popUpButton;
  QLineEdit* titleTextField;
  QLineEdit* usernameTextField;
  QLineEdit* passwordTextField;
  QCheckBox* updateUsernameButton;
  QCheckBox* updatePasswordButton;
  QPushButton* doneButton;
  QWidget* addNewView;
  QWidget* updateExistingView;
};

class SaveLoginPromptTest : public BridgeWindowsFixture {
 protected:
  // The base fixture is set up first because the connection and pairing run on it. A failed ASSERT
  // here makes GoogleTest skip the test body, so no test runs with an empty key.
  void SetUp() override {
    BridgeWindowsFixture::SetUp();
    VTUserDefaults::sharedDefaults()->setBrowserSaveLogin(true);
    ASSERT_TRUE(connect("a", "clientId=ext-9&clientName=chrome")["ok"].toBool());
    clientKey = pairThroughSheet("a", "ext-9");
    ASSERT_FALSE(clientKey.empty());
  }
  // Sends the submitted login and waits for a new prompt (nullptr when none opens within a second).
  VTMNewLoginWindowController* offer(const std::string& pageURL, const std::string& username,
                                     const std::string& password, int milliseconds = 20000) {
    // A QPointer turns null when the earlier prompt is destroyed, so a new prompt that happens to
    // get the same address still counts as new.
    QPointer<VTMNewLoginWindowController> before = application->lastSavePrompt();
    sendEnvelope("a", "storeLoginDetail",
                 {{"tabId", "t"}, {"pageURL", pageURL}, {"username", username}, {"password", password}}, clientKey);
    // The wait lasts up to the given milliseconds, 20000 by default. Its result is ignored, since
    // the comparison below decides. A test that expects no prompt waits out the whole time, so it
    // passes a short 1500.
    waitFor([&] { return application->lastSavePrompt() && application->lastSavePrompt() != before; }, milliseconds);
    auto* prompt = application->lastSavePrompt();
    return prompt != before ? prompt : nullptr;
  }
  // The by-value QPointer clears itself on destruction, so a prompt that is merely hidden does not
  // count as closed.
  static bool closes(QPointer<VTMNewLoginWindowController> prompt) {
    return waitFor([&] { return !prompt; });
  }
  // Gives the first login of that domain with that user name, or nullptr. Items of other kinds
  // fail the cast and are skipped.
  std::shared_ptr<VTLoginItem> loginFor(const std::string& domain, const std::string& username) {
    for (const auto& item : store->loginItemsForDomain(domain)) {
      auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
      if (login && login->username() == username) return login;
    }
    return nullptr;
  }

  std::string clientKey;
};

// The steps share one store and one settings object and run in order: later counts and refusals
// depend on what the earlier steps left behind.
TEST_F(SaveLoginPromptTest, SaveUpdateAndNeverAskAreStored) {
  // Save: three domains from the host down, the registered one chosen; the user picks the middle one.
  QPointer<VTMNewLoginWindowController> prompt = offer("https://login.shop.example.org/in", "carol", "carol-pw");
  // Checked before PromptOutlets is built, because its constructor dereferences the prompt.
  ASSERT_TRUE(prompt);
  PromptOutlets ui(prompt);
  EXPECT_TRUE(prompt->window()->isVisible());
  EXPECT_EQ(prompt->possibleDomains(),
            (std::vector<std::string>{"login.shop.example.org", "shop.example.org", "example.org"}));
  EXPECT_EQ(ui->domainPopUpButton->currentText(), "example.org");
  EXPECT_TRUE(ui->updateExistingView->isHidden());
  EXPECT_EQ(ui->doneButton->text(), "Save Login");
  EXPECT_EQ(ui->usernameTextField->text(), "carol");
  // "carol-pw" has 8 characters, so the mask keeps the length while the next check shows that the
  // text itself differs.
  EXPECT_EQ(ui->passwordTextField->text().size(), 8);  // masked
  EXPECT_NE(ui->passwordTextField->text(), "carol-pw");
  EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == ui->titleTextField; }, 3000));
  // Index 1 is "shop.example.org" in the list above; the preselected "example.org" is index 2.
  ui->domainPopUpButton->setCurrentIndex(1);
  // The outer spaces must be gone from the stored title, which is read back as "Shop".
  ui->titleTextField->setText("  Shop  ");
  QTest::keyClick(ui->titleTextField, Qt::Key_Return);  // the default button
  ASSERT_TRUE(closes(prompt));
  auto carol = loginFor("shop.example.org", "carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->title(), "Shop");
  EXPECT_EQ(carol->password(), "carol-pw");
  EXPECT_EQ(carol->domains(), (std::vector<std::string>{"shop.example.org"}));

  // Update: the stored login of the same user is proposed; only its password can change.
  prompt = offer("https://example.com/login", "alice", "alice-new");
  ASSERT_TRUE(prompt);
  // The old outlets belong to the prompt that has closed, so they are replaced before any use.
  ui = PromptOutlets(prompt);
  EXPECT_EQ(prompt->editingItem(), alice);
  EXPECT_FALSE(ui->updateExistingView->isHidden());
  EXPECT_TRUE(ui->addNewView->isHidden());
  EXPECT_FALSE(ui->updateUsernameButton->isEnabled());
  EXPECT_TRUE(ui->updatePasswordButton->isEnabled() && ui->updatePasswordButton->isChecked());
  EXPECT_EQ(ui->doneButton->text(), "Update");
  EXPECT_EQ(prompt->targetHeight(), 240);
  ui->updatePasswordButton->setChecked(false);  // nothing left to update: no done
  EXPECT_FALSE(ui->doneButton->isEnabled());
  ui->updatePasswordButton->setChecked(true);
  QTest::mouseClick(ui->doneButton, Qt::LeftButton);
  ASSERT_TRUE(closes(prompt));
  EXPECT_EQ(alice->password(), "alice-new");
  ASSERT_TRUE(alice->passwordHistories());
  EXPECT_FALSE(alice->passwordHistories()->empty());
  // Still one login for the domain: the update changed alice in place and added no second item.
  EXPECT_EQ(store->loginItemsForDomain(std::string("example.com")).size(), 1u);

  // Never ask: the chosen domain is listed once, nothing is saved, and the next offer there opens nothing.
  const auto countBefore = store->loginItems().size();
  prompt = offer("https://www.never.example.net/", "dave", "dave-pw");
  ASSERT_TRUE(prompt);
  ui = PromptOutlets(prompt);
  const int domainIndex = ui->popUpButton->findText("never.example.net");
  ASSERT_GT(domainIndex, 0);
  // The heading row carries a negative number. If the row were missing, its empty data would read
  // as 0 and this check would fail too.
  EXPECT_FALSE(ui->popUpButton->itemData(ui->popUpButton->findText("Never Ask for")).toInt() >= 0);
  ui->popUpButton->setCurrentIndex(domainIndex);
  // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
  // emits it itself.
  Q_EMIT ui->popUpButton->activated(domainIndex);
  ASSERT_TRUE(closes(prompt));
  EXPECT_EQ(store->loginItems().size(), countBefore);
  EXPECT_EQ(VTUserDefaults::sharedDefaults()->autoSaveExpectionDomainList(),
            orv::Value(orv::Array{orv::Value("never.example.net")}));
  // Another user name is sent, so it is the listed domain that stops the prompt, not a repeat of
  // the same login.
  EXPECT_FALSE(offer("https://www.never.example.net/", "erin", "erin-pw", 1500));

  // Escape closes a prompt and saves nothing.
  prompt = offer("https://escape.example.io/", "frank", "frank-pw");
  ASSERT_TRUE(prompt);
  // Switched before Escape, so the refusal falls on the same clock that is moved 61 seconds
  // further down and the test need not wait a real minute.
  orv::DispatchClock::useManualClock(true);
  QTest::keyClick(PromptOutlets(prompt).titleTextField, Qt::Key_Escape);
  ASSERT_TRUE(closes(prompt));
  EXPECT_EQ(store->loginItems().size(), countBefore);
  // The same login submitted again within the minute is not offered again; a minute later it is.
  EXPECT_FALSE(offer("https://escape.example.io/", "frank", "frank-pw", 1500));
  orv::DispatchClock::advance(std::chrono::seconds(61));
  prompt = offer("https://escape.example.io/", "frank", "frank-pw");
  // Restored before the ASSERT, which returns from the test on failure and would otherwise leave
  // the manual clock on for later tests.
  orv::DispatchClock::useManualClock(false);
  ASSERT_TRUE(prompt) << "the login refused with Escape is offered again after a minute";
  QTest::keyClick(PromptOutlets(prompt).titleTextField, Qt::Key_Escape);
  ASSERT_TRUE(closes(prompt));
}

TEST_F(SaveLoginPromptTest, GeneratedPasswordIsOfferedForMerge) {
  auto generated = std::make_shared<VTPasswordItem>();
  generated->setTitle(std::string("Generated"));
  generated->setPassword(std::string("gen-pw-1"));
  store->addItem(generated);
  // The delegate must know the generated item before the login is offered; the submitted password
  // "gen-pw-1" equals the item's, which leads to the merge question.
  delegate->rememberGeneratedPassword(generated);
  auto alerts = std::make_shared<QNAScriptedAlertPresenter>();
  QNAPresenters::setAlertPresenter(alerts);
  QPointer<VTMNewLoginWindowController> prompt = offer("https://merge.example.com/", "gina", "gen-pw-1");
  ASSERT_TRUE(prompt);
  QTest::mouseClick(PromptOutlets(prompt).doneButton, Qt::LeftButton);
  // Read straight after the click without waiting: the question has to be up by the time the click
  // returns, and the prompt closes only after the answer.
  ASSERT_EQ(alerts->presented().size(), 1u);
  alerts->answer(0);  // "Merge"
  ASSERT_TRUE(closes(prompt));
  QNAPresenters::setAlertPresenter(nullptr);
  EXPECT_EQ(alerts->presented()[0].messageText,
            "Do you want to merge with the random password item which you just created?");
  // After merging, the generated item is marked deleted, the delegate no longer remembers it, and
  // the login stands in the store under the page's domain.
  EXPECT_TRUE(generated->deleted());
  EXPECT_TRUE(delegate->generatedPasswords().empty());
  EXPECT_TRUE(loginFor("merge.example.com", "gina"));
}

}  // namespace
