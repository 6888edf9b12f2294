// The lock cover over a real vault made with a real master password: a wrong password is refused with its
// message while the window stays responsive and the spinner turns, the right one unlocks through the
// unlock service with the owner's handlers in order; a backup opens through its own store and leaves the
// reminder date alone; a vault that does not open ends the application with the damaged-vault alert; Touch ID
// and the Apple Watch are offered only where the (double's) device has them and the settings allow them.
//
// Argon2id is slow under the sanitizers: only the password cases derive keys, the rest use ready keys.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/QtTestSupport.h"
#include "common/TestSupport.h"
#include "kitui/QNAMainQueueBridge.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "manager/VTDataManager.h"
#include "platform/biometrics/LocalAuthenticationDouble.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellDoubles.h"
#include "shell/ShellRealServices.h"
#include "shell/VTMUnlockViewController.h"
#include "shell/backup/VTMBackupWindowController.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace fs = std::filesystem;

#include "shell/ShellUiSupport.h"

namespace {

constexpr const char* kPassword = "correct horse battery";


void restartSettings() {
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  orv::UserDefaults::resetSharedInstances();
}

// Runs the Qt loop (and with it the main queue) until the condition holds; false after the bound, which
// only limits a wait for key derivation under the sanitizers.
template <typename Condition>
bool waitFor(Condition condition, int milliseconds = 300000) {
  QDeadlineTimer deadline(milliseconds);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QString labelText(VTMUnlockViewController& view) {
  return view.findChild<QLabel*>(QStringLiteral("masterPasswordAlertLabel"))->text();
}

bool alertShown(VTMUnlockViewController& view) {
  return !view.findChild<QWidget*>(QStringLiteral("alertBackground"))->isHidden();
}

// The owner's handlers, in the order they ran.
struct Handlers {
  std::vector<std::string> calls;
  int framesAsked = 0;
  void attach(VTMUnlockViewController& view, QRect frame) {
    view.setUnlockAnimationWillStartHandler([this] { calls.push_back("willStart"); });
    view.setUnlockedHandler([this] { calls.push_back("unlocked"); });
    view.setUnlockAnimationDidCompleteHandler([this] { calls.push_back("didComplete"); });
    view.setWindowFrameAfterUnlock([this, frame] {
      ++framesAsked;
      calls.push_back("frame");
      return frame;
    });
  }
};

class UnlockViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_unique<QNAMainQueueBridge>();
    VTDataManager::resetSharedInstanceForTesting();
    VTUnlocker::resetSharedInstanceForTesting();
    restartSettings();
    fs::remove_all(orv::paths::appGroupContainer());
    fs::remove(orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->filePath());
    restartSettings();
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    orv::LocalAuthenticationDouble::uninstall();
    VTDataManager::setApplication(std::make_shared<shell_ui_test::StorageApplication>(root_.str() + "/storage"));
    alerts_ = std::make_shared<QNAScriptedAlertPresenter>();
    QNAPresenters::setAlertPresenter(alerts_);
    log_ = std::make_shared<ShellCallLog>();
    process_ = std::make_shared<ShellProcessDouble>(log_);
    host_.resize(900, 600);
  }

  void TearDown() override {
    view_.reset();
    host_.hide();
    QApplication::processEvents();
    QNAPresenters::setAlertPresenter(nullptr);
    orv::LocalAuthenticationDouble::uninstall();
    VTDataManager::resetSharedInstanceForTesting();
    VTDataManager::setApplication(nullptr);
    VTUnlocker::resetSharedInstanceForTesting();
    VTKeychain::setKeychain(nullptr);
    restartSettings();
    bridge_.reset();
  }

