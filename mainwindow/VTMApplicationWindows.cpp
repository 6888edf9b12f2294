/*
 * Connects the concrete window classes to the shell, which reaches them through a factory and
 * callbacks. VTMInstallApplicationWindows does the wiring: it builds one set of pane services,
 * adds the callbacks that need the application, builds the main window services on top, and stores
 * the window factory in the shell's services. The autofill views it returns use the same pane
 * services. VTMPrepareUnlockedWindow is a separate path that queues small warm-up steps on the
 * event loop, so fonts, images and item panes are ready before they are needed.
 */
#include "mainwindow/VTMApplicationWindows.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "autofill/VTBrowserHelper.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/editors/VTMRegisterItemEditors.h"
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconView.h"
#include "mainwindow/list/VTItemCell.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "manager/VTDataManager.h"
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
  // Becomes null if the window is deleted elsewhere; the forwarding methods then do nothing and
  // the destructor deletes nothing.
  QPointer<VTMainWindowController> controller;
};

VTMShellMainWindow::VTMShellMainWindow(VTMainWindowController* controller) : holder_(std::make_unique<Holder>()) {
  holder_->controller = controller;
}

VTMShellMainWindow::~VTMShellMainWindow() { delete holder_->controller.data(); }

// The controller is itself the widget, so it serves as the window.
QWidget* VTMShellMainWindow::window() { return holder_->controller; }

VTMainWindowController* VTMShellMainWindow::controller() const { return holder_->controller; }

void VTMShellMainWindow::chooseFirstResponder() {
  if (holder_->controller) holder_->controller->chooseFirstResponder();
}

void VTMShellMainWindow::showItem(const std::string& itemUUID) {
  VTMainWindowController* controller = holder_->controller;
  if (!controller || !controller->store()) return;
  // The UUID is looked up in the vault this window shows; one that is not found there leaves the
  // window as it is.
  if (auto item = controller->store()->itemWithUUID(itemUUID)) controller->showItem(item);
}

void VTMShellMainWindow::searchWithText(const std::string& text) {
  if (holder_->controller) holder_->controller->searchWithText(QString::fromStdString(text));
}

void VTMShellMainWindow::performFindPanelAction() {
  if (holder_->controller) holder_->controller->performFindPanelAction();
}

void VTMShellMainWindow::showGeneratePasswordModalWithPageURL(const std::optional<std::string>& pageURL) {
  if (holder_->controller) holder_->controller->showGeneratePasswordModalWithPageURL(pageURL);
}

// The preferences services fill two of the base's parameters, so they are copied into both places
// and not moved.
VTMMainWindowFactory::VTMMainWindowFactory(std::shared_ptr<VTMPreferencesServices> services,
                                           std::shared_ptr<VTMMainWindowServices> windowServices,
                                           VTMKeyboardTyping typing)
    : VTMWizardWindowFactory(services, std::move(typing), services), windowServices_(std::move(windowServices)) {}

std::unique_ptr<ShellMainWindow> VTMMainWindowFactory::makeMainWindow() {
  // The store is asked for at each call, so a window opens on the vault that is current at that
  // moment. An unset callback counts as no vault, and callers must be ready for a null result.
  auto store = windowServices_->currentStore ? windowServices_->currentStore() : nullptr;
  if (!store) {
    QN_log(kModule, "No vault for the main window");
    return nullptr;
  }
  // The wrapper takes ownership of the new controller and deletes it in its destructor.
  return std::make_unique<VTMShellMainWindow>(new VTMainWindowController(store, windowServices_));
}

QWidget* VTMMainWindowFactory::makeBackupWindow(const std::string& path) {
  return VTMainWindowController::initWithOvbackup(path, windowServices_);
}

VTMAutofillViews VTMWindowLayerAutofillViews(std::shared_ptr<VTMPaneServices> panes) {
  VTMAutofillViews autofill;
  // Copies the icon source as it is now; replacing panes->itemIcons later does not affect views
  // made through this callback.
  autofill.makeItemIconView = [icons = panes->itemIcons](QWidget* parent) -> QWidget* {
    return new VTItemIconView(icons, parent);
  };
  autofill.configureLoginIcon = [](QWidget* view, const std::optional<std::string>& domain, const std::string& title) {
    // A widget of another class is ignored. The login class is passed explicitly because there is
    // only a domain and a title here, no item to take it from.
    if (auto* icon = qobject_cast<VTItemIconView*>(view)) icon->configureWithDomain(domain, title, &VTLoginItem::classInfo());
  };
  autofill.makePickerCell = [panes](QObject* parent, std::function<void(int)> extendClicked) -> QAbstractItemDelegate* {
    // The callback holds the pane services by shared pointer, so they live at least as long as the
    // callback does.
    return new VTItemCellBrowser(panes, parent, std::move(extendClicked));
  };
  return autofill;
}

