/*
 * Stands in for the services around the shell so that a test can drive a delegate or a window and
 * then check what was asked of it. A double implements one service interface and, through
 * ShellLoggedDouble, writes to a log it can share with the others, which makes the order of calls
 * across services testable. Knobs are public fields read at the time of the call, so a test may
 * change them between steps. Handlers the shell registers are kept, and helpers such as click(),
 * press() and activate() call them as the desktop would. The unlocker is the one double that
 * writes into another, the data manager.
 */
#pragma once
// Test doubles of the shell's services (shell/ShellServices.h): each records what it did in a shared call log
// and answers from knobs the tests set. ShellDoubles holds one of each under the names of ShellServices (so a
// test reaches the knobs through it) and converts to the ShellServices a delegate takes; a test that runs a
// real service in place of a double changes the converted set.
//
// Main thread only, like the services.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/ShellApplication.h"
#include "shell/ShellContext.h"
#include "shell/ShellServices.h"
#include "shell/autofill/VTMKeyboardTyping.h"

// What the services did, in order.
class ShellCallLog {
 public:
  // Repeated entries are kept, so a test can count how often something was called.
  void add(const std::string& entry) { entries_.push_back(entry); }
  // A reference to the live list: it grows with later calls, so copy it to compare before and
  // after.
  const std::vector<std::string>& entries() const { return entries_; }
  // Lets a test drop the start-up entries before the step it is about. Doubles keep their own
  // state.
  void clear() { entries_.clear(); }
  bool contains(const std::string& entry) const;

 private:
  std::vector<std::string> entries_;
};

// A double's tie to the call log.
class ShellLoggedDouble {
 public:
  // The log may be null; the double then works without recording.
  explicit ShellLoggedDouble(std::shared_ptr<ShellCallLog> log) : log_(std::move(log)) {}

 protected:
  // Const so that const methods can log too: the log is reached through a pointer and is not part
  // of the double's own state.
  void note(const std::string& entry) const {
    if (log_) log_->add(entry);
  }
  // Open to derived doubles because the window factory passes it on to the main window it makes.
  std::shared_ptr<ShellCallLog> log_;
};

// Has no vault behind it: setup() and the imports change neither hasStore_ nor state_, so a test
// sets these itself or lets the unlocker double move state_.
class ShellDataManagerDouble : public ShellDataManager, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void setup() override { note("dataManager.setup"); }
  bool hasStore() override { return hasStore_; }
  // state_ is hidden while there is no store. A fresh double answers kShellStoreNotLoaded; setting
  // hasStore_ alone turns that into kShellStoreLocked.
  int storeState() override { return hasStore_ ? state_ : kShellStoreNotLoaded; }
  std::optional<std::string> vaultFolderPath() override { return vaultFolder_; }
  std::string importExportFile(const std::string& path, bool skipExisting) override;
  std::string attachmentDecryptDirectoryPath() override { return attachmentFolder_; }
  // Replies from another thread, with 32 filler bytes as the key when the password matches and
  // with no key when it does not.
  void verifyMasterPasswordGetKey(orv::SecretString password,
                                  std::function<void(bool, const std::optional<orv::SecretBytes>&)> reply) override;
  bool dropboxNeedsReauth() override { return false; }
  ImportResult importOVDEC(const std::string& path, bool skipExisting) override {
    // The last word appears only when duplicates are skipped: "dataManager.importOVDEC /tmp/a
    // skip" against "dataManager.importOVDEC /tmp/a".
    note(std::string("dataManager.importOVDEC ") + path + (skipExisting ? " skip" : ""));
    return importResult_;
  }
  ImportResult import1Password(const std::string& path, bool skipExisting) override {
    note(std::string("dataManager.import1Password ") + path + (skipExisting ? " skip" : ""));
    // The same result serves both importers, so a test that runs both changes it in between if
    // they should differ.
    return importResult_;
  }

  bool hasStore_ = false;
  // Also written by the unlocker double when it unlocks or soft-locks.
  int state_ = kShellStoreLocked;
  std::optional<std::string> vaultFolder_;
  std::string attachmentFolder_;
  std::string importMessage_ = "0 item imported.";
  ImportResult importResult_{"0 item imported.", ""};
  orv::SecretString rightPassword_;
};

