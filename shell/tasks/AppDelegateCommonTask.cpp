// Tasks that several windows start through the application delegate: installing the browser extensions,
// the import choosers and their result alerts, user notifications and their clicks, the Dropbox sign-in,
// and the one-time-code panel and input helper of an item.
#include <QCheckBox>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/AppDelegate.h"
#include "shell/VTMFileSelectModal.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/tasks/ShellProductSite.h"
#include "vault/VTItemKinds.h"

namespace {
constexpr const char* kModule = "AppDelegate+CommonTask";
constexpr const char* kSafariBundleIdentifier = "com.apple.Safari";
// Compared with the leading number of the version string only, so 13.0 passes and 12.9 gets the
// upgrade message instead of the install sheet.
constexpr int kSafariMinimumMajorVersion = 13;
// Size of the text area that holds the import log when the user asks for the details of a result.
const QSize kImportResultTextViewSize(550, 272);

// The picture of the install sheet: the browser's extension list with Orvalo switched on.
QPixmap safariWizardImage(const QPalette& palette) {
  // A new pixmap has undefined contents, so it is cleared first. The area outside the rounded
  // frame then stays transparent and the sheet shows through at the corners.
  QPixmap pixmap(420, 190);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor frame = palette.color(QPalette::Mid);
  painter.setPen(QPen(frame, 1));
  painter.setBrush(palette.color(QPalette::Base));
  // The half-pixel offset puts the centre of the one-pixel pen in the middle of a pixel. The
  // outline runs from 0.5 to 419.5 across and 0.5 to 189.5 down, so it fills whole pixels at the
  // edge and is neither blurred nor cut off.
  painter.drawRoundedRect(QRectF(0.5, 0.5, 419, 189), 8, 8);
  painter.setBrush(palette.color(QPalette::Window));
  painter.drawRoundedRect(QRectF(0.5, 0.5, 419, 30), 8, 8);
  // Three window buttons with centres at x = 16, 34 and 52, vertically centred in the title strip
  // (0.5 + 30 / 2 = 15.5).
  for (int i = 0; i < 3; ++i) {
    painter.setBrush(QColor(i == 0 ? 0xff5f57 : i == 1 ? 0xfebc2e : 0x28c840));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(16 + 18 * i, 15.5), 5, 5);
  }
  painter.setPen(palette.color(QPalette::Text));
  painter.drawText(QRectF(0, 0, 420, 31), Qt::AlignCenter, QStringLiteral("Extensions"));
  const QStringList rows = {QStringLiteral("Orvalo"), QStringLiteral("Another Extension")};
  for (int i = 0; i < rows.size(); ++i) {
    // Rows are 36 high and start 44 apart, so the first covers y 48 to 84 and the second 92 to
    // 128, with a gap of 8.
    const QRectF row(16, 48 + 44.0 * i, 388, 36);
    if (i == 0) {
      painter.setPen(Qt::NoPen);
      // The factor depends on the theme. QColor::lighter() with a factor below 100 darkens, so on
      // a dark base the highlight drops to 60% of its brightness, while on a light base 170
      // brightens it. Either way the row is a tint weaker than the check box, which uses the plain
      // highlight colour.
      painter.setBrush(palette.color(QPalette::Highlight).lighter(palette.color(QPalette::Base).lightness() < 128 ? 60 : 170));
      painter.drawRoundedRect(row, 6, 6);
    }
    // A 16 by 16 box centred vertically in its row. In the first row it spans x 26 to 42 and y 58
    // to 74.
    const QRectF box(row.left() + 10, row.center().y() - 8, 16, 16);
    painter.setPen(QPen(frame, 1));
    painter.setBrush(i == 0 ? palette.color(QPalette::Highlight) : palette.color(QPalette::Base));
    painter.drawRoundedRect(box, 3, 3);
    if (i == 0) {
      QPainterPath tick;
      // The tick is placed relative to the box. In the first row it goes from (29.5, 66) down to
      // (33, 70) and up to (39, 62).
      tick.moveTo(box.left() + 3.5, box.center().y());
      tick.lineTo(box.left() + 7, box.bottom() - 4);
      tick.lineTo(box.right() - 3, box.top() + 4);
      painter.setPen(QPen(Qt::white, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(tick);
    }
    // The pen has to be set again for each row, because the box outline and the tick have left
    // their own colours in the painter.
    painter.setPen(palette.color(QPalette::Text));
    painter.drawText(QRectF(box.right() + 12, row.top(), 300, row.height()), Qt::AlignVCenter, rows[i]);
  }
  return pixmap;
}

// Reads the digits up to the first other character: "13.1.2" gives 13, while an empty string or
// one that starts with a letter gives 0. Reading also stops once the number passes 100000, so a
// long run of digits cannot overflow the int: "1234567" ends as 123456.
int majorVersion(const std::string& version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 100000) break;
  }
  return major;
}