std::shared_ptr<VTMPaneServices> VTMWindowLayerPaneServices(std::shared_ptr<const ShellContext> context,
                                                            std::shared_ptr<ShellDelegateLink> application) {
  auto panes = std::make_shared<VTMPaneServices>(VTMDefaultPaneServices(std::move(context), std::move(application)));
  // Captures the icons and not panes: a callback stored inside panes that also held panes would be
  // a reference cycle, and the services would never be freed.
  panes->makeItemIconView = [icons = panes->itemIcons](QWidget* parent) -> QWidget* {
    return new VTItemIconView(icons, parent);
  };
  panes->configureItemIconView = [](QWidget* view, const std::shared_ptr<VTItem>& item) {
    if (auto* icon = qobject_cast<VTItemIconView*>(view)) icon->configureWithItem(item);
  };
  panes->convertPasswordToLogin = [](const std::shared_ptr<VTItem>& item, QWidget* window) {
    // The given widget may be any child, so its top-level window is looked up first. Nothing
    // happens unless that is a main window and the item is a password item.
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

// The image folders of the libraries, registered here too so they can be listed before their first use.
static void registerImageResources() {
  // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this function is static at
  // file level and not in the unnamed namespace below.
  Q_INIT_RESOURCE(sidebar);
  Q_INIT_RESOURCE(list);
  Q_INIT_RESOURCE(fields);
}

namespace {

// The images of a folder in one appearance: a dark variant ("name-dark", "name-dark.svg") in place of its
// light one.
QStringList imagesInAppearance(const QString& folder, bool dark) {
  const QDir dir(folder);
  const QStringList names = dir.entryList(QDir::Files);
  // Only ".svg" is cut off, so "lock.svg" and "lock-dark.svg" become "lock" and "lock-dark"; any
  // other name is its own stem.
  const auto stem = [](const QString& name) { return name.endsWith(QStringLiteral(".svg")) ? name.chopped(4) : name; };
  const QString darkSuffix = QStringLiteral("-dark");
  QStringList stems;
  for (const QString& name : names) stems << stem(name);
  QStringList paths;
  for (const QString& name : names) {
    const bool darkVariant = stem(name).endsWith(darkSuffix);
    const bool hasDark = !darkVariant && stems.contains(stem(name) + darkSuffix);
    // With a.svg, a-dark.svg and b.svg, dark gives a-dark.svg and b.svg, since b has no dark
    // variant, while light gives a.svg and b.svg.
    if (dark ? (darkVariant || !hasDark) : !darkVariant) paths << dir.filePath(name);
  }
  return paths;
}

// Each step is queued after the ones before it, so the loop turns (and the unlock view animates) between them.
void runSteps(std::shared_ptr<std::vector<std::function<void()>>> steps, std::size_t next) {
  if (next >= steps->size()) return;
  // The shared list is captured by value, so it lives until the last step has run. With qApp as
  // the context, a pending step is dropped if the application object goes. The following step is
  // queued only after this one returns.
  QTimer::singleShot(0, qApp, [steps, next] {
    (*steps)[next]();
    runSteps(steps, next + 1);
  });
}

}  // namespace

void VTMPrepareUnlockedWindow() {
  // Has to come before the folders are listed below, or they could appear empty.
  registerImageResources();
  auto steps = std::make_shared<std::vector<std::function<void()>>>();
  // The faces of the application's font, at the list rows' smaller size too, and the fixed-pitch font of the
  // field values, in the weights the window draws with: drawing a line of text loads the face and keeps its
  // glyphs.
  for (QFont font : {QApplication::font(), VTItemCell::smallFont(QApplication::font()),
                     QFontDatabase::systemFont(QFontDatabase::FixedFont)}) {
    for (const QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
      // The step captures the font by value, so changing the weight on the next turn does not
      // alter steps already queued. Three fonts in four weights make 12 steps.
      font.setWeight(weight);
      steps->push_back([font] {
        // The pixels are never read; the image exists only to give the painter something to draw
        // on. The painter is declared after it and so is destroyed first, as Qt requires.
        QImage scratch(256, 32, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&scratch);
        painter.setFont(font);
        painter.drawText(0, 24, QStringLiteral("Orvalo abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
      });
    }
  }
  // Read once, when the steps are built, so the images of one appearance are loaded and not both
  // sets.
  const bool dark = QNIsCurrentAppearanceDark();
  for (const char* folder : {":/sidebar", ":/list", ":/fields"})
    for (const QString& path : imagesInAppearance(QString::fromLatin1(folder), dark))
      steps->push_back([path] { QNACachedIcon(path); });
  steps->push_back([] { VTMItemListController::prepareNoDataImages(); });
  // The list finds each row's favicon file by a digest of its domain: the first digest of a process loads the
  // crypto library's configuration and providers.
  steps->push_back([] { (void)VTFavicon::sharedInstance().filePathForDomain(VTFavicon::kBundleSharedSite); });
  // Each locked vault window's item pane, made ahead with its rows.
  steps->push_back([] {
    // The windows are listed when the step runs, not when it is queued, so one opened or closed in
    // between is handled correctly.
    for (QWidget* window : QApplication::topLevelWidgets())
      if (auto* vault = qobject_cast<VTMainWindowController*>(window)) vault->prepareItemPane();
  });
  // Nothing has been drawn or loaded up to here except the resource registration; the function
  // returns at once and the steps run from the event loop.
  runSteps(std::move(steps), 0);
}

VTMAutofillViews VTMInstallApplicationWindows(ShellServices& services, const VTMApplicationWiring& wiring,
                                  VTMKeyboardTyping typing) {
  // Runs first, so the favicon folder is set and the editors are registered before any window can
  // be made.
  VTMInstallWindowLayer();

  std::shared_ptr<ShellDelegateLink> application = wiring.application;
  auto panes = VTMWindowLayerPaneServices(wiring.context, application);
  panes->previewFile = [application](const std::string& path, QWidget* sourceView) {
    // The callback keeps the link and not the delegate, and looks the delegate up on each call.
    // When there is none, the request is dropped; the callbacks below work the same way.
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->setPreviewPanelItemPath(path, sourceView);
  };
  panes->showInputHelper = [application](const std::shared_ptr<VTItem>& item, QWidget* window) {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->showInputHelperForItem(item, window);
  };
  // "Fill to" the browser the user came from, through the bridge the delegate starts.
  VTMJoinPaneServicesToBridge(*panes, [] { return VTBrowserHelper::sharedInstance(); });
  // The pane services get their callbacks above, before the main window services are built on
  // them.
  auto windowServices = VTMDefaultMainWindowServices(wiring.context, wiring.application, panes);

  // The CSV import sheet on the open vault, kept by the window it is shown on.
  services.csvImport = [manager = wiring.context->manager](QWidget* window) {
    // Without a window the application object owns the sheet. Both branches are cast because the
    // conditional operator needs one common type.
    QObject* owner = window ? static_cast<QObject*>(window) : static_cast<QObject*>(qApp);
    // The store is fetched through a callback, so the sheet asks for the current vault when it
    // needs it and does not hold the one open when it was made.
    auto* sheet = new VTMCSVImport([manager] { return manager()->currentStore(); }, owner);
    sheet->showInWindow(window);
  };

  // The entries are matched to the fields of VTMImportEntries by position, so their order must
  // follow that declaration.
  windowServices->importEntries = VTMImportEntries{
      [application](QWidget* window) {
        if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->importFromOVDECWithWindow(window);
      },
      [application](QWidget* window) {
        if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->importFrom1PWithWindow(window);
      },
      [application](QWidget* window) {
        if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->importFromCSVWithWindow(window);
      },
  };

  // One set of the shell windows' services: the wizard's, the preferences', the backup list's.
  auto preferences = std::make_shared<VTMPreferencesServices>(application, wiring.context);
  // Set before the next statement moves windowServices away, after which the local pointer is
  // null. The callback and the factory share one preferences object.
  windowServices->showBackups = [preferences] { preferences->showBackups(); };
  services.windows = std::make_shared<VTMMainWindowFactory>(preferences, std::move(windowServices), std::move(typing));
  // Built from the same panes as the main window, so both draw on one icon source.
  return VTMWindowLayerAutofillViews(panes);
}
