#pragma once
// Everything the application delegate starts or asks during its life reaches it through one services
// structure of interfaces, so the start-up order, the windows and the prompts run the same way with the real
// services (composed by main()) and with the test doubles (tests/shell/ShellDoubles.h).
//
// The real services: shell/ShellRealServices.h (the vault, the bridge, the SSH agent, the tray, the process),
// shell/tasks/ (notifications, idle time, the updater, the crash reporter, the workspace, the Dropbox sign-in),
// shell/ShellX11GlobalShortcut.h, shell/axfill/ShellAXAutofill.h and the window factory of
// mainwindow/VTMApplicationWindows.h. What this desktop does not offer: shell/ShellUnavailableServices.h.
//
// Main thread only.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Secret.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/tasks/ShellUpdateInfo.h"
#include "vault/VTVerificationMethod.h"

class QWidget;
class QMenu;
class VTItem;
class VTMWindowController;

// Store states as the vault reports them.
inline constexpr int kShellStoreNotLoaded = 0;
inline constexpr int kShellStoreLocked = 1;
inline constexpr int kShellStoreUnlocked = 2;

// ---- The vault manager and the current store ----
class ShellDataManager {
 public:
  virtual ~ShellDataManager() = default;
  // Opens the vault of the configured sync channel.
  virtual void setup() = 0;
  virtual bool hasStore() = 0;
  virtual int storeState() = 0;
  // The folder of the open vault (where its "Index" lives), when the store is on a file-system driver.
  virtual std::optional<std::string> vaultFolderPath() = 0;
  // Imports an own export file into the current store; answers the result's message.
  virtual std::string importExportFile(const std::string& path, bool skipExisting) = 0;
  // The folder of decrypted attachments, removed at exit.
  virtual std::string attachmentDecryptDirectoryPath() = 0;
  // Checks the password against the open vault; the reply (any thread) carries the key when it is right.
  virtual void verifyMasterPasswordGetKey(orv::SecretString password,
                                          std::function<void(bool, const std::optional<orv::SecretBytes>&)> reply) = 0;
  // The active syncer is Dropbox and not signed in.
  virtual bool dropboxNeedsReauth() = 0;
  // Imports into the current store: an own export file, or a 1Password Interchange Format file.
  struct ImportResult {
    std::string resultMessage;
    std::string log;  // one line per record left out; empty when none
  };
  virtual ImportResult importOVDEC(const std::string& path, bool skipExisting) = 0;
  virtual ImportResult import1Password(const std::string& path, bool skipExisting) = 0;
};

// ---- The unlock service ----
class ShellUnlocker {
 public:
  virtual ~ShellUnlocker() = default;
  using VerifyCompletion = std::function<void(bool valid)>;
  // Unlocks with the stored automatic-unlock key when allowed.
  virtual bool tryAutoUnlock() = 0;
  virtual bool unlockMainStoreWithKey(const orv::SecretBytes& key) = 0;
  virtual bool biometricsAuthenticationAvailable() = 0;
  virtual bool watchAuthenticationAvailable() = 0;
  // The completion may run on any thread.
  virtual void verifyMasterPassword(orv::SecretString password, VerifyCompletion completion) = 0;
  // Locks the vault and keeps the automatic-unlock key (the idle lock).
  virtual void softLockStore() = 0;
};

// A security policy as start-up stores it.
struct ShellSecurityPolicy {
  bool allowsAutoFill = false;
  VTVerificationMethod sensitiveFieldsVerification = VTVerificationMethod::none;
  bool revealedByDefault = false;
  bool operator==(const ShellSecurityPolicy&) const = default;
};