// Whether a window of the list still shows the item; forgets closed ones.
bool showsItem(std::vector<std::pair<std::weak_ptr<VTItem>, QPointer<VTMWindowController>>>& windows,
               const std::shared_ptr<VTItem>& item) {
  // An entry is dropped when its item is gone, its controller or window is gone, or the window is
  // hidden. Pruning before the search means that a closed panel does not keep its item from being
  // opened again.
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [](const auto& entry) {
                                 return entry.first.expired() || !entry.second || !entry.second->window() ||
                                        !entry.second->window()->isVisible();
                               }),
                windows.end());
  // Items are compared by object and not by content, so another object for the same record counts
  // as a different item.
  return std::any_of(windows.begin(), windows.end(),
                     [&item](const auto& entry) { return entry.first.lock() == item; });
}
}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Browser extensions

void AppDelegate::installSafariExtensionWithWindow(QWidget* window) {
  // When no version is reported, "0" stands in for it. That parses to 0, falls below the minimum
  // and leads to the upgrade message.
  const std::string version = services_.workspace->safariVersion().value_or("0");
  QN_log(kModule, "Safari version: %s", version.c_str());
  if (majorVersion(version) < kSafariMinimumMajorVersion) {
    auto sheet = ZNMSheetModal::sheetModalWithTitle(
        tr("Install Safari Extension"), QString(),
        tr("Orvalo only supports Safari 13 and the above versions. Please upgrade Safari first."));
    QNAPresenters::sheets().presentSheet(window, sheet);
    return;
  }
  auto* image = new QLabel;
  image->setObjectName(QStringLiteral("safariWizardImageView"));
  image->setAccessibleName(tr("Please enable Orvalo in the extension list."));
  // The picture is drawn once with the colours of the window the sheet belongs to, or with the
  // application's palette when there is no window.
  const QPixmap pixmap = safariWizardImage(window ? window->palette() : QGuiApplication::palette());
  image->setPixmap(pixmap);
  image->setFixedSize(pixmap.size());
  // The button handler outlives this call, so it holds its own copy of the workspace and does not
  // need the delegate.
  auto workspace = services_.workspace;
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr("Install Safari Extension"), tr("Please enable Orvalo in the extension list."), image,
      tr("Open Safari Settings"), [workspace](ZNMSheetModal&) {
        // The extension's preferences cannot be asked for here; the browser is opened on its own.
        QN_LOG_ERROR(kModule, "The Safari extension preferences are not available on this desktop");
        if (auto safari = workspace->applicationForBundleIdentifier(kSafariBundleIdentifier))
          workspace->openURLWithApplication(std::string(), *safari);
        return true;
      });
  sheet->addButtonWithTitle(tr("Cancel"), nullptr, true);
  QNAPresenters::sheets().presentSheet(window, sheet);
}

// Opens a page of the product site in one particular browser, not in the default one, because the
// extension has to be installed in that browser. The page is appended to the site address, so it
// must begin with a slash. If the browser is not found, the caller's message is shown instead.
void AppDelegate::showExtensionPage(const char* bundleIdentifier, const char* page, const QString& missingMessage,
                                    QWidget* window) {
  if (auto application = services_.workspace->applicationForBundleIdentifier(bundleIdentifier)) {
    services_.workspace->openURLWithApplication(std::string(kShellProductWebSite) + page, *application);
    return;
  }
  VTMShowAlertMessage(window, missingMessage);
}

void AppDelegate::installChromeExtensionWithWindow(QWidget* window) {
  showExtensionPage("com.google.Chrome", "/links/chrome-extension", tr("Chrome isn't installed on this device."),
                    window);
}

