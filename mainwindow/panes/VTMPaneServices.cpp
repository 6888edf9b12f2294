/*
 * Builds the set of callbacks the item panes use to reach the rest of the application, and answers
 * the security policy of an item. Entries that need the application hold the delegate link and
 * look the delegate up when called, so they follow whatever the link points at by then. The
 * browser fill starts out refused and goes live once a bridge is joined to the same set, which has
 * to happen after the defaults are made. The entry that makes the icon view and the one that fills
 * it belong together, because filling recognises the private label class and nothing else.
 */
#include "mainwindow/panes/VTMPaneServices.h"

#include <QDesktopServices>
#include <QPainter>
#include <QLabel>
#include <QUrl>

#include "autofill/VTBrowserHelper.h"
#include "kit/QNLogger.h"
#include "mainwindow/editors/VTMPasswordHistoryViewController.h"
#include "mainwindow/icons/VTFavicon.h"
#include "mainwindow/icons/VTItemIconServices.h"
#include "mainwindow/icons/VTLocalResourceCache.h"
#include "shell/ShellDelegateLink.h"
#include "vault/VTItem.h"
#include "vault/VTItemKinds.h"
#include "vault/VTSensitiveSettings.h"

namespace {

// The icon of the header until the item icon view takes its place: the item's first letter on a disc.
class PaneIconLabel : public QLabel {
 public:
  explicit PaneIconLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("itemIconView"));
    setFixedSize(48, 48);
  }
  void setItem(const std::shared_ptr<VTItem>& item) {
    const QString title = item && item->title() ? QString::fromStdString(*item->title()) : QString();
    // A missing item, a missing title and an empty title end alike in "?"; a title such as "mail"
    // shows "M".
    letter_ = title.isEmpty() ? QStringLiteral("?") : title.left(1).toUpper();
    setAccessibleName(title);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x0c, 0x7a, 0xff));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 10, 10);
    QFont big = font();
    big.setPixelSize(24);
    big.setBold(true);
    painter.setFont(big);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, letter_);
  }

 private:
  QString letter_;
};

}  // namespace

VTMPaneServices VTMDefaultPaneServices(std::shared_ptr<const ShellContext> context,
                                       std::shared_ptr<ShellDelegateLink> application) {
  VTMPaneServices services;
  services.context = context;
  services.verify = [application](VTVerificationMethod method, std::function<void(bool)> completion, QWidget* window) {
    // Handled before the delegate is looked up, so an action that needs no verification goes
    // through even without an application. The completion runs inside this call, so the caller
    // must be ready for it before verify returns.
    if (method == VTVerificationMethod::none) {
      completion(true);
      return;
    }
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) {
      delegate->performVerificationActionWithMethod(method, std::move(completion), window);
      return;
    }
    QN_log("VTItemDetailViewController", "no application to verify with");
    // The completion is answered here too, so a caller waiting on it learns of the refusal instead
    // of hearing nothing.
    completion(false);
  };
  // The context is dereferenced without a test, so it must not be null by the time a policy is
  // asked for. The captured pointer keeps it alive as long as the entry exists.
  services.securityPolicy = [context](std::int32_t level) {
    return context->sensitiveSettings()->securityPolicyForLevel(level);
  };
  services.previewFile = [](const std::string& path, QWidget*) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  };
  services.openFile = [](const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  };
  services.showInputHelper = [](const std::shared_ptr<VTItem>&, QWidget*) {
    QN_log("VTItemDetailViewController", "the input helper is not available");
  };
  services.canFillLoginToActiveBrowser = [] { return false; };
  services.fillActiveBrowser = [](const std::shared_ptr<VTItem>&) {};
  services.previousFrontmostApplicationName = [application]() -> std::optional<QString> {
    // No delegate and no previous application give the same empty answer.
    if (ShellApplication* delegate = ShellApplicationOf(application.get()))
      if (const auto& app = delegate->previousFrontmostApplication())
        return QString::fromStdString(app->localizedName);
    return std::nullopt;
  };
  services.activatePreviousFrontmostApplication = [application] {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->activatePreviousFrontmostApplication();
  };
  services.showPasswordHistory = [](const std::shared_ptr<VTItem>& item, QWidget* window) {
    VTMShowPasswordHistorySheet(item, window);
  };
  services.convertPasswordToLogin = [](const std::shared_ptr<VTItem>&, QWidget*) {
    QN_log("VTItemDetailViewController", "converting a password into a login is not available");
  };
  services.showSecuritySettings = [application] {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) {
      delegate->showPreferencesWindow();
      delegate->switchPreferencesWindowTo("security");
    }
  };
  services.now = [] { return std::chrono::system_clock::now(); };
  services.itemIcons =
      std::make_shared<VTItemIconServices>(context, VTFavicon::sharedInstance(), VTLocalResourceCache::sharedInstance());
  services.makeItemIconView = [](QWidget* parent) -> QWidget* { return new PaneIconLabel(parent); };
  services.configureItemIconView = [](QWidget* view, const std::shared_ptr<VTItem>& item) {
    // The cast makes this a no-op for a null view or one of another class, so whoever replaces
    // makeItemIconView must replace this entry as well.
    if (auto* label = dynamic_cast<PaneIconLabel*>(view)) label->setItem(item);
  };
  return services;
}

void VTMJoinPaneServicesToBridge(VTMPaneServices& services, std::function<std::shared_ptr<VTBrowserHelper>()> bridge) {
  // Overwrites the entry in place. The bridge function is asked anew at each call, so a helper
  // that appears or goes away later is noticed without joining again.
  services.canFillLoginToActiveBrowser = [bridge] {
    auto helper = bridge ? bridge() : nullptr;
    return helper && helper->canFillLoginToActiveBrowser();
  };
  services.fillActiveBrowser = [bridge](const std::shared_ptr<VTItem>& item) {
    auto helper = bridge ? bridge() : nullptr;
    // An item that is not a login gives a null cast and nothing is filled.
    if (auto login = std::dynamic_pointer_cast<VTLoginItem>(item); helper && login) helper->fillActiveBrowserWithItem(login);
  };
}

VTItemSecurityPolicy VTMPolicyForItem(const VTMPaneServices* services, const VTItem& item) {
  // A null set, an unset entry and a level without a stored policy fall through to the strict
  // answer below, so a lookup that fails does not loosen the protection of an item.
  if (services && services->securityPolicy)
    if (auto policy = services->securityPolicy(item.securityLevel())) return *policy;
  return VTItemSecurityPolicy(false, VTVerificationMethod::masterPassword, false);
}
