#pragma once
// The application delegate: it brings the application up (logging, folders, defaults, security policies,
// services, then the vault and the first window or the first-run wizard), owns every top-level window and
// the status item, answers what comes from outside (the "orvalo" URLs, opened vault, backup and export
// files, a second start's arguments, quitting), ends the application after a failed vault write, and asks
// the user to prove presence before sensitive actions.
//
// Every service reaches it through ShellServices; the windows reach it as their ShellApplication. Main thread only; answers from other threads are brought
// back to the main thread before they touch the delegate.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Secret.h"
#include "shell/ShellApplication.h"
#include "shell/ShellServices.h"

class QAction;
class QMenu;
class QWidget;
class ZNMSheetModal;

class VTItem;
class VTMWindowController;
class VTMFileSelectModal;

// The user activity the main window publishes for a shown item (userInfo key "itemUUID").
inline constexpr const char* kVTMUserActivityTypeItem = "app.orvalo.NSUserActivity.item";

class AppDelegate : public QObject, public ShellApplication {
  Q_OBJECT
 public:
  explicit AppDelegate(ShellServices services, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The delegate of this process (set by applicationWillFinishLaunching), or nullptr.
  static AppDelegate* sharedDelegate();

  // ---- Start-up ----
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching(bool launchedHidden = false);
  // Opens the vault and brings the shell up; false when there is no vault.
  bool setup() override;
  void tryUnlockMainVault() override;
  void tryUnlockMainVaultWithCompletionHandler(std::function<void(bool unlocked)> handler);
  // The follow-up of "VTDataManagerMainStoreUnlocked".
  void mainStoreDidUnlock();
  void deleteObsoleteLog();

  // ---- Windows, Dock state, status item, wake-up ----
  // The one way top-level windows are shown; the delegate keeps them until they close.
  void showWindowController(QWidget* window) override;
  void showMainWindow() override;
  void showMainWindowWithItem(const std::string& itemUUID) override;
  void showMainWindowAndSearch();
  void showPreferencesWindow() override;
  void askAccessibilityPermissions() override;
  // Selects a tab of the preferences: "general", "security", "sync", "browsers", "accessibility".
  void switchPreferencesWindowTo(const std::string& tab) override;
  void showDiagnosticWindow();
  void releaseMainWindowController();
  // A top-level window shown through showWindowController is closing.
  void windowWillClose(QWidget* window);
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool setDockIconHidden(bool hidden);
  void resetDockIconState() override;
  // Whether the main window exists.
  bool setupCompleted() const { return mainWindow_ != nullptr; }
  // The status menu is about to open.
  void statusMenuWillOpen();
  void wakeupWithShortcutOrApp(const std::optional<ShellRunningApplication>& app);
  // Binds the wake-up to another shortcut ("Ctrl+Alt+O"; empty: none) and keeps it under "GlobalShortcut".
  // The reason when the desktop refuses it; the shortcut before then stays bound and kept.
  std::optional<std::string> changeGlobalShortcut(const std::string& shortcut) override;
  void setPreviousFrontmostApplication(const std::optional<ShellRunningApplication>& app);
  // Another application came to the front (the workspace's report).
  void didActivateApplication();
  void didTerminateApplication(long pid);
  // Brings the remembered application back to the front (nothing when there is none).
  void activatePreviousFrontmostApplication() override;
  static bool isBundleIdentifierInBlacklist(const std::string& bundleIdentifier);
  // The registered domain of an application's reversed bundle identifier ("com.example.app" → "example.com").
  static std::string domainForBundleIdentifier(const std::string& bundleIdentifier);

  // ---- Outside requests ----
  // A URL handed to the application (the command line or a second start).
  void handleURL(const QString& urlText);
  // The arguments of the command line or of a second start: URLs, files and "--hidden".
  void handleArguments(const QStringList& arguments);
  bool openFile(const QString& path);
  bool continueUserActivity(const std::optional<std::string>& itemUUID);
  enum class TerminateReply { Now, Cancel };
  // viaQuitShortcut: the request came from Ctrl+Q (only that one is questioned).
  TerminateReply applicationShouldTerminate(bool viaQuitShortcut);
  void applicationWillTerminate();
  // After a failed vault write: the panic alert, then the process ends (from any thread).
  void showPanicAlertAndExit(const std::optional<orv::Error>& error);
  void relaunch() override;

  // A user notification without sound, removed after the given seconds; callable from any thread.
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                 const std::string& body, const std::string& identifier,
                                 const std::optional<std::string>& actionButtonTitle,
                                 const std::optional<std::string>& actionIdentifier, double autoDismissAfter);