  // A locked vault in the folder, made with the password (one key derivation) or with a ready key.
  static void makeLockedVault(const std::string& path, const std::string* password, const vault_test::TestKey& key) {
    auto store = vault_test::storeAt(path);
    if (password) {
      store->syncDispatch([&] { ASSERT_TRUE(store->createNewDatabaseWithError(*password, "uuid-" + path)); });
    } else {
      ASSERT_TRUE(store->createNewDatabaseWithPasswordKey(key.key, key.salt, "uuid-" + path));
    }
    store->lock();
  }

  // The vault of the local channel, opened (locked) by the vault manager as its current store.
  std::shared_ptr<VTStore> openMainVault(const std::string* password, const vault_test::TestKey& key = {}) {
    auto manager = context_->manager();
    makeLockedVault(*manager->dbPathForChannel(VTSyncChannel::local), password, key);
    context_->defaults()->setSyncChannel(1);
    context_->defaults()->setSetupCompleted(true);
    manager->setup();
    auto store = manager->currentStore();
    EXPECT_TRUE(store && store->state() == VTStoreStateLocked);
    return store;
  }

  // A backup's own store over its folder, loaded read-only as the backup viewer loads it.
  std::shared_ptr<VTStore> openBackupStore(const std::string& path) {
    auto store = vault_test::storeAt(path);
    store->setReadonly(true);
    EXPECT_TRUE(store->loadDatabaseWithError());
    return store;
  }

  // The cover inside an owner window that is shown and active, reset as the owner resets it.
  VTMUnlockViewController& showCover(std::shared_ptr<VTStore> store) {
    if (!host_.isActiveWindow()) {
      host_.show();
      host_.activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(&host_));
      EXPECT_TRUE(waitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
    }
    view_.reset();
    view_ = std::make_unique<VTMUnlockViewController>(std::move(store), context_, &host_);
    view_->setProcess(process_);
    view_->resize(host_.size());
    view_->show();
    view_->resetToLockedStateAnimated(false);
    return *view_;
  }

  void type(const QString& text) {
    QLineEdit* field = view_->masterPasswordTextField();
    field->clear();
    QTest::keyClicks(field, text);
  }

  orv::test::TempDir root_;
  // The vault manager, the unlock service and the settings as the application hands them to its windows.
  std::shared_ptr<const ShellContext> context_ = makeRealShellContext();
  std::unique_ptr<QNAMainQueueBridge> bridge_;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts_;
  std::shared_ptr<ShellCallLog> log_;
  std::shared_ptr<ShellProcess> process_;
  QWidget host_;
  std::unique_ptr<VTMUnlockViewController> view_;
};

}  // namespace

