// A "High" server key signs through the real agent only after the user answered the verification the
// application shows: OpenSSH's ssh-keygen signs through the agent's socket while the master-password panel is
// answered through the real sheet presenter; a cancelled, closed, unshowable or unanswered panel answers the
// agent's FAILURE at once, so ssh-keygen fails instead of hanging.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/TestSupport.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "kitui/QNAMainQueueBridge.h"
#include "kitui/ZNMSheetModal.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellFixture.h"
#include "sshagent/VTMSSHManager.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTItemKinds.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"

namespace fs = std::filesystem;
using orv::test::runCommand;
using orv::test::shellQuote;

namespace {

// The application's side of the agent as the shell gives it: verification through the delegate, no parent.
class DelegateAgentApplication : public VTMSSHAgentApplication {
 public:
  DelegateAgentApplication(AppDelegate* delegate, std::shared_ptr<VTStore> store)
      : delegate_(delegate), store_(std::move(store)) {}
  std::shared_ptr<VTStore> currentStore() override { return store_; }
  void tryUnlockMainVaultWithCompletionHandler(std::function<void(bool)> completion) override { completion(true); }
  void performVerificationActionWithMethod(VTVerificationMethod method, std::function<void(bool)> completion) override {
    if (delegate_)
      delegate_->performVerificationActionWithMethod(method, std::move(completion), nullptr);
    else
      completion(false);
  }
  void performSignVerificationWithMethod(VTVerificationMethod method, const std::string& keyTitle,
                                         const std::string& programPath, std::function<void(bool)> completion) override {
    if (!delegate_) return completion(false);
    delegate_->performSignVerificationWithMethod(method, keyTitle, programPath, std::move(completion));
  }
  void showInputHelperForItem(const std::shared_ptr<VTItem>&) override {}
  void sendNotificationWithTitle(const std::string&, const std::optional<std::string>&, const std::string&,
                                 const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&, double) override {}

 private:
  QPointer<AppDelegate> delegate_;
  std::shared_ptr<VTStore> store_;
};

void clickButton(QWidget* window, const QString& title) {
  for (auto* button : window->findChildren<QPushButton*>())
    if (button->text() == title && button->isVisible()) QTest::mouseClick(button, Qt::LeftButton);
}

// A sheet presenter that shows nothing (a display that cannot show the panel).
class UnshowingSheetPresenter : public QNASheetPresenter {
 public:
  void presentSheet(QWidget*, std::shared_ptr<ZNMSheetModal>) override {}
  void presentStepSheet(QWidget*, std::shared_ptr<ZNMSheetModalWithStep>) override {}
};

// A command run on its own thread while the test drives the event loop.
class Background {
 public:
  explicit Background(std::string command)
      : thread_([this, command = std::move(command)] {
          output_ = runCommand(command, &status_);
          done_ = true;
        }) {}
  ~Background() { thread_.join(); }
  bool done() const { return done_; }
  int status() const { return status_; }
  const std::string& output() const { return output_; }

