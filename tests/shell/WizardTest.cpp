// The first-run wizard on an empty private home: the application starts without a vault, shows the wizard,
// and the wizard creates (or adopts) the vault through the real vault manager and syncers: the local
// channel, the iCloud Drive folder, the CloudKit stand-in and Dropbox against its mock. The delegate's other
// services are the logging stand-ins; alerts and sheets are answered through the scripted presenters.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kitui/QNASpinner.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/cloudkit/CloudKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "platform/ubiquity/UbiquityFolder.h"
#include "shell/ShellFixture.h"
#include "shell/ShellRealServices.h"
#include "shell/ShellSyncers.h"
#include "shell/ShellDelegateLink.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "sync/QNCloudSyncerCloudKit.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "sync/QNCloudSyncerICloud.h"
#include "vault/StoreTestSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace wizard_test {
// The source folder (where the Dropbox mock lives), found above the test program.
inline std::string sourceDir() {
  std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (; at.has_relative_path(); at = at.parent_path())
    if (std::filesystem::exists(at / "tests/sync/DropboxMockServer.py")) return at.string();
  return ".";
}
}  // namespace wizard_test
#ifndef ORVALO_SOURCE_DIR
#define ORVALO_SOURCE_DIR wizard_test::sourceDir()
#endif
#include "sync/DropboxTestSupport.h"

namespace {
namespace fs = std::filesystem;
using Verdict = VTVaultFormat::MasterPasswordAssessment::Verdict;

// The delegate's common tasks are recorded; the Dropbox sign-in goes to the mock (or is refused); the
// rest is the real wizard services.
class RecordingWizardServices : public VTMWizardServices {
 public:
  using VTMWizardServices::VTMWizardServices;
  void requestDropboxToken(QWidget*, std::function<void(bool)> handler) override {
    ++signInRequests;
    if (!authorizer || !dropboxSignInSucceeds) return handler(false);
    std::string body, location;
    EXPECT_EQ(dropbox_test::httpCall(authorizer->beginSignIn(), nullptr, body, &location), 302);
    EXPECT_TRUE(authorizer->handleRedirectURL(location).ok());
    // As the delegate does after a sign-in: the syncer takes the new client.
    if (auto syncer = std::dynamic_pointer_cast<QNCloudSyncerDropbox>(syncerForChannel(VTSyncChannel::dropbox)))
      syncer->reloadClient();
    std::thread([handler] { handler(true); }).detach();
  }
  void importFromCSV(QWidget* window) override { tasks.push_back(window ? "importFromCSV" : "importFromCSV-nowindow"); }
  void importFrom1P(QWidget* window) override { tasks.push_back(window ? "importFrom1P" : "importFrom1P-nowindow"); }
  void installExtension(const std::string& browser, QWidget* window) override {
    tasks.push_back("install " + browser + (window ? "" : "-nowindow"));
  }
  bool biometricsAuthenticationAvailable() override { return biometrics; }
  bool watchAuthenticationAvailable() override { return watch; }

  std::shared_ptr<orv::dropbox::Authorizer> authorizer;
  bool dropboxSignInSucceeds = true;
  int signInRequests = 0;
  std::vector<std::string> tasks;
  bool biometrics = false;
  bool watch = false;
};

void resetVaultSingletons() {
  VTDataManager::resetSharedInstanceForTesting();
  VTUnlocker::resetSharedInstanceForTesting();
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  orv::UserDefaults::resetSharedInstances();
}

// Which cloud services exist for one case.
struct Clouds {
  bool iCloudDrive = false;
  bool cloudKit = false;
  bool dropbox = false;
};
}  // namespace

// The application's shell windows with a plain stand-in for the vault window (the window layer is not linked).
class WizardWindows : public VTMWizardWindowFactory {
 public:
  WizardWindows(std::shared_ptr<ShellCallLog> log, std::shared_ptr<VTMWizardServices> services)
      : VTMWizardWindowFactory(std::move(services)), log_(std::move(log)) {}
  std::unique_ptr<ShellMainWindow> makeMainWindow() override { return std::make_unique<ShellMainWindowDouble>(log_); }
  QWidget* makeBackupWindow(const std::string&) override { return nullptr; }

 private:
  std::shared_ptr<ShellCallLog> log_;
};

class WizardTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    delegate.reset();
    resetVaultSingletons();
    VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
    cloudRoot = fs::path(std::getenv("HOME")) / ("cloud-" + std::to_string(++caseNumber));
    fs::create_directories(cloudRoot);
    delegateLink = std::make_shared<ShellDelegateLink>();
    wizardServices = std::make_shared<RecordingWizardServices>(delegateLink, makeRealShellContext());
    wired = services;
    useRealVaultServices(wired, wizardServices->sharedContext());
    wired.windows = std::make_shared<WizardWindows>(log, wizardServices);
    delegate = std::make_unique<AppDelegate>(wired);
    delegateLink->setDelegate(delegate.get());
  delegateLink->setDelegate(delegate.get());
  }

  void TearDown() override {
    // The wizard and the main window go with the delegate; then the manager and its syncers.
    delegate.reset();
    QApplication::processEvents();
    orv::MainRunLoop::drain();
    for (VTSyncChannel channel : {VTSyncChannel::dropbox, VTSyncChannel::iCloudDrive, VTSyncChannel::cloudKit})
      if (auto s = VTDataManager::sharedInstance()->syncerForChannel(channel)) s->waitUntilSyncCompleted();
    if (auto store = VTDataManager::sharedInstance()->currentStore()) store->lock();
    resetVaultSingletons();
    VTDataManager::setSyncerFactory(nullptr);
    VTKeychain::setKeychain(nullptr);
    orv::MainRunLoop::drain();
    dropbox.reset();
    ShellFixture::TearDown();
  }

  // Installs the syncers of the cloud services this case has, each over its own folder below cloudRoot.
  void installClouds(const Clouds& clouds) {
    std::shared_ptr<orv::UbiquityFolder> ubiquity;
    if (clouds.iCloudDrive) {
      fs::create_directories(cloudRoot / "iCloudDrive/Documents");
      ubiquity = orv::UbiquityFolder::create((cloudRoot / "iCloudDrive").string());
    }
    if (clouds.cloudKit) {
      fs::create_directories(cloudRoot / "CloudKitAccount");
      container = orv::CKContainer::create((cloudRoot / "CloudKitAccount").string(), kQNCloudKitContainerIdentifier);
    }
    if (clouds.dropbox) {
      dropbox = std::make_unique<dropbox_test::MockDropbox>();
      wizardServices->authorizer =
          orv::dropbox::Authorizer::create(dropbox->settings(), std::make_shared<orv::InMemoryKeychain>());
    }
    auto authorizer = wizardServices->authorizer;
    auto account = container;
    const std::string own = cloudRoot.string();
    VTDataManager::setSyncerFactory([=](const VTDataManagerSyncerSetup& setup) -> std::shared_ptr<QNCloudSyncerBase> {
      if (setup.channel == VTSyncChannel::iCloudDrive && ubiquity) return QNCloudSyncerICloud::create(ubiquity);
      if (setup.channel == VTSyncChannel::cloudKit && account) {
        auto syncer = QNCloudSyncerCloudKit::create([account](const std::string&) { return account; },
                                                    orv::UserDefaults::withFile(own + "/cloudkit-defaults.plist"));
        syncer->setZoneName(setup.recordZoneName);
        return syncer;
      }
      if (setup.channel == VTSyncChannel::dropbox && authorizer) {
        QNCloudSyncerDropbox::Options options;
        options.clientProvider = [authorizer] { return orv::dropbox::Client::authorizedClient(authorizer); };
        options.defaults = orv::UserDefaults::withFile(own + "/dropbox-defaults.plist");
        options.cacheDirectory = own + "/Caches";
        auto syncer = QNCloudSyncerDropbox::create(options);
        syncer->setPathRepair(setup.pathRepair);
        syncer->setAuthErrorAction(setup.authErrorAction);
        return syncer;
      }
      return nullptr;
    });
  }

  // Launches without a vault; the wizard is the one window.
  VTMWizardWindowController* launchToWizard() {
    launch(/*withVault=*/false);
    auto* wizard = qobject_cast<VTMWizardWindowController*>(delegate->wizardWindow());
    EXPECT_NE(wizard, nullptr);
    EXPECT_TRUE(wizard && wizard->isVisible());
    EXPECT_EQ(delegate->mainWindowController(), nullptr);
    return wizard;
  }

  // Runs both main loops (Qt's and the vault's main queue) until the condition holds, for up to a minute:
  // key derivations take a second or more under the sanitizers.
  template <typename Condition>
  static bool pumpUntil(Condition condition) {
    QDeadlineTimer deadline(60000);
    while (!condition()) {
      if (deadline.hasExpired()) return false;
      orv::MainRunLoop::drain();
      QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }

  static QPushButton* button(QWidget* wizard, const char* name) { return wizard->findChild<QPushButton*>(name); }

  // The informative text of the last alert, "" when none.
  QString lastAlertText() const {
    return alerts->presented().empty() ? QString() : alerts->presented().back().informativeText;
  }

  // Types the password twice and presses the creation button.
  static void typePassword(VTMWizardWindowController* wizard, const QString& password, const QString& retyped) {
    wizard->masterPasswordTextField()->setText(password);
    wizard->retypeMasterPasswordTextField()->setText(retyped);
    button(wizard, "masterPasswordCompletedButton")->click();
  }

  // From the master-password step: creates the vault and waits for the import step. Checks that the spinner
  // covers the window and turns while the key is derived away from this thread.
  void createVaultAndWait(VTMWizardWindowController* wizard, const QString& password) {
    typePassword(wizard, password, password);
    ASSERT_TRUE(wizard->spinner()) << "no spinner while the vault is made";
    EXPECT_TRUE(wizard->spinner()->progressIndicator()->isAnimating());
    // Return pressed again in the field meanwhile starts nothing more.
    const std::size_t sheetCount = sheets->sheets().size();
    QTest::keyClick(wizard->retypeMasterPasswordTextField(), Qt::Key_Return);
    EXPECT_EQ(sheets->sheets().size(), sheetCount);
    // The reminder is up at once.
    ASSERT_TRUE(sheets->last());
    EXPECT_EQ(sheets->last()->title(), "Master Password Alert");
    EXPECT_EQ(sheets->last()->subtitle(), "Please write it down and keep it in a safe place.");
    sheets->last()->actionButtonPressed(0);
    // The window keeps handling events while the key is derived.
    int turns = 0;
    ASSERT_TRUE(pumpUntil([&] {
      ++turns;
      return wizard->currentView() == wizard->importView();
    })) << lastAlertText().toStdString();
    EXPECT_GT(turns, 3);
    EXPECT_FALSE(wizard->spinner());
  }

  // From the import step: offers, then the extension step, then set-up; the application ends unlocked.
  void finishWizard(VTMWizardWindowController* wizard) {
    button(wizard, "importFromCSVButton")->click();
    button(wizard, "importFrom1PButton")->click();
    button(wizard, "completeImportButton")->click();
    finishFromExtensions(wizard);
  }

  void finishFromExtensions(QPointer<VTMWizardWindowController> wizard) {
    ASSERT_EQ(wizard->currentView(), wizard->extensionView());
    // Safari has no extension page on this desktop.
    EXPECT_TRUE(button(wizard, "installSafariExtensionButton")->isHidden());
    for (const char* name : {"installChromeExtensionButton", "installEdgeExtensionButton",
                             "installFirefoxExtensionButton"})
      button(wizard, name)->click();
    button(wizard, "completeWizardButton")->click();
    EXPECT_TRUE(pumpUntil([&] { return !wizard || !wizard->isVisible(); }));
    ASSERT_NE(delegate->mainWindowController(), nullptr);
    EXPECT_EQ(wired.dataManager->storeState(), kShellStoreUnlocked);
    EXPECT_TRUE(log->contains("sshAgent.start"));  // the last step of the set-up
    EXPECT_FALSE(log->contains("process.terminate"));
  }

  // A vault made elsewhere (another device) in the folder, holding one login.
  static void makeVaultElsewhere(const fs::path& folder, const std::string& password, const std::string& title) {
    fs::create_directories(folder.parent_path());
    auto store = vault_test::storeAt(folder.string());
    ASSERT_TRUE(store->syncDispatchReturn([&] {
      return store->createNewDatabaseWithError(password, orv::newUUIDString()).ok();
    }));
    store->addItem(vault_test::makeLogin(title));
    store->lock();
  }

  std::shared_ptr<ShellDelegateLink> delegateLink;
  std::shared_ptr<RecordingWizardServices> wizardServices;
  ShellServices wired;  // the doubles with the real vault services and the application's shell windows
  std::unique_ptr<dropbox_test::MockDropbox> dropbox;
  std::shared_ptr<orv::CKContainer> container;
  fs::path cloudRoot;
  static inline int caseNumber = 0;
};