// Keeps no lock state of its own; what it does to the store shows in the data manager's
// storeState().
class ShellUnlockerDouble : public ShellUnlocker, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  // Unlocks dataManager_'s store when autoUnlocks_ is set.
  bool tryAutoUnlock() override;
  bool unlockMainStoreWithKey(const orv::SecretBytes& key) override;
  bool biometricsAuthenticationAvailable() override { return biometrics_; }
  bool watchAuthenticationAvailable() override { return watch_; }
  // Answers from another thread, as the real check does for a password it must derive.
  void verifyMasterPassword(orv::SecretString password, VerifyCompletion completion) override;
  void softLockStore() override {
    note("unlocker.softLockStore");
    // Locks whether or not hasStore_ is set. Without a data manager the call is just logged.
    if (dataManager_) dataManager_->state_ = kShellStoreLocked;
  }

  // Null in an unlocker built on its own, which then cannot unlock; ShellDoubles fills it in.
  std::shared_ptr<ShellDataManagerDouble> dataManager_;
  bool autoUnlocks_ = false;
  bool biometrics_ = false;
  bool watch_ = false;
  // Separate from the data manager's field of the same name: a test that checks passwords through
  // both services sets both.
  orv::SecretString rightPassword_;
};

class ShellSensitiveSettingsDouble : public ShellSensitiveSettings, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  // True once a policy of any level has been stored, not of one level in particular.
  bool hasSecurityPolicy() override { return !stored_.empty(); }
  void setSecurityPolicy(const ShellSecurityPolicy& policy, std::int32_t level) override {
    note("sensitiveSettings.setSecurityPolicy " + std::to_string(level));
    // Appends instead of replacing, so stored_ also shows the earlier policies in the order they
    // came.
    stored_.emplace_back(level, policy);
  }
  // The last stored policy of the level.
  ShellSecurityPolicy securityPolicyForLevel(std::int32_t level) override {
    // Goes from the newest back, so the latest wins: after storing A and then B for level 2, the
    // answer is B.
    for (auto it = stored_.rbegin(); it != stored_.rend(); ++it)
      if (it->first == level) return it->second;
    // A level without a stored policy gets a default-constructed one, not an error.
    return {};
  }
  std::int64_t autoLockMinutes() override { return autoLockMinutes_; }
  std::optional<std::string> unavailableReason() override { return unavailableReason_; }

  std::vector<std::pair<std::int32_t, ShellSecurityPolicy>> stored_;
  std::int64_t autoLockMinutes_ = 0;
  // Unset means the settings loaded. The start-up notice quotes this text, so set it before the
  // launch.
  std::optional<std::string> unavailableReason_;
};

// Opens no server; a test reads from the log whether and in which order it was started and
// stopped.
class ShellBridgeDouble : public ShellBridge, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void start() override { note("bridge.start"); }
  void stopServer() override { note("bridge.stopServer"); }
};

class ShellAccessibilityDouble : public ShellAccessibility, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void setupIfGranted() override { note("accessibility.setupIfGranted"); }
};

// Does not tie syncNow() to an earlier start(); the log order is what a test checks.
class ShellSSHAgentDouble : public ShellSSHAgent, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void start() override { note("sshAgent.start"); }
  void syncNow() override { note("sshAgent.syncNow"); }
};

class ShellStatusItemDouble : public ShellStatusItem, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  // The menu is not kept, so it cannot be reached through this double.
  void create(QMenu* menu) override {
    note("statusItem.create");
    (void)menu;
    exists_ = true;
  }
  // Logged even when no item exists, so a needless removal is visible to a test.
  void remove() override {
    note("statusItem.remove");
    exists_ = false;
  }
  bool exists() const override { return exists_; }

 private:
  bool exists_ = false;
};

