// Small duties of the application delegate: locking the vault after a time of idleness, checking the
// update feed (installing is left to the package manager), handing exceptions to the crash reporter,
// opening the product's web pages, and previewing a decrypted attachment.
#include <QAction>
#include <QMenu>

#include <filesystem>
#include <system_error>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "shell/AppDelegate.h"
#include "shell/tasks/ShellProductSite.h"
#include "shell/tasks/ShellUpdateFeed.h"
#include "shell/tasks/VTMPreviewWindow.h"

namespace {
constexpr const char* kModule = "AppDelegate";
// A one-minute limit checked once a minute could lock almost a minute late, so that limit is
// checked every 10 seconds and locks after roughly 60 to 70 idle seconds. Longer limits use the
// 60-second interval below.
constexpr double kShortIdleCheckInterval = 10.0;
constexpr double kIdleCheckInterval = 60.0;
constexpr double kUpdateCheckInterval = 86400.0;
// Group defaults of the settings object (their storage names).
constexpr const char* kAutomaticallyUpdateKey = "AutomaticallyUpdate";
constexpr const char* kIncludeBetaBuildsKey = "IncludeBetaBuilds";
// The version the user chose to skip (standard defaults, the updater's own).
constexpr const char* kSkippedVersionKey = "UpdaterSkippedVersion";

// Removes a regular file (never a folder); a failure is ignored.
void removeDecryptedFile(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link at this path is left in place, as is
  // a missing file. The error_code overloads report failure without throwing.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error)))
    std::filesystem::remove(path, error);
}
}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Idle auto-lock

void AppDelegate::setupIdleTimer() {
  services_.idleSource->setupIdleTimer();
  // Callbacks already queued are not cancelled; they carry the old number and drop out when they
  // compare it. A repeated call therefore leaves one chain of checks running, not two.
  ++autoLockGeneration_;  // stops the previous timer
  autoLockInterval_.reset();
  const std::int64_t minutes = services_.sensitiveSettings->autoLockMinutes();
  // Below 1 means no auto-lock: the interval stays empty and nothing is scheduled, so turning it
  // on later takes another call of this method.
  if (minutes < 1) return;
  autoLockInterval_ = minutes == 1 ? kShortIdleCheckInterval : kIdleCheckInterval;
  scheduleAutoLockCheck(autoLockGeneration_);
}

void AppDelegate::scheduleAutoLockCheck(std::uint64_t generation) {
  if (!autoLockInterval_) return;
  services_.process->after(*autoLockInterval_, [this, generation, alive = lifetime_.weak()] {
    // The lifetime token is tested first because reading autoLockGeneration_ already needs a
    // living delegate.
    if (!alive || generation != autoLockGeneration_) return;
    checkIdleTimer();
    scheduleAutoLockCheck(generation);
  });
}

void AppDelegate::checkIdleTimer() {
  if (storeState() != kShellStoreUnlocked) return;
  // The limit is read again at each check, so a new number of minutes counts at once, while the
  // checking interval stays as setupIdleTimer() chose it.
  const std::int64_t minutes = services_.sensitiveSettings->autoLockMinutes();
  if (minutes < 1) return;
  const std::optional<double> idle = services_.idleSource->secondsSinceLastInput();
  // Idleness must exceed the limit: with 5 minutes, 300.0 seconds keeps the vault open and 300.5
  // locks it. An unknown idle time never locks.
  if (!idle || *idle <= static_cast<double>(minutes) * 60.0) return;
  QN_log(kModule, "Idle auto lock");
  services_.unlocker->softLockStore();
}

// ---------------------------------------------------------------------------------------------------------
// Updates

void AppDelegate::setupUpdater() {
  services_.updater->setupUpdater();
  // Set before the check below, whose answer reads it: while it is true, an update that is found
  // is shown as an alert instead of a notification.
  startupUpdateChecking_ = true;
  const bool automatic = services_.groupDefaults->boolForKey(kAutomaticallyUpdateKey);
  QN_log(kModule, "automaticallyUpdate: %d", automatic ? 1 : 0);
  if (automatic) {
    checkForUpdatesInBackground();
    updateTimerRunning_ = true;
    // Raising the generation retires an earlier chain, as with the auto-lock. The first check has
    // just been started above, so the next one is due 86400 seconds, or one day, later.
    scheduleUpdateCheck(++updateGeneration_);
  }
  // Called only so that the action exists from now on; helpMenu() later picks up the same one.
  checkForUpdatesMenuItem();
}