// ---- The secret settings ----
class ShellSensitiveSettings {
 public:
  virtual ~ShellSensitiveSettings() = default;
  virtual bool hasSecurityPolicy() = 0;
  virtual void setSecurityPolicy(const ShellSecurityPolicy& policy, std::int32_t level) = 0;
  // The policy of a security level (the default policy when none is stored).
  virtual ShellSecurityPolicy securityPolicyForLevel(std::int32_t level) = 0;
  // Minutes of idleness before the vault locks; 0 or less: never.
  virtual std::int64_t autoLockMinutes() = 0;
  // Why the settings could not be loaded (the keyring's answer), or nothing when they are.
  virtual std::optional<std::string> unavailableReason() = 0;
};

// ---- The browser bridge ----
class ShellBridge {
 public:
  virtual ~ShellBridge() = default;
  virtual void start() = 0;
  virtual void stopServer() = 0;
};

// ---- Accessibility autofill (shell/axfill/ShellAXAutofill.h) ----
class ShellAccessibility {
 public:
  virtual ~ShellAccessibility() = default;
  virtual void setupIfGranted() = 0;
};

// ---- The SSH agent ----
class ShellSSHAgent {
 public:
  virtual ~ShellSSHAgent() = default;
  virtual void start() = 0;
  virtual void syncNow() = 0;
};

// ---- The status item (a tray icon where the desktop has one) ----
class ShellStatusItem {
 public:
  virtual ~ShellStatusItem() = default;
  virtual void create(QMenu* menu) = 0;
  virtual void remove() = 0;
  virtual bool exists() const = 0;
};

// ---- User notifications ----
// What is posted: the texts, the identifier (a later post with the same identifier replaces the earlier
// one), and, with an action, the action's identifier (the category) and its button title.
struct ShellNotificationRequest {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string identifier;
  std::optional<std::string> categoryIdentifier;
  std::optional<std::string> actionButtonTitle;
};

// The action key of a click on the notification itself.
inline constexpr const char* kShellNotificationDefaultAction = "default";

// The desktop's notification server is in shell/tasks/ShellDBusNotifications.h.
class ShellNotifications {
 public:
  virtual ~ShellNotifications() = default;
  // A click: the notification's identifier, its category (nothing without an action) and the action key
  // (the category's action identifier, or kShellNotificationDefaultAction). Called on the main thread.
  using ResponseHandler = std::function<void(const std::string& identifier,
                                             const std::optional<std::string>& categoryIdentifier,
                                             const std::string& actionKey)>;
  virtual void becomeDelegate() = 0;
  virtual void registerForRemoteNotifications() = 0;
  virtual void deliver(const ShellNotificationRequest& request) = 0;
  // Removes the delivered notification with the identifier (nothing when there is none).
  virtual void removeDelivered(const std::string& identifier) = 0;
  virtual void setResponseHandler(ResponseHandler handler) = 0;
  // A notification without an action.
  void post(const std::string& title, const std::string& subtitle, const std::string& body,
            const std::string& identifier) {
    deliver({title, subtitle, body, identifier, std::nullopt, std::nullopt});
  }
};

// ---- The global shortcut (shell/ShellX11GlobalShortcut.h) ----
class ShellGlobalShortcut {
 public:
  virtual ~ShellGlobalShortcut() = default;
  // Binds the action to the shortcut (written like "Ctrl+Alt+O"; empty: none), in place of the one bound
  // before. The reason, in words for the user, when it cannot be bound; nothing is bound then.
  virtual std::optional<std::string> bind(const std::string& shortcut, std::function<void()> action) = 0;
};

// ---- Idle time (shell/tasks/ShellIdle.h) ----
class ShellIdleSource {
 public:
  virtual ~ShellIdleSource() = default;
  // The idle check is (re)starting.
  virtual void setupIdleTimer() = 0;
  // Seconds since the last input event of any kind; nothing when the desktop cannot tell.
  virtual std::optional<double> secondsSinceLastInput() = 0;
};