// Remembers what was posted; click() answers like a click on it.
class ShellNotificationsDouble : public ShellNotifications, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void becomeDelegate() override { note("notifications.becomeDelegate"); }
  void registerForRemoteNotifications() override { note("notifications.registerForRemoteNotifications"); }
  void deliver(const ShellNotificationRequest& request) override {
    // Empty parts keep their separators: identifier "u" with title "T" and nothing else gives
    // "notifications.post u: T /  / ".
    note("notifications.post " + request.identifier + ": " + request.title + " / " + request.subtitle + " / " +
         request.body);
    // A history of posts, not the set on screen: removeDelivered() leaves it alone, so click()
    // still finds a removed notification.
    delivered_.push_back(request);
  }
  void removeDelivered(const std::string& identifier) override { note("notifications.remove " + identifier); }
  void setResponseHandler(ResponseHandler handler) override { responseHandler_ = std::move(handler); }

  // Clicks the last notification posted under the identifier.
  void click(const std::string& identifier, const std::string& actionKey) {
    // Searches from the newest because an identifier may be posted again, and the category must
    // come from the latest post. An unknown identifier does nothing.
    for (auto it = delivered_.rbegin(); it != delivered_.rend(); ++it)
      if (it->identifier == identifier) {
        // A click before the shell has set a handler is dropped.
        if (responseHandler_) responseHandler_(identifier, it->categoryIdentifier, actionKey);
        return;
      }
  }
  std::vector<ShellNotificationRequest> delivered_;

 private:
  ResponseHandler responseHandler_;
};

class ShellGlobalShortcutDouble : public ShellGlobalShortcut, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  std::optional<std::string> bind(const std::string& shortcut, std::function<void()> action) override {
    note("globalShortcut.bind " + shortcut);
    // Returns the error text and leaves the earlier binding as it was: after "Ctrl+K" is bound,
    // trying "Ctrl+Alt+Del" keeps bound_ at "Ctrl+K", and press() still runs the old action.
    if (shortcut == refused_) return std::string("Another program already uses this shortcut.");
    action_ = std::move(action);
    bound_ = shortcut;
    return std::nullopt;
  }
  // The shortcut the desktop refuses, and the one bound now.
  std::string refused_ = "Ctrl+Alt+Del";
  std::string bound_;
  void press() {
    // Does nothing until a shortcut has been bound.
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

// Runs no timer and measures nothing: a test sets the idle time directly, 600.0 for ten minutes.
class ShellIdleSourceDouble : public ShellIdleSource, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void setupIdleTimer() override { note("idle.setupIdleTimer"); }
  std::optional<double> secondsSinceLastInput() override { return idleSeconds_; }

  // Starts as input just now; nullopt stands for a source that gives no figure.
  std::optional<double> idleSeconds_ = 0.0;
};

// Answers feedBody_ (or fails with feedError_) at once and remembers the addresses fetched.
class ShellUpdaterDouble : public ShellUpdater, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void setupUpdater() override { note("updater.setupUpdater"); }
  std::string feedURL(bool includeBetaBuilds) override { return includeBetaBuilds ? betaFeedURL_ : stableFeedURL_; }
  void fetchFeed(const std::string& url, FeedCompletion completion) override {
    fetchedURLs_.push_back(url);  // not in the call log: automatic checks run at every start
    // Runs before fetchFeed() returns, so the caller must have its own state ready first. A set
    // feedError_ withholds the body; otherwise the body is passed, even an empty one, with no
    // error.
    completion(feedError_ ? std::nullopt : std::optional<std::string>(feedBody_), feedError_);
  }
  std::string currentVersion() override { return currentVersion_; }

  std::string stableFeedURL_ = "https://orvalo.app/updates/stable.json";
  std::string betaFeedURL_ = "https://orvalo.app/updates/beta.json";
  std::string currentVersion_ = "1.0.0";
  std::string feedBody_;
  std::optional<std::string> feedError_;
  std::vector<std::string> fetchedURLs_;
};

class ShellCrashReporterDouble : public ShellCrashReporter, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void start() override {
    note("crashReporter.start");
    // Stays set for the life of the double, as no call here stops the reporter.
    started_ = true;
  }
  void notify(const std::string& description) override { note("crashReporter.notify " + description); }
  bool started() const override { return started_; }

 private:
  bool started_ = false;
};

