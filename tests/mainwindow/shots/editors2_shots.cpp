// Screenshots of the server, password, bank account, bank card, identification, secure note and software
// licence editors over the fixture items, and of a new server (the key drop area, then a generated key) and a
// new bank card.
#include <QApplication>
#include <QWidget>

#include <memory>

#include "mainwindow/editors/VTItemDetailEditViewController.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/editors/VTMServerItemDetailEditViewController.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTItem.h"

namespace {

// Runs one loop over a table of editors: each is made from its class name by the registered
// factory, given its own window, filled, shown and saved once the main run loop has drained. All
// of them work on a single fixture vault, so the items are added before the first editor opens.
// The registration below hands the function to the shot runner under the name editors2.
void shootEditors(shots::Shooter& shooter) {
  VTMRegisterItemEditors();
  mw_test::FixtureVault vault;
  const mw_test::FixtureItems items = mw_test::addItemsOfEveryKind(vault.store());
  orv::MainRunLoop::drain();

  // The first column is the end of the picture's file name and also the key for the special cases
  // in the loop, so a renamed row loses its extra step. A null item opens the editor for a new
  // item.
  const std::vector<std::tuple<QString, std::string, mw_test::ItemPtr>> editors{
      {"server", "VTMServerItemDetailEditViewController", items.server},
      {"server-new", "VTMServerItemDetailEditViewController", nullptr},
      {"password", "VTMPasswordItemDetailEditViewController", items.password},
      {"bankaccount", "VTMBankAccountItemDetailEditViewController", items.bankAccount},
      {"bankcard", "VTMBankCardItemDetailEditViewController", items.bankCard},
      {"bankcard-new", "VTMBankCardItemDetailEditViewController", nullptr},
      {"identification", "VTMIdentificationDetailEditViewController", items.identification},
      {"securenote", "VTMSecureNoteDetailEditViewController", items.secureNote},
      {"license", "VTMSoftwareLicenseItemDetailEditViewController", items.softwareLicense},
  };
  for (const auto& [name, editorClass, item] : editors) {
    QWidget window;
    window.resize(560, 1180);
    VTMItemEditing* editing = VTMMakeItemEditor(editorClass, &window);
    auto* editor = dynamic_cast<VTItemDetailEditViewController*>(editing);
    // The cast gives null both for a null result from the factory and for an editor of another
    // base type. Either is reported and skipped, so the remaining rows still get their pictures.
    if (!editor) {
      std::printf("FAILED no editor %s\n", editorClass.c_str());
      continue;
    }
    editor->setStore(vault.store());
    editor->setItem(item);
    editor->setContext(makeRealShellContext());
    // Only the password editor is given a convert block, and it does nothing, so no item is
    // converted here.
    if (name == QLatin1String("password")) editor->setConvertToLoginBlock([] {});
    editor->setCompletionHandler([](bool, const std::shared_ptr<VTItem>&) {});
    editor->editorView()->setGeometry(0, 0, 560, 1180);
    window.show();
    orv::MainRunLoop::drain();
    shooter.save(&window, QStringLiteral("editor2-") + name);
    // A key generated in the new server's editor takes the drop area's place.
    if (name == QLatin1String("server-new")) {
      if (auto* server = dynamic_cast<VTMServerItemDetailEditViewController*>(editor)) server->generateNewKey();
      shooter.save(&window, QStringLiteral("editor2-server-new-generated"));
    }
  }
}

static shots::Registration registration("editors2", shootEditors);

}  // namespace
