// Screenshots of the login editor over its pane (editing the fixture login, and adding a new one) and of its
// sheets: the one-time-password configuration, the code sheet, the password generator, the AutoFill options
// and the password history.
#include <QApplication>
#include <QWidget>

#include <memory>

#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/editors/VTMLoginItemDetailEditViewController.h"
#include "mainwindow/editors/VTMPasswordHistoryViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTItemKinds.h"

namespace {

// Saves the sheet's own window, then closes it.
void shootSheet(shots::Shooter& shooter, const std::shared_ptr<ZNMSheetModal>& sheet, const QString& name) {
  // Callers pass whatever the editor's accessor returns, so a sheet that did not open arrives here
  // as null and is passed over without a picture.
  if (!sheet || !sheet->window()) return;
  orv::MainRunLoop::drain();
  shooter.save(sheet->window(), name);
  sheet->dismiss();
  // Handles the events the dismissal has posted before the caller opens the next sheet.
  QCoreApplication::processEvents();
}

// Works through two windows over one vault: the fixture login in editing with its sheets, then a
// new login. The sheets follow one another on a single editor, so each picture shows the state the
// earlier steps left.
void shootEditors(shots::Shooter& shooter) {
  mw_test::FixtureVault vault;
  const mw_test::FixtureItems items = mw_test::addItemsOfEveryKind(vault.store());
  orv::MainRunLoop::drain();
  auto paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
  auto& services = *paneServices;
  // The level is ignored: items of every security level get the same policy, and the verification
  // below answers yes at once, so no prompt can cover or hold up a picture.
  services.securityPolicy = [](std::int32_t) -> std::optional<VTItemSecurityPolicy> {
    return VTItemSecurityPolicy(true, VTVerificationMethod::none, false);
  };
  services.verify = [](VTVerificationMethod, std::function<void(bool)> completion, QWidget*) { completion(true); };
  // The scripted presenter stays in place for both windows and remembers the last sheet, which is
  // how the password history sheet is reached below.
  auto sheets = std::make_shared<QNAScriptedSheetPresenter>();
  QNAPresenters::setSheetPresenter(sheets);
  VTMRegisterItemEditors();

  {
    QWidget window;
    window.resize(560, 1180);
    VTItemDetailViewController* pane = VTMMakeDetailPane({items.login}, vault.store(), paneServices, &window);
    pane->setGeometry(0, 0, 560, 1180);
    window.show();
    pane->startEditing();
    orv::MainRunLoop::drain();
    // The editor is asked for only after editing has started and the run loop has drained. If it
    // is missing or of another type, its pictures are left out and the history sheet is still
    // shot.
    auto* editor = dynamic_cast<VTMLoginItemDetailEditViewController*>(pane->editViewController());
    if (editor) {
      editor->addCustomField();
      shooter.save(&window, QStringLiteral("editor-login"));
      editor->miscOption();
      shootSheet(shooter, editor->miscOptionModal(), QStringLiteral("editor-login-autofill-option"));
      editor->generatePassword();
      shootSheet(shooter, editor->passwordGeneratorModal(), QStringLiteral("editor-login-generator"));
      // The one-time password is removed first so that the editor can be saved in its unconfigured
      // state; adding one then opens the configuration sheet.
      editor->deleteOTP();
      shooter.save(&window, QStringLiteral("editor-login-otp-not-configured"));
      editor->addOTP();
      shootSheet(shooter, editor->otpModal(), QStringLiteral("editor-otp-configure"));
      editor->inputCode();
      shootSheet(shooter, editor->textModal(), QStringLiteral("editor-otp-code"));
    }
    pane->discardEditing();
    // This call returns no sheet, so the next line takes it from the scripted presenter instead of
    // from an accessor as the editor's sheets are.
    VTMShowPasswordHistorySheet(items.login, &window);
    shootSheet(shooter, sheets->last(), QStringLiteral("editor-password-history"));
    pane->invalidate();
  }
  {
    QWidget window;
    window.resize(560, 900);
    VTItemDetailViewController* pane = VTMMakeDetailPaneForNewItemTag(VTMNewItemTag::login, vault.store(), paneServices, &window);
    // The pane is tested before each use; without one the window is still shown and saved.
    if (pane) pane->setGeometry(0, 0, 560, 900);
    window.show();
    orv::MainRunLoop::drain();
    shooter.save(&window, QStringLiteral("editor-login-new"));
    if (pane) {
      pane->discardEditing();
      pane->invalidate();
    }
  }
  // The presenter is set through a static call and would outlast this function, so it is taken out
  // again for the shots that run later in the same process.
  QNAPresenters::setSheetPresenter(nullptr);
}

static shots::Registration registration("editors", shootEditors);

}  // namespace
