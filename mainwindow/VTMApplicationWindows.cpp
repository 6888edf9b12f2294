#include "mainwindow/VTMApplicationWindows.h"

#include <QApplication>
#include <QPointer>
#include <QString>

#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconView.h"
#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "manager/VTDataManager.h"
#include "shell/AppDelegate.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/csvimport/VTMCSVImport.h"
#include "shell/wizard/VTMWizardServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"


namespace {
constexpr const char* kModule = "VTMApplicationWindows";
}

struct VTMShellMainWindow::Holder {
  QPointer<VTMainWindowController> controller;
};

VTMShellMainWindow::VTMShellMainWindow(VTMainWindowController* controller) : holder_(std::make_unique<Holder>()) {
  holder_->controller = controller;
}

VTMShellMainWindow::~VTMShellMainWindow() { delete holder_->controller.data(); }

QWidget* VTMShellMainWindow::window() { return holder_->controller; }

VTMainWindowController* VTMShellMainWindow::controller() const { return holder_->controller; }

void VTMShellMainWindow::chooseFirstResponder() {
  if (holder_->controller) holder_->controller->chooseFirstResponder();
}

void VTMShellMainWindow::showItem(const std::string& itemUUID) {
  VTMainWindowController* controller = holder_->controller;
  if (!controller || !controller->store()) return;
  if (auto item = controller->store()->itemWithUUID(itemUUID)) controller->showItem(item);
}

void VTMShellMainWindow::searchWithText(const std::string& text) {
  if (holder_->controller) holder_->controller->searchWithText(QString::fromStdString(text));
}

void VTMShellMainWindow::performFindPanelAction() {
  if (holder_->controller) holder_->controller->performFindPanelAction();
}

std::unique_ptr<ShellMainWindow> VTMMainWindowFactory::makeMainWindow() {
  auto store = VTDataManager::sharedInstance()->currentStore();
  if (!store) {
    QN_log(kModule, "No vault for the main window");
    return nullptr;
  }
  return std::make_unique<VTMShellMainWindow>(new VTMainWindowController(store));
}

QWidget* VTMMainWindowFactory::makeBackupWindow(const std::string& path) {
  return VTMainWindowController::initWithOvbackup(path);
}

VTMAutofillViews VTMWindowLayerAutofillViews() {
  VTMAutofillViews autofill;
  autofill.makeItemIconView = [](QWidget* parent) -> QWidget* { return new VTItemIconView(parent); };
  autofill.configureLoginIcon = [](QWidget* view, const std::optional<std::string>& domain, const std::string& title) {
    if (auto* icon = qobject_cast<VTItemIconView*>(view)) icon->configureWithDomain(domain, title, &VTLoginItem::classInfo());
  };
  autofill.makePickerCell = [](QObject* parent, std::function<void(int)> extendClicked) -> QAbstractItemDelegate* {
    return new VTItemCellBrowser(parent, std::move(extendClicked));
  };
  return autofill;
}

void VTMInstallWindowLayer() {
  VTFavicon::sharedInstance().setBasePath(QNStorageHelper::cacheDirectoryPath() + "/Favicon");

  VTMPaneServices& panes = VTMPaneServicesShared();
  panes.makeItemIconView = [](QWidget* parent) -> QWidget* { return new VTItemIconView(parent); };
  panes.configureItemIconView = [](QWidget* view, const std::shared_ptr<VTItem>& item) {
    if (auto* icon = qobject_cast<VTItemIconView*>(view)) icon->configureWithItem(item);
  };
  panes.convertPasswordToLogin = [](const std::shared_ptr<VTItem>& item, QWidget* window) {
    auto* controller = window ? qobject_cast<VTMainWindowController*>(window->window()) : nullptr;
    auto password = std::dynamic_pointer_cast<VTPasswordItem>(item);
    if (controller && password) controller->convertPasswordToLogin(password);
  };
  // The editors make themselves known by class name once; the panes open them by that name.
  static const bool editorsRegistered = [] {
    VTMRegisterItemEditors();
    return true;
  }();
  (void)editorsRegistered;
}

void VTMInstallApplicationWindows(ShellServices& services, VTMKeyboardTyping typing) {
  VTMInstallWindowLayer();

  VTMPaneServices& panes = VTMPaneServicesShared();
  panes.previewFile = [](const std::string& path, QWidget* sourceView) {
    if (AppDelegate* delegate = AppDelegate::sharedDelegate()) delegate->setPreviewPanelItemPath(path, sourceView);
  };
  panes.showInputHelper = [](const std::shared_ptr<VTItem>& item, QWidget* window) {
    if (AppDelegate* delegate = AppDelegate::sharedDelegate()) delegate->showInputHelperForItem(item, window);
  };

  // The CSV import sheet on the open vault, kept by the window it is shown on.
  services.csvImport = [](QWidget* window) {
    QObject* owner = window ? static_cast<QObject*>(window) : static_cast<QObject*>(qApp);
    auto* sheet = new VTMCSVImport([] { return VTDataManager::sharedInstance()->currentStore(); }, owner);
    sheet->showInWindow(window);
  };

  VTMMainMenu::setImportEntries(VTMImportEntries{
      [](QWidget* window) {
        if (AppDelegate* delegate = AppDelegate::sharedDelegate()) delegate->importFromOVDECWithWindow(window);
      },
      [](QWidget* window) {
        if (AppDelegate* delegate = AppDelegate::sharedDelegate()) delegate->importFrom1PWithWindow(window);
      },
      [](QWidget* window) {
        if (AppDelegate* delegate = AppDelegate::sharedDelegate()) delegate->importFromCSVWithWindow(window);
      },
  });

  services.windows = std::make_shared<VTMMainWindowFactory>(std::make_shared<VTMWizardServices>(), std::move(typing));
}