  // ---- Common tasks (shell/tasks/AppDelegateCommonTask.cpp) ----
  // Browser extensions: Safari's install sheet, and the other browsers' extension pages on the web site.
  void installSafariExtensionWithWindow(QWidget* window) override;
  void installChromeExtensionWithWindow(QWidget* window) override;
  void installEdgeExtensionWithWindow(QWidget* window) override;
  void installFirefoxExtensionWithWindow(QWidget* window) override;
  // The import file chooser (one file type, "Skip existing items" on); the completion gets the path (nothing
  // on cancel) and the check box.
  void showImportOpenPanelWithType(const QString& fileExtension, const QString& subtitle, QWidget* window,
                                   std::function<void(std::optional<std::string> path, bool skipExisting)> completion);
  void showImportResult(const ShellDataManager::ImportResult& result, QWidget* window);
  void importFromOVDECWithWindow(QWidget* window) override;
  void importFromCSVWithWindow(QWidget* window) override;
  void importFrom1PWithWindow(QWidget* window) override;
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                 const std::string& body, const std::string& identifier);
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                 const std::string& body, const std::string& identifier,
                                 double autoDismissAfter) override;
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                 const std::string& body, const std::string& identifier,
                                 const std::optional<std::string>& actionButtonTitle,
                                 const std::optional<std::string>& actionIdentifier);
  // A click on a notification or its button (from the notification server).
  void didReceiveNotificationResponse(const std::string& identifier,
                                      const std::optional<std::string>& categoryIdentifier,
                                      const std::string& actionKey);
  void handleNotificationAction(const std::string& actionIdentifier);
  // Starts the Dropbox sign-in in the user's browser; the handler gets the answer of the redirect (only
  // the last of overlapping requests is answered).
  void requestDropboxTokenWithViewController(QWidget* window, std::function<void(bool signedIn)> handler) override;
  // The sign-in that waits for the redirect through the "orvalo" URL (one at a time; a new one replaces it),
  // and its end.
  void setPendingDropboxSignIn(std::function<void(bool signedIn)> handler) override;
  void finishDropboxSignIn(bool signedIn);
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTItem>& item) override;
  void showInputHelperForItem(const std::shared_ptr<VTItem>& item, QWidget* parentWindow) override;
  const std::map<std::string, std::string>& notificationCategoryMap() const { return notificationCategoryMap_; }
  // The import chooser while it is up.
  VTMFileSelectModal* importFileSelectModal() const { return importFileSelectModal_.get(); }

  // ---- Idle lock, updates, crash reports, help links, preview (shell/tasks/AppDelegateIdleAndUpdates.cpp) ----
  void setupIdleTimer() override;
  void checkIdleTimer();
  // The seconds between two idle checks, or nothing when no check runs.
  std::optional<double> autoLockTimerInterval() const { return autoLockInterval_; }
  void setupUpdater();
  void checkForUpdates() override;
  // The updater's questions.
  std::string updaterFeedURLString();
  bool updaterShouldShowUpdateAlertForScheduledUpdate(const ShellUpdateInfo& update);
  void updaterUserDidSkipThisVersion(const ShellUpdateInfo& update);
  void updaterDidNotFindUpdate();
  bool readyToShowUpdate() const { return readyToShowUpdate_; }
  bool startupUpdateChecking() const { return startupUpdateChecking_; }
  bool hasUpdateTimer() const { return updateTimerRunning_; }
  // An exception the application reports goes to the crash reporter when it runs.
  void reportException(const std::string& description);
  // The product's web pages.
  void openWebsite();
  void openPrivacyPolicy();
  void openTerms();
  void openHelpCenter();
  void openTwitter();
  void openAppAutoFillingPage();
  // The help menu and "Check for Updates…", for the windows' menu bars; disabled while the vault is locked.
  QMenu* helpMenu() override;
  QAction* checkForUpdatesMenuItem();
  void validateTaskMenuItems();
  // Shows the decrypted file in the preview window; the file is deleted when the window closes.
  void setPreviewPanelItemPath(const std::string& path, QWidget* sourceView) override;
  QWidget* previewPanel() const { return previewPanel_; }
  const std::optional<std::string>& previewPanelItemPath() const { return previewPanelItemPath_; }
  QRect previewSourceViewRect() const { return previewSourceViewRect_; }
  void endPreviewPanelControl();
  // Decrypted copies left behind by a crash: removed at start-up.
  void removeLeftoverDecryptedFiles();

  // Tells the user that the security settings could not be loaded and how to mend it (once, at start-up).
  void tellSecuritySettingsUnavailable(const std::string& reason);

  // ---- Verification ----
  // none: YES at once, before returning; biometrics and watch: the master-password sheet where they cannot
  // be used.
  // A reason, when given, is the master-password sheet's text in place of the general one.
  void performVerificationActionWithMethod(VTVerificationMethod method, std::function<void(bool)> completion,
                                           QWidget* parentWindow, const QString& reason = QString()) override;
  void verifyMasterPasswordWithCompletionBlock(std::function<void(bool)> completion, QWidget* parentWindow,
                                               const QString& reason = QString()) override;
  // The verification of an SSH agent sign request, its sheet naming the program that asks (its path) and the
  // key's record.
  void performSignVerificationWithMethod(VTVerificationMethod method, const std::string& keyTitle,
                                         const std::string& programPath, std::function<void(bool)> completion);
  // The same sheet, always on the window, checked against the open vault so that the caller gets its key
  // (turning automatic unlock on). Without a window: NO at once.
  void verifyMasterPasswordGetKeyWithCompletionBlock(
      std::function<void(bool verified, const std::optional<orv::SecretBytes>& key)> completion,
      QWidget* parentWindow) override;

  // ---- State ----
  const ShellServices& services() const { return services_; }
  bool launching() const { return launching_; }
  bool dockIconHidden() const { return dockIconHidden_; }
  bool setupCompletedFlag() const override { return setupCompletedFlag_; }
  const std::optional<std::string>& logDirectory() const { return logDirectory_; }
  const std::string& localStoragePath() const { return localStoragePath_; }
  bool appLaunchedByExtension() const override { return appLaunchedByExtension_; }
  void setAppLaunchedByExtension(bool value) override { appLaunchedByExtension_ = value; }
  void setRestoredDBMasterKey(std::optional<orv::SecretBytes> key) override { restoredDBMasterKey_ = std::move(key); }
  std::vector<QWidget*> windowControllers() const;
  ShellMainWindow* mainWindowController() const override { return mainWindow_.get(); }
  QWidget* wizardWindow() const { return wizardWindow_; }
  QWidget* preferencesWindow() const override { return preferencesWindow_; }
  QMenu* statusMenu() const { return statusMenu_; }
  QAction* openMainWithSearchMenuItem() const { return searchAction_; }
  QAction* quitShortcutAction() const { return quitShortcutAction_; }
  const std::string& openMainWithSearchValue() const { return openMainWithSearchValue_; }
  const std::optional<ShellRunningApplication>& previousFrontmostApplication() const override {
    return previousFrontmost_;
  }
  const std::optional<std::string>& previousBrowserURL() const override { return previousBrowserURL_; }
  // Passwords generated since the application started (the save-login prompt offers them).
  void rememberGeneratedPassword(const std::shared_ptr<VTItem>& item) override;
  std::vector<std::shared_ptr<VTItem>> generatedPasswords() const override { return generatedPasswordItems_; }
  void forgetGeneratedPassword(const std::shared_ptr<VTItem>& item) override;
  // What the windows reach through the services: the backup windows the factory makes, the wake-up shortcut
  // kept under "GlobalShortcut", the accessibility autofill and the process.
  QWidget* makeBackupWindow(const std::string& path) override;
  std::string globalShortcut() const override;
  void setupAccessibilityIfGranted() override;
  std::shared_ptr<ShellProcess> process() const override { return services_.process; }
  bool hasPendingUnlockActions() const { return unlockActions_.has_value(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The steps of applicationWillFinishLaunching, in its order.
  void beginLaunching();
  void setUpLogging();
  void preferRomajiSortingUnderJapanese();
  void setUpDropbox();
  void prepareGroupContainer();
  void registerDefaultSwitches();
  void startCrashReporter();
  void observeNotificationResponses();
  void setDefaultSecurityPolicies();
  void observeMainStoreUnlock();
  void observeFrontmostApplication();
  // A step of the delegate's own, for the process log.
  void note(const std::string& entry);
  std::function<void()> globalShortcutAction();
  int storeState() const;
  void buildStatusMenu();
  void validateStatusMenu();
  void addQuitShortcut(QWidget* window);
  void searchFromBrowserURL(const std::string& url);
  void askToImportExportFile(const QString& path);
  void openVaultFolder(const QString& path);
  using PasswordReply = std::function<void(bool valid, const std::optional<orv::SecretBytes>& key)>;
  using PasswordCheck = std::function<void(orv::SecretString password, PasswordReply reply)>;
  void runMasterPasswordSheet(PasswordCheck check,
                              std::function<void(bool, const std::optional<orv::SecretBytes>&)> completion,
                              QWidget* parentWindow, const QString& reason = QString());
  void startLocalAuthentication(VTVerificationMethod method, std::function<void(bool)> completion, QWidget* parent);

  ShellServices services_;
  std::function<void(bool signedIn)> dropboxHandler_;
  bool launching_ = false;
  bool dockIconHidden_ = false;
  bool setupCompletedFlag_ = false;
  bool appLaunchedByExtension_ = false;
  std::optional<std::string> logDirectory_;
  std::string groupContainerPath_;
  std::string localStoragePath_;
  std::optional<orv::SecretBytes> restoredDBMasterKey_;
  std::vector<QPointer<QWidget>> windowControllers_;
  std::vector<std::shared_ptr<VTItem>> generatedPasswordItems_;
  std::unique_ptr<ShellMainWindow> mainWindow_;
  std::uint64_t mainWindowReleaseGeneration_ = 0;  // a newer value cancels an older release timer
  bool mainWindowReleasePending_ = false;
  QPointer<QWidget> wizardWindow_;
  QPointer<QWidget> preferencesWindow_;
  QPointer<QWidget> diagnosticWindow_;
  QMenu* statusMenu_ = nullptr;
  QAction* showMainAction_ = nullptr;
  QAction* searchAction_ = nullptr;
  QAction* preferencesAction_ = nullptr;
  QAction* quitMenuAction_ = nullptr;
  QAction* quitShortcutAction_ = nullptr;
  std::string openMainWithSearchValue_;
  std::optional<ShellRunningApplication> previousFrontmost_;
  std::optional<std::string> previousBrowserURL_;
  std::optional<std::vector<std::function<void(bool)>>> unlockActions_;
  std::shared_ptr<orv::NotificationCenter::Token> unlockObserver_;
  orv::LifetimeToken lifetime_;

  // Common tasks, timers, updates and the preview.
  void presentUpdateAlert(const ShellUpdateInfo& update);
  void checkForUpdatesInBackground();
  void scheduleAutoLockCheck(std::uint64_t generation);
  void scheduleUpdateCheck(std::uint64_t generation);
  void openProductPage(const char* path);
  void showExtensionPage(const char* bundleIdentifier, const char* page, const QString& missingMessage,
                         QWidget* window);
  std::shared_ptr<VTMFileSelectModal> importFileSelectModal_;
  std::map<std::string, std::string> notificationCategoryMap_;  // action identifier -> button title
  std::vector<std::pair<std::weak_ptr<VTItem>, QPointer<VTMWindowController>>> otpWindows_;
  std::vector<std::pair<std::weak_ptr<VTItem>, QPointer<VTMWindowController>>> inputHelperWindows_;
  std::uint64_t autoLockGeneration_ = 0;
  std::optional<double> autoLockInterval_;
  std::uint64_t updateGeneration_ = 0;
  bool updateTimerRunning_ = false;
  bool readyToShowUpdate_ = false;
  bool startupUpdateChecking_ = false;
  QPointer<QWidget> previewPanel_;
  std::optional<std::string> previewPanelItemPath_;
  QRect previewSourceViewRect_;
  QMenu* helpMenu_ = nullptr;
  QAction* checkForUpdatesAction_ = nullptr;
};
