#pragma once
// Everything the application delegate starts or asks during its life reaches it through one services
// structure, so the start-up order, the windows and the prompts run the same way with the real services
// (wired by main()) and with test doubles.
//
// Services that need the desktop (accessibility, the global shortcut) and the windows built
// elsewhere (the first-run wizard, the main window, the backup viewer) have logging stand-ins here: each call
// is written to the call log and does nothing else. Tests use the same stand-ins, set their answers, and
// read the call log. The notifications, the idle source, the updater, the crash reporter, the workspace's
// desktop side and the Dropbox sign-in have their real versions in shell/tasks/.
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
#include "platform/foundation/Secret.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/tasks/ShellUpdateInfo.h"

class QWidget;
class QMenu;
class VTItem;
class VTMWindowController;

// Every service call and start-up step, in order. The application sends it to the log as well.
class ShellCallLog {
 public:
  void add(const std::string& entry);
  const std::vector<std::string>& entries() const { return entries_; }
  void clear() { entries_.clear(); }
  // Also write each entry to the process log (the application; tests keep it quiet).
  void setEchoToLog(bool echo) { echo_ = echo; }
  bool contains(const std::string& entry) const;

 private:
  std::vector<std::string> entries_;
  bool echo_ = false;
};

// Store states as the vault reports them.
inline constexpr int kShellStoreNotLoaded = 0;
inline constexpr int kShellStoreLocked = 1;
inline constexpr int kShellStoreUnlocked = 2;

// A base that logs; `log` is shared by all services of one delegate.
class ShellService {
 public:
  explicit ShellService(std::shared_ptr<ShellCallLog> log) : log_(std::move(log)) {}
  virtual ~ShellService() = default;

 protected:
  void note(const std::string& entry) const {
    if (log_) log_->add(entry);
  }
  std::shared_ptr<ShellCallLog> log_;
};

// ---- The vault manager and the current store ----
class ShellDataManager : public ShellService {
 public:
  using ShellService::ShellService;
  // Opens the vault of the configured sync channel.
  virtual void setup() { note("dataManager.setup"); }
  virtual bool hasStore() { return hasStore_; }
  virtual int storeState() { return hasStore_ ? state_ : kShellStoreNotLoaded; }
  // The folder of the open vault (where its "Index" lives), when the store is on a file-system driver.
  virtual std::optional<std::string> vaultFolderPath() { return vaultFolder_; }
  // Imports an own export file into the current store; answers the result's message.
  virtual std::string importExportFile(const std::string& path, bool skipExisting);
  // The folder of decrypted attachments, removed at exit.
  virtual std::string attachmentDecryptDirectoryPath() { return attachmentFolder_; }
  // Checks the password against the open vault; the reply (any thread) carries the key when it is right.
  virtual void verifyMasterPasswordGetKey(orv::SecretString password,
                                          std::function<void(bool, const std::optional<orv::SecretBytes>&)> reply);
  // The active syncer is Dropbox and not signed in.
  virtual bool dropboxNeedsReauth() { return false; }
  // Imports into the current store: an own export file, or a 1Password Interchange Format file.
  struct ImportResult {
    std::string resultMessage;
    std::string log;  // one line per record left out; empty when none
  };
  virtual ImportResult importOVDEC(const std::string& path, bool skipExisting) {
    note(std::string("dataManager.importOVDEC ") + path + (skipExisting ? " skip" : ""));
    return importResult_;
  }
  virtual ImportResult import1Password(const std::string& path, bool skipExisting) {
    note(std::string("dataManager.import1Password ") + path + (skipExisting ? " skip" : ""));
    return importResult_;
  }

  // Double controls.
  bool hasStore_ = false;
  int state_ = kShellStoreLocked;
  std::optional<std::string> vaultFolder_;
  std::string attachmentFolder_;
  std::string importMessage_ = "0 item imported.";
  ImportResult importResult_{"0 item imported.", ""};
  orv::SecretString rightPassword_;
};

// ---- The unlock service ----
class ShellUnlocker : public ShellService {
 public:
  using ShellService::ShellService;
  using VerifyCompletion = std::function<void(bool valid)>;
  // Unlocks with the stored automatic-unlock key when allowed; the double unlocks when autoUnlocks_ is set.
  virtual bool tryAutoUnlock();
  virtual bool unlockMainStoreWithKey(const orv::SecretBytes& key);
  virtual bool biometricsAuthenticationAvailable() { return biometrics_; }
  virtual bool watchAuthenticationAvailable() { return watch_; }
  // The completion may run on any thread.
  virtual void verifyMasterPassword(orv::SecretString password, VerifyCompletion completion);
  // Locks the vault and keeps the automatic-unlock key (the idle lock).
  virtual void softLockStore() {
    note("unlocker.softLockStore");
    if (dataManager_) dataManager_->state_ = kShellStoreLocked;
  }