TEST_F(UnlockViewTest, AWrongPasswordIsRefusedAndTheRightOneUnlocksTheMainVault) {
  const std::string password = kPassword;
  auto store = openMainVault(&password);
  VTMUnlockViewController& view = showCover(store);
  Handlers handlers;
  handlers.attach(view, QRect(100, 80, 800, 520));
  EXPECT_FALSE(view.backupViewMode());
  // The locked frame: 440 square, the window no smaller.
  EXPECT_EQ(host_.size(), QSize(440, 440));
  EXPECT_EQ(host_.minimumSize(), QSize(440, 440));
  EXPECT_TRUE(view.masterPasswordTextField()->hasFocus());

  // The empty field's button does nothing without biometrics.
  QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("unlockButton")), Qt::LeftButton);
  EXPECT_TRUE(labelText(view).isEmpty());
  EXPECT_FALSE(view.masterPasswordTextField()->isReadOnly());

  type(QStringLiteral("wrong horse"));
  auto* poleView = view.findChild<VTMUnlockPoleView*>(QStringLiteral("poleView"));
  auto* spinner = view.findChild<QNAProgressIndicator*>(QStringLiteral("progressIndicator"));
  QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Return);
  EXPECT_EQ(labelText(view), QStringLiteral("Verifying…"));
  EXPECT_TRUE(view.masterPasswordTextField()->isReadOnly());
  EXPECT_FALSE(alertShown(view));
  EXPECT_EQ(poleView->targetRotation(), 180.0);
  // Return again while verifying turns the pole once more and starts nothing.
  QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Return);
  EXPECT_EQ(poleView->targetRotation(), 360.0);

  // The derivation runs off the main thread: the spinner turns and timers keep firing meanwhile.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_TRUE(spinner->isAnimating());
  ASSERT_TRUE(waitFor([&] { return labelText(view) == QStringLiteral("Wrong password! Please try again."); }));
  // A screen reader reads the refusal itself, not a fixed name.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(view.findChild<QLabel*>(QStringLiteral("masterPasswordAlertLabel")))
                ->text(QAccessible::Name),
            QStringLiteral("Wrong password! Please try again."));
  EXPECT_GE(ticks, 3);
  EXPECT_FALSE(spinner->isVisible());
  EXPECT_TRUE(alertShown(view));
  EXPECT_EQ(poleView->targetRotation(), 180.0);  // turned back
  // After the shake the field is editable again with its text selected for retyping.
  ASSERT_TRUE(waitFor([&] { return !view.masterPasswordTextField()->isReadOnly(); }, 5000));
  EXPECT_EQ(view.masterPasswordTextField()->selectedText(), QStringLiteral("wrong horse"));
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  EXPECT_TRUE(handlers.calls.empty());
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->lastTimeInputMasterPassword().isNull());

  // The window fills itself in the unlocked handler; by the loop's next turn it has started to grow and the
  // cover to fade, at the time that took, without waiting for the animation timer's first tick.
  QRect frameAtNextTurn;
  double alphaAtNextTurn = 1.0;
  view.setUnlockedHandler([&] {
    handlers.calls.push_back("unlocked");
    QThread::msleep(60);
    QMetaObject::invokeMethod(
        &host_,
        [&] {
          frameAtNextTurn = host_.geometry();
          alphaAtNextTurn = view.findChild<VTMUnlockEffectView*>(QStringLiteral("visualEffectView"))->alphaValue();
        },
        Qt::QueuedConnection);
  });
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  type(QString::fromStdString(password));
  QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("unlockButton")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return handlers.calls.size() >= 4; }));
  EXPECT_EQ(handlers.calls, (std::vector<std::string>{"willStart", "frame", "unlocked", "didComplete"}));
  EXPECT_EQ(handlers.framesAsked, 1);
  EXPECT_GT(frameAtNextTurn.width(), 440);
  EXPECT_LT(frameAtNextTurn.width(), 800);
  EXPECT_LT(alphaAtNextTurn, 1.0);
  EXPECT_GT(alphaAtNextTurn, 0.0);
  EXPECT_TRUE(view.unlocked());
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
  EXPECT_EQ(host_.geometry(), QRect(100, 80, 800, 520));
  EXPECT_EQ(host_.minimumSize(), QSize(700, 400));
  EXPECT_EQ(view.findChild<VTMUnlockEffectView*>(QStringLiteral("visualEffectView"))->alphaValue(), 0.0);
  const orv::Value last = VTUserDefaults::sharedDefaults()->lastTimeInputMasterPassword();
  ASSERT_TRUE(last.isDate());
  EXPECT_GE(last.date().timePoint(), before);
}