void AppDelegate::scheduleUpdateCheck(std::uint64_t generation) {
  services_.process->after(kUpdateCheckInterval, [this, generation, alive = lifetime_.weak()] {
    if (!alive || generation != updateGeneration_) return;
    QN_log(kModule, "Check updates");
    checkForUpdatesInBackground();
    scheduleUpdateCheck(generation);
  });
}

std::string AppDelegate::updaterFeedURLString() {
  // The beta setting is read for each fetch, so a change applies from the next check without
  // restarting the timer.
  return services_.updater->feedURL(services_.groupDefaults->boolForKey(kIncludeBetaBuildsKey));
}

// The quiet check: failures and "nothing new" reach only the log or the flags. checkForUpdates()
// follows the same steps but tells the user each outcome.
void AppDelegate::checkForUpdatesInBackground() {
  // The answer comes on another thread, possibly after the delegate is gone.
  services_.updater->fetchFeed(updaterFeedURLString(), [this, alive = lifetime_.weak()](
                                                           std::optional<std::string> body,
                                                           std::optional<std::string> error) {
    orv::runOnMain(alive, [this, body = std::move(body), error = std::move(error)] {
      std::string reason = error.value_or("");
      std::optional<ShellUpdateInfo> update;
      if (body) {
        // A body that does not parse is handled like a failed fetch, with the parser's message as
        // the reason.
        if (auto parsed = shell_update_feed::parseFeed(*body)) update = std::move(*parsed);
        else reason = parsed.error().localizedDescription;
      }
      if (!update) {
        // A failed scheduled check is only logged.
        QN_LOG_ERROR(kModule, ("Update check failed: " + reason).c_str());
        // startupUpdateChecking_ is left as it is, so after a failure at startup the next check
        // that finds an update still shows the alert.
        return;
      }
      const auto order = shell_update_feed::compareVersions(update->version, services_.updater->currentVersion());
      const auto skipped = services_.standardDefaults->stringForKey(kSkippedVersionKey);
      // Versions that cannot be compared count as not newer. A skipped version is matched by exact
      // text: after skipping 210, a feed offering 210 stays quiet and one offering 211 is shown.
      // readyToShowUpdate_ lifts the skip.
      if (!order || *order <= 0 || (skipped && *skipped == update->version && !readyToShowUpdate_)) {
        updaterDidNotFindUpdate();
        return;
      }
      if (updaterShouldShowUpdateAlertForScheduledUpdate(*update)) presentUpdateAlert(*update);
    });
  });
}

// The check the user asks for. It does not consult the skipped version, so a version skipped
// earlier is offered again here.
void AppDelegate::checkForUpdates() {
  QN_log(kModule, "Check for updates");
  // The answer comes on another thread, possibly after the delegate is gone.
  services_.updater->fetchFeed(updaterFeedURLString(), [this, alive = lifetime_.weak()](
                                                           std::optional<std::string> body,
                                                           std::optional<std::string> error) {
    orv::runOnMain(alive, [this, body = std::move(body), error = std::move(error)] {
      std::string reason = error.value_or("");
      std::optional<ShellUpdateInfo> update;
      if (body) {
        if (auto parsed = shell_update_feed::parseFeed(*body)) update = std::move(*parsed);
        else reason = parsed.error().localizedDescription;
      }
      const std::string current = services_.updater->currentVersion();
      QNAAlert alert;
      alert.style = QNAAlert::Style::Informational;
      if (!update) {
        QN_LOG_ERROR(kModule, ("Update check failed: " + reason).c_str());
        alert.style = QNAAlert::Style::Warning;
        alert.messageText = tr("Update Error!");
        alert.informativeText = tr("An error occurred in retrieving update information. Please try again later.");
        QNAPresenters::alerts().presentAlert(nullptr, alert, [](int) {});
        return;
      }
      const auto order = shell_update_feed::compareVersions(update->version, current);
      if (!order || *order <= 0) {
        // Also ends the startup phase, so an update found later by the timer arrives as a
        // notification.
        updaterDidNotFindUpdate();
        alert.messageText = tr("You’re up-to-date!");
        alert.informativeText =
            tr("Orvalo %1 is currently the newest version available.").arg(QString::fromStdString(current));
        QNAPresenters::alerts().presentAlert(nullptr, alert, [](int) {});
        return;
      }
      presentUpdateAlert(*update);
    });
  });
}