  // Double controls: the store the double unlocks, and the one right password.
  std::shared_ptr<ShellDataManager> dataManager_;
  bool autoUnlocks_ = false;
  bool biometrics_ = false;
  bool watch_ = false;
  orv::SecretString rightPassword_;
};

// A security policy as start-up stores it.
struct ShellSecurityPolicy {
  bool allowsAutoFill = false;
  std::int32_t sensitiveFieldsVerification = 0;
  bool revealedByDefault = false;
  bool operator==(const ShellSecurityPolicy&) const = default;
};

// ---- The secret settings ----
class ShellSensitiveSettings : public ShellService {
 public:
  using ShellService::ShellService;
  virtual bool hasSecurityPolicy() { return !stored_.empty(); }
  virtual void setSecurityPolicy(const ShellSecurityPolicy& policy, std::int32_t level);
  // The policy of a security level (the last stored one; the default policy when none is stored).
  virtual ShellSecurityPolicy securityPolicyForLevel(std::int32_t level) {
    for (auto it = stored_.rbegin(); it != stored_.rend(); ++it)
      if (it->first == level) return it->second;
    return {};
  }
  // Minutes of idleness before the vault locks; 0 or less: never.
  virtual std::int64_t autoLockMinutes() { return autoLockMinutes_; }
  // Why the settings could not be loaded (the keyring's answer), or nothing when they are.
  virtual std::optional<std::string> unavailableReason() { return unavailableReason_; }

  std::vector<std::pair<std::int32_t, ShellSecurityPolicy>> stored_;
  std::int64_t autoLockMinutes_ = 0;
  std::optional<std::string> unavailableReason_;
};

// ---- The browser bridge ----
class ShellBridge : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void start() { note("bridge.start"); }
  virtual void stopServer() { note("bridge.stopServer"); }
};

// ---- Accessibility autofill (the stand-in logs; shell/axfill/ShellAXAutofill.h sets up the real one) ----
class ShellAccessibility : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void setupIfGranted() { note("accessibility.setupIfGranted"); }
};

// ---- The SSH agent ----
class ShellSSHAgent : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void start() { note("sshAgent.start"); }
  virtual void syncNow() { note("sshAgent.syncNow"); }
};

// ---- The status item (a tray icon where the desktop has one) ----
class ShellStatusItem : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void create(QMenu* menu);
  virtual void remove();
  virtual bool exists() const { return exists_; }

 protected:
  bool exists_ = false;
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

// The stand-in logs and remembers what was posted; the desktop's notification server is in
// shell/tasks/ShellDBusNotifications.h.
class ShellNotifications : public ShellService {
 public:
  using ShellService::ShellService;
  // A click: the notification's identifier, its category (nothing without an action) and the action key
  // (the category's action identifier, or kShellNotificationDefaultAction). Called on the main thread.
  using ResponseHandler = std::function<void(const std::string& identifier,
                                             const std::optional<std::string>& categoryIdentifier,
                                             const std::string& actionKey)>;
  virtual void becomeDelegate() { note("notifications.becomeDelegate"); }
  virtual void registerForRemoteNotifications() { note("notifications.registerForRemoteNotifications"); }
  virtual void post(const std::string& title, const std::string& subtitle, const std::string& body,
                    const std::string& identifier) {
    deliver({title, subtitle, body, identifier, std::nullopt, std::nullopt});
  }
  virtual void deliver(const ShellNotificationRequest& request) {
    note("notifications.post " + request.identifier + ": " + request.title + " / " + request.subtitle + " / " +
         request.body);
    delivered_.push_back(request);
  }
  // Removes the delivered notification with the identifier (nothing when there is none).
  virtual void removeDelivered(const std::string& identifier) { note("notifications.remove " + identifier); }
  void setResponseHandler(ResponseHandler handler) { responseHandler_ = std::move(handler); }

  // Double: clicks the last notification posted under the identifier.
  void click(const std::string& identifier, const std::string& actionKey) {
    for (auto it = delivered_.rbegin(); it != delivered_.rend(); ++it)
      if (it->identifier == identifier) {
        if (responseHandler_) responseHandler_(identifier, it->categoryIdentifier, actionKey);
        return;
      }
  }
  std::vector<ShellNotificationRequest> delivered_;