TEST_F(UnlockViewTest, ABackupOpensThroughItsOwnStoreWithTheMasterPasswordOnly) {
  const std::string password = kPassword;
  const vault_test::TestKey mainKey;
  auto mainStore = openMainVault(nullptr, mainKey);
  const std::string backupPath = root_.str() + "/backup.orvalodb";
  makeLockedVault(backupPath, &password, {});
  auto backup = openBackupStore(backupPath);
  // Biometrics available and allowed for the main vault: still not offered for a backup.
  auto device = orv::LocalAuthenticationDouble::create();
  device->setAvailable(orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
  device->install();
  auto settings = VTSensitiveSettings::sharedSettings();
  settings->setAutoUnlock(true).value();
  settings->setUnlockRequiresTouchID(true).value();
  settings->setMasterKey(orv::Value(mainKey.key)).value();

  // What the unlocked window first needs is readied while a backup's key is derived, as for the vault's.
  std::atomic<int> preparations{0};
  VTUnlocker::sharedInstance()->setUnlockPreparation([&preparations] { ++preparations; });

  VTMUnlockViewController& view = showCover(backup);
  Handlers handlers;
  handlers.attach(view, QRect(0, 0, 700, 400));
  EXPECT_TRUE(view.backupViewMode());
  EXPECT_FALSE(view.allowsTouchID());
  EXPECT_EQ(view.unlockButtonImageName(), QStringLiteral("unlock-button-go"));
  EXPECT_TRUE(device->evaluations().empty());

  // Return on the empty field checks the empty password: wrong.
  QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return labelText(view) == QStringLiteral("Wrong password! Please try again."); }));
  // A screen reader reads the refusal itself, not a fixed name.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(view.findChild<QLabel*>(QStringLiteral("masterPasswordAlertLabel")))
                ->text(QAccessible::Name),
            QStringLiteral("Wrong password! Please try again."));
  ASSERT_TRUE(waitFor([&] { return !view.masterPasswordTextField()->isReadOnly(); }, 5000));
  EXPECT_EQ(preparations.load(), 0);  // no key was derived for the empty password

  type(QString::fromStdString(password));
  QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return handlers.calls.size() >= 4; }));
  EXPECT_EQ(backup->state(), VTStoreStateUnlocked);
  EXPECT_EQ(mainStore->state(), VTStoreStateLocked);
  EXPECT_TRUE(waitFor([&] { return preparations.load() == 1; }, 5000));
  VTUnlocker::sharedInstance()->setUnlockPreparation(nullptr);
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->lastTimeInputMasterPassword().isNull());
}

TEST_F(UnlockViewTest, AVaultThatDoesNotOpenEndsTheApplication) {
  const std::string password = kPassword;
  const std::string backupPath = root_.str() + "/damaged.orvalodb";
  makeLockedVault(backupPath, &password, {});
  std::ofstream(backupPath + "/Trunk", std::ios::trunc) << "not a sealed trunk";
  VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
  VTMUnlockViewController& view = showCover(openBackupStore(backupPath));

  type(QString::fromStdString(password));
  QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return alerts_->hasPending(); }));
  const QNAAlert& alert = alerts_->presented().back();
  EXPECT_EQ(alert.style, QNAAlert::Style::Critical);
  EXPECT_TRUE(alert.messageText.startsWith(
      QStringLiteral("The vault is damaged. Please restart Orvalo and restore from the cloud data.\nDon't worry.")));
  EXPECT_TRUE(alert.messageText.endsWith(QStringLiteral("(Preferences -> Show Backups)")));
  EXPECT_FALSE(alert.informativeText.isEmpty());
  EXPECT_EQ(alert.buttonTitles, (QStringList{QStringLiteral("Quit"), QStringLiteral("Show Backups")}));
  EXPECT_EQ(labelText(view), QStringLiteral("The vault is damaged."));
  EXPECT_TRUE(alertShown(view));
  EXPECT_TRUE(view.masterPasswordTextField()->isReadOnly());
  EXPECT_FALSE(log_->contains("process.exit 0"));

  alerts_->answer(0);
  EXPECT_TRUE(log_->contains("process.exit 0"));
  EXPECT_FALSE(VTUserDefaults::sharedDefaults()->setupCompleted());
  // Written through to the app group's file, as the process ends next.
  restartSettings();
  EXPECT_FALSE(VTUserDefaults::sharedDefaults()->setupCompleted());
}

