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
#include "shell/ShellDelegateLink.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "shell/csvimport/VTMCSVImport.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"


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

VTMMainWindowFactory::VTMMainWindowFactory(std::shared_ptr<VTMPreferencesServices> services,
                                           std::shared_ptr<VTMMainWindowServices> windowServices,
                                           VTMKeyboardTyping typing)
    : VTMWizardWindowFactory(services, std::move(typing), services), windowServices_(std::move(windowServices)) {}

std::unique_ptr<ShellMainWindow> VTMMainWindowFactory::makeMainWindow() {
  auto store = windowServices_->currentStore ? windowServices_->currentStore() : nullptr;
  if (!store) {
    QN_log(kModule, "No vault for the main window");
    return nullptr;
  }
  return std::make_unique<VTMShellMainWindow>(new VTMainWindowController(store, windowServices_));
}

QWidget* VTMMainWindowFactory::makeBackupWindow(const std::string& path) {
  return VTMainWindowController::initWithOvbackup(path, windowServices_);
}

VTMAutofillViews VTMWindowLayerAutofillViews(std::shared_ptr<VTMPaneServices> panes) {
  VTMAutofillViews autofill;
  autofill.makeItemIconView = [icons = panes->itemIcons](QWidget* parent) -> QWidget* {
    return new VTItemIconView(icons, parent);
  };
  autofill.configureLoginIcon = [](QWidget* view, const std::optional<std::string>& domain, const std::string& title) {
    if (auto* icon = qobject_cast<VTItemIconView*>(view)) icon->configureWithDomain(domain, title, &VTLoginItem::classInfo());
  };
  autofill.makePickerCell = [panes](QObject* parent, std::function<void(int)> extendClicked) -> QAbstractItemDelegate* {
    return new VTItemCellBrowser(panes, parent, std::move(extendClicked));
  };
  return autofill;
}

std::shared_ptr<VTMPaneServices> VTMWindowLayerPaneServices(std::shared_ptr<const ShellContext> context,
                                                            std::shared_ptr<ShellDelegateLink> application) {
  auto panes = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(std::move(context), std::move(application)));
  panes->makeItemIconView = [icons = panes->itemIcons](QWidget* parent) -> QWidget* {
    return new VTItemIconView(icons, parent);
  };
  panes->configureItemIconView = [](QWidget* view, const std::shared_ptr<VTItem>& item) {
    if (auto* icon = qobject_cast<VTItemIconView*>(view)) icon->configureWithItem(item);
  };
  panes->convertPasswordToLogin = [](const std::shared_ptr<VTItem>& item, QWidget* window) {
    auto* controller = window ? qobject_cast<VTMainWindowController*>(window->window()) : nullptr;
    auto password = std::dynamic_pointer_cast<VTPasswordItem>(item);
    if (controller && password) controller->convertPasswordToLogin(password);
  };
  return panes;
}

void VTMInstallWindowLayer() {
  VTFavicon::sharedInstance().setBasePath(QNStorageHelper::cacheDirectoryPath() + "/Favicon");
  // The editors make themselves known by class name once; the panes open them by that name.
  static const bool editorsRegistered = [] {
    VTMRegisterItemEditors();
    return true;
  }();
  (void)editorsRegistered;
}

VTMAutofillViews VTMInstallApplicationWindows(ShellServices& services, const VTMApplicationParts& parts,
                                  VTMKeyboardTyping typing) {
  VTMInstallWindowLayer();

  std::shared_ptr<ShellDelegateLink> application = parts.application;
  auto panes = VTMWindowLayerPaneServices(parts.context, application);
  panes->previewFile = [application](const std::string& path, QWidget* sourceView) {
    if (AppDelegate* delegate = ShellDelegateOf(application.get())) delegate->setPreviewPanelItemPath(path, sourceView);
  };
  panes->showInputHelper = [application](const std::shared_ptr<VTItem>& item, QWidget* window) {
    if (AppDelegate* delegate = ShellDelegateOf(application.get())) delegate->showInputHelperForItem(item, window);
  };
  auto windowServices = VTMDefaultMainWindowServices(parts.context, parts.application, panes);

  // The CSV import sheet on the open vault, kept by the window it is shown on.
  services.csvImport = [manager = parts.context->manager](QWidget* window) {
    QObject* owner = window ? static_cast<QObject*>(window) : static_cast<QObject*>(qApp);
    auto* sheet = new VTMCSVImport([manager] { return manager()->currentStore(); }, owner);
    sheet->showInWindow(window);
  };

  windowServices->importEntries = VTMImportEntries{
      [application](QWidget* window) {
        if (AppDelegate* delegate = ShellDelegateOf(application.get())) delegate->importFromOVDECWithWindow(window);
      },
      [application](QWidget* window) {
        if (AppDelegate* delegate = ShellDelegateOf(application.get())) delegate->importFrom1PWithWindow(window);
      },
      [application](QWidget* window) {
        if (AppDelegate* delegate = ShellDelegateOf(application.get())) delegate->importFromCSVWithWindow(window);
      },
  };

  // One set of the shell windows' services: the wizard's, the preferences', the backup list's.
  auto preferences = std::make_shared<VTMPreferencesServices>(application, parts.context);
  windowServices->showBackups = [preferences] { preferences->showBackups(); };
  services.windows = std::make_shared<VTMMainWindowFactory>(preferences, std::move(windowServices), std::move(typing));
  return VTMWindowLayerAutofillViews(panes);
}