 protected:
  ResponseHandler responseHandler_;
};

// ---- The global shortcut (stand-in) ----
class ShellGlobalShortcut : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void bind(const std::string& shortcut, std::function<void()> action) {
    note("globalShortcut.bind " + shortcut);
    action_ = std::move(action);
  }
  // The double presses it.
  void press() {
    if (action_) action_();
  }

 protected:
  std::function<void()> action_;
};

// ---- Idle time ----
// The stand-in answers idleSeconds_; the X screen-saver extension's source is in shell/tasks/ShellIdle.h.
class ShellIdleSource : public ShellService {
 public:
  using ShellService::ShellService;
  // The idle check is (re)starting.
  virtual void setupIdleTimer() { note("idle.setupIdleTimer"); }
  // Seconds since the last input event of any kind; nothing when the desktop cannot tell.
  virtual std::optional<double> secondsSinceLastInput() { return idleSeconds_; }

  std::optional<double> idleSeconds_ = 0.0;
};

// ---- The updater ----
// Fetches the feed. The stand-in answers feedBody_ (or fails with feedError_); the libcurl fetch is in
// shell/tasks/ShellFeedUpdater.h.
class ShellUpdater : public ShellService {
 public:
  using ShellService::ShellService;
  using FeedCompletion = std::function<void(std::optional<std::string> body, std::optional<std::string> error)>;
  virtual void setupUpdater() { note("updater.setupUpdater"); }
  // The completion may run on any thread.
  virtual void fetchFeed(const std::string& url, FeedCompletion completion) {
    fetchedURLs_.push_back(url);  // not in the call log: automatic checks run at every start
    completion(feedError_ ? std::nullopt : std::optional<std::string>(feedBody_), feedError_);
  }
  // This build's version ("1.4.2").
  virtual std::string currentVersion() { return currentVersion_; }

  // The two feeds (the stable one and the one with beta builds).
  std::string stableFeedURL_ = "https://orvalo.app/updates/stable.json";
  std::string betaFeedURL_ = "https://orvalo.app/updates/beta.json";
  std::string currentVersion_ = "1.0.0";
  std::string feedBody_;
  std::optional<std::string> feedError_;
  std::vector<std::string> fetchedURLs_;
};

// ---- The crash reporter: reports stay on this computer ----
class ShellCrashReporter : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void start() {
    note("crashReporter.start");
    started_ = true;
  }
  // An exception the application reports (only after start()).
  virtual void notify(const std::string& description) { note("crashReporter.notify " + description); }
  bool started() const { return started_; }

 protected:
  bool started_ = false;
};

// ---- The Dropbox sign-in redirect ----
class ShellDropboxRedirect : public ShellService {
 public:
  using ShellService::ShellService;
  enum class Result { NotRedirect, Success, Cancelled, Failed };
  // Whether the URL is the sign-in redirect and how it ended.
  virtual Result handleRedirect(const QString& url) {
    note("dropbox.handleRedirect");
    (void)url;
    return result_;
  }
  virtual void reloadClient() { note("dropbox.reloadClient"); }
  virtual void setupClient() { note("dropbox.setupClient"); }
  // Starts a sign-in: the address the user's browser opens; nothing when no sign-in can start.
  virtual std::optional<std::string> beginSignIn() {
    note("dropbox.beginSignIn");
    return signInURL_;
  }
  // Called with the message of a failed upload (on the syncer's queue).
  virtual void setUploadErrorAction(std::function<void(const std::string& message)> action) {
    note("dropbox.setUploadErrorAction");
    uploadErrorAction_ = std::move(action);
  }
  // The sign-in that waits for the redirect (one at a time).
  void setPendingSignIn(std::function<void(bool signedIn)> handler) { pendingSignIn_ = std::move(handler); }
  void finishSignIn(bool signedIn) {
    note(std::string("dropbox.finishSignIn ") + (signedIn ? "1" : "0"));
    if (auto handler = std::move(pendingSignIn_)) {
      pendingSignIn_ = nullptr;
      handler(signedIn);
    }
  }

  // Double: what the redirect answers.
  Result result_ = Result::NotRedirect;
  std::optional<std::string> signInURL_ = std::string("https://www.dropbox.com/oauth2/authorize?test");
  std::function<void(const std::string&)> uploadErrorAction_;

 protected:
  std::function<void(bool)> pendingSignIn_;
};