 private:
  std::atomic<bool> done_{false};
  int status_ = -1;
  std::string output_;
  std::thread thread_;
};

class AgentVerificationTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The real presenter: nothing but the application holds the panel.
    QNAPresenters::setSheetPresenter(nullptr);
    services.unlocker->rightPassword_ = orv::SecretString(std::string_view("correct horse"));
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    VTSensitiveSettings::resetSharedSettingsForTesting();
    std::filesystem::remove_all(orv::paths::appGroupContainer());
    VTSensitiveSettings::sharedSettings()->setSecurityPolicy(
        VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false), 1).value();

    store = vault_test::createVault((folder.path() / "vault").string(), key);
    const std::string keyPath = (folder.path() / "high").string();
    int status = 0;
    runCommand("ssh-keygen -q -N '' -t ed25519 -C high@orvalo -f " + shellQuote(keyPath) + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    publicKey = keyPath + ".pub";
    auto privateText = orv::readFile(keyPath);
    ASSERT_TRUE(privateText);
    fs::remove(keyPath);  // the private half lives in the vault only
    auto item = std::make_shared<VTServerItem>();
    item->setUuid(orv::newUUIDString());
    item->setTitle("High server");
    item->setSshHost(std::string("high"));
    item->setServerHostname(std::string("high.example"));
    item->setSshKey(std::string(privateText->begin(), privateText->end()));
    item->setSecurityLevel(1);
    store->addItem(item);
    for (char c : item->uuid().value_or(""))
      if (c != '-') socketName += c;

    agent = VTMSSHManager::create(std::make_shared<DelegateAgentApplication>(delegate.get(), store));
    // The add's notification reaches the main thread later and makes the agent build its sockets again: it
    // arrives here, not while ssh-keygen is connecting to the sockets it replaces.
    store->syncDispatch([] {});
    orv::MainRunLoop::drain();
    agent->syncNow();
    agent->dispatchQueue()->sync([] {});
    message = (folder.path() / "message").string();
    std::string text = "sign me\n";
    ASSERT_TRUE(orv::writeFileAtomically(message, text.data(), text.size(), 0600));
  }

  void TearDown() override {
    agent.reset();
    orv::MainRunLoop::drain();
    VTMSSHManager::setVerificationTimeoutForTesting(std::nullopt);
    VTKeychain::setKeychain(nullptr);
    VTSensitiveSettings::resetSharedSettingsForTesting();
    ShellFixture::TearDown();
  }

  // ssh-keygen signing the message with the record's key through the agent (bounded, should it hang).
  std::unique_ptr<Background> sign(const std::string& file = std::string()) {
    const std::string signed_ = file.empty() ? message : file;
    fs::remove(signed_ + ".sig");
    const std::string socket = VTMSSHManager::identityAgentDirectoryPath() + "/" + socketName;
    return std::make_unique<Background>("SSH_AUTH_SOCK=" + shellQuote(socket) + " timeout 120 ssh-keygen -Y sign -f " +
                                        shellQuote(publicKey) + " -n file " + shellQuote(signed_) + " 2>&1");
  }

  // The visible verification panels, and the first of them once it is there.
  static std::vector<QWidget*> panels() {
    std::vector<QWidget*> out;
    for (QWidget* window : QApplication::topLevelWidgets())
      if (window->objectName() == QStringLiteral("verificationPanel") && window->isVisible()) out.push_back(window);
    return out;
  }
  static QWidget* panel() {
    auto shown = panels();
    return shown.empty() ? nullptr : shown.front();
  }
  // The texts of the panel's labels, in one.
  static QString panelText(QWidget* shown) {
    QString text;
    for (auto* label : shown->findChildren<QLabel*>()) text += label->text() + QLatin1Char('\n');
    return text;
  }

  template <typename Condition>
  static bool waitLong(Condition condition) {
    QDeadlineTimer deadline(120000);
    while (!condition()) {
      if (deadline.hasExpired()) return false;
      orv::MainRunLoop::drain();
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }

  QNAMainQueueBridge mainQueue;
  orv::test::TempDir folder;
  vault_test::TestKey key;
  std::shared_ptr<VTStore> store;
  std::shared_ptr<VTMSSHManager> agent;
  std::string publicKey;
  std::string socketName;
  std::string message;
};

}  // namespace

TEST_F(AgentVerificationTest, TheRightPasswordInThePanelSignsAWrongOneKeepsItUp) {
  auto signing = sign();
  ASSERT_TRUE(waitLong([] { return panel() != nullptr; }));
  QWidget* shown = panel();
  auto* field = shown->findChild<QLineEdit*>(QStringLiteral("masterPasswordField"));
  ASSERT_NE(field, nullptr);
  // The panel has the keyboard.
  ASSERT_TRUE(waitLong([&] { return QApplication::focusWidget() == field; }));

  field->setText(QStringLiteral("wrong"));
  clickButton(shown, QStringLiteral("Continue"));
  ASSERT_TRUE(waitLong([&] { return field->isEnabled(); }));
  EXPECT_FALSE(signing->done());
  EXPECT_EQ(panel(), shown);

  field->setText(QStringLiteral("correct horse"));
  clickButton(shown, QStringLiteral("Continue"));
  ASSERT_TRUE(waitLong([&] { return signing->done(); }));
  EXPECT_EQ(signing->status(), 0) << signing->output();
  EXPECT_TRUE(fs::exists(message + ".sig"));
  ASSERT_TRUE(waitLong([] { return panel() == nullptr; }));
}

