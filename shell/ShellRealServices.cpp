/*
 * Connects the delegate and the windows to the process-wide objects behind them, in both
 * directions. Towards those objects, small adapter classes implement the Shell interfaces; the
 * vault adapters hold the shared context and fetch the manager, unlocker or settings anew at each
 * call. Back towards the application, one DelegateApplication turns requests of the vault manager
 * and the SSH agent into calls on the delegate. Order matters: the syncer factory must be in place
 * before the vault manager first starts, and the SSH agent's application waits in a static slot
 * until the agent is first asked for.
 */
#include "shell/ShellRealServices.h"

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QPointer>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <QDBusConnection>

#include "autofill/VTBrowserApplication.h"
#include "autofill/VTBrowserHelper.h"
#include "importexport/VT1PasswordImport.h"
#include "importexport/VTStore+Import.h"
#include "kit/QNLogger.h"
#include "kit/QNStorageHelper.h"
#include "kitui/QNAPresenters.h"
#include "manager/VTDataManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "shell/AppDelegate.h"
#include "shell/ShellFrontmostApplication.h"
#include "shell/ShellSyncers.h"
#include "sync/QNCloudSyncerDropbox.h"
#include "shell/ShellUnavailableServices.h"
#include "shell/ShellX11GlobalShortcut.h"
#include "shell/autofill/VTMKeyboardTyping.h"
#include "shell/axfill/ShellAXAutofill.h"
#include "shell/axfill/VTMGlobalKeyMonitor.h"
#include "shell/axfill/VTMKeyboardHelper.h"
#include "autofill/VTMAXManager.h"
#include "shell/autofill/VTMShellBrowserApplication.h"
#include "shell/wizard/VTMWizardServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/tasks/ShellCrashReporter.h"
#include "shell/tasks/ShellDBusNotifications.h"
#include "shell/tasks/ShellDesktopWorkspace.h"
#include "shell/tasks/ShellDropboxSignIn.h"
#include "shell/tasks/ShellFeedUpdater.h"
#include "shell/tasks/ShellIdle.h"
#include "sshagent/VTMSSHAgentApplication.h"
#include "sshagent/VTMSSHManager.h"
#include "vault/VTItemFields.h"
#include "vault/VTItemKinds.h"
#include "vault/VTPersistentStoreDriver.h"
#include "vault/VTRecentlyUsedManager.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTStorePanic.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace {
// Log tag for the messages about the security policy and the tray; a failed wait for the focus is
// logged under the keyboard helper's name instead.
constexpr const char* kModule = "AppDelegate";

// The delegate's side of the vault manager, the unlock service and the secret settings: the same objects as
// the windows', taken from the one context when used.
class RealDataManager : public ShellDataManager {
 public:
  explicit RealDataManager(std::shared_ptr<const ShellContext> context) : context_(std::move(context)) {}
  void setup() override {
    manager()->setup();
  }
  bool hasStore() override { return manager()->currentStore() != nullptr; }
  // The store's state enumerator goes out as a plain int, so kShellStoreNotLoaded stands for the
  // one case the enumerator cannot express: no store at all.
  int storeState() override {
    auto store = manager()->currentStore();
    return store ? static_cast<int>(store->state()) : kShellStoreNotLoaded;
  }
  // A missing store, a missing driver and an empty base path all give nullopt, so a caller that
  // gets a value has a non-empty path.
  std::optional<std::string> vaultFolderPath() override {
    auto store = manager()->currentStore();
    if (!store || !store->driver()) return std::nullopt;
    const std::string base = store->driver()->basePath();
    return base.empty() ? std::nullopt : std::optional<std::string>(base);
  }
  // Returns only the message of the import. Without a store the string is empty, which is the
  // caller's one sign that nothing was attempted.
  std::string importExportFile(const std::string& path, bool skipExisting) override {
    auto store = manager()->currentStore();
    if (!store) return {};
    // The leading :: is needed: inside this class the plain name finds the member importOVDEC,
    // which hides the free function that does the import.
    return ::importOVDEC(store, path, skipExisting).resultMessage();
  }
  // Without a store the reply runs with false and no key before this method returns; otherwise the
  // store is given the reply. Callers must therefore be ready for an answer that arrives during
  // the call.
  void verifyMasterPasswordGetKey(
      orv::SecretString password,
      std::function<void(bool, const std::optional<orv::SecretBytes>&)> reply) override {
    auto store = manager()->currentStore();
    if (!store) {
      reply(false, std::nullopt);
      return;
    }
    store->verifyMasterPassword(std::move(password), std::move(reply));
  }
  std::string attachmentDecryptDirectoryPath() override { return VTStore::attachmentDecryptDirectoryPath(); }
  // The same import as importExportFile, but the log comes back beside the message. Without a
  // store both are empty.
  ImportResult importOVDEC(const std::string& path, bool skipExisting) override {
    auto store = manager()->currentStore();
    if (!store) return {};
    return resultOf(::importOVDEC(store, path, skipExisting));
  }
  ImportResult import1Password(const std::string& path, bool skipExisting) override {
    auto store = manager()->currentStore();
    if (!store) return {};
    return resultOf(import1PasswordData(store, path, skipExisting));
  }
  // An import without a log gives an empty log string, so the two cases look alike to the caller.
  static ImportResult resultOf(const VTStoreImportResult& result) {
    return {result.resultMessage(), result.log().value_or("")};
  }
  // Three conditions must hold together: a syncer is active, the defaults choose Dropbox, and that
  // syncer is not ready. A syncer of another channel that is not ready does not count, and neither
  // does Dropbox chosen while no syncer is active. The null test comes first because ready() is
  // called on the same pointer.
  bool dropboxNeedsReauth() override {
    auto syncer = manager()->activeCloudSyncer();
    return syncer && VTSyncChannelFromDefaults() == VTSyncChannel::dropbox && !syncer->ready();
  }