// ---- The local channel, the password rules, closing ----

TEST_F(WizardTest, LocalChannelWalkEndsUnlockedAndRefusesBadPasswordsFirst) {
  installClouds({});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  EXPECT_EQ(wizard->currentView(), wizard->welcomeView());
  // No cloud service here: only the local choice is offered.
  EXPECT_TRUE(button(wizard, "icloudDriveButton")->isHidden());
  EXPECT_TRUE(button(wizard, "dropboxButton")->isHidden());
  // Neither Touch ID nor a watch on this computer: the second box is not offered.
  EXPECT_TRUE(wizard->unlockWithTouchIDButton()->isHidden());

  button(wizard, "introContinueButton")->click();
  EXPECT_EQ(wizard->currentView(), wizard->cloudSyncView());
  EXPECT_EQ(wizard->cloudViewSubtitleLabel()->text(), "Sync your vault across devices");
  EXPECT_EQ(wizard->dontSyncButton()->text(), "Don't set up sync now");
  wizard->dontSyncButton()->click();
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::local);
  EXPECT_EQ(wizard->currentView(), wizard->masterPasswordView());

  // Each refusal says why, writes nothing and leaves the wizard where it was.
  const struct {
    QString password, retyped, text;
  } refusals[] = {
      {"", "", "The master password can't be empty."},
      {"correct horse", "correct hors", "The password and confirmation password do not match."},
      {"correct horse", "Correct horse", "The password and confirmation password do not match."},
      // Two CJK characters seal the vault with two bytes.
      {QString::fromUtf8("\xE5\xAF\x86\xE7\xA0\x81"), QString::fromUtf8("\xE5\xAF\x86\xE7\xA0\x81"),
       "The master password is too short. Accented letters, CJK characters and emoji count for less than they "
       "look: only the first 2 bytes of this password would seal the vault. Choose a longer password."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text.toStdString());
    const std::size_t shown = alerts->presented().size();
    typePassword(wizard, r.password, r.retyped);
    ASSERT_EQ(alerts->presented().size(), shown + 1);
    EXPECT_EQ(alerts->presented().back().messageText, "Error");
    EXPECT_EQ(lastAlertText(), r.text);
    EXPECT_FALSE(wizard->spinner());
    EXPECT_EQ(wizard->currentView(), wizard->masterPasswordView());
    EXPECT_FALSE(VTDataManager::sharedInstance()->dbExistsForChannel(VTSyncChannel::local));
  }

  // A single blank is a password like any other.
  wizard->autoUnlockButton()->setChecked(true);
  createVaultAndWait(wizard, " ");
  EXPECT_TRUE(VTDataManager::sharedInstance()->dbExistsForChannel(VTSyncChannel::local));
  EXPECT_TRUE(VTSensitiveSettings::sharedSettings()->autoUnlock());
  EXPECT_FALSE(VTSensitiveSettings::sharedSettings()->unlockRequiresTouchID());

  finishWizard(wizard);
  EXPECT_EQ(wizardServices->tasks, (std::vector<std::string>{"importFromCSV", "importFrom1P", "install chrome",
                                                             "install edge", "install firefox"}));
  // The vault on disk opens with that password.
  bool valid = false;
  VTDataManager::sharedInstance()->currentStore()->verifyMasterPassword(
      " ", [&](bool ok, const std::optional<orv::SecretBytes>&) { valid = ok; });
  EXPECT_TRUE(pumpUntil([&] { return valid; }));
}