// The panel says who asks with which key; a second request for the key waits for the first panel's answer,
// then shows a panel of its own.
TEST_F(AgentVerificationTest, ThePanelNamesTheKeyAndTheProgramAndRequestsForOneKeyAreAskedInTurn) {
  auto first = sign();
  ASSERT_TRUE(waitLong([] { return panel() != nullptr; }));
  QWidget* shown = panel();
  const QString text = panelText(shown);
  EXPECT_TRUE(text.contains(QStringLiteral("“High server”"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("ssh-keygen”"))) << text.toStdString();

  const std::string other = (folder.path() / "other message").string();
  ASSERT_TRUE(orv::writeFileAtomically(other, "two\n", 4, 0600));
  auto second = sign(other);
  QDeadlineTimer settle(1500);
  waitLong([&] { return settle.hasExpired(); });
  EXPECT_EQ(panels().size(), 1u) << "one panel at a time for the key";
  EXPECT_FALSE(second->done());

  clickButton(shown, QStringLiteral("Cancel"));
  ASSERT_TRUE(waitLong([&] { return first->done(); }));
  EXPECT_NE(first->status(), 0);
  QPointer<QWidget> gone(shown);
  ASSERT_TRUE(waitLong([&] { return !gone || !gone->isVisible(); }));
  ASSERT_TRUE(waitLong([] { return panel() != nullptr; }));
  ASSERT_EQ(panels().size(), 1u);
  auto* field = panel()->findChild<QLineEdit*>(QStringLiteral("masterPasswordField"));
  ASSERT_NE(field, nullptr);
  field->setText(QStringLiteral("correct horse"));
  clickButton(panel(), QStringLiteral("Continue"));
  ASSERT_TRUE(waitLong([&] { return second->done(); }));
  EXPECT_EQ(second->status(), 0) << second->output();
  EXPECT_TRUE(fs::exists(other + ".sig"));
}

TEST_F(AgentVerificationTest, CancelEscCloseAndTimeOutAnswerFailure) {
  struct Case {
    const char* name;
    std::function<void(QWidget*)> end;
  };
  const Case cases[] = {
      {"Cancel", [](QWidget* w) { clickButton(w, QStringLiteral("Cancel")); }},
      {"Esc", [](QWidget* w) { QTest::keyClick(w->findChild<QLineEdit*>(), Qt::Key_Escape); }},
      {"window closed", [](QWidget* w) { w->close(); }},
      {"not answered", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.end) VTMSSHManager::setVerificationTimeoutForTesting(std::chrono::milliseconds(300));
    auto signing = sign();
    ASSERT_TRUE(waitLong([] { return panel() != nullptr; }));
    if (c.end) c.end(panel());
    ASSERT_TRUE(waitLong([&] { return signing->done(); }));
    EXPECT_NE(signing->status(), 0) << signing->output();
    EXPECT_FALSE(fs::exists(message + ".sig"));
    if (QWidget* left = panel()) left->close();
    ASSERT_TRUE(waitLong([] { return panel() == nullptr; }));
    VTMSSHManager::setVerificationTimeoutForTesting(std::nullopt);
  }
}

TEST_F(AgentVerificationTest, APanelThatCannotBeShownAnswersFailure) {
  QNAPresenters::setSheetPresenter(std::make_shared<UnshowingSheetPresenter>());
  auto signing = sign();
  ASSERT_TRUE(waitLong([&] { return signing->done(); }));
  EXPECT_NE(signing->status(), 0) << signing->output();
  EXPECT_EQ(panel(), nullptr);
}