 private:
  // Asks the context at each call and keeps no copy, so this adapter works on whatever manager the
  // context returns at that moment. The returned shared_ptr keeps the manager alive for the length
  // of the calling expression.
  std::shared_ptr<VTDataManager> manager() const { return context_->manager(); }
  std::shared_ptr<const ShellContext> context_;
};

// Holds no lock state of its own: each answer comes straight from the context's unlocker, and the
// password and completion are moved on to it, so the unlocker decides when the completion runs.
class RealUnlocker : public ShellUnlocker {
 public:
  explicit RealUnlocker(std::shared_ptr<const ShellContext> context) : context_(std::move(context)) {}
  bool tryAutoUnlock() override {
    return unlocker()->tryAutoUnlock();
  }
  bool unlockMainStoreWithKey(const orv::SecretBytes& key) override {
    return unlocker()->unlockMainStoreWithKey(key);
  }
  bool biometricsAuthenticationAvailable() override {
    return unlocker()->biometricsAuthenticationAvailable();
  }
  bool watchAuthenticationAvailable() override { return unlocker()->watchAuthenticationAvailable(); }
  void verifyMasterPassword(orv::SecretString password, VerifyCompletion completion) override {
    unlocker()->verifyMasterPassword(std::move(password), std::move(completion));
  }
  void softLockStore() override {
    unlocker()->softLockStore();
  }

 private:
  std::shared_ptr<VTUnlocker> unlocker() const { return context_->unlocker(); }
  std::shared_ptr<const ShellContext> context_;
};

// Translates between the shell's plain policy struct and the vault's VTItemSecurityPolicy. Both
// directions pass the three values by position (autofill, verification of sensitive fields,
// revealed by default), so a change of order in one must be made in the other.
class RealSensitiveSettings : public ShellSensitiveSettings {
 public:
  explicit RealSensitiveSettings(std::shared_ptr<const ShellContext> context) : context_(std::move(context)) {}
  // A null policy object means that none has been set, which differs from a policy with everything
  // turned off.
  bool hasSecurityPolicy() override { return !settings()->securityPolicy().isNull(); }
  void setSecurityPolicy(const ShellSecurityPolicy& policy, std::int32_t level) override {
    // A level without a stored policy fails closed (unavailablePolicy), so a failed write is only logged.
    auto stored = settings()->setSecurityPolicy(
        VTItemSecurityPolicy(policy.allowsAutoFill, policy.sensitiveFieldsVerification, policy.revealedByDefault),
        level);
    if (!stored.ok()) QN_log(kModule, "Security policy %d not stored: %s", level,
                             stored.error().localizedDescription.c_str());
  }
  // A level for which the settings return nothing gives a value-initialised struct, so the caller
  // cannot tell it from a stored policy with the same values.
  ShellSecurityPolicy securityPolicyForLevel(std::int32_t level) override {
    const auto policy = settings()->securityPolicyForLevel(level);
    if (!policy) return {};
    return {policy->allowsAutoFill(), policy->sensitiveFieldsVerification(), policy->revealedByDefault()};
  }
  std::int64_t autoLockMinutes() override { return settings()->autoLockMinutes(); }
  // Nullopt means the settings report no load error; otherwise the text is the error's localized
  // description, fit to be shown.
  std::optional<std::string> unavailableReason() override {
    const auto error = settings()->loadError();
    if (!error) return std::nullopt;
    return error->localizedDescription;
  }