class ShellDropboxRedirectDouble : public ShellDropboxRedirect, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  // The address is neither parsed nor logged: result_ alone decides how the redirect is taken.
  Result handleRedirect(const QString& url) override {
    note("dropbox.handleRedirect");
    (void)url;
    return result_;
  }
  void reloadClient() override { note("dropbox.reloadClient"); }
  void setupClient() override { note("dropbox.setupClient"); }
  std::optional<std::string> beginSignIn() override {
    note("dropbox.beginSignIn");
    return signInURL_;
  }
  void setUploadErrorAction(std::function<void(const std::string& message)> action) override {
    note("dropbox.setUploadErrorAction");
    // Kept for the test, which calls uploadErrorAction_ with a message to play a failed upload.
    uploadErrorAction_ = std::move(action);
  }

  // By default an address is reported as not being a Dropbox redirect; a sign-in test changes this
  // first.
  Result result_ = Result::NotRedirect;
  std::optional<std::string> signInURL_ = std::string("https://www.dropbox.com/oauth2/authorize?test");
  std::function<void(const std::string&)> uploadErrorAction_;
};

// Answers at once (from another thread) with success_ and errorCode_.
class ShellLocalAuthenticationDouble : public ShellLocalAuthentication, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void evaluate(int policy, const std::string& reason, Reply reply) override;

  bool success_ = false;
  // Together with success_ being false, an untouched double behaves like a user who cancels the
  // prompt.
  std::optional<long> errorCode_ = kUserCancel;
};

class ShellWorkspaceDouble : public ShellWorkspace, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  std::optional<ShellRunningApplication> frontmostApplication() override { return frontmost_; }
  void requestCurrentURL(const ShellRunningApplication& app,
                         std::function<void(std::optional<std::string> url)> completion) override {
    note("workspace.requestCurrentURL " + app.bundleIdentifier);
    // Without a browserURL_ the completion is not called at all, so the caller meets a browser
    // that gives no answer. With one, it runs before this method returns.
    if (browserURL_) completion(browserURL_);
  }
  bool hasLoginsForDomain(const std::string& domain) override { return domain == domainWithLogins_; }
  void openURL(const std::string& url) override { note("workspace.openURL " + url); }
  std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) override {
    for (const auto& installed : installedApplications_)
      if (installed == bundleIdentifier) return installed;
    return std::nullopt;
  }
  void openURLWithApplication(const std::string& url, const std::string& application) override {
    // The application comes before the address in the entry, the reverse of the parameter order.
    note("workspace.openURLWithApplication " + application + " " + url);
  }
  std::optional<std::string> safariVersion() override { return safariVersion_; }
  void activateApplication(const ShellRunningApplication& app) override {
    // Leaves frontmost_ as it is; a test reports the change of application itself through
    // activate().
    note("workspace.activate " + app.bundleIdentifier);
  }
  void observeApplications(std::function<void()> didActivate, std::function<void(long pid)> didTerminate) override {
    note("workspace.observe");
    // A second call replaces both handlers.
    didActivate_ = std::move(didActivate);
    didTerminate_ = std::move(didTerminate);
  }
  // Holds one process at a time, the latest asked for, and is not logged.
  void watchTermination(long pid) override { watchedPid_ = pid; }
  // The desktop's reports: another application came to the front; the watched process ended.
  void activate(std::optional<ShellRunningApplication> app) {
    // Set before the handler runs, because the handler may ask for frontmostApplication().
    frontmost_ = std::move(app);
    if (didActivate_) didActivate_();
  }
  void terminate(long pid) {
    // The end of a process the shell did not ask to watch is not reported, so a test also proves
    // that watchTermination() got the right pid.
    if (didTerminate_ && pid == watchedPid_) didTerminate_(pid);
  }

  std::optional<ShellRunningApplication> frontmost_;
  std::optional<std::string> browserURL_;
  std::string domainWithLogins_;
  std::vector<std::string> installedApplications_;
  std::optional<std::string> safariVersion_;
  std::function<void()> didActivate_;
  std::function<void(long pid)> didTerminate_;
  long watchedPid_ = 0;
};

