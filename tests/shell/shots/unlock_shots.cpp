// Screenshots of the lock cover (locked, verifying with the spinner, wrong password, Touch ID offered, a
// backup, a damaged vault) over real vaults in a private folder, and of the file selection sheet.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kit/QNData.h"
#include "kitui/QNAMainQueueBridge.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/biometrics/LocalAuthenticationDouble.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "shell/ShellDoubles.h"
#include "shell/ShellRealServices.h"
#include "shell/VTMFileSelectModal.h"
#include "shell/VTMUnlockViewController.h"
#include "ui/ShotSupport.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

#include "shell/ShellUiSupport.h"

namespace {

constexpr const char* kPassword = "correct horse battery";


std::shared_ptr<VTStore> storeAt(const std::string& path) {
  return VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
}

// A locked vault made with the password; returns a fresh store over it, loaded.
std::shared_ptr<VTStore> lockedVault(const std::string& path) {
  auto maker = storeAt(path);
  maker->syncDispatch([&] { (void)maker->createNewDatabaseWithError(kPassword, "shot-" + path); });
  maker->lock();
  auto store = storeAt(path);
  store->setReadonly(true);
  (void)store->loadDatabaseWithError();
  return store;
}

using shots::waitFor;

// True once the pole stands where its last turn ends.
bool poleAtRest(const VTMUnlockViewController& view) {
  const auto* pole = view.findChild<VTMUnlockPoleView*>();
  return !pole || pole->rotation() == pole->targetRotation();
}

// The cover in a window of its own owner, reset as the owner resets it.
struct Cover {
  explicit Cover(std::shared_ptr<VTStore> store) {
    host.resize(900, 600);
    host.show();
    host.activateWindow();
    (void)QTest::qWaitForWindowActive(&host);
    view = new VTMUnlockViewController(std::move(store), makeRealShellContext(), &host);
    view->resize(host.size());
    view->show();
    view->resetToLockedStateAnimated(false);
    (void)QTest::qWaitForWindowExposed(&host);
    view->resize(host.size());
  }
  void type(const QString& text) {
    view->masterPasswordTextField()->setText(text);
  }
  QWidget host;
  VTMUnlockViewController* view = nullptr;
};

void shootUnlock(shots::Shooter& s) {
  QTemporaryDir root;
  const std::string base = root.path().toStdString();
  orv::UserDefaults::resetSharedInstances();
  VTSensitiveSettings::resetSharedSettingsForTesting();
  VTUserDefaults::resetSharedDefaultsForTesting();
  VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
  QNAMainQueueBridge bridge;
  auto alerts = std::make_shared<QNAScriptedAlertPresenter>();
  QNAPresenters::setAlertPresenter(alerts);
  VTDataManager::resetSharedInstanceForTesting();
  VTUnlocker::resetSharedInstanceForTesting();
  VTDataManager::setApplication(std::make_shared<shell_ui_test::StorageApplication>(base + "/storage"));

  // The main vault, locked, on this desktop (no biometrics).
  {
    auto manager = VTDataManager::sharedInstance();
    const orv::Bytes key = securityRandomDataWithLength(32);
    auto maker = storeAt(*manager->dbPathForChannel(VTSyncChannel::local));
    (void)maker->createNewDatabaseWithPasswordKey(key, securityRandomDataWithLength(16), "shot-main");
    maker->lock();
    VTUserDefaults::sharedDefaults()->setSyncChannel(1);
    VTUserDefaults::sharedDefaults()->setSetupCompleted(true);
    manager->setup();
    Cover cover(manager->currentStore());
    s.save(&cover.host, QStringLiteral("unlock-locked"));

    // Touch ID offered where a device has it (the double; this desktop has none).
    auto settings = VTSensitiveSettings::sharedSettings();
    settings->setMasterKey(orv::Value(key)).value();
    settings->setAutoUnlock(true).value();
    settings->setUnlockRequiresTouchID(true).value();
    auto device = orv::LocalAuthenticationDouble::create();
    device->setAvailable(orv::LAPolicy::DeviceOwnerAuthenticationWithBiometrics, true);
    device->setOutcome(orv::LocalAuthenticationDouble::Outcome::UserCancel);
    device->install();
    cover.view->resetToLockedStateAnimated(false);
    waitFor([&] { return !cover.view->masterPasswordTextField()->isReadOnly(); }, 5000);
    s.save(&cover.host, QStringLiteral("unlock-touch-id"));
    orv::LocalAuthenticationDouble::uninstall();
  }

  // A backup: master password only. Verifying with the spinner, then a wrong password.
  {
    Cover cover(lockedVault(base + "/backup.orvalodb"));
    cover.type(QStringLiteral("not the password"));
    s.save(&cover.host, QStringLiteral("unlock-backup"));
    QTest::keyClick(cover.view->masterPasswordTextField(), Qt::Key_Return);
    waitFor([&] { return cover.view->masterPasswordTextField()->isReadOnly(); });
    s.save(&cover.host, QStringLiteral("unlock-verifying"));
    // The answer, then the pole's turn back and the field's shake ended.
    waitFor([&] {
      return !cover.view->masterPasswordTextField()->isReadOnly() && poleAtRest(*cover.view) &&
             !shots::animating(cover.view);
    });
    s.save(&cover.host, QStringLiteral("unlock-wrong-password"));
  }

  // A vault whose records do not open: the damaged state behind its alert.
  {
    const std::string damaged = base + "/damaged.orvalodb";
    auto store = lockedVault(damaged);
    std::ofstream(damaged + "/Trunk", std::ios::trunc) << "not a sealed trunk";
    Cover cover(store);
    auto process = std::make_shared<ShellProcessDouble>(std::make_shared<ShellCallLog>());
    cover.view->setProcess(process);
    cover.type(QString::fromLatin1(kPassword));
    QTest::keyClick(cover.view->masterPasswordTextField(), Qt::Key_Return);
    waitFor([&] { return alerts->hasPending(); });
    s.save(&cover.host, QStringLiteral("unlock-damaged"));
    // The alert itself, as the real presenter shows it.
    QNARealAlertPresenter real;
    real.presentAlert(&cover.host, alerts->presented().back(), [](int) {});
    if (QMessageBox* box = shots::waitForAlert()) {
      s.save(box, QStringLiteral("unlock-damaged-alert"));
      box->close();
    }
  }

  QNAPresenters::setAlertPresenter(nullptr);
  VTDataManager::resetSharedInstanceForTesting();
  VTDataManager::setApplication(nullptr);
  VTUnlocker::resetSharedInstanceForTesting();
  VTKeychain::setKeychain(nullptr);
  QApplication::processEvents();
}

void shootFileSelect(shots::Shooter& s) {
  QWidget window;
  window.resize(760, 520);
  window.show();
  (void)QTest::qWaitForWindowExposed(&window);
  auto modal = std::make_unique<VTMFileSelectModal>(
      QStringList{QStringLiteral("orvaloexport")}, QStringLiteral("Import"),
      QStringLiteral("Import from an Orvalo Export Format file"), [](const std::optional<std::string>&, bool) {});
  QCheckBox* box = modal->addCheckBoxButton();
  box->setText(QStringLiteral("Skip existing items"));
  box->setChecked(true);
  modal->showInWindow(&window);
  (void)QTest::qWaitForWindowExposed(modal->modal()->window());
  s.save(modal->modal()->window(), QStringLiteral("file-select-sheet"));
  modal->modal()->dismiss();
  QApplication::processEvents();
}

static shots::Registration unlockShots("unlock", shootUnlock);
static shots::Registration fileSelectShots("file-select", shootFileSelect);

}  // namespace