 private:
  std::shared_ptr<VTSensitiveSettings> settings() const { return context_->sensitiveSettings(); }
  std::shared_ptr<const ShellContext> context_;
};

class RealBridge : public ShellBridge {
 public:
  void start() override {
    // Keeping the pointer is what lets stopServer() reach the helper without creating it.
    helper_ = VTBrowserHelper::sharedInstance();
  }
  void stopServer() override {
    // Before start() there is no helper and nothing to stop. The pointer is kept afterwards, so a
    // second call reaches the helper again.
    if (helper_) helper_->stopServer();
  }

 private:
  std::shared_ptr<VTBrowserHelper> helper_;
};

// The slot between installShellApplication(), which fills it, and sshAgent(), which reads it. The
// pointer is allocated once and never deleted, so the slot stays valid even while other static
// objects are being destroyed at exit.
std::shared_ptr<VTMSSHAgentApplication>& agentApplication() {
  static auto* application = new std::shared_ptr<VTMSSHAgentApplication>;
  return *application;
}

// The agent is made when set-up asks for it, and gets the application's side at once.
std::shared_ptr<VTMSSHManager> sshAgent() {
  // Set only after a real hand-over. If the agent is asked for while the slot is still empty, this
  // stays false and the next call tries again; after the hand-over the application is not set a
  // second time.
  static bool applied = false;
  auto agent = VTMSSHManager::sharedInstance();
  if (!applied && agentApplication()) {
    agent->setApplication(agentApplication());
    applied = true;
  }
  return agent;
}

// Both methods go through sshAgent(), so syncNow() also hands over the application if start() has
// not run yet.
class RealSSHAgent : public ShellSSHAgent {
 public:
  void start() override {
    sshAgent();
  }
  void syncNow() override {
    sshAgent()->syncNow();
  }
};

// The status item: a tray icon where the desktop offers one.
class TrayStatusItem : public ShellStatusItem {
 public:
  void create(QMenu* menu) override {
    // Set before the tray is looked for, so exists() tells whether the item has been asked for,
    // not whether an icon can be seen. On a desktop without a tray it is true while icon_ stays
    // null.
    exists_ = true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      QN_log(kModule, "No system tray: the status item is not shown");
      return;
    }
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon::fromTheme(QStringLiteral("dialog-password")));
    icon_->setToolTip(QStringLiteral("Orvalo"));
    // QSystemTrayIcon does not take ownership of the menu: the caller keeps it and must let it
    // outlive the icon or call remove() first.
    icon_->setContextMenu(menu);
    icon_->show();
  }
  void remove() override {
    exists_ = false;
    // Destroying the icon takes it out of the tray; with no icon this does nothing, so remove()
    // also works where no tray was found.
    icon_.reset();
  }
  bool exists() const override { return exists_; }

 private:
  bool exists_ = false;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

class RealProcess : public ShellProcess {
 public:
  explicit RealProcess(std::function<void()> beforeLaunch) : beforeLaunch_(std::move(beforeLaunch)) {}
  // Only asks the event loop to end: the call returns, and the normal shutdown follows. Contrast
  // exit(), which does not return.
  void terminate() override {
    QCoreApplication::quit();
  }
  void exit(int status) override {
    // _Exit runs no atexit handlers and no static destructors, and need not write out buffered
    // streams. Without this flush of all output streams the last log lines could be lost.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  void launchNewInstance() override {
    // Must come before the start: the new copy would otherwise meet the single-instance socket
    // still held by this process. This process goes on running; ending it is up to the caller.
    if (beforeLaunch_) beforeLaunch_();
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
  }
  bool isActive() override { return QGuiApplication::applicationState() == Qt::ApplicationActive; }
  void activate() override {
    if (QWidget* window = QApplication::activeWindow()) VTMBringWindowToFront(window);
  }
  void after(double seconds, std::function<void()> block) override {
    // Fractions of a millisecond are cut off: 0.25 s becomes 250 ms, and 0.0004 s becomes 0, which
    // runs the block as soon as the event loop is reached. With qApp as the context object the
    // block runs on the application's thread, and not at all once qApp is gone.
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), qApp, [block = std::move(block)] { block(); });
  }

 private:
  std::function<void()> beforeLaunch_;
};