TEST_F(WizardTest, PasswordCutByTheVaultFormatIsWarnedAboutAndUsedOnlyWhenAccepted) {
  installClouds({});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  QPointer<VTMWizardWindowController> guard(wizard);
  button(wizard, "introContinueButton")->click();
  wizard->dontSyncButton()->click();

  // Twelve distinct CJK characters: the vault is sealed with the first four.
  const QString password = QString::fromUtf8("天地玄黄宇宙洪荒日月盈昃");
  ASSERT_EQ(VTVaultFormat::assessMasterPassword(password.toStdString()).verdict, Verdict::Shortened);
  typePassword(wizard, password, password);
  ASSERT_TRUE(sheets->last());
  EXPECT_EQ(sheets->last()->title(), "Only Part of This Password Counts");
  EXPECT_EQ(sheets->last()->buttonAtIndex(0)->text(), "Use Anyway");
  auto* text = sheets->last()->window()->findChild<QLabel*>("informativeTextLabel");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->text().startsWith("The vault is sealed with the first 4 of this password's 12 characters;"))
      << text->text().toStdString();
  // Cancel: nothing is made and the step stays.
  sheets->last()->actionButtonPressed(1);
  EXPECT_FALSE(wizard->spinner());
  EXPECT_FALSE(VTDataManager::sharedInstance()->dbExistsForChannel(VTSyncChannel::local));
  EXPECT_EQ(wizard->currentView(), wizard->masterPasswordView());

  // Accepted: the vault is made.
  typePassword(wizard, password, password);
  sheets->last()->actionButtonPressed(0);
  ASSERT_TRUE(pumpUntil([&] { return sheets->last() && sheets->last()->title() == "Master Password Alert"; }));
  sheets->last()->actionButtonPressed(0);
  ASSERT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->importView(); }));

  // The warning told the truth: the first four characters with any tail of the same length open the vault.
  bool valid = false;
  VTDataManager::sharedInstance()->currentStore()->verifyMasterPassword(
      QString::fromUtf8("天地玄黄abcdefgh").toStdString(),
      [&](bool ok, const std::optional<orv::SecretBytes>&) { valid = ok; });
  EXPECT_TRUE(pumpUntil([&] { return valid; }));

  // Closing now, with a vault made but set-up not run, still quits.
  wizard->close();
  EXPECT_TRUE(log->contains("process.terminate"));
}