TEST_F(UnlockViewTest, TheDamagedVaultMessageLeadsToTheBackupList) {
  const std::string password = kPassword;
  const std::string backupPath = root_.str() + "/damaged.orvalodb";
  makeLockedVault(backupPath, &password, {});
  std::ofstream(backupPath + "/Trunk", std::ios::trunc) << "not a sealed trunk";
  VTMUnlockViewController& view = showCover(openBackupStore(backupPath));
  type(QString::fromStdString(password));
  QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return alerts_->hasPending(); }));
  // "Show Backups": the backup list, from which a restore relaunches; the process goes on meanwhile.
  alerts_->answer(1);
  VTMBackupWindowController* backups = VTMBackupWindowController::sharedInstance();
  EXPECT_TRUE(backups->isVisible());
  EXPECT_FALSE(log_->contains("process.exit 0"));
  VTMBackupWindowController::resetSharedInstanceForTesting();
}

TEST_F(UnlockViewTest, BiometricUnlockIsOfferedOnlyWhereTheDeviceAndTheSettingsAllowIt) {
  const vault_test::TestKey key;
  auto store = openMainVault(nullptr, key);
  struct Case {
    const char* name;
    bool installDevice;  // else the platform's answer: nothing available
    bool touchAvailable, watchAvailable;
    bool requireTouch, requireWatch, autoUnlock;
    bool expectTouch, expectWatch;
    const char* image;
  };
  const std::vector<Case> cases = {
      {"this desktop", false, false, false, true, true, true, false, false, "unlock-button-go"},
      {"Touch ID", true, true, true, true, false, true, true, false, "button-touch-id"},
      {"Touch ID required first", true, true, true, true, true, true, true, true, "button-touch-id"},
      {"Apple Watch", true, false, true, false, true, true, false, true, "button-apple-watch"},
      {"required but missing", true, false, false, true, true, true, false, false, "unlock-button-go"},
      {"automatic unlock off", true, true, true, true, true, false, false, false, "unlock-button-go"},
  };
  auto settings = VTSensitiveSettings::sharedSettings();
  settings->setMasterKey(orv::Value(key.key)).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orv::LocalAuthenticationDouble::uninstall();
    auto device = orv::LocalAuthenticationDouble::create();
    device->setAvailable(orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, c.touchAvailable);
    device->setAvailable(orv::LAPolicy::DeviceOwnerAuthenticationWithWatch, c.watchAvailable);
    device->setOutcome(orv::LocalAuthenticationDouble::Outcome::UserCancel);
    if (c.installDevice) device->install();
    settings->setUnlockRequiresTouchID(c.requireTouch).value();
    settings->setUnlockRequiresWatch(c.requireWatch).value();
    settings->setAutoUnlock(c.autoUnlock).value();

    VTMUnlockViewController& view = showCover(store);
    EXPECT_EQ(view.allowsTouchID(), c.expectTouch);
    EXPECT_EQ(view.allowsWatch(), c.expectWatch);
    EXPECT_EQ(view.unlockButtonImageName(), QString::fromLatin1(c.image));
    // The automatic prompt (cancelled here) ran once for the reset, with the method offered.
    ASSERT_TRUE(waitFor([&] { return !view.masterPasswordTextField()->isReadOnly(); }, 5000));
    const auto evaluations = device->evaluations();
    if (c.expectTouch || c.expectWatch) {
      ASSERT_EQ(evaluations.size(), 1u);
      EXPECT_EQ(evaluations[0].policy, c.expectTouch ? orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics
                                                     : orv::LAPolicy::DeviceOwnerAuthenticationWithWatch);
    } else {
      EXPECT_TRUE(evaluations.empty());
    }
    // Typing switches to the go image; emptying the field brings the biometric one back.
    QTest::keyClicks(view.masterPasswordTextField(), QStringLiteral("x"));
    EXPECT_EQ(view.unlockButtonImageName(), QStringLiteral("unlock-button-go"));
    QTest::keyClick(view.masterPasswordTextField(), Qt::Key_Backspace);
    EXPECT_EQ(view.unlockButtonImageName(), QString::fromLatin1(c.image));
    EXPECT_EQ(store->state(), VTStoreStateLocked);
  }
}

