#pragma once
// Everything the application delegate starts or asks during its life reaches it through one services
// structure, so the start-up order, the windows and the prompts run the same way with the real services
// (wired by main()) and with test doubles.
//
// Services that do not exist yet on this desktop (accessibility, notifications, global shortcut, idle
// source, updater) and the windows built elsewhere (the first-run wizard, the main window, the backup
// viewer) have logging stand-ins here: each call is written to the call log and does nothing else. Tests use
// the same stand-ins, set their answers, and read the call log.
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

class QWidget;
class QMenu;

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

  // Double controls.
  bool hasStore_ = false;
  int state_ = kShellStoreLocked;
  std::optional<std::string> vaultFolder_;
  std::string attachmentFolder_;
  std::string importMessage_ = "0 item imported.";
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

  std::vector<std::pair<std::int32_t, ShellSecurityPolicy>> stored_;
};

// ---- The browser bridge ----
class ShellBridge : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void start() { note("bridge.start"); }
  virtual void stopServer() { note("bridge.stopServer"); }
};

// ---- Accessibility autofill (stand-in) ----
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

// ---- User notifications (stand-in) ----
class ShellNotifications : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void becomeDelegate() { note("notifications.becomeDelegate"); }
  virtual void registerForRemoteNotifications() { note("notifications.registerForRemoteNotifications"); }
  virtual void post(const std::string& title, const std::string& subtitle, const std::string& body,
                    const std::string& identifier) {
    note("notifications.post " + identifier + ": " + title + " / " + subtitle + " / " + body);
  }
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

// ---- Idle time (stand-in) ----
class ShellIdleSource : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void setupIdleTimer() { note("idle.setupIdleTimer"); }
};

// ---- The updater (stand-in) ----
class ShellUpdater : public ShellService {
 public:
  using ShellService::ShellService;
  virtual void setupUpdater() { note("updater.setupUpdater"); }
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

  std::optional<ShellRunningApplication> frontmost_;
  std::optional<std::string> browserURL_;
  std::string domainWithLogins_;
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

  static ShellServices makeStandIns(std::shared_ptr<ShellCallLog> log);
};