// A set-up that fails (no vault to open) keeps the wizard; closing it before set-up completed quits.
TEST_F(WizardTest, FailedSetUpKeepsTheWizardAndClosingItQuits) {
  installClouds({});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  wizard->switchToView(wizard->extensionView());
  button(wizard, "completeWizardButton")->click();
  QApplication::processEvents();
  EXPECT_TRUE(wizard->isVisible());
  EXPECT_EQ(delegate->wizardWindow(), wizard);
  EXPECT_FALSE(log->contains("process.terminate"));
  wizard->close();
  EXPECT_TRUE(log->contains("process.terminate"));
  EXPECT_EQ(delegate->mainWindowController(), nullptr);
}

// The second box follows what the computer offers, and its state goes to the matching setting. A failed
// creation keeps the wizard on the password step with the settings written.
TEST_F(WizardTest, SecondBoxFollowsTouchIDOrWatchAndCreationErrorsKeepTheStep) {
  struct FailingCreation : RecordingWizardServices {
    FailingCreation() : RecordingWizardServices(nullptr, makeRealShellContext()) {}
    void createMainStoreWithPassword(const orv::SecretString&, VTSyncChannel,
                                     VTDataManager::CreateCompletion completion) override {
      std::thread([completion] { completion(orv::simpleError("The disk is full"), std::nullopt); }).detach();
    }
    void setUnlockRequiresTouchID(bool on) override { written.push_back(std::string("touchID ") + (on ? "1" : "0")); }
    void setUnlockRequiresWatch(bool on) override { written.push_back(std::string("watch ") + (on ? "1" : "0")); }
    void setAutoUnlock(bool on) override { written.push_back(std::string("autoUnlock ") + (on ? "1" : "0")); }
    std::vector<std::string> written;
  };
  const struct {
    bool biometrics, watch;
    bool visible, watchMode;
    QString title;
    std::string setting;
  } cases[] = {
      {true, true, true, false, "Require Touch ID authentication for auto unlock", "touchID 1"},
      {false, true, true, true, "Require Apple Watch authentication for auto unlock", "watch 1"},
      {false, false, false, false, "Require Touch ID authentication for auto unlock", "touchID 1"},
  };
  installClouds({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    auto failing = std::make_shared<FailingCreation>();
    failing->biometrics = c.biometrics;
    failing->watch = c.watch;
    VTMWizardWindowController wizard(failing);
    wizard.show();
    EXPECT_EQ(!wizard.unlockWithTouchIDButton()->isHidden(), c.visible);
    EXPECT_EQ(wizard.watchMode(), c.watchMode);
    EXPECT_EQ(wizard.unlockWithTouchIDButton()->text(), c.title);
    wizard.introContinue();
    wizard.skipSync();
    // Written even where the box is not offered.
    wizard.unlockWithTouchIDButton()->setChecked(true);
    typePassword(&wizard, "correct horse", "correct horse");
    ASSERT_TRUE(pumpUntil([&] { return !wizard.spinner(); }));
    EXPECT_EQ(failing->written, (std::vector<std::string>{"autoUnlock 0", c.setting}));
    EXPECT_TRUE(lastAlertText().startsWith("The disk is full\n")) << lastAlertText().toStdString();
    EXPECT_EQ(wizard.currentView(), wizard.masterPasswordView());
    wizard.hide();
  }
}

// ---- Cloud channels ----

TEST_F(WizardTest, ICloudDriveFolderWalkKeepsTheVaultInTheFolder) {
  installClouds({.iCloudDrive = true});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  EXPECT_FALSE(button(wizard, "icloudDriveButton")->isHidden());
  button(wizard, "introContinueButton")->click();
  button(wizard, "icloudDriveButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->masterPasswordView(); }))
      << lastAlertText().toStdString();
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::iCloudDrive);
  createVaultAndWait(wizard, "folder password");
  finishWizard(wizard);
  EXPECT_EQ(VTSyncChannelFromDefaults(), VTSyncChannel::iCloudDrive);
  // The vault reached the shared folder.
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(cloudRoot / "iCloudDrive/Documents/Main.orvalodb/Index"); }));
}