// A plain window standing for the vault window; records what is asked of it.
class ShellMainWindowDouble : public ShellMainWindow, public ShellLoggedDouble {
 public:
  explicit ShellMainWindowDouble(std::shared_ptr<ShellCallLog> log);
  ~ShellMainWindowDouble() override;
  // The widget still belongs to the double; callers must not delete it.
  QWidget* window() override { return window_; }
  void chooseFirstResponder() override { note("mainWindow.chooseFirstResponder"); }
  void showItem(const std::string& itemUUID) override { note("mainWindow.showItem " + itemUUID); }
  void searchWithText(const std::string& text) override { note("mainWindow.search " + text); }
  void performFindPanelAction() override { note("mainWindow.performFindPanelAction"); }
  void showGeneratePasswordModalWithPageURL(const std::optional<std::string>& pageURL) override {
    // A missing address is logged as empty text, leaving "mainWindow.generatePassword " with its
    // trailing space.
    note("mainWindow.generatePassword " + pageURL.value_or(""));
  }

 private:
  QWidget* window_;
};

// Plain windows for the wizard, the vault, backups, the preferences and the diagnostics (each records that
// it was made); the real one-time-code panel and input helper.
class ShellWindowFactoryDouble : public ShellWindowFactory, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  // Returns a window without a parent, which the caller has to free; the same goes for the backup,
  // preferences and diagnostics windows.
  QWidget* makeWizardWindow() override;
  std::unique_ptr<ShellMainWindow> makeMainWindow() override;
  QWidget* makeBackupWindow(const std::string& path) override;
  QWidget* makePreferencesWindow() override;
  QWidget* makeDiagnosticWindow() override;
  VTMWindowController* makeOTPInputWindow(const std::shared_ptr<VTItem>& item) override;
  VTMWindowController* makeInputHelperWindow(const std::shared_ptr<VTItem>& item, bool maskPassword) override;

  // When false, makeBackupWindow() returns null, as for a backup that cannot be opened.
  bool backupLoads_ = true;
  VTMKeyboardTyping typing_;  // the one-time-code panel's
};

// With a manual clock the delayed blocks wait for advance(), else a Qt timer runs them.
class ShellProcessDouble : public ShellProcess, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;
  void terminate() override { note("process.terminate"); }
  // Returns to the caller, as terminate() does, so the code after it goes on running in a test.
  void exit(int status) override { note("process.exit " + std::to_string(status)); }
  void launchNewInstance() override { note("process.launchNewInstance"); }
  bool isActive() override { return active_; }
  // Does not set active_; a test that needs the change sets it.
  void activate() override { note("process.activate"); }
  void after(double seconds, std::function<void()> block) override;
  // Runs the waiting blocks that fall due within the given seconds, on the calling thread, before
  // it returns. A block that keeps asking for a zero delay would hold it in the loop.
  void advance(double seconds);

  // Looked at in each after() call, so set it before the code under test asks for a delay; blocks
  // already given to a Qt timer stay there.
  bool manualClock_ = false;
  bool active_ = true;

 private:
  struct Pending {
    // Seconds on the double's own clock, not a delay: after(2) when now_ is 3 gives 5.
    double at;
    // Separates blocks due at the same time, so they run in the order they were asked for.
    std::uint64_t order;
    std::function<void()> block;
  };
  double now_ = 0;
  std::uint64_t counter_ = 0;
  std::vector<Pending> pending_;
};

// The windows' context as main() makes it, typing with the given keyboard helper (tests may replace more
// entries).
std::shared_ptr<ShellContext> ShellContextTypingWith(VTMKeyboardHelper& keyboard);

// The application as the windows ask it (shell/ShellApplication.h), for tests that point a ShellDelegateLink
// at it in place of a delegate: each call is logged as "app.<call>" (with its argument where it has one),
// verification answers verified_ at once, and the getters answer their knobs.
class ShellApplicationDouble : public QObject, public ShellApplication, public ShellLoggedDouble {
 public:
  using ShellLoggedDouble::ShellLoggedDouble;