// ---- The updater (the libcurl fetch is in shell/tasks/ShellFeedUpdater.h) ----
class ShellUpdater {
 public:
  virtual ~ShellUpdater() = default;
  using FeedCompletion = std::function<void(std::optional<std::string> body, std::optional<std::string> error)>;
  virtual void setupUpdater() = 0;
  // The feed's address: the stable one, or the one with beta builds.
  virtual std::string feedURL(bool includeBetaBuilds) = 0;
  // The completion may run on any thread.
  virtual void fetchFeed(const std::string& url, FeedCompletion completion) = 0;
  // This build's version ("1.4.2").
  virtual std::string currentVersion() = 0;
};

// ---- The crash reporter: reports stay on this computer ----
class ShellCrashReporter {
 public:
  virtual ~ShellCrashReporter() = default;
  virtual void start() = 0;
  // An exception the application reports (only after start()).
  virtual void notify(const std::string& description) = 0;
  virtual bool started() const = 0;
};

// ---- The Dropbox sign-in redirect ----
class ShellDropboxRedirect {
 public:
  virtual ~ShellDropboxRedirect() = default;
  enum class Result { NotRedirect, Success, Cancelled, Failed };
  // Whether the URL is the sign-in redirect and how it ended.
  virtual Result handleRedirect(const QString& url) = 0;
  virtual void reloadClient() = 0;
  virtual void setupClient() = 0;
  // Starts a sign-in: the address the user's browser opens; nothing when no sign-in can start.
  virtual std::optional<std::string> beginSignIn() = 0;
  // Called with the message of a failed upload (on the syncer's queue).
  virtual void setUploadErrorAction(std::function<void(const std::string& message)> action) = 0;
};

// ---- Local authentication (Touch ID, Apple Watch) ----
class ShellLocalAuthentication {
 public:
  virtual ~ShellLocalAuthentication() = default;
  static constexpr long kUserFallback = -3;
  static constexpr long kUserCancel = -2;
  static constexpr long kNotAvailable = -6;
  using Reply = std::function<void(bool success, std::optional<long> errorCode)>;
  // policy 1 biometrics, 3 watch. The reply may come on any thread.
  virtual void evaluate(int policy, const std::string& reason, Reply reply) = 0;
};

// ---- The frontmost application (the one the user came from) ----
struct ShellRunningApplication {
  std::string bundleIdentifier;
  std::string localizedName;
  long pid = 0;
  int browserCode = 0;  // 0 not a browser, -2 Safari, other: a bridge browser
  bool isThisProcess = false;
  std::string executablePath;  // the process's executable, when it can be read
};

class ShellWorkspace {
 public:
  virtual ~ShellWorkspace() = default;
  virtual std::optional<ShellRunningApplication> frontmostApplication() = 0;
  // The page URL of a bridge browser (the completion may never be called).
  virtual void requestCurrentURL(const ShellRunningApplication& app,
                                 std::function<void(std::optional<std::string> url)> completion) = 0;
  // Whether the store holds logins for the domain.
  virtual bool hasLoginsForDomain(const std::string& domain) = 0;
  // Opens the address with the desktop's handler (the user's browser for web pages).
  virtual void openURL(const std::string& url) = 0;
  // The installed application with the identifier (a browser's "com.google.Chrome"), as something
  // openURLWithApplication() takes; nothing when it is not installed.
  virtual std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) = 0;
  virtual void openURLWithApplication(const std::string& url, const std::string& application) = 0;
  // Safari's version ("CFBundleShortVersionString"); nothing when it cannot be found.
  virtual std::optional<std::string> safariVersion() = 0;
  // Brings another application to the front.
  virtual void activateApplication(const ShellRunningApplication& app) = 0;
  // From now on, reports on the main thread each change of the application in front (didActivate: ask
  // frontmostApplication()), and the end of the process last given to watchTermination. Nothing is reported
  // where the desktop cannot tell (Wayland).
  virtual void observeApplications(std::function<void()> didActivate, std::function<void(long pid)> didTerminate) = 0;
  // The process whose end didTerminate reports (one at a time; 0: none).
  virtual void watchTermination(long pid) = 0;
};

