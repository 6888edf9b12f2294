/*
 * In-memory versions of the shell's services, which note calls by name and answer from preset
 * fields instead of opening a vault or reaching the desktop. makeStandIns() builds the set around
 * one shared call log, so entries from different services lie in a single call order, and hands
 * the unlocker the data manager whose state it changes. Password and authentication replies come
 * from a global dispatch queue, so callers must be ready for them on another thread. Delayed
 * blocks run either on Qt timers or on a clock that moves only when advance() is called.
 */
#include "shell/ShellServices.h"

#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Paths.h"
#include "shell/AppDelegate.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "vault/VTItemKinds.h"

// Entries are kept in call order. With echo_ set, the text also goes to the application log,
// passed as an argument to "%s" so that a percent sign in an entry is not read as a format.
void ShellCallLog::add(const std::string& entry) {
  entries_.push_back(entry);
  if (echo_) QN_log("AppDelegate", "%s", entry.c_str());
}

// Matches a whole entry, not a part of it: "unlocker" does not find "unlocker.tryAutoUnlock".
bool ShellCallLog::contains(const std::string& entry) const {
  return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

std::string ShellDataManager::importExportFile(const std::string& path, bool skipExisting) {
  note(std::string("dataManager.importExportFile skip=") + (skipExisting ? "1" : "0"));
  (void)path;
  return importMessage_;
}

void ShellDataManager::verifyMasterPasswordGetKey(
    orv::SecretString password, std::function<void(bool, const std::optional<orv::SecretBytes>&)> reply) {
  note("dataManager.verifyMasterPasswordGetKey");
  // While rightPassword_ is empty no password is right, not even an empty one.
  const bool valid = !rightPassword_.empty() && password == rightPassword_;
  // The verdict is worked out before the dispatch and the lambda captures no `this`, so the reply
  // stays valid even if this object is gone by then. A right password brings a 32-byte key, a
  // wrong one nullopt.
  orv::DispatchQueue::global()->async([reply, valid] {
    reply(valid, valid ? std::optional<orv::SecretBytes>(orv::SecretBytes(32, 0x5a)) : std::nullopt);
  });
}

bool ShellUnlocker::tryAutoUnlock() {
  note("unlocker.tryAutoUnlock");
  // The store state lives in the data manager, so unlocking here is seen by whoever asks that
  // object. Without a data manager or a store nothing changes and the answer is false.
  if (autoUnlocks_ && dataManager_ && dataManager_->hasStore_) {
    dataManager_->state_ = kShellStoreUnlocked;
    return true;
  }
  return false;
}

bool ShellUnlocker::unlockMainStoreWithKey(const orv::SecretBytes& key) {
  note("unlocker.unlockMainStoreWithKey");
  if (key.empty() || !dataManager_) return false;
  dataManager_->state_ = kShellStoreUnlocked;
  return true;
}

void ShellUnlocker::verifyMasterPassword(orv::SecretString password, VerifyCompletion completion) {
  note("unlocker.verifyMasterPassword");
  const bool valid = !rightPassword_.empty() && password == rightPassword_;
  // As the real check does for a password it must derive: the answer comes from another thread.
  orv::DispatchQueue::global()->async([completion, valid] { completion(valid); });
}

void ShellSensitiveSettings::setSecurityPolicy(const ShellSecurityPolicy& policy, std::int32_t level) {
  note("sensitiveSettings.setSecurityPolicy " + std::to_string(level));
  // Appended, not replaced: setting the same level twice leaves two entries, in call order.
  stored_.emplace_back(level, policy);
}

void ShellStatusItem::create(QMenu* menu) {
  note("statusItem.create");
  (void)menu;
  exists_ = true;
}

void ShellStatusItem::remove() {
  note("statusItem.remove");
  exists_ = false;
}

void ShellLocalAuthentication::evaluate(int policy, const std::string& reason, Reply reply) {
  note("localAuthentication.evaluate " + std::to_string(policy) + " " + reason);
  // Both values are copied now, so changing the preset after this call does not alter a reply
  // already on its way. A success drops the error code even when one is set.
  const bool success = success_;
  const auto code = errorCode_;
  orv::DispatchQueue::global()->async([reply, success, code] { reply(success, success ? std::nullopt : code); });
}

namespace {
// A stand-in window: the title and one line saying what it stands for.
QWidget* placeholderWindow(const QString& objectName, const QString& title, const QString& text) {
  // The window has no parent, so whoever receives it must delete it. The label goes with it, as
  // its child.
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

// Notes the requests made of the main window without acting on them. It owns its QWidget: window()
// only lends the pointer, and deleting the widget elsewhere would make the destructor delete it
// twice.
class PlaceholderMainWindow : public ShellMainWindow {
 public:
  explicit PlaceholderMainWindow(std::shared_ptr<ShellCallLog> log) : log_(std::move(log)) {
    window_ = placeholderWindow(QStringLiteral("mainWindow"), QStringLiteral("Orvalo"), QStringLiteral("Orvalo"));
  }
  ~PlaceholderMainWindow() override { delete window_; }
  QWidget* window() override { return window_; }
  void chooseFirstResponder() override { note("mainWindow.chooseFirstResponder"); }
  void showItem(const std::string& itemUUID) override { note("mainWindow.showItem " + itemUUID); }
  void searchWithText(const std::string& text) override { note("mainWindow.search " + text); }
  void performFindPanelAction() override { note("mainWindow.performFindPanelAction"); }

 private:
  void note(const std::string& entry) {
    if (log_) log_->add(entry);
  }
  std::shared_ptr<ShellCallLog> log_;
  QWidget* window_;
};
}  // namespace

QWidget* ShellWindowFactory::makeWizardWindow() {
  note("windows.makeWizard");
  return placeholderWindow(QStringLiteral("wizardWindow"), QStringLiteral("Orvalo"),
                           QStringLiteral("Welcome to Orvalo"));
}

std::unique_ptr<ShellMainWindow> ShellWindowFactory::makeMainWindow() {
  note("windows.makeMainWindow");
  return std::make_unique<PlaceholderMainWindow>(log_);
}

QWidget* ShellWindowFactory::makeBackupWindow(const std::string& path) {
  note("windows.makeBackupWindow");
  (void)path;
  // The call is noted before this test, so the log shows the attempt even when the caller gets
  // null.
  if (!backupLoads_) return nullptr;
  return placeholderWindow(QStringLiteral("backupWindow"), QStringLiteral("Orvalo Backup"),
                           QStringLiteral("Read-only"));
}

QWidget* ShellWindowFactory::makePreferencesWindow() {
  note("windows.makePreferences");
  return placeholderWindow(QStringLiteral("preferencesWindow"), QStringLiteral("Preferences"),
                           QStringLiteral("Preferences"));
}

QWidget* ShellWindowFactory::makeDiagnosticWindow() {
  note("windows.makeDiagnostic");
  return placeholderWindow(QStringLiteral("diagnosticWindow"), QStringLiteral("Diagnostics"),
                           QStringLiteral("Diagnostics"));
}

VTMWindowController* ShellWindowFactory::makeOTPInputWindow(const std::shared_ptr<VTItem>& item) {
  note("windows.makeOTPInputWindow");
  // The cast gives null both for an item of another kind and for a null item, so neither reaches
  // the controller.
  auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
  if (!login) return nullptr;
  return new VTMOTPInputWindowController(login, [] {
    // The delegate is looked up when the callback runs, not when the panel is made; with none at
    // that moment the request is dropped.
    if (AppDelegate* delegate = AppDelegate::sharedDelegate()) delegate->askAccessibilityPermissions();
  });
}

VTMWindowController* ShellWindowFactory::makeInputHelperWindow(const std::shared_ptr<VTItem>& item,
                                                               bool maskPassword) {
  note(std::string("windows.makeInputHelperWindow mask=") + (maskPassword ? "1" : "0"));
  auto* helper = new VTMInputHelpWindowController;
  helper->setMaskPassword(maskPassword);
  helper->configureWithItem(item);
  // An item without typable fields closes its panel at once.
  if (helper->cells().empty()) {
    // Nobody else has been given the controller yet, so it must be deleted here or it would leak.
    delete helper;
    return nullptr;
  }
  return helper;
}

void ShellProcess::after(double seconds, std::function<void()> block) {
  if (!manualClock_) {
    // Whole milliseconds, with the fraction cut off: 0.0015 s becomes 1 ms. The block runs only
    // while an event loop is running.
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), [block = std::move(block)] { block(); });
    return;
  }
  // The due time is absolute: 5 s asked for at now_ = 10 is due at 15. The counter records the
  // order of asking, which settles ties.
  pending_.push_back({now_ + seconds, counter_++, std::move(block)});
}