  void showWindowController(QWidget*) override { note("app.showWindowController"); }
  void showMainWindow() override { note("app.showMainWindow"); }
  void showMainWindowWithItem(const std::string& itemUUID) override { note("app.showMainWindowWithItem " + itemUUID); }
  // There is no main window here, so code under test must cope with null.
  ShellMainWindow* mainWindowController() const override { return nullptr; }
  void showPreferencesWindow() override { note("app.showPreferencesWindow"); }
  void switchPreferencesWindowTo(const std::string& tab) override { note("app.switchPreferencesWindowTo " + tab); }
  QWidget* preferencesWindow() const override { return nullptr; }
  QWidget* makeBackupWindow(const std::string& path) override {
    note("app.makeBackupWindow " + path);
    return nullptr;
  }
  QMenu* helpMenu() override { return nullptr; }
  void setPreviewPanelItemPath(const std::string& path, QWidget*) override { note("app.preview " + path); }
  void showInputHelperForItem(const std::shared_ptr<VTItem>&, QWidget*) override { note("app.showInputHelper"); }
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTItem>&) override { note("app.showOTPInputHelper"); }
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>&, const std::string&,
                                 const std::string&, double) override {
    note("app.sendNotification " + title);
  }
  void performVerificationActionWithMethod(VTVerificationMethod, std::function<void(bool)> completion, QWidget*,
                                           const QString&) override {
    note("app.performVerification");
    // Runs before the method returns, unlike the password checks of the unlocker double, which
    // reply from another thread.
    completion(verified_);
  }
  void verifyMasterPasswordWithCompletionBlock(std::function<void(bool)> completion, QWidget*,
                                               const QString&) override {
    note("app.verifyMasterPassword");
    completion(verified_);
  }
  void verifyMasterPasswordGetKeyWithCompletionBlock(
      std::function<void(bool, const std::optional<orv::SecretBytes>&)> completion, QWidget*) override {
    note("app.verifyMasterPasswordGetKey");
    // Passes no key even when verified_ is true. Code that needs one is tested with the data
    // manager double, which supplies filler bytes.
    completion(verified_, std::nullopt);
  }
  void tryUnlockMainVault() override { note("app.tryUnlockMainVault"); }
  void importFromOVDECWithWindow(QWidget*) override { note("app.importFromOVDEC"); }
  void importFrom1PWithWindow(QWidget*) override { note("app.importFrom1P"); }
  void importFromCSVWithWindow(QWidget*) override { note("app.importFromCSV"); }
  void installSafariExtensionWithWindow(QWidget*) override { note("app.installExtension safari"); }
  void installChromeExtensionWithWindow(QWidget*) override { note("app.installExtension chrome"); }
  void installEdgeExtensionWithWindow(QWidget*) override { note("app.installExtension edge"); }
  void installFirefoxExtensionWithWindow(QWidget*) override { note("app.installExtension firefox"); }
  void requestDropboxTokenWithViewController(QWidget*, std::function<void(bool)> handler) override {
    note("app.requestDropboxToken");
    // Reports a successful sign-in at once, without opening a window.
    handler(true);
  }
  void setPendingDropboxSignIn(std::function<void(bool)> handler) override {
    note("app.setPendingDropboxSignIn");
    // Calls the handler right away with true instead of keeping it for a later redirect.
    handler(true);
  }
  const std::optional<ShellRunningApplication>& previousFrontmostApplication() const override {
    return previousFrontmost_;
  }
  void activatePreviousFrontmostApplication() override { note("app.activatePreviousFrontmostApplication"); }
  const std::optional<std::string>& previousBrowserURL() const override { return previousBrowserURL_; }
  bool appLaunchedByExtension() const override { return appLaunchedByExtension_; }
  // Not logged: a test reads the value back through appLaunchedByExtension().
  void setAppLaunchedByExtension(bool value) override { appLaunchedByExtension_ = value; }
  // Not logged; the item is added to generated_, where a test finds it in order.
  void rememberGeneratedPassword(const std::shared_ptr<VTItem>& item) override { generated_.push_back(item); }
  std::vector<std::shared_ptr<VTItem>> generatedPasswords() const override { return generated_; }
  // Records the request but leaves generated_ unchanged.
  void forgetGeneratedPassword(const std::shared_ptr<VTItem>&) override { note("app.forgetGeneratedPassword"); }
  bool setup() override {
    note("app.setup");
    return true;
  }
  // True from the start, without waiting for setup().
  bool setupCompletedFlag() const override { return true; }
  // Notes that a key was handed over, or cleared, without writing its bytes to the log.
  void setRestoredDBMasterKey(std::optional<orv::SecretBytes>) override { note("app.setRestoredDBMasterKey"); }
  void setupIdleTimer() override { note("app.setupIdleTimer"); }
  void resetDockIconState() override { note("app.resetDockIconState"); }
  std::string globalShortcut() const override { return globalShortcut_; }
  std::optional<std::string> changeGlobalShortcut(const std::string& shortcut) override {
    // Accepts any shortcut but does not copy it into globalShortcut_, so globalShortcut() goes on
    // answering what the test set.
    note("app.changeGlobalShortcut " + shortcut);
    return std::nullopt;
  }
  void checkForUpdates() override { note("app.checkForUpdates"); }
  void askAccessibilityPermissions() override { note("app.askAccessibilityPermissions"); }
  void setupAccessibilityIfGranted() override { note("app.setupAccessibilityIfGranted"); }
  void relaunch() override { note("app.relaunch"); }
  // Null until a test sets process_, which it must do before running code that uses the process.
  std::shared_ptr<ShellProcess> process() const override { return process_; }

  bool verified_ = true;
  std::optional<ShellRunningApplication> previousFrontmost_;
  std::optional<std::string> previousBrowserURL_;
  bool appLaunchedByExtension_ = false;
  std::vector<std::shared_ptr<VTItem>> generated_;
  std::string globalShortcut_;
  std::shared_ptr<ShellProcess> process_;
};