void AppDelegate::presentUpdateAlert(const ShellUpdateInfo& update) {
  note("updater.showUpdateAlert " + update.version);
  QNAAlert alert;
  alert.style = QNAAlert::Style::Informational;
  alert.messageText = tr("A new version of Orvalo is available!");
  QString text = tr("Orvalo %1 (%2) is now available—you have %3. Install it with your system’s package manager.")
                     .arg(QString::fromStdString(update.displayVersion), QString::fromStdString(update.version),
                          QString::fromStdString(services_.updater->currentVersion()));
  if (!update.releaseNotes.empty()) text += QStringLiteral("\n\n") + QString::fromStdString(update.releaseNotes);
  alert.informativeText = text;
  alert.buttonTitles = {tr("OK"), tr("Skip This Version")};
  QNAPresenters::alerts().presentAlert(nullptr, alert, [this, update, alive = lifetime_.weak()](int button) {
    // Buttons are numbered in the order of buttonTitles, so 1 is "Skip This Version"; reordering
    // the titles would change what gets stored. The update is captured by value because the alert
    // may be answered after this method has returned.
    if (alive && button == 1) updaterUserDidSkipThisVersion(update);
  });
}

// Decides between the alert (true) and a notification (false). The order matters: an update the
// user is ready to see is shown without using up the one startup alert.
bool AppDelegate::updaterShouldShowUpdateAlertForScheduledUpdate(const ShellUpdateInfo& update) {
  if (readyToShowUpdate_) {
    QN_log(kModule, "_readyToShowUpdate: YES");
    return true;
  }
  if (startupUpdateChecking_) {
    QN_log(kModule, "_startupUpdateChecking: YES");
    startupUpdateChecking_ = false;
    return true;
  }
  QN_log(kModule, "Send update notification");
  // With display version 2.1 and version 210 the text reads "Version 2.1(210) is ready to
  // install."
  sendNotificationWithTitle("Update Available",
                            tr("Version %1(%2) is ready to install.")
                                .arg(QString::fromStdString(update.displayVersion), QString::fromStdString(update.version))
                                .toStdString(),
                            "Click to show details.", "update", std::string("Update"), std::string("update"));
  return false;
}

void AppDelegate::updaterUserDidSkipThisVersion(const ShellUpdateInfo& update) {
  readyToShowUpdate_ = false;
  services_.standardDefaults->setString(kSkippedVersionKey, update.version);
}

void AppDelegate::updaterDidNotFindUpdate() { startupUpdateChecking_ = false; }

// ---------------------------------------------------------------------------------------------------------
// Crash reports

void AppDelegate::reportException(const std::string& description) {
  if (services_.crashReporter->started()) services_.crashReporter->notify(description);
}

// ---------------------------------------------------------------------------------------------------------
// Help links and the menu items of these tasks

void AppDelegate::openProductPage(const char* path) {
  // The path is appended as it stands, so it must begin with a slash.
  services_.workspace->openURL(std::string(kShellProductWebSite) + path);
}

void AppDelegate::openWebsite() { openProductPage("/"); }
void AppDelegate::openPrivacyPolicy() { openProductPage("/privacy-policy"); }
void AppDelegate::openTerms() { openProductPage("/terms"); }
void AppDelegate::openHelpCenter() { openProductPage("/links/help-center"); }
void AppDelegate::openTwitter() { openProductPage("/links/twitter"); }
void AppDelegate::openAppAutoFillingPage() { openProductPage("/links/app-auto-fill"); }

QAction* AppDelegate::checkForUpdatesMenuItem() {
  if (!checkForUpdatesAction_) {
    // The delegate is the parent and owns the action; later calls return the same one, so it is
    // connected only once.
    checkForUpdatesAction_ = new QAction(tr("Check for Updates…"), this);
    checkForUpdatesAction_->setObjectName(QStringLiteral("checkForUpdatesMenuItem"));
    connect(checkForUpdatesAction_, &QAction::triggered, this, [this] { checkForUpdates(); });
  }
  return checkForUpdatesAction_;
}

