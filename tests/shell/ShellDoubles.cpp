/*
 * Answers come from fields a test sets beforehand, and each call is first noted in the shared log.
 * Password and local authentication checks settle their result on the calling thread but deliver
 * it from the global dispatch queue, so a test has to wait for the reply. Unlocking passes from
 * the unlocker into the state of the data manager that ShellDoubles wired to it. Delayed blocks
 * run from a Qt timer or, with the manual clock, inside advance().
 */
#include "shell/ShellDoubles.h"

#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "shell/AppDelegate.h"
#include "shell/ShellRealServices.h"
#include "shell/wizard/VTMWizardWindowController.h"
#include "vault/VTItemKinds.h"

bool ShellCallLog::contains(const std::string& entry) const {
  return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

std::string ShellDataManagerDouble::importExportFile(const std::string& path, bool skipExisting) {
  // Logs the flag but not the path, so a test matches "dataManager.importExportFile skip=1"
  // whatever file it passed.
  note(std::string("dataManager.importExportFile skip=") + (skipExisting ? "1" : "0"));
  (void)path;
  return importMessage_;
}

void ShellDataManagerDouble::verifyMasterPasswordGetKey(
    orv::SecretString password, std::function<void(bool, const std::optional<orv::SecretBytes>&)> reply) {
  note("dataManager.verifyMasterPasswordGetKey");
  // With no rightPassword_ set, even an empty password is refused.
  const bool valid = !rightPassword_.empty() && password == rightPassword_;
  // Captures copies and not this, so the reply does not depend on the double still being alive.
  orv::DispatchQueue::global()->async([reply, valid] {
    reply(valid, valid ? std::optional<orv::SecretBytes>(orv::SecretBytes(32, 0x5a)) : std::nullopt);
  });
}

bool ShellUnlockerDouble::tryAutoUnlock() {
  note("unlocker.tryAutoUnlock");
  // All three conditions must hold; otherwise the store keeps its state.
  if (autoUnlocks_ && dataManager_ && dataManager_->hasStore_) {
    dataManager_->state_ = kShellStoreUnlocked;
    return true;
  }
  return false;
}

bool ShellUnlockerDouble::unlockMainStoreWithKey(const orv::SecretBytes& key) {
  note("unlocker.unlockMainStoreWithKey");
  // Any key that is not empty is accepted without comparison. hasStore_ is not looked at here, so
  // a test must set it for storeState() to report the unlocked state.
  if (key.empty() || !dataManager_) return false;
  dataManager_->state_ = kShellStoreUnlocked;
  return true;
}

void ShellUnlockerDouble::verifyMasterPassword(orv::SecretString password, VerifyCompletion completion) {
  note("unlocker.verifyMasterPassword");
  const bool valid = !rightPassword_.empty() && password == rightPassword_;
  orv::DispatchQueue::global()->async([completion, valid] { completion(valid); });
}

void ShellLocalAuthenticationDouble::evaluate(int policy, const std::string& reason, Reply reply) {
  note("localAuthentication.evaluate " + std::to_string(policy) + " " + reason);
  // The knobs are read now, so changing them after the call does not alter the pending reply.
  const bool success = success_;
  const auto code = errorCode_;
  // The code is dropped on success because errorCode_ holds kUserCancel by default, even when a
  // test sets success_.
  orv::DispatchQueue::global()->async([reply, success, code] { reply(success, success ? std::nullopt : code); });
}

namespace {
// A plain window: the title and one line saying what it stands for.
QWidget* plainWindow(const QString& objectName, const QString& title, const QString& text) {
  // Has no parent, so whoever receives the window must delete it; the label goes with it.
  auto* window = new QMainWindow;
  window->setObjectName(objectName);
  window->setWindowTitle(title);
  window->setAccessibleName(title);
  auto* label = new QLabel(text, window);
  label->setAlignment(Qt::AlignCenter);
  label->setAccessibleName(text);
  window->setCentralWidget(label);
  window->resize(900, 600);
  return window;
}
}  // namespace

ShellMainWindowDouble::ShellMainWindowDouble(std::shared_ptr<ShellCallLog> log)
    : ShellLoggedDouble(std::move(log)),
      window_(plainWindow(QStringLiteral("mainWindow"), QStringLiteral("Orvalo"), QStringLiteral("Orvalo"))) {}

// The window has no parent to free it. A pointer taken from window() is dead after this.
ShellMainWindowDouble::~ShellMainWindowDouble() { delete window_; }

QWidget* ShellWindowFactoryDouble::makeWizardWindow() {
  note("windows.makeWizard");
  return plainWindow(QStringLiteral("wizardWindow"), QStringLiteral("Orvalo"), QStringLiteral("Welcome to Orvalo"));
}

std::unique_ptr<ShellMainWindow> ShellWindowFactoryDouble::makeMainWindow() {
  note("windows.makeMainWindow");
  // Shares the factory's log, so the window's calls appear in order among those of the other
  // services.
  return std::make_unique<ShellMainWindowDouble>(log_);
}

QWidget* ShellWindowFactoryDouble::makeBackupWindow(const std::string& path) {
  note("windows.makeBackupWindow");
  (void)path;
  // The request is already logged here, so a backup that fails to load still leaves its entry.
  if (!backupLoads_) return nullptr;
  return plainWindow(QStringLiteral("backupWindow"), QStringLiteral("Orvalo Backup"), QStringLiteral("Read-only"));
}

QWidget* ShellWindowFactoryDouble::makePreferencesWindow() {
  note("windows.makePreferences");
  return plainWindow(QStringLiteral("preferencesWindow"), QStringLiteral("Preferences"),
                     QStringLiteral("Preferences"));
}

QWidget* ShellWindowFactoryDouble::makeDiagnosticWindow() {
  note("windows.makeDiagnostic");
  return plainWindow(QStringLiteral("diagnosticWindow"), QStringLiteral("Diagnostics"),
                     QStringLiteral("Diagnostics"));
}

VTMWindowController* ShellWindowFactoryDouble::makeOTPInputWindow(const std::shared_ptr<VTItem>& item) {
  note("windows.makeOTPInputWindow");
  return VTMMakeOTPInputWindow(item, typing_, nullptr);
}

VTMWindowController* ShellWindowFactoryDouble::makeInputHelperWindow(const std::shared_ptr<VTItem>& item,
                                                                     bool maskPassword) {
  note(std::string("windows.makeInputHelperWindow mask=") + (maskPassword ? "1" : "0"));
  return VTMMakeInputHelperWindow(makeRealShellContext(), item, maskPassword);
}

std::shared_ptr<ShellContext> ShellContextTypingWith(VTMKeyboardHelper& keyboard) {
  // Works on a copy, so the replaced keyboard entry stays out of the context that
  // makeRealShellContext() returned.
  auto context = std::make_shared<ShellContext>(*makeRealShellContext());
  // Holds a reference: the keyboard helper must outlive the context and its copies.
  context->keyboard = [&keyboard]() -> VTMKeyboardHelper& { return keyboard; };
  return context;
}

void ShellProcessDouble::after(double seconds, std::function<void()> block) {
  if (!manualClock_) {
    // Cuts to whole milliseconds (0.0015 s becomes 1 ms) and needs a running event loop.
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), [block = std::move(block)] { block(); });
    return;
  }
  pending_.push_back({now_ + seconds, counter_++, std::move(block)});
}