void AppDelegate::installEdgeExtensionWithWindow(QWidget* window) {
  // Edge is sent to the same extension page as Chrome; only the application and the message
  // differ.
  showExtensionPage("com.microsoft.edgemac", "/links/chrome-extension",
                    tr("Microsoft Edge isn't installed on this device."), window);
}

void AppDelegate::installFirefoxExtensionWithWindow(QWidget* window) {
  showExtensionPage("org.mozilla.firefox", "/links/firefox-extension", tr("Firefox isn't installed on this device."),
                    window);
}

// ---------------------------------------------------------------------------------------------------------
// Imports

void AppDelegate::showImportOpenPanelWithType(
    const QString& fileExtension, const QString& subtitle, QWidget* window,
    std::function<void(std::optional<std::string> path, bool skipExisting)> completion) {
  const auto alive = lifetime_.weak();
  // The completion handler has to recognise its own modal, which does not exist yet while the
  // handler is being built. This shared slot is filled right after construction. It holds a weak
  // pointer, because a strong one would make the modal own itself through its handler.
  auto self = std::make_shared<std::weak_ptr<VTMFileSelectModal>>();
  auto modal = std::make_shared<VTMFileSelectModal>(
      QStringList{fileExtension}, tr("Import"), subtitle,
      [this, alive, self, completion = std::move(completion)](const std::optional<std::string>& path, bool skip) {
        // Dropped once the sheet's own call has returned (it is still on the stack here), unless a newer
        // chooser took its place.
        if (alive) {
          QTimer::singleShot(0, this, [this, self] {
            // Compares with the modal that scheduled this call. If the completion opened another
            // chooser in the meantime, the member already points to that one and must not be
            // cleared.
            if (importFileSelectModal_ && importFileSelectModal_ == self->lock()) importFileSelectModal_.reset();
          });
        }
        completion(path, skip);
      });
  *self = modal;
  QCheckBox* box = modal->addCheckBoxButton();
  box->setText(tr("Skip existing items"));
  box->setAccessibleName(tr("Skip existing items"));
  // Skipping is the default, so importing the same file again does not add duplicates unless the
  // user clears the box.
  box->setChecked(true);
  // A second chooser replaces the first.
  importFileSelectModal_ = modal;
  modal->showInWindow(window);
}

void AppDelegate::importFromOVDECWithWindow(QWidget* window) {
  // The chooser answers later, when the window may already be destroyed. The QPointer is then null
  // instead of dangling.
  QPointer<QWidget> guardedWindow(window);
  showImportOpenPanelWithType(QStringLiteral("orvaloexport"), tr("Import from an Orvalo Export Format file"), window,
                              [this, guardedWindow](std::optional<std::string> path, bool skip) {
                                if (!path) return;
                                showImportResult(services_.dataManager->importOVDEC(*path, skip), guardedWindow);
                              });
}

void AppDelegate::importFrom1PWithWindow(QWidget* window) {
  QPointer<QWidget> guardedWindow(window);
  showImportOpenPanelWithType(QStringLiteral("1pif"), tr("Import from a 1Password Interchange Format file"), window,
                              [this, guardedWindow](std::optional<std::string> path, bool skip) {
                                // No path means that nothing was chosen, and the import ends
                                // without an alert. Otherwise a folder such as "Export.1pif"
                                // becomes "Export.1pif/data.1pif", while a plain file is used as
                                // it is.
                                if (!path) return;
                                // The format is a folder; its records are in "data.1pif".
                                if (QFileInfo(QString::fromStdString(*path)).isDir()) *path += "/data.1pif";
                                showImportResult(services_.dataManager->import1Password(*path, skip), guardedWindow);
                              });
}

void AppDelegate::importFromCSVWithWindow(QWidget* window) {
  // The importer is an optional service. Without it the command only leaves a line in the log.
  if (!services_.csvImport) {
    QN_LOG_ERROR(kModule, "The CSV import is not available");
    return;
  }
  services_.csvImport(window);
}