TEST_F(WizardTest, CloudKitWalkCreatesTheZoneAndUsesIt) {
  installClouds({.iCloudDrive = true, .cloudKit = true});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  button(wizard, "introContinueButton")->click();
  button(wizard, "icloudDriveButton")->click();
  EXPECT_TRUE(wizard->spinner());
  ASSERT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->masterPasswordView(); }))
      << lastAlertText().toStdString();
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::cloudKit);
  bool zoneChecked = false, zoneExists = false;
  wizardServices->checkIfZoneExisted([&](std::optional<orv::Error> error, bool exists) {
    EXPECT_FALSE(error);
    zoneExists = exists;
    zoneChecked = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return zoneChecked; }));
  EXPECT_TRUE(zoneExists);
  createVaultAndWait(wizard, "cloudkit password");
  finishWizard(wizard);
  EXPECT_EQ(VTSyncChannelFromDefaults(), VTSyncChannel::cloudKit);
}

// A failed zone creation and a failed first sync each say why and leave the choice open.
TEST_F(WizardTest, CloudKitFailuresKeepTheCloudViewAndSayWhy) {
  installClouds({.cloudKit = true});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  button(wizard, "introContinueButton")->click();

  const orv::Error zoneError = orv::CKError(orv::CKErrorNetworkUnavailable);
  container->injectError(orv::CKOperationKind::SaveZone, zoneError);
  button(wizard, "icloudDriveButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return !alerts->presented().empty(); }));
  EXPECT_EQ(alerts->presented().back().messageText, "Error");
  EXPECT_EQ(lastAlertText().toStdString(), zoneError.localizedDescription);
  EXPECT_EQ(wizard->syncChannel(), std::nullopt);

  container->injectError(orv::CKOperationKind::Query, orv::CKError(orv::CKErrorNetworkFailure));
  button(wizard, "icloudDriveButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return alerts->presented().size() == 2; }));
  EXPECT_EQ(lastAlertText(), "Failed to download the vault from the cloud. Please try again later");
  EXPECT_FALSE(wizard->spinner());
  EXPECT_EQ(wizard->currentView(), wizard->cloudSyncView());

  // The next try goes through.
  button(wizard, "icloudDriveButton")->click();
  EXPECT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->masterPasswordView(); }))
      << lastAlertText().toStdString();
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::cloudKit);
}

TEST_F(WizardTest, DropboxWalkSignsInAgainstTheMockAndACancelledSignInChangesNothing) {
  installClouds({.dropbox = true});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  EXPECT_FALSE(button(wizard, "dropboxButton")->isHidden());
  EXPECT_FALSE(wizard->dropboxLogo()->isHidden());
  button(wizard, "introContinueButton")->click();

  wizardServices->dropboxSignInSucceeds = false;
  button(wizard, "dropboxButton")->click();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(wizard->currentView(), wizard->cloudSyncView());
  EXPECT_EQ(wizard->syncChannel(), std::nullopt);
  EXPECT_FALSE(wizard->spinner());

  wizardServices->dropboxSignInSucceeds = true;
  button(wizard, "dropboxButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->masterPasswordView(); }))
      << lastAlertText().toStdString();
  EXPECT_EQ(wizardServices->signInRequests, 2);
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::dropbox);
  createVaultAndWait(wizard, "dropbox password");
  finishWizard(wizard);
  EXPECT_EQ(VTSyncChannelFromDefaults(), VTSyncChannel::dropbox);
  // The vault went up to the account.
  EXPECT_TRUE(pumpUntil([&] { return dropbox->fileText("/Main.orvalodb/Index") != "<missing>"; }))
      << dropbox->state().dump();
}