// What the vault manager and the SSH agent ask of the application.
class DelegateApplication : public VTDataManagerApplication, public VTMSSHAgentApplication {
 public:
  explicit DelegateApplication(AppDelegate* delegate) : delegate_(delegate) {}

  // Vault manager.
  std::string localStoragePath() override { return orv::paths::appGroupContainer() + "/Data"; }
  void showMainWindow() override {
    if (delegate_) delegate_->showMainWindow();
  }
  // Blocks the caller but not the application: a nested event loop keeps handling events until the
  // alert is answered, so other code can run before this returns. Which button was chosen is
  // ignored. The callback may capture locals by reference because the function does not return
  // before it has run.
  void runModalAlert(const std::string& message) override {
    QNAAlert alert;
    alert.messageText = QString::fromStdString(message);
    // Application-modal by request of the vault manager: it waits for the answer.
    QEventLoop loop;
    // Covers an alert answered before presentAlert() returns. A quit() on a loop that is not yet
    // running is lost, so without this flag exec() would then wait forever.
    bool done = false;
    QNAPresenters::alerts().presentAlert(nullptr, alert, [&](int) {
      done = true;
      loop.quit();
    });
    if (!done) loop.exec();
  }
  void terminate() override { QCoreApplication::quit(); }

  // Shared.
  std::shared_ptr<VTStore> currentStore() override { return VTDataManager::sharedInstance()->currentStore(); }

  // SSH agent.
  void tryUnlockMainVaultWithCompletionHandler(std::function<void(bool)> completion) override {
    // The completion is called even when the delegate is gone, with false, so that the agent gets
    // a refusal instead of waiting without an answer. The two verification methods below keep the
    // same rule.
    if (delegate_)
      delegate_->tryUnlockMainVaultWithCompletionHandler(std::move(completion));
    else
      completion(false);
  }
  void performVerificationActionWithMethod(VTVerificationMethod method, std::function<void(bool)> completion) override {
    if (delegate_)
      delegate_->performVerificationActionWithMethod(method, std::move(completion), nullptr);
    else
      completion(false);
  }
  void performSignVerificationWithMethod(VTVerificationMethod method, const std::string& keyTitle,
                                         const std::string& programPath, std::function<void(bool)> completion) override {
    if (!delegate_) return completion(false);
    delegate_->performSignVerificationWithMethod(method, keyTitle, programPath, std::move(completion));
  }
  void showInputHelperForItem(const std::shared_ptr<VTItem>& item) override {
    if (delegate_) delegate_->showInputHelperForItem(item, nullptr);
  }
  // There is no completion to answer here, so without a delegate the notification is simply
  // dropped.
  void sendNotificationWithTitle(const std::string& title, const std::optional<std::string>& subtitle,
                                 const std::string& body, const std::string& identifier,
                                 const std::optional<std::string>& actionButtonTitle,
                                 const std::optional<std::string>& actionIdentifier, double autoDismissAfter) override {
    if (delegate_)
      delegate_->sendNotificationWithTitle(title, subtitle, body, identifier, actionButtonTitle, actionIdentifier,
                                           autoDismissAfter);
  }

 private:
  // Turns null by itself when the delegate is destroyed. The vault manager and the agent slot
  // share ownership of this object and may outlive the delegate, which is why the methods that use
  // it test it first.
  QPointer<AppDelegate> delegate_;
};
}  // namespace

// The fields are functions, not objects, so building the context creates none of the singletons.
// That lets the context exist before makeRealShellServices() has installed the syncer factory,
// which the vault manager needs at its first start.
std::shared_ptr<const ShellContext> makeRealShellContext() {
  auto context = std::make_shared<ShellContext>();
  context->defaults = [] { return VTUserDefaults::sharedDefaults(); };
  context->sensitiveSettings = [] { return VTSensitiveSettings::sharedSettings(); };
  // The return type is spelled out to keep the reference; a deduced one would make the lambda
  // return by value. The same goes for the keyboard helper and the key monitor.
  context->notifications = []() -> orv::NotificationCenter& { return orv::NotificationCenter::defaultCenter(); };
  context->recentlyUsed = [] { return VTRecentlyUsedManager::sharedInstance(); };
  context->manager = [] { return VTDataManager::sharedInstance(); };
  context->unlocker = [] { return VTUnlocker::sharedInstance(); };
  context->keyboard = []() -> VTMKeyboardHelper& { return VTMKeyboardHelper::sharedInstance(); };
  context->keyMonitor = []() -> VTMGlobalKeyMonitor& { return VTMGlobalKeyMonitor::sharedInstance(); };
  return context;
}