void ShellProcessDouble::advance(double seconds) {
  const double until = now_ + seconds;
  for (;;) {
    // Searches again on every turn, since a block may call after() and add one that is due within
    // the same advance. With A after 2 s and B after 1 s, advance(2) runs B, then A; equal times
    // run in the order they were added.
    auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    // The margin absorbs rounding: three chained delays of 0.1 s fall due at 0.30000000000000004
    // and still run in advance(0.3).
    if (next == pending_.end() || next->at > until + 1e-9) break;
    // Set before the block runs, so a delay it asks for counts from its own due time.
    now_ = next->at;
    // Taken out and erased before the call, because a block that calls after() may reallocate
    // pending_ and invalidate next.
    auto block = std::move(next->block);
    pending_.erase(next);
    block();
  }
  now_ = until;
}

// The doubles are built from the member log, not from callLog, which has been moved from by then.
ShellDoubles::ShellDoubles(std::shared_ptr<ShellCallLog> callLog)
    : log(std::move(callLog)),
      standardDefaults(orv::UserDefaults::standard()),
      groupDefaults(orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)),
      dataManager(std::make_shared<ShellDataManagerDouble>(log)),
      unlocker(std::make_shared<ShellUnlockerDouble>(log)),
      sensitiveSettings(std::make_shared<ShellSensitiveSettingsDouble>(log)),
      bridge(std::make_shared<ShellBridgeDouble>(log)),
      accessibility(std::make_shared<ShellAccessibilityDouble>(log)),
      sshAgent(std::make_shared<ShellSSHAgentDouble>(log)),
      statusItem(std::make_shared<ShellStatusItemDouble>(log)),
      notifications(std::make_shared<ShellNotificationsDouble>(log)),
      globalShortcut(std::make_shared<ShellGlobalShortcutDouble>(log)),
      idleSource(std::make_shared<ShellIdleSourceDouble>(log)),
      updater(std::make_shared<ShellUpdaterDouble>(log)),
      dropbox(std::make_shared<ShellDropboxRedirectDouble>(log)),
      localAuthentication(std::make_shared<ShellLocalAuthenticationDouble>(log)),
      workspace(std::make_shared<ShellWorkspaceDouble>(log)),
      windows(std::make_shared<ShellWindowFactoryDouble>(log)),
      process(std::make_shared<ShellProcessDouble>(log)),
      crashReporter(std::make_shared<ShellCrashReporterDouble>(log)) {
  // Without this link the unlocker has no store to change and refuses to unlock.
  unlocker->dataManager_ = dataManager;
}

ShellServices ShellDoubles::services() const {
  // The set shares the doubles, so knobs changed later still take effect; csvImport is copied and
  // must be set before the conversion.
  ShellServices s;
  s.notificationCenter = &orv::NotificationCenter::defaultCenter();
  s.standardDefaults = standardDefaults;
  s.groupDefaults = groupDefaults;
  s.dataManager = dataManager;
  s.unlocker = unlocker;
  s.sensitiveSettings = sensitiveSettings;
  s.bridge = bridge;
  s.accessibility = accessibility;
  s.sshAgent = sshAgent;
  s.statusItem = statusItem;
  s.notifications = notifications;
  s.globalShortcut = globalShortcut;
  s.idleSource = idleSource;
  s.updater = updater;
  s.dropbox = dropbox;
  s.localAuthentication = localAuthentication;
  s.workspace = workspace;
  s.windows = windows;
  s.process = process;
  s.crashReporter = crashReporter;
  s.csvImport = csvImport;
  return s;
}