// One double of each service on one call log, under the names of ShellServices.
struct ShellDoubles {
  // The default argument makes a fresh log for each set; pass one in to share it with other
  // doubles, such as a ShellApplicationDouble.
  explicit ShellDoubles(std::shared_ptr<ShellCallLog> callLog = std::make_shared<ShellCallLog>());

  // The set a delegate takes (every service a double).
  ShellServices services() const;
  // Each conversion builds a new set around the same doubles, so replacing a service in one set
  // does not touch another.
  operator ShellServices() const { return services(); }  // NOLINT: the fixtures hand the doubles on as they are

  // Must stay the first member: members are initialised in declaration order, and the doubles
  // below are built from it.
  std::shared_ptr<ShellCallLog> log;
  // These two are orv::UserDefaults objects and not doubles: they have no knobs and do not write
  // to the call log.
  std::shared_ptr<orv::UserDefaults> standardDefaults;
  std::shared_ptr<orv::UserDefaults> groupDefaults;
  // The same object that the unlocker changes. Putting another one here later does not rewire
  // unlocker->dataManager_.
  std::shared_ptr<ShellDataManagerDouble> dataManager;
  std::shared_ptr<ShellUnlockerDouble> unlocker;
  std::shared_ptr<ShellSensitiveSettingsDouble> sensitiveSettings;
  std::shared_ptr<ShellBridgeDouble> bridge;
  std::shared_ptr<ShellAccessibilityDouble> accessibility;
  std::shared_ptr<ShellSSHAgentDouble> sshAgent;
  std::shared_ptr<ShellStatusItemDouble> statusItem;
  std::shared_ptr<ShellNotificationsDouble> notifications;
  std::shared_ptr<ShellGlobalShortcutDouble> globalShortcut;
  std::shared_ptr<ShellIdleSourceDouble> idleSource;
  std::shared_ptr<ShellUpdaterDouble> updater;
  std::shared_ptr<ShellDropboxRedirectDouble> dropbox;
  std::shared_ptr<ShellLocalAuthenticationDouble> localAuthentication;
  std::shared_ptr<ShellWorkspaceDouble> workspace;
  std::shared_ptr<ShellWindowFactoryDouble> windows;
  std::shared_ptr<ShellProcessDouble> process;
  std::shared_ptr<ShellCrashReporterDouble> crashReporter;
  // Empty until a test sets it.
  std::function<void(QWidget* window)> csvImport;
};