// ---- Windows built elsewhere ----
class ShellMainWindow {
 public:
  virtual ~ShellMainWindow() = default;
  virtual QWidget* window() = 0;
  virtual void chooseFirstResponder() = 0;
  virtual void showItem(const std::string& itemUUID) = 0;
  virtual void searchWithText(const std::string& text) = 0;
  virtual void performFindPanelAction() = 0;
  // The password generator's sheet on the window, for a page (its "Copy & Save" names the page's site).
  virtual void showGeneratePasswordModalWithPageURL(const std::optional<std::string>& pageURL) = 0;
};

class ShellWindowFactory {
 public:
  virtual ~ShellWindowFactory() = default;
  // The first-run wizard and the vault window (null while there is no vault to show).
  virtual QWidget* makeWizardWindow() = 0;
  virtual std::unique_ptr<ShellMainWindow> makeMainWindow() = 0;
  // A read-only window on a vault folder or a backup; nullptr when it cannot be loaded.
  virtual QWidget* makeBackupWindow(const std::string& path) = 0;
  virtual QWidget* makePreferencesWindow() = 0;
  virtual QWidget* makeDiagnosticWindow() = 0;
  // The one-time-code panel of a login (null for another kind) and the input helper of an item (the caller
  // shows and holds them).
  virtual VTMWindowController* makeOTPInputWindow(const std::shared_ptr<VTItem>& item) = 0;
  virtual VTMWindowController* makeInputHelperWindow(const std::shared_ptr<VTItem>& item, bool maskPassword) = 0;
};

// ---- The process ----
class ShellProcess {
 public:
  virtual ~ShellProcess() = default;
  // The application quits through its event loop (the termination callbacks run).
  virtual void terminate() = 0;
  // Ends the process at once with the status; nothing runs after it.
  virtual void exit(int status) = 0;
  // Starts a new copy of the application.
  virtual void launchNewInstance() = 0;
  // Whether the application is the active one.
  virtual bool isActive() = 0;
  virtual void activate() = 0;
  // Runs the block after the delay on the main thread.
  virtual void after(double seconds, std::function<void()> block) = 0;
};

// The whole set. Each pointer must be set: the application's composition (shell/ShellRealServices.h with
// mainwindow/VTMApplicationWindows.h) fills it; tests use the doubles of tests/shell/ShellDoubles.h.
struct ShellServices {
  // The process's notification centre (where the vault manager posts "VTDataManagerMainStoreUnlocked").
  orv::NotificationCenter* notificationCenter = nullptr;
  std::shared_ptr<orv::UserDefaults> standardDefaults;  // "LogEnabled", "GlobalShortcut"
  std::shared_ptr<orv::UserDefaults> groupDefaults;     // the app group's suite
  std::shared_ptr<ShellDataManager> dataManager;
  std::shared_ptr<ShellUnlocker> unlocker;
  std::shared_ptr<ShellSensitiveSettings> sensitiveSettings;
  std::shared_ptr<ShellBridge> bridge;
  std::shared_ptr<ShellAccessibility> accessibility;
  std::shared_ptr<ShellSSHAgent> sshAgent;
  std::shared_ptr<ShellStatusItem> statusItem;
  std::shared_ptr<ShellNotifications> notifications;
  std::shared_ptr<ShellGlobalShortcut> globalShortcut;
  std::shared_ptr<ShellIdleSource> idleSource;
  std::shared_ptr<ShellUpdater> updater;
  std::shared_ptr<ShellDropboxRedirect> dropbox;
  std::shared_ptr<ShellLocalAuthentication> localAuthentication;
  std::shared_ptr<ShellWorkspace> workspace;
  std::shared_ptr<ShellWindowFactory> windows;
  std::shared_ptr<ShellProcess> process;
  std::shared_ptr<ShellCrashReporter> crashReporter;
  // Shows the CSV import sheet on the window (set by the application; nothing happens while unset).
  std::function<void(QWidget* window)> csvImport;
};
