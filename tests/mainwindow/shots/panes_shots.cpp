// Screenshots of the item pane of every kind on the fixture vault, and of the field rows' hover buttons and
// a revealed secret.
#include <QApplication>
#include <QEnterEvent>
#include <QWidget>

#include <map>
#include <memory>

#include "mainwindow/fields/VTMAttachmentCells.h"
#include "mainwindow/fixture/FixtureItems.h"
#include "mainwindow/fixture/FixtureVault.h"
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/ShellRealServices.h"
#include "ui/ShotSupport.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"

namespace {

// Opens every fixture item in the pane the factory makes for it, under replaced services that fix
// the policies, the clock and the answers to verification, and saves each window. Hovering is
// imitated by sending a button strip an enter event near its left end at half its height, so the
// real pointer is not moved. The login and bank card panes get a second picture with hover
// buttons, and a last panel shows the key subcell and drop areas outside a pane.
void hover(VTMListCellViewSegmentedButton* strip) {
  if (!strip) return;
  const QPointF at(6, strip->height() / 2.0);
  QEnterEvent enter(at, at, strip->mapToGlobal(at));
  QApplication::sendEvent(strip, &enter);
  strip->update();
}

// Compares the exact title and returns the first match, or null if no row has it.
VTMListCellView* rowTitled(VTItemDetailViewController* pane, const QString& title) {
  for (VTMListCellView* row : pane->listCellViews())
    if (row->title() == title) return row;
  return nullptr;
}

void shootPanes(shots::Shooter& shooter) {
  mw_test::FixtureVault vault;
  const mw_test::FixtureItems items = mw_test::addItemsOfEveryKind(vault.store());
  orv::MainRunLoop::drain();
  auto paneServices = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(makeRealShellContext()));
  // The reference changes the object that all the panes below share, so a service replaced here
  // applies to each of them.
  auto& services = *paneServices;
  const std::map<std::int32_t, VTItemSecurityPolicy> policies{
      {-1, VTItemSecurityPolicy(true, VTVerificationMethod::none, true)},
      {0, VTItemSecurityPolicy(true, VTVerificationMethod::none, false)},
      {1, VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false)}};
  // The map is captured by value, so the callback does not rely on the local one. A level other
  // than -1, 0 or 1 makes at() throw instead of yielding an empty policy.
  services.securityPolicy = [policies](std::int32_t level) -> std::optional<VTItemSecurityPolicy> {
    return policies.at(level);
  };
  // Agrees at once without asking, so the level whose policy demands the master password needs no
  // prompt.
  services.verify = [](VTVerificationMethod, std::function<void(bool)> completion, QWidget*) { completion(true); };
  services.canFillLoginToActiveBrowser = [] { return true; };
  services.previousFrontmostApplicationName = []() -> std::optional<QString> { return QStringLiteral("Firefox"); };
  // A fixed clock keeps whatever the panes derive from it the same on each run. A one-time code
  // with the usual 30-second period would be 10 seconds into its step, since 1700000020 divided by
  // 30 leaves 10.
  services.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000020)); };

  // A login saved without domains: the Domains row shows its placeholder as a hint.
  auto bare = std::dynamic_pointer_cast<VTLoginItem>(mw_test::makeLogin());
  // Cleared so that this login cannot share an identifier with another one made by makeLogin.
  bare->setUuid(std::nullopt);
  bare->setTitle(std::string("No Domains"));
  bare->setDomains(std::nullopt);
  bare->setOtpURL(std::nullopt);
  vault.store()->addItem(bare);
  orv::MainRunLoop::drain();

  const std::vector<std::pair<QString, mw_test::ItemPtr>> kinds{
      {"login", items.login},       {"login-no-domains", bare},   {"password", items.password},
      {"bankcard", items.bankCard}, {"bankaccount", items.bankAccount},
      {"identification", items.identification}, {"securenote", items.secureNote},
      {"license", items.softwareLicense},      {"server", items.server}};
  for (const auto& [name, item] : kinds) {
    QWidget window;
    window.resize(560, 1180);
    VTItemDetailViewController* pane = VTMMakeDetailPane({item}, vault.store(), paneServices, &window);
    pane->setGeometry(0, 0, 560, 1180);
    window.show();
    orv::MainRunLoop::drain();
    shooter.save(&window, QStringLiteral("pane-") + name);
    if (name == QLatin1String("login")) {
      // This cast is unchecked and holds only while the name "login" is paired with a login item.
      // The plain picture has been saved already, because revealing and hovering change the same
      // window.
      auto* login = static_cast<VTLoginItemDetailViewController*>(pane);
      login->passwordTextField()->setRevealed(true);
      hover(login->usernameTextField()->segmentedButton());
      shooter.save(&window, QStringLiteral("pane-login-revealed-hover"));
    }
    if (name == QLatin1String("bankcard")) {
      // The row is found by its visible title, so a changed or translated title leaves the hover
      // out while the picture is still saved. A null row passes through the cast as null.
      if (auto* code = dynamic_cast<VTMBankCardCodeLabeledTextField*>(rowTitled(pane, QStringLiteral("Expiry Date"))))
        hover(code->cvvButtons());
      shooter.save(&window, QStringLiteral("pane-bankcard-hover"));
    }
    // Called while the window, which owns the pane, still exists; it is destroyed at the end of
    // this pass.
    pane->invalidate();
  }

  // The key subcell with the fingerprint, and the drop areas of the editors.
  QWidget panel;
  // Tall enough for the three widgets stacked by hand: they cover 10 to 58, 70 to 160 and 165 to
  // 255 of the 260.
  panel.resize(520, 260);
  auto* subcell = VTSSHKeyItemSubcellView::cell(&panel);
  subcell->setGeometry(10, 10, 500, 48);
  subcell->setKey(std::dynamic_pointer_cast<VTServerItem>(items.server)->keyObject());
  auto* drop = VTMAddAttachmentView::loadFromNib(&panel);
  drop->label()->setText(QStringLiteral("Drop files here to attach them"));
  drop->setGeometry(10, 70, 500, 90);
  auto* keyDrop = VTMAddSSHKeyView::loadFromNib(&panel);
  keyDrop->label()->setText(QStringLiteral("Drop, choose or paste a private key"));
  keyDrop->setGeometry(10, 165, 500, 90);
  panel.show();
  // Comes after the panel is shown, since the enter event's position is worked out from the
  // strip's actual height and place on screen.
  hover(subcell->segmentedButton());
  shooter.save(&panel, QStringLiteral("subcells"));
}

static shots::Registration registration("panes", shootPanes);

}  // namespace