// ---- Restoring a vault made on another device ----

TEST_F(WizardTest, RestoreAdoptsTheVaultAfterRefusingAWrongPassword) {
  makeVaultElsewhere(cloudRoot / "iCloudDrive/Documents/Main.orvalodb", "other device", "made elsewhere");
  installClouds({.iCloudDrive = true});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);

  // "Cancel" on the question does nothing; "Restore from Cloud" opens the cloud view in restore mode.
  button(wizard, "alreadySetupButton")->click();
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(lastAlertText(),
            "Please make sure you have enabled the cloud sync and the vault is accessible on this machine.");
  EXPECT_EQ(alerts->presented().back().buttonTitles, (QStringList{"Restore from Cloud", "Cancel"}));
  alerts->answer(1);
  EXPECT_EQ(wizard->currentView(), wizard->welcomeView());
  button(wizard, "alreadySetupButton")->click();
  alerts->answer(0);
  EXPECT_EQ(wizard->currentView(), wizard->cloudSyncView());
  EXPECT_TRUE(wizard->restoringWithDB());
  EXPECT_EQ(wizard->cloudViewSubtitleLabel()->text(), "Select where your vault stores");
  EXPECT_EQ(wizard->dontSyncButton()->text(), "Back");
  // "Back" returns to the welcome.
  wizard->dontSyncButton()->click();
  EXPECT_EQ(wizard->currentView(), wizard->welcomeView());
  button(wizard, "alreadySetupButton")->click();
  alerts->answer(0);

  button(wizard, "icloudDriveButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return sheets->last() && sheets->last()->title() == "Master Password"; }))
      << lastAlertText().toStdString();
  auto sheet = sheets->last();
  EXPECT_EQ(sheet->subtitle(), "Please input your master password.");
  EXPECT_EQ(sheet->textField()->placeholderText(), "Master Password");
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), "Continue");
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), "Cancel");
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::iCloudDrive);

  // A wrong password: the sheet stays, says so, and takes another try.
  const std::size_t shown = alerts->presented().size();
  sheet->textField()->setText("wrong password");
  sheet->actionButtonPressed(0);
  EXPECT_FALSE(sheet->buttonAtIndex(0)->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return alerts->presented().size() > shown; }));
  EXPECT_EQ(lastAlertText(), "The master password is incorrect.");
  EXPECT_TRUE(sheet->buttonAtIndex(0)->isEnabled());
  EXPECT_TRUE(sheet->window()->isVisible());
  EXPECT_EQ(wizard->currentView(), wizard->cloudSyncView());
  EXPECT_FALSE(VTUserDefaults::sharedDefaults()->setupCompleted());

  // The right one adopts the vault and skips to the extensions.
  sheet->textField()->setText("other device");
  sheet->actionButtonPressed(0);
  ASSERT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->extensionView(); }));
  EXPECT_FALSE(sheet->window() && sheet->window()->isVisible());
  finishFromExtensions(wizard);
  auto store = VTDataManager::sharedInstance()->currentStore();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->allItems().size(), 1u);
  EXPECT_EQ(store->allItems().front()->title(), "made elsewhere");
}

// Without a CloudKit record zone the iCloud choice falls to the iCloud Drive folder; an empty folder has no
// vault to restore.
TEST_F(WizardTest, RestoreWithoutZoneUsesICloudDriveAndFindsNoVault) {
  installClouds({.iCloudDrive = true, .cloudKit = true});
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  wizard->restoreWithDB();
  button(wizard, "icloudDriveButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return !alerts->presented().empty(); }));
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::iCloudDrive);
  EXPECT_EQ(alerts->presented().back().messageText, "No Vault Found");
  EXPECT_EQ(lastAlertText(), "Please make sure that you select the correct sync service.");
  EXPECT_EQ(wizard->currentView(), wizard->cloudSyncView());
  EXPECT_FALSE(sheets->last());
}

// ---- A folder chosen on the sync page ----