void AppDelegate::showImportResult(const ShellDataManager::ImportResult& result, QWidget* window) {
  QNAAlert alert;
  alert.messageText = tr("Import Completed");
  alert.informativeText = QString::fromStdString(result.resultMessage);
  alert.buttonTitles = {tr("OK")};
  // Details is added only when there is a log, and always as the second button. The handler below
  // relies on that order: index 0 is OK and index 1 is Details.
  if (!result.log.empty()) alert.buttonTitles << tr("Details");
  QPointer<QWidget> guardedWindow(window);
  // Copied for the handler, because the result is only borrowed for this call and the alert may be
  // answered after it has returned.
  const QString log = QString::fromStdString(result.log);
  QNAPresenters::alerts().presentAlert(window, alert, [guardedWindow, log](int button) {
    if (button != 1) return;
    auto details = ZNMSheetModal::sheetModalWithTitle(tr("Import Result"), QString(), log, kImportResultTextViewSize,
                                                      tr("OK"), nullptr);
    QNAPresenters::sheets().presentSheet(guardedWindow.data(), details);
  });
}

// ---------------------------------------------------------------------------------------------------------
// User notifications

void AppDelegate::sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                            const std::string& body, const std::string& identifier) {
  // The shorter forms all end in the overload with seven parameters. A delay of 0.0 means the
  // notification is not removed by a timer.
  sendNotificationWithTitle(title, subtitle, body, identifier, std::nullopt, std::nullopt, 0.0);
}

void AppDelegate::sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                            const std::string& body, const std::string& identifier,
                                            double autoDismissAfter) {
  sendNotificationWithTitle(title, subtitle, body, identifier, std::nullopt, std::nullopt, autoDismissAfter);
}

void AppDelegate::sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                            const std::string& body, const std::string& identifier,
                                            const std::optional<std::string>& actionButtonTitle,
                                            const std::optional<std::string>& actionIdentifier) {
  sendNotificationWithTitle(title, subtitle, body, identifier, actionButtonTitle, actionIdentifier, 0.0);
}

void AppDelegate::sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                            const std::string& body, const std::string& identifier,
                                            const std::optional<std::string>& actionButtonTitle,
                                            const std::optional<std::string>& actionIdentifier,
                                            double autoDismissAfter) {
  // The last field, the button title, stays empty here. It is filled in on the main thread, where
  // the category map is consulted.
  ShellNotificationRequest request{title, subtitle.value_or(""), body, identifier, actionIdentifier, std::nullopt};
  // Callable from any thread: the work happens on the main thread.
  orv::runOnMain(lifetime_.weak(), [this, request, actionButtonTitle, autoDismissAfter]() mutable {
    if (request.categoryIdentifier) {
      // One category per action identifier, made the first time it is used.
      const std::string& category = *request.categoryIdentifier;
      // The first title registered for a category wins. If "update" is first sent with "Install"
      // and later with "Restart", the later notification still shows "Install".
      if (notificationCategoryMap_.find(category) == notificationCategoryMap_.end())
        notificationCategoryMap_[category] = actionButtonTitle.value_or("");
      request.actionButtonTitle = notificationCategoryMap_[category];
    }
    services_.notifications->deliver(request);
    if (autoDismissAfter > 0) {
      // The timer captures the notification service and the identifier instead of the delegate, so
      // the removal does not depend on the delegate still existing.
      services_.process->after(autoDismissAfter, [notifications = services_.notifications,
                                                  identifier = request.identifier] {
        notifications->removeDelivered(identifier);
      });
    }
  });
}

void AppDelegate::didReceiveNotificationResponse(const std::string& identifier,
                                                 const std::optional<std::string>& categoryIdentifier,
                                                 const std::string& actionKey) {
  (void)identifier;
  // Notifications sent without an action identifier have no category, so clicking them does
  // nothing here.
  if (!categoryIdentifier) return;
  // For a notification of category "update", a click on its body arrives as the default action and
  // is turned into "update", just as if its button had been pressed. Any other key, or a category
  // that was never registered, is passed on unchanged.
  std::string action = actionKey;
  // A click on the notification itself counts as the category's action.
  if (actionKey == kShellNotificationDefaultAction &&
      notificationCategoryMap_.find(*categoryIdentifier) != notificationCategoryMap_.end())
    action = *categoryIdentifier;
  handleNotificationAction(action);
}

void AppDelegate::handleNotificationAction(const std::string& actionIdentifier) {
  orv::runOnMain(lifetime_.weak(), [this, actionIdentifier] {
    // "update" is the only action with an effect. The flag is set before the check starts, so it
    // already holds while the check runs.
    if (actionIdentifier != "update") return;
    readyToShowUpdate_ = true;
    checkForUpdates();
  });
}