TEST_F(UnlockViewTest, TouchIDUnlocksWithTheStoredKeyUnlessTheEnrolledFingersChanged) {
  const vault_test::TestKey key;
  auto store = openMainVault(nullptr, key);
  auto settings = VTSensitiveSettings::sharedSettings();
  settings->setMasterKey(orv::Value(key.key)).value();
  settings->setAutoUnlock(true).value();
  settings->setUnlockRequiresTouchID(true).value();
  settings->setEvaluatedPolicyDomainState(orv::Value(orv::Bytes{1, 2, 3})).value();
  auto device = orv::LocalAuthenticationDouble::create();
  device->setAvailable(orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
  device->setDomainState(orv::Bytes{9, 9});  // another finger enrolled since
  device->install();

  VTMUnlockViewController& view = showCover(store);
  Handlers handlers;
  handlers.attach(view, QRect(0, 0, 700, 400));
  ASSERT_TRUE(waitFor([&] { return alertShown(view); }, 5000));
  EXPECT_EQ(labelText(view), QStringLiteral(
                                 "The Touch ID authorized database has been updated. Please unlock with your Master "
                                 "Password."));
  EXPECT_FALSE(view.masterPasswordTextField()->isReadOnly());
  EXPECT_EQ(store->state(), VTStoreStateLocked);
  ASSERT_EQ(device->evaluations().size(), 1u);
  EXPECT_EQ(device->evaluations()[0].reason, "unlock your vault with Touch ID");

  // The same fingers: the empty field's button unlocks with the stored key; the reminder date stays.
  device->setDomainState(orv::Bytes{1, 2, 3});
  QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("unlockButton")), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return handlers.calls.size() >= 4; }, 5000));
  EXPECT_EQ(store->state(), VTStoreStateUnlocked);
  EXPECT_TRUE(VTUserDefaults::sharedDefaults()->lastTimeInputMasterPassword().isNull());
}

TEST_F(UnlockViewTest, TheAutomaticPromptRunsOncePerResetWhateverTheActivations) {
  const vault_test::TestKey key;
  auto store = openMainVault(nullptr, key);
  auto settings = VTSensitiveSettings::sharedSettings();
  settings->setMasterKey(orv::Value(key.key)).value();
  settings->setAutoUnlock(true).value();
  settings->setUnlockRequiresTouchID(true).value();
  auto device = orv::LocalAuthenticationDouble::create();
  device->setAvailable(orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
  device->setOutcome(orv::LocalAuthenticationDouble::Outcome::UserCancel);
  device->install();
  // The offscreen platform stays active; the activation signal is what the view follows.
  auto activate = [] { Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive); };

  VTMUnlockViewController& view = showCover(store);
  ASSERT_TRUE(waitFor([&] { return !view.masterPasswordTextField()->isReadOnly(); }, 5000));
  EXPECT_EQ(device->evaluations().size(), 1u);

  // Activations reset the cover (the typed text goes) but do not prompt again.
  for (int i = 0; i < 2; ++i) {
    QTest::keyClicks(view.masterPasswordTextField(), QStringLiteral("abc"));
    activate();
    EXPECT_TRUE(view.masterPasswordTextField()->text().isEmpty());
    EXPECT_EQ(view.unlockButtonImageName(), QStringLiteral("button-touch-id"));
  }
  orv::test::qt::drain();  // a prompt the activations asked for would be queued by now
  EXPECT_EQ(device->evaluations().size(), 1u);

  // The owner's next reset prompts once more.
  view.resetToLockedStateAnimated(true);
  ASSERT_TRUE(waitFor([&] { return device->evaluations().size() == 2u; }, 5000));
  EXPECT_EQ(store->state(), VTStoreStateLocked);
}