TEST_F(WizardTest, AFolderChosenOnTheSyncPageCarriesTheVaultToASecondDevice) {
  // The application's own factory: the folders are read from the settings whenever a syncer is made.
  auto groupDefaults = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
  VTDataManager::setSyncerFactory(makeShellSyncerFactory(
      [groupDefaults] { return ShellSyncerSettings::fromDefaults(*groupDefaults); }, nullptr,
      orv::UserDefaults::withFile((cloudRoot / "syncer-state.plist").string()), (cloudRoot / "Caches").string()));
  auto files = std::make_shared<QNAScriptedFileChooserPresenter>();
  QNAPresenters::setFileChooserPresenter(files);
  auto* wizard = launchToWizard();
  ASSERT_TRUE(wizard);
  button(wizard, "introContinueButton")->click();
  // No folder yet: no iCloud choice; the folder choosers are offered.
  EXPECT_TRUE(button(wizard, "icloudDriveButton")->isHidden());
  EXPECT_FALSE(button(wizard, "chooseICloudDriveFolderButton")->isHidden());
  EXPECT_FALSE(button(wizard, "chooseCloudKitAccountFolderButton")->isHidden());
  const fs::path shared = cloudRoot / "shared";
  fs::create_directories(shared / "Documents");
  button(wizard, "chooseICloudDriveFolderButton")->click();
  ASSERT_TRUE(files->hasPending());
  files->answer(shared.string());
  EXPECT_EQ(groupDefaults->stringForKey(kShellICloudDriveFolderKey), shared.string());
  EXPECT_FALSE(button(wizard, "icloudDriveButton")->isHidden());
  EXPECT_TRUE(button(wizard, "chooseICloudDriveFolderButton")->isHidden());
  // Return presses the page's default choice, now iCloud.
  EXPECT_TRUE(button(wizard, "icloudDriveButton")->isDefault());
  QTest::keyClick(wizard, Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return wizard->currentView() == wizard->masterPasswordView(); }))
      << lastAlertText().toStdString();
  EXPECT_EQ(wizard->syncChannel(), VTSyncChannel::iCloudDrive);
  createVaultAndWait(wizard, "folder password");
  finishWizard(wizard);
  // The second device, sharing the folder, opens the vault with the password.
  const fs::path vault = shared / "Documents" / kVTDataManagerVaultFolderName;
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(vault / "Index") && fs::exists(vault / "Trunk"); }));
  if (auto syncer = VTDataManager::sharedInstance()->activeCloudSyncer()) syncer->waitUntilSyncCompleted();
  auto second = vault_test::storeAt(vault.string());
  ASSERT_TRUE(second->loadDatabaseWithError());
  EXPECT_TRUE(vault_test::unlockWithPassword(second, "folder password").success);
  second->lock();
  QNAPresenters::setFileChooserPresenter(nullptr);
}

// ---- The import step on the application's own wizard services ----

TEST_F(WizardTest, ImportStepButtonsRunTheApplicationsImportsAndReturnContinues) {
  std::vector<QWidget*> csvSheets;
  wired.csvImport = [&](QWidget* window) { csvSheets.push_back(window); };
  delegate.reset();
  delegate = std::make_unique<AppDelegate>(wired);
  delegateLink->setDelegate(delegate.get());
  ASSERT_TRUE(launchToWizard());
  ASSERT_EQ(AppDelegate::sharedDelegate(), delegate.get());
  // No recording stand-in: the buttons go through the wizard services the application installs.
  VTMWizardWindowController wizard(std::make_shared<VTMWizardServices>(delegateLink, makeRealShellContext()));
  wizard.show();
  QApplication::setActiveWindow(&wizard);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
  wizard.switchToView(wizard.importView());

  button(&wizard, "importFromCSVButton")->click();
  EXPECT_EQ(csvSheets, std::vector<QWidget*>{&wizard}) << "the CSV import sheet opens on the wizard";

  // Return on a focused button of the step presses it; elsewhere on the step it presses "Continue".
  button(&wizard, "importFromCSVButton")->setFocus();
  QTest::keyClick(button(&wizard, "importFromCSVButton"), Qt::Key_Return);
  EXPECT_EQ(csvSheets.size(), 2u);
  wizard.importView()->setFocus();
  QTest::keyClick(wizard.importView(), Qt::Key_Return);
  EXPECT_EQ(wizard.currentView(), wizard.extensionView());
}
