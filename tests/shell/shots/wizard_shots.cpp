// Screenshots of the first-run wizard: every step, the cloud view in both modes, the sheets it shows
// (the warning for a password the vault cuts short, the master-password reminder over the spinner, the
// restore password), light and dark. The vault work is held back: the shots show the windows only.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "kitui/ZNMSheetModal.h"
#include "shell/ShellRealServices.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "ui/ShotSupport.h"

namespace {

using shots::closeSheets;
using shots::openSheet;
using shots::shootSheet;

// Every choice offered; nothing reaches a vault or a syncer; the long operations never end.
class ShotServices : public VTMWizardServices {
 public:
  ShotServices() : VTMWizardServices(nullptr, makeRealShellContext()) {}
  std::shared_ptr<QNCloudSyncerBase> syncerForChannel(VTSyncChannel) override { return nullptr; }
  bool dbExistsForChannel(VTSyncChannel) override { return true; }
  void extractDBUUIDForChannel(VTSyncChannel, const orv::SecretString&, VTDataManager::ExtractCompletion) override {}
  void useExistingStoreOnChannel(VTSyncChannel, const orv::SecretBytes&) override {}
  void createMainStoreWithPassword(const orv::SecretString&, VTSyncChannel, VTDataManager::CreateCompletion) override {}
  bool cloudKitAvailable() override { return true; }
  bool iCloudAvailable() override { return true; }
  bool dropboxAvailable() override { return true; }
  bool biometricsAuthenticationAvailable() override { return true; }
  bool watchAuthenticationAvailable() override { return false; }
  void setAutoUnlock(bool) override {}
  void setUnlockRequiresTouchID(bool) override {}
  void setUnlockRequiresWatch(bool) override {}
  bool setup() override { return false; }
  bool setupCompleted() override { return true; }
  void terminate() override {}
};

std::unique_ptr<VTMWizardWindowController> shownWizard() {
  auto wizard = std::make_unique<VTMWizardWindowController>(std::make_shared<ShotServices>());
  wizard->show();
  (void)QTest::qWaitForWindowExposed(wizard.get());
  return wizard;
}

static shots::Registration registration("wizard", [](shots::Shooter& s) {
  {
    auto wizard = shownWizard();
    s.save(wizard.get(), "wizard-1-welcome");
    wizard->introContinue();
    s.save(wizard.get(), "wizard-2-cloud");
    wizard->skipSync();
    wizard->masterPasswordTextField()->setText("correct horse");
    wizard->retypeMasterPasswordTextField()->setText("correct horse");
    wizard->autoUnlockButton()->setChecked(true);
    s.save(wizard.get(), "wizard-3-master-password");

    // A password the vault cuts short: the warning.
    const QString cut = QString::fromUtf8("天地玄黄宇宙洪荒日月盈昃");
    wizard->masterPasswordTextField()->setText(cut);
    wizard->retypeMasterPasswordTextField()->setText(cut);
    wizard->masterPasswordCompleted();
    shootSheet(s, "wizard-3a-shortened-warning");
    closeSheets();

    // The reminder over the spinner while the vault is made.
    wizard->masterPasswordTextField()->setText("correct horse");
    wizard->retypeMasterPasswordTextField()->setText("correct horse");
    wizard->masterPasswordCompleted();
    shots::waitFor([] { return openSheet() != nullptr; });
    s.save(wizard.get(), "wizard-3b-creating");
    shootSheet(s, "wizard-3c-reminder");
    closeSheets();
    wizard->hideSpinner();

    wizard->switchToView(wizard->importView());
    s.save(wizard.get(), "wizard-4-import");
    wizard->completeImport();
    s.save(wizard.get(), "wizard-5-extensions");
  }
  {
    auto wizard = shownWizard();
    wizard->restoreWithDB();
    s.save(wizard.get(), "wizard-6-restore-cloud");
    wizard->skipSync();
    wizard->restoreWithDB();
    wizard->cloudSelectCompleted();
    shootSheet(s, "wizard-7-restore-password");
    closeSheets();
  }
});

}  // namespace