// The three adapters share one context, so they see the same vault manager, unlocker and settings
// as the windows do.
void useRealVaultServices(ShellServices& services, const std::shared_ptr<const ShellContext>& context) {
  services.dataManager = std::make_shared<RealDataManager>(context);
  services.unlocker = std::make_shared<RealUnlocker>(context);
  services.sensitiveSettings = std::make_shared<RealSensitiveSettings>(context);
}

// Builds the set in an order that counts only at the start: the syncer settings, the Dropbox
// authorizer and the syncer factory come before the adapters, since calls on those can reach the
// vault manager.
ShellServices makeRealShellServices(std::shared_ptr<const ShellContext> context, std::function<void()> beforeLaunch) {
  ShellServices services;
  // A plain pointer without ownership, to the same process-wide centre that the context hands out.
  services.notificationCenter = &orv::NotificationCenter::defaultCenter();
  services.standardDefaults = orv::UserDefaults::standard();
  services.groupDefaults = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
  // The cloud services this machine can reach, installed before anything starts the vault manager, which
  // makes its syncers when it first starts.
  const ShellSyncerSettings syncers = ShellSyncerSettings::fromDefaults(*services.groupDefaults);
  // Null when no Dropbox sign-in can be made, which selects the unavailable redirect below. The
  // factory gets the same authorizer, so the sign-in and the syncers work on one set of
  // credentials.
  auto authorizer = makeShellDropboxAuthorizer(syncers, orv::makeSecretServiceKeychain());
  // One relay shared by the sign-in and the syncer factory, so messages from the syncers can reach
  // the sign-in although neither holds the other.
  auto uploadErrors = std::make_shared<ShellSyncerMessageRelay>();
  if (authorizer)
    services.dropbox = std::make_shared<ShellDropboxSignIn>(authorizer, uploadErrors, [manager = context->manager] {
      // The cast gives null both when no syncer is active and when the active one is of another
      // kind; there is then no client to reload.
      if (auto syncer = std::dynamic_pointer_cast<QNCloudSyncerDropbox>(manager()->activeCloudSyncer()))
        syncer->reloadClient();
    });
  else
    services.dropbox = std::make_shared<UnavailableDropboxRedirect>();
  std::shared_ptr<orv::UserDefaults> groupDefaults = services.groupDefaults;
  VTDataManager::setSyncerFactory(makeShellSyncerFactory(
      [groupDefaults, syncers] {
        // Read again each time the factory asks, so changed settings count without a restart. The
        // app key is the exception: if it was A at the start and the defaults now say B, the
        // syncer still gets A, because the authorizer holds credentials for A.
        ShellSyncerSettings current = ShellSyncerSettings::fromDefaults(*groupDefaults);
        current.dropboxAppKey = syncers.dropboxAppKey;  // the sign-in was made for the key of the start
        return current;
      },
      authorizer, services.standardDefaults, QNStorageHelper::cacheDirectoryPath(), uploadErrors));
  useRealVaultServices(services, context);
  services.bridge = std::make_shared<RealBridge>();
  services.sshAgent = std::make_shared<RealSSHAgent>();
  services.statusItem = std::make_shared<TrayStatusItem>();
  services.globalShortcut = std::make_shared<X11GlobalShortcut>();
  services.accessibility =
      std::make_shared<ShellAXAccessibility>([]() -> VTMAXManager& { return VTMAXManager::sharedInstance(); });
  services.process = std::make_shared<RealProcess>(std::move(beforeLaunch));
  services.notifications = std::make_shared<ShellDBusNotifications>(QDBusConnection::sessionBus());
  services.idleSource = std::make_shared<ShellDesktopIdleSource>();
  services.updater = std::make_shared<ShellFeedUpdater>();
  services.crashReporter = std::make_shared<ShellLocalCrashReporter>();
  services.localAuthentication = std::make_shared<UnavailableLocalAuthentication>();
  // The workspace gets a function instead of a store, so it follows the manager when the current
  // store changes and copes with there being none yet.
  auto workspace =
      std::make_shared<ShellDesktopWorkspace>([manager = context->manager] { return manager()->currentStore(); });
  workspace->setBridge([] { return VTBrowserHelper::sharedInstance(); });
  services.workspace = workspace;
  // services.windows and services.csvImport: the window layer's installer (VTMInstallApplicationWindows).
  return services;
}