// ---------------------------------------------------------------------------------------------------------
// Dropbox sign-in

void AppDelegate::setPendingDropboxSignIn(std::function<void(bool signedIn)> handler) {
  // One sign-in can be pending at a time; a new handler takes the place of the one before it.
  dropboxHandler_ = std::move(handler);
}

void AppDelegate::finishDropboxSignIn(bool signedIn) {
  // The handler is taken out and the member cleared before the call. A handler that starts another
  // sign-in can therefore store a new one without it being wiped afterwards, and a second finish
  // finds nothing to call. The explicit reset is needed because a moved-from std::function has an
  // unspecified state.
  if (auto handler = std::move(dropboxHandler_)) {
    dropboxHandler_ = nullptr;
    handler(signedIn);
  }
}

void AppDelegate::requestDropboxTokenWithViewController(QWidget* window, std::function<void(bool)> handler) {
  (void)window;
  // The redirect through the "orvalo" URL answers the last handler (handleURL).
  setPendingDropboxSignIn(std::move(handler));
  // The handler is stored before this point, so a failed start can be reported through the same
  // path as a finished sign-in. In that case the handler runs with false before this method
  // returns.
  const auto url = services_.dropbox->beginSignIn();
  if (!url) {
    QN_LOG_ERROR(kModule, "The Dropbox sign-in could not start");
    finishDropboxSignIn(false);
    return;
  }
  services_.workspace->openURL(*url);
}

// ---------------------------------------------------------------------------------------------------------
// The one-time-code panel and the input helper

void AppDelegate::showOTPInputHelperWindowForItem(const std::shared_ptr<VTItem>& item) {
  auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
  // Only login items with a one-time-code URL get a panel. A null item or one of another kind
  // fails the cast and ends here too.
  if (!login || !login->otpURL() || login->otpURL()->empty()) return;
  if (showsItem(otpWindows_, item)) return;
  VTMWindowController* panel = services_.windows->makeOTPInputWindow(item);
  if (!panel || !panel->window()) return;
  QWidget* window = panel->window();
  // The window takes its final size before it is placed, since a later resize could move its edges
  // away from the chosen spot.
  window->adjustSize();
  VTMPlaceWindowBesidePointer(window);
  // The list holds the item weakly and the controller through a QPointer, so an entry keeps
  // neither alive and showsItem() can tell when either has gone.
  otpWindows_.emplace_back(item, panel);
  panel->showAndHoldReference();
}

void AppDelegate::showInputHelperForItem(const std::shared_ptr<VTItem>& item, QWidget* parentWindow) {
  if (!item || showsItem(inputHelperWindows_, item)) return;
  // The policy is read once. The same copy decides which verification is asked for and, after it,
  // whether the helper opens with its fields revealed.
  const ShellSecurityPolicy policy = services_.sensitiveSettings->securityPolicyForLevel(item->securityLevel());
  QPointer<QWidget> guardedParent(parentWindow);
  // Held weakly, so a verification that is still waiting does not keep the item alive. If the item
  // goes away meanwhile, no helper is opened.
  std::weak_ptr<VTItem> weakItem = item;
  const auto alive = lifetime_.weak();
  performVerificationActionWithMethod(
      policy.sensitiveFieldsVerification,
      [this, alive, weakItem, guardedParent, policy](bool verified) {
        auto shown = weakItem.lock();
        // The check for an open helper is repeated because verification may take a while. Two
        // requests for one item can both pass the first check, and the second to finish must not
        // open another window.
        if (!verified || !alive || !shown || showsItem(inputHelperWindows_, shown)) return;
        VTMWindowController* helper = services_.windows->makeInputHelperWindow(shown, !policy.revealedByDefault);
        if (!helper) return;
        inputHelperWindows_.emplace_back(shown, helper);
        helper->showAndHoldReference();
        // With a remembered application, focus goes back to it and the parent window is closed, so
        // the user can fill in the fields there with the helper beside them. Without one, the
        // parent stays open.
        if (previousFrontmost_) {
          services_.workspace->activateApplication(*previousFrontmost_);
          if (guardedParent) guardedParent->close();
        }
      },
      parentWindow);
}