// ---- Local authentication (Touch ID, Apple Watch): unavailable here; the double answers ----
class ShellLocalAuthentication : public ShellService {
 public:
  using ShellService::ShellService;
  static constexpr long kUserFallback = -3;
  static constexpr long kUserCancel = -2;
  using Reply = std::function<void(bool success, std::optional<long> errorCode)>;
  // policy 1 biometrics, 3 watch. The reply may come on any thread.
  virtual void evaluate(int policy, const std::string& reason, Reply reply);

  // Double: answers at once with these.
  bool success_ = false;
  std::optional<long> errorCode_ = kUserCancel;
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

class ShellWorkspace : public ShellService {
 public:
  using ShellService::ShellService;
  virtual std::optional<ShellRunningApplication> frontmostApplication() { return frontmost_; }
  // The page URL of a bridge browser (the completion may never be called).
  virtual void requestCurrentURL(const ShellRunningApplication& app,
                                 std::function<void(std::optional<std::string> url)> completion) {
    note("workspace.requestCurrentURL " + app.bundleIdentifier);
    if (browserURL_) completion(browserURL_);
  }
  // Whether the store holds logins for the domain.
  virtual bool hasLoginsForDomain(const std::string& domain) { return domain == domainWithLogins_; }
  // Opens the address with the desktop's handler (the user's browser for web pages).
  virtual void openURL(const std::string& url) { note("workspace.openURL " + url); }
  // The installed application with the identifier (a browser's "com.google.Chrome"), as something
  // openURLWithApplication() takes; nothing when it is not installed.
  virtual std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) {
    for (const auto& installed : installedApplications_)
      if (installed == bundleIdentifier) return installed;
    return std::nullopt;
  }
  virtual void openURLWithApplication(const std::string& url, const std::string& application) {
    note("workspace.openURLWithApplication " + application + " " + url);
  }
  // Safari's version ("CFBundleShortVersionString"); nothing when it cannot be found.
  virtual std::optional<std::string> safariVersion() { return safariVersion_; }
  // Brings another application to the front.
  virtual void activateApplication(const ShellRunningApplication& app) {
    note("workspace.activate " + app.bundleIdentifier);
  }

  std::optional<ShellRunningApplication> frontmost_;
  std::optional<std::string> browserURL_;
  std::string domainWithLogins_;
  std::vector<std::string> installedApplications_;
  std::optional<std::string> safariVersion_;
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
};

class ShellWindowFactory : public ShellService {
 public:
  using ShellService::ShellService;
  // The first-run wizard and the main window: placeholder windows that log what is asked of them (the
  // application installs the real wizard through VTMWizardWindowFactory).
  virtual QWidget* makeWizardWindow();
  virtual std::unique_ptr<ShellMainWindow> makeMainWindow();
  // A read-only window on a vault folder or a backup; nullptr when it cannot be loaded.
  virtual QWidget* makeBackupWindow(const std::string& path);
  virtual QWidget* makePreferencesWindow();
  virtual QWidget* makeDiagnosticWindow();
  // The one-time-code panel of a login (null for another kind) and the input helper of an item (the caller
  // shows and holds them).
  virtual VTMWindowController* makeOTPInputWindow(const std::shared_ptr<VTItem>& item);
  virtual VTMWindowController* makeInputHelperWindow(const std::shared_ptr<VTItem>& item, bool maskPassword);

  bool backupLoads_ = true;
};

// ---- The process ----
class ShellProcess : public ShellService {
 public:
  using ShellService::ShellService;
  // The application quits through its event loop (the termination callbacks run).
  virtual void terminate() { note("process.terminate"); }
  // Ends the process at once with the status; nothing runs after it.
  virtual void exit(int status) { note("process.exit " + std::to_string(status)); }
  // Starts a new copy of the application.
  virtual void launchNewInstance() { note("process.launchNewInstance"); }
  // Whether the application is the active one.
  virtual bool isActive() { return active_; }
  virtual void activate() { note("process.activate"); }
  // Runs the block after the delay on the main thread.
  virtual void after(double seconds, std::function<void()> block);

  // Double: with a manual clock the delayed blocks wait for advance(), else a Qt timer runs them.
  void advance(double seconds);
  bool manualClock_ = false;
  bool active_ = true;

 private:
  struct Pending {
    double at;
    std::uint64_t order;
    std::function<void()> block;
  };
  double now_ = 0;
  std::uint64_t counter_ = 0;
  std::vector<Pending> pending_;
};

// The whole set. Each pointer must be set; makeStandIns() fills every one with the logging stand-ins.
struct ShellServices {
  std::shared_ptr<ShellCallLog> log;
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

  static ShellServices makeStandIns(std::shared_ptr<ShellCallLog> log);
};