// On other platforms the returned struct has none of its functions assigned. On X11 the functions
// share ownership of the context, so they may be kept longer than the caller's own pointer to it.
VTMKeyboardTyping makeShellKeyboardTyping(std::shared_ptr<const ShellContext> context) {
  // The keyboard helper synthesises keys where X11 lets it.
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return {};
  VTMKeyboardTyping typing;
  typing.setupCompleted = [context] { return context->keyboard().available(); };
  typing.typeString = [context](const std::string& text) { context->keyboard().typeOrPasteString(text); };
  typing.focusedWindow = [context] { return context->keyboard().focusedWindow(); };
  // The window is asked back to the front; the text follows once it has the focus (checked every 20 ms for two
  // seconds), and goes nowhere else.
  typing.typeStringIntoWindow = [context](const std::string& text, std::uint64_t window) {
    // X11 window ids fit in 32 bits, so the cast loses nothing. The result is not used: the
    // request only asks the window manager, and the poll below decides by the actual focus.
    ShellActivateWindow(static_cast<std::uint32_t>(window));
    // Owned by qApp so that it goes away at shutdown, and otherwise deleted by its own handler.
    // Each call makes its own timer and its own count, and returns before any text is typed.
    auto* poll = new QTimer(qApp);
    // Kept behind a pointer because the handler is a non-mutable lambda: it can change the number
    // pointed to, but not a captured int.
    auto tries = std::make_shared<int>(0);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [context, text, window, poll, tries] {
      const bool focused = context->keyboard().focusedWindow() == window;
      // Focus is tested first, so a window focused at the third tick gets the text after about 60
      // ms. Without focus, ticks 1 to 99 return here and the 100th goes on to give up: 100 times
      // 20 ms is the two seconds. Focus gained just in time for that last tick still counts.
      if (!focused && ++*tries < 100) return;
      poll->stop();
      // The handler runs inside the timer's own signal, so the timer must not be deleted on the
      // spot; deleteLater() waits until control is back in the event loop.
      poll->deleteLater();
      if (focused)
        context->keyboard().typeOrPasteString(text, window);
      else
        QN_log("VTMKeyboardHelper", "The window to type into did not get the focus back");
    });
    poll->start();
  };
  return typing;
}

// One DelegateApplication serves both the vault manager and the SSH agent; the bridge and the
// accessibility autofill get application objects of their own. They read the current store through
// the context's manager function at the time of use, so installing them does not need a loaded
// vault.
void installShellApplication(AppDelegate* delegate, VTMAutofillViews views, std::shared_ptr<const ShellContext> context) {
  auto application = std::make_shared<DelegateApplication>(delegate);
  // Copies the function that finds the keyboard helper, not the helper itself, which is looked up
  // only when the autofill types.
  ShellAXApplication::Keyboard keyboard = context->keyboard;
  VTDataManager::setApplication(application);
  auto link = std::make_shared<ShellDelegateLink>();
  link->setDelegate(delegate);
  VTBrowserHelper::setApplication(std::make_shared<VTMShellBrowserApplication>(
      std::move(link), [manager = context->manager] { return manager()->currentStore(); }, context, std::move(views)));
  // Only stored here: the agent is not created. sshAgent() hands it over when the agent is first
  // wanted, so this has to run before the agent service is started.
  agentApplication() = application;
  // A guarded pointer in the closure: once the delegate is destroyed, a request for the
  // one-time-code window does nothing.
  QPointer<AppDelegate> otpDelegate(delegate);
  VTMAXManager::setApplication(std::make_shared<ShellAXApplication>(
      [manager = context->manager] { return manager()->currentStore(); },
      [otpDelegate](const std::shared_ptr<VTLoginItem>& login) {
        if (otpDelegate) otpDelegate->showOTPInputHelperWindowForItem(login);
      },
      std::move(keyboard)));
  QPointer<AppDelegate> guarded(delegate);
  // Registered for the whole process, so the handler can outlast the delegate; the guarded pointer
  // then makes a late call do nothing.
  VTStoreSetPanicHandler([guarded](const std::optional<orv::Error>& error) {
    // From the store's queue: the delegate hops to the main thread itself.
    if (guarded) guarded->showPanicAlertAndExit(error);
  });
}