QMenu* AppDelegate::helpMenu() {
  if (helpMenu_) return helpMenu_;
  helpMenu_ = new QMenu(tr("Help"));
  helpMenu_->setObjectName(QStringLiteral("helpMenu"));
  helpMenu_->setAccessibleName(tr("Help"));
  const struct {
    const char* name;
    QString title;
    void (AppDelegate::*open)();
  } items[] = {
      {"helpCenterMenuItem", tr("Orvalo Help"), &AppDelegate::openHelpCenter},
      {"websiteMenuItem", tr("Orvalo Website"), &AppDelegate::openWebsite},
      {"twitterMenuItem", tr("Follow Orvalo"), &AppDelegate::openTwitter},
      {"privacyPolicyMenuItem", tr("Privacy Policy"), &AppDelegate::openPrivacyPolicy},
      {"termsMenuItem", tr("Terms of Use"), &AppDelegate::openTerms},
  };
  for (const auto& item : items) {
    // The member pointer is copied into the lambda because the items array is gone by the time the
    // action is triggered.
    QAction* action = helpMenu_->addAction(item.title, this, [this, open = item.open] { (this->*open)(); });
    action->setObjectName(QString::fromLatin1(item.name));
  }
  helpMenu_->addSeparator();
  // Adding an existing action does not hand it to the menu; it stays a child of the delegate.
  helpMenu_->addAction(checkForUpdatesMenuItem());
  QAction* diagnostics = helpMenu_->addAction(tr("Diagnostics…"), this, [this] { showDiagnosticWindow(); });
  diagnostics->setObjectName(QStringLiteral("diagnosticsMenuItem"));
  // The store may lock or unlock between two openings, so the enabled state is worked out again
  // each time the menu is about to show.
  connect(helpMenu_, &QMenu::aboutToShow, this, [this] { validateTaskMenuItems(); });
  validateTaskMenuItems();
  return helpMenu_;
}

void AppDelegate::validateTaskMenuItems() {
  // Like every menu action of the delegate but showing the main window: only while the vault is open.
  const bool unlocked = storeState() == kShellStoreUnlocked;
  if (helpMenu_)
    for (QAction* action : helpMenu_->actions())
      if (!action->isSeparator()) action->setEnabled(unlocked);
  // Needed on its own because the action can exist before the help menu does.
  if (checkForUpdatesAction_) checkForUpdatesAction_->setEnabled(unlocked);
}

// ---------------------------------------------------------------------------------------------------------
// Preview of a decrypted attachment

void AppDelegate::setPreviewPanelItemPath(const std::string& path, QWidget* sourceView) {
  // The copy shown before is not needed any more.
  if (previewPanelItemPath_ && *previewPanelItemPath_ != path) removeDecryptedFile(*previewPanelItemPath_);
  // From here on this object is responsible for deleting the file: either the next different path
  // or endPreviewPanelControl() does it. Setting the same path again keeps the file.
  previewPanelItemPath_ = path;
  previewSourceViewRect_ =
      sourceView ? QRect(sourceView->mapToGlobal(QPoint(0, 0)), sourceView->size()) : QRect();
  if (!previewPanel_) {
    auto* panel = new VTMPreviewWindow([workspace = services_.workspace](const std::string& url) {
      workspace->openURL(url);
    });
    // The window is hidden on close and used again for the next item; its closed signal is what
    // gets the decrypted file removed.
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(panel, &VTMPreviewWindow::closed, this, [this] { endPreviewPanelControl(); });
    previewPanel_ = panel;
  }
  auto* panel = static_cast<VTMPreviewWindow*>(previewPanel_.data());
  panel->showItem(path);
  // Without a source view the rectangle is null and the window keeps its own position; otherwise
  // it is centred over the view, in screen coordinates.
  if (!previewSourceViewRect_.isNull()) {
    QRect frame = panel->frameGeometry();
    frame.moveCenter(previewSourceViewRect_.center());
    panel->move(frame.topLeft());
  }
  showWindowController(panel);
}

void AppDelegate::endPreviewPanelControl() {
  QN_log(kModule, "endPreviewPanelControl");
  // The window lets go of the item before its file is deleted. Without a stored path the method
  // ends after this, so calling it twice does no harm.
  if (previewPanel_) static_cast<VTMPreviewWindow*>(previewPanel_.data())->clear();
  if (!previewPanelItemPath_) return;
  removeDecryptedFile(*previewPanelItemPath_);
  previewPanelItemPath_.reset();
}

void AppDelegate::removeLeftoverDecryptedFiles() {
  const std::string folder = services_.dataManager->attachmentDecryptDirectoryPath();
  // No folder is known, so there is nothing to remove.
  if (folder.empty()) return;
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return;
  QN_log(kModule, "Removing decrypted copies left from the last run");
  // This removes the folder itself with everything in it, including a copy still being previewed
  // from there, so it belongs before the first preview of a run.
  std::filesystem::remove_all(folder, error);
  if (error) QN_LOG_ERROR(kModule, error.message().c_str());
}