// Runs due blocks by time, then by order of asking. The search starts afresh each round, so a
// block that schedules another is honoured within the same call: from 0, advance(2) runs a block
// due at 1, and if that asks for 1 s more, the new one at 2 as well.
void ShellProcess::advance(double seconds) {
  const double until = now_ + seconds;
  for (;;) {
    auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    // The small tolerance absorbs rounding: 0.1 + 0.2 is slightly above 0.3 in doubles, yet such a
    // block must still run at 0.3.
    if (next == pending_.end() || next->at > until + 1e-9) break;
    // The clock stands at the block's own due time while it runs, so delays it asks for count from
    // there and not from `until`.
    now_ = next->at;
    // Moved out and erased before the call, because the block may call after(), which can
    // reallocate pending_ and invalidate `next`.
    auto block = std::move(next->block);
    pending_.erase(next);
    block();
  }
  now_ = until;
}

ShellServices ShellServices::makeStandIns(std::shared_ptr<ShellCallLog> log) {
  ShellServices s;
  s.log = log;
  s.standardDefaults = orv::UserDefaults::standard();
  s.groupDefaults = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
  s.dataManager = std::make_shared<ShellDataManager>(log);
  s.unlocker = std::make_shared<ShellUnlocker>(log);
  // Needs the data manager made just above; without this link both unlock methods of the unlocker
  // answer false.
  s.unlocker->dataManager_ = s.dataManager;
  s.sensitiveSettings = std::make_shared<ShellSensitiveSettings>(log);
  s.bridge = std::make_shared<ShellBridge>(log);
  s.accessibility = std::make_shared<ShellAccessibility>(log);
  s.sshAgent = std::make_shared<ShellSSHAgent>(log);
  s.statusItem = std::make_shared<ShellStatusItem>(log);
  s.notifications = std::make_shared<ShellNotifications>(log);
  s.globalShortcut = std::make_shared<ShellGlobalShortcut>(log);
  s.idleSource = std::make_shared<ShellIdleSource>(log);
  s.updater = std::make_shared<ShellUpdater>(log);
  s.dropbox = std::make_shared<ShellDropboxRedirect>(log);
  s.localAuthentication = std::make_shared<ShellLocalAuthentication>(log);
  s.workspace = std::make_shared<ShellWorkspace>(log);
  s.windows = std::make_shared<ShellWindowFactory>(log);
  s.process = std::make_shared<ShellProcess>(log);
  s.crashReporter = std::make_shared<ShellCrashReporter>(log);
  return s;
}
