/*
 * Fills the preferences window from the stored settings and writes the user's changes back, tab by
 * tab. Loading fills the controls first and connects their actions afterwards, and most actions
 * listen to signals that only the user's own clicks and choices send, so putting a control back
 * does not start its action again. Work that answers later, such as verification, syncing or a
 * password change, returns through onMain, which drops the answer once the window is gone. When a
 * setting cannot be stored or a verification is cancelled, the control goes back to what is
 * stored. The progress sheet and the spinner double as busy flags that keep the window open.
 */
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "kitui/QNASecretField.h"

#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QFormLayout>
#include <QKeySequenceEdit>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QHeaderView>
#include <QTabWidget>

#include <algorithm>

#include "kit/QNDate.h"
#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNString.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/cloudkit/CloudKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/ShellDesktopEntry.h"
#include "shell/ShellSyncers.h"
#include "shell/VTMSSHIntegrationWindow.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/preferences/VTMChangePasswordView.h"
#include "shell/preferences/VTMLoginItem.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "ui_VTMPreferencesWindowController.h"
#include "sync/QNCloudSyncerBase.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemFields.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr const char* kModule = "VTMPreferencesWindowController";
constexpr std::int32_t kLevels[] = {-1, 0, 1};

// The minutes the auto-lock popup offers (0: never).
constexpr std::int64_t kAutoLockMinutes[] = {0, 1, 5, 10, 15, 30, 60};

std::shared_ptr<orv::UserDefaults> groupDefaults() { return orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier); }

std::string key(const char* property) { return VTUserDefaults::classKeyForPropertyName(property); }

// Runs the block on the main thread while the window lives (from any thread).
void onMain(const std::weak_ptr<bool>& alive, std::function<void()> block) {
  // The flag is tested on the main thread, just before the block runs, and not when the block is
  // queued. The window's destructor clears it, so a block that was still waiting at that moment
  // does nothing.
  orv::DispatchQueue::main()->async([alive, block = std::move(block)] {
    auto flag = alive.lock();
    if (flag && *flag) block();
  });
}

void setTitle(QAbstractButton* button, const QString& title) {
  // The accessible name follows the text. A caller that wants a longer accessible name has to set
  // it after this call, as the two permission buttons do.
  button->setText(title);
  button->setAccessibleName(title);
}

QString channelTitle(VTSyncChannel channel) {
  switch (channel) {
    case VTSyncChannel::dropbox: return VTMPreferencesWindowController::tr("Dropbox");
    case VTSyncChannel::iCloudDrive: return VTMPreferencesWindowController::tr("iCloud Drive (Deprecated)");
    case VTSyncChannel::cloudKit: return VTMPreferencesWindowController::tr("iCloud");
    // The local channel leaves the switch and gets the "None" title below, as does a number
    // outside the enumeration.
    case VTSyncChannel::local: break;
  }
  return VTMPreferencesWindowController::tr("None");
}
}  // namespace

VTMPreferencesWindowController::VTMPreferencesWindowController(std::shared_ptr<VTMPreferencesServices> services,
                                                               QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::VTMPreferencesWindowController>()),
      services_(std::move(services)) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("preferencesWindow"));
  setModal(false);
  windowDidLoad();
}

// The context belongs to the services object, which the window holds for its whole life, so the
// reference is good for as long as the window is.
const ShellContext& VTMPreferencesWindowController::context() const { return services_->context(); }

VTMPreferencesWindowController::~VTMPreferencesWindowController() {
  *alive_ = false;
  // The table's delegate is this window. It is taken away first, so that the table, which is
  // destroyed later, cannot call into a window that is half gone.
  ui_->appAutoFillExpectionListTableView->setTableDelegate(nullptr);
  if (spinner_) spinner_->hide();
}

// ---------------------------------------------------------------------------------------------------------
// Loading and tabs

void VTMPreferencesWindowController::windowDidLoad() {
  // The order matters. The popups must have their items before bindPlainSwitches and
  // showSecurityControls look stored values up in them, and bindPlainSwitches must connect before
  // connectActions, so that a dock mode is stored before its action runs. While loading_ is set,
  // changes to the domain list's text do not count as the user's.
  loading_ = true;
  showVersion();
  fillPopUpButtons();
  buildSecurityPolicyGrid();
  bindPlainSwitches();
  addGlobalShortcutField();
  layOutFolderRows();
  // Chosen before connectActions listens for tab changes, so this does not run switchTo; showEvent
  // does that when the window appears.
  ui_->tabView->setCurrentWidget(ui_->general);
  showSecurityControls();
  readLaunchAtLoginInBackground();
  checkAccessibilityPermissions();
  checkNotificationPermission();
  checkSSHIntegration();
  connectActions();
  setUpExcludedApplications();
  resetSyncButtonState();
  loading_ = false;
  ui_->tabView->setFocus(Qt::OtherFocusReason);
}

// The version labels.
void VTMPreferencesWindowController::showVersion() {
  const QString version = tr("%1 (Build %2%3)")
                              .arg(QString::fromStdString(services_->applicationVersion()),
                                   QString::fromStdString(services_->buildVersion()), QString());
  ui_->versionLabel->setText(version);
  ui_->versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

// The popups whose items this window owns.
void VTMPreferencesWindowController::fillPopUpButtons() {
  // The modes differ here only by the status icon (there is no dock icon to show or hide): the two modes with
  // one are offered as one choice, the two without as the other; a stored 1 or 3 shows as its twin.
  ui_->dockModePopUpButton->addItem(tr("With a status icon"), 0);
  ui_->dockModePopUpButton->addItem(tr("Without a status icon"), 2);
  ui_->defaultIconPopUpButton->addItem(tr("Kind Icon"));
  ui_->defaultIconPopUpButton->addItem(tr("First Letter of the Title"));
  ui_->otpFillingModePopUpButton->addItem(tr("Show the one-time code panel"), 0);
  ui_->otpFillingModePopUpButton->addItem(tr("Copy the code and notify"), 1);
  // The minutes travel as item data, and both reading and writing go by that data. The titles can
  // therefore be translated, and the table extended, without touching the stored values.
  for (std::int64_t minutes : kAutoLockMinutes) {
    QString title = minutes == 0   ? tr("Never")
                    : minutes == 1 ? tr("1 minute")
                    : minutes == 60 ? tr("1 hour")
                                    : tr("%1 minutes").arg(minutes);
    ui_->autoLockButton->addItem(title, static_cast<qlonglong>(minutes));
  }
}

// The wake-up shortcut, above the switch that searches with it: one key with its modifiers.
void VTMPreferencesWindowController::addGlobalShortcutField() {
  globalShortcutField_ = new QKeySequenceEdit(ui_->general);
  globalShortcutField_->setObjectName(QStringLiteral("globalShortcutField"));
  globalShortcutField_->setAccessibleName(tr("Global shortcut"));
  globalShortcutField_->setClearButtonEnabled(true);
  // Set before the signals are connected, so showing the stored shortcut is not taken for an edit.
  globalShortcutField_->setKeySequence(
      QKeySequence(QString::fromStdString(services_->globalShortcut()), QKeySequence::PortableText));
  globalShortcutErrorLabel_ = new QLabel(ui_->general);
  globalShortcutErrorLabel_->setObjectName(QStringLiteral("globalShortcutErrorLabel"));
  globalShortcutErrorLabel_->setWordWrap(true);
  globalShortcutErrorLabel_->setForegroundRole(QPalette::BrightText);
  QPalette warning = globalShortcutErrorLabel_->palette();
  warning.setColor(QPalette::BrightText, QColor(0xd7, 0x2c, 0x2c));
  globalShortcutErrorLabel_->setPalette(warning);
  globalShortcutErrorLabel_->setVisible(false);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(globalShortcutField_);
  column->addWidget(globalShortcutErrorLabel_);
  auto* label = new QLabel(tr("Global shortcut:"), ui_->general);
  label->setObjectName(QStringLiteral("globalShortcutLabel"));
  label->setBuddy(globalShortcutField_);
  int row = 0;
  QFormLayout::ItemRole role;
  // Looks up the row that the search switch has in the form now. Inserting at that row pushes the
  // switch and what follows down by one.
  ui_->generalForm->getWidgetPosition(ui_->autoSearchForGlobalShortcutButton, &row, &role);
  ui_->generalForm->insertRow(row, label, column);
  // A sequence of one key: the first key typed stands.
  connect(globalShortcutField_, &QKeySequenceEdit::keySequenceChanged, this, [this](const QKeySequence& sequence) {
    // With "Ctrl+A, Ctrl+B" the count is 2 and the field is set to Ctrl+A alone. That sends this
    // signal once more, now with a count of 1, and the handler stops there.
    if (sequence.count() > 1) globalShortcutField_->setKeySequence(QKeySequence(sequence[0]));
  });
  // The shortcut is bound when the edit is finished and not at each key, so the desktop is not
  // asked for combinations that are still being typed.
  connect(globalShortcutField_, &QKeySequenceEdit::editingFinished, this, [this] { globalShortcutDidChange(); });
}

// The folder paths take the room; their buttons keep their size. Things Linux does not have are hidden:
// Apple ID filling, the Safari app extension.
void VTMPreferencesWindowController::layOutFolderRows() {
  for (QLabel* label : {ui_->iCloudDriveFolderLabel, ui_->cloudKitAccountFolderLabel})
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  for (QPushButton* button : {ui_->chooseICloudDriveFolderButton, ui_->chooseCloudKitAccountFolderButton})
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  ui_->fillSystemAppsAppleIDButton->setVisible(false);
  ui_->installSafariExtensionButton->setVisible(services_->extensionAvailable("safari"));
}

// The security controls, the default icon and the auto-lock popup.
void VTMPreferencesWindowController::showSecurityControls() {
  // Touch ID goes before the watch, and at most one of the two mode flags gets set. The single
  // check box then stands for that method, and unlockWithTouchIDDidChanged uses the flags to pick
  // the setting it writes.
  auto settings = context().sensitiveSettings();
  if (services_->biometricsAuthenticationAvailable()) {
    touchIDMode_ = true;
    ui_->unlockWithTouchIDButton->setChecked(settings->unlockRequiresTouchID());
  } else if (services_->watchAuthenticationAvailable()) {
    watchMode_ = true;
    setTitle(ui_->unlockWithTouchIDButton, tr("Require Apple Watch authentication for auto unlock"));
    ui_->unlockWithTouchIDButton->setChecked(settings->unlockRequiresWatch());
  }
  // Neither here: the box has nothing to stand for and stays out of sight.
  ui_->unlockWithTouchIDButton->setVisible(touchIDMode_ || watchMode_);
  // The extra requirement applies to automatic unlock, so the box can be used only while that is
  // on.
  ui_->unlockWithTouchIDButton->setEnabled((touchIDMode_ || watchMode_) && settings->autoUnlock());
  ui_->passwordReminderCheckButton->setChecked(!context().defaults()->disableMasterPasswordReminder());
  ui_->autoUnlockButton->setChecked(settings->autoUnlock());
  ui_->defaultIconPopUpButton->setCurrentIndex(context().defaults()->useFirstLetterAsDefaultIcon() ? 1 : 0);
  // findData gives -1 for a value that the popup does not offer; max turns that into the first
  // row, so that the popup is never blank.
  const int lockIndex = ui_->autoLockButton->findData(static_cast<qlonglong>(settings->autoLockMinutes()));
  ui_->autoLockButton->setCurrentIndex(std::max(lockIndex, 0));
  // Comes last because it may change both the stored delay and the row just chosen.
  resetAutoLockButton();
}

// The login item, read off the main thread; its boxes wait for the answer.
void VTMPreferencesWindowController::readLaunchAtLoginInBackground() {
  // Disabled until the file has been read; otherwise a click could be overwritten by the answer
  // that arrives after it.
  ui_->launchAtLoginButton->setEnabled(false);
  ui_->launchAtLoginHiddenButton->setEnabled(false);
  std::weak_ptr<bool> alive = alive_;
  QPointer<VTMPreferencesWindowController> self(this);
  // The background block only passes the window pointer along. The window and its controls are
  // touched again in the block that onMain runs on the main thread.
  orv::DispatchQueue::global()->async([alive, self] {
    bool hidden = false;
    const bool launches = VTMLoginItem::isLaunchAtStartup(&hidden);
    onMain(alive, [self, launches, hidden] {
      if (!self) return;
      self->ui_->launchAtLoginButton->setTristate(false);
      self->ui_->launchAtLoginButton->setChecked(launches);
      self->ui_->launchAtLoginButton->setEnabled(true);
      self->ui_->launchAtLoginHiddenButton->setChecked(hidden);
      // The hidden variant is a property of the login entry, so without an entry there is nothing
      // to choose.
      self->ui_->launchAtLoginHiddenButton->setEnabled(launches);
    });
  });
}

// The controls' actions.
void VTMPreferencesWindowController::connectActions() {
  // Also sent when code changes the tab, which is why switchTo blocks the signal while it sets one
  // itself.
  connect(ui_->tabView, &QTabWidget::currentChanged, this, [this](int) {
    if (QWidget* page = ui_->tabView->currentWidget()) switchTo(page->objectName().toStdString());
  });
  connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::close);
  if (QPushButton* close = ui_->buttonBox->button(QDialogButtonBox::Close)) {
    close->setAccessibleName(tr("Close"));
    close->setDefault(true);
  }
  connect(ui_->showBackupsButton, &QPushButton::clicked, this, [this] { showBackups(); });
  connect(ui_->checkUpdatesButton, &QPushButton::clicked, this, [this] { services_->checkForUpdates(); });
  connect(ui_->sshIntegrationButton, &QPushButton::clicked, this, [this] { sshIntegration(); });
  connect(ui_->launchAtLoginButton, &QCheckBox::clicked, this, [this] { launchAtLogin(); });
  connect(ui_->launchAtLoginHiddenButton, &QCheckBox::clicked, this, [this] { launchAtLoginHidden(); });
  connect(ui_->dockModePopUpButton, QOverload<int>::of(&QComboBox::activated), this, [this] { dockModeDidChange(); });
  connect(ui_->defaultIconPopUpButton, QOverload<int>::of(&QComboBox::activated), this,
          [this] { defaultIconDidChange(); });
  connect(ui_->autoUnlockButton, &QCheckBox::clicked, this, [this] { autoUnlockDidChanged(); });
  connect(ui_->unlockWithTouchIDButton, &QCheckBox::clicked, this, [this] { unlockWithTouchIDDidChanged(); });
  connect(ui_->passwordReminderCheckButton, &QCheckBox::clicked, this, [this] { passwordReminderDidChange(); });
  connect(ui_->autoLockButton, QOverload<int>::of(&QComboBox::activated), this, [this] { autoLockDidChange(); });
  connect(ui_->changeMasterPasswordButton, &QPushButton::clicked, this, [this] { changeMasterPassword(); });
  connect(ui_->syncChannelPopupButton, QOverload<int>::of(&QComboBox::activated), this, [this] { syncDidChange(); });
  connect(ui_->syncButton, &QPushButton::clicked, this, [this] { syncNow(); });
  connect(ui_->chooseICloudDriveFolderButton, &QPushButton::clicked, this,
          [this] { chooseSyncFolder(VTSyncChannel::iCloudDrive); });
  connect(ui_->chooseCloudKitAccountFolderButton, &QPushButton::clicked, this,
          [this] { chooseSyncFolder(VTSyncChannel::cloudKit); });
  // A QPlainTextEdit sends this for text set by code as well. The loading_ flag tells that apart
  // from typing, so showing the stored list does not mark it as changed.
  connect(ui_->autoSaveExpectionDomainListTextView, &QPlainTextEdit::textChanged, this, [this] {
    if (!loading_) autoSaveExpectionDomainListDidChange_ = true;
  });
  const struct {
    QPushButton* button;
    const char* browser;
  } installs[] = {{ui_->installChromeExtensionButton, "chrome"},
                  {ui_->installFirefoxExtensionButton, "firefox"},
                  {ui_->installEdgeExtensionButton, "edge"},
                  {ui_->installSafariExtensionButton, "safari"}};
  // The table lives only in this function, but the captured browser names are string literals and
  // stay valid for as long as the connections do.
  for (const auto& install : installs)
    connect(install.button, &QPushButton::clicked, this,
            [this, browser = install.browser] { services_->installExtension(browser, this); });
  connect(ui_->grantAccessibilityPermissionsButton, &QPushButton::clicked, this,
          [this] { grantAccessibilityPermissions(); });
  connect(ui_->notificationPermissionButton, &QPushButton::clicked, this, [this] { grantNotificationPermission(); });
  connect(ui_->addAppButton, &QPushButton::clicked, this, [this] { addAppToAutoFillExpectionList(); });
}

// The list of the applications autofill leaves alone.
void VTMPreferencesWindowController::setUpExcludedApplications() {
  auto* model = new QStandardItemModel(this);
  ui_->appAutoFillExpectionListTableView->setModel(model);
  // The window answers the table's context menu and Delete key through this delegate; the
  // destructor takes it back.
  ui_->appAutoFillExpectionListTableView->setTableDelegate(this);
  ui_->appAutoFillExpectionListTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  ui_->appAutoFillExpectionListTableView->setSelectionMode(QAbstractItemView::SingleSelection);
  ui_->appAutoFillExpectionListTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ui_->appAutoFillExpectionListTableView->horizontalHeader()->hide();
  ui_->appAutoFillExpectionListTableView->horizontalHeader()->setStretchLastSection(true);
  ui_->appAutoFillExpectionListTableView->verticalHeader()->hide();
  reloadExcludedApplications();
}

void VTMPreferencesWindowController::bindPlainSwitches() {
  // The settings no code writes: each control reads its key now and writes it on every change.
  const struct {
    QCheckBox* box;
    const char* property;
  } boxes[] = {
      {ui_->autoBackupButton, "autoBackup"},
      {ui_->automaticallyUpdateButton, "automaticallyUpdate"},
      {ui_->browserSaveLoginButton, "browserSaveLogin"},
      {ui_->browserAutoSubmitButton, "browserAutoSubmit"},
      {ui_->browserAutoFillNotificationButton, "browserAutoFillNotification"},
      {ui_->fillSystemAppsAppleIDButton, "fillSystemAppsAppleID"},
      {ui_->fillThirdPartyAppsButton, "fillThirdPartyApps"},
      {ui_->autoSearchForGlobalShortcutButton, "autoSearchForGlobalShortcut"},
  };
  auto defaults = groupDefaults();
  for (const auto& entry : boxes) {
    const std::string k = key(entry.property);
    // The box gets its value before the connection is made, so loading writes nothing. From then
    // on toggled also reports changes made by code, unlike clicked, so setting one of these boxes
    // later would store the value too.
    entry.box->setChecked(defaults->boolForKey(k));
    connect(entry.box, &QCheckBox::toggled, this, [k](bool on) { groupDefaults()->setBool(k, on); });
  }
  const struct {
    QComboBox* popup;
    const char* property;
  } popups[] = {{ui_->otpFillingModePopUpButton, "otpFillingMode"}, {ui_->dockModePopUpButton, "dockIconMode"}};
  for (const auto& entry : popups) {
    const std::string k = key(entry.property);
    int stored = static_cast<int>(defaults->integerForKey(k));
    // A stored 1 becomes 0 and a stored 3 becomes 2, the two values that the popup holds. This
    // changes only what is shown: the stored number stays until the user picks a row.
    if (entry.popup == ui_->dockModePopUpButton && (stored == 1 || stored == 3)) --stored;
    const int index = entry.popup->findData(stored);
    entry.popup->setCurrentIndex(std::max(index, 0));
    // Connected before the dock mode's own action in connectActions. Direct connections run in the
    // order they were made, so the new mode is already stored when resetDockIconState is called.
    connect(entry.popup, QOverload<int>::of(&QComboBox::activated), this, [k, popup = entry.popup](int chosen) {
      groupDefaults()->setInteger(k, popup->itemData(chosen).toInt());
    });
  }
}

void VTMPreferencesWindowController::switchTo(const std::string& identifier) {
  // 1. What the tab shows is read again.
  if (identifier == kVTMPreferencesTabSecurity) resetSecurityPolicyView();
  if (identifier == kVTMPreferencesTabSync) resetSyncButtonState();
  if (identifier == kVTMPreferencesTabBrowsers) {
    // The editor is filled from the stored list, and entries that are not text are left out. What
    // was typed earlier has been saved by then, because leaving the tab goes through step 3.
    const orv::Value list = context().defaults()->autoSaveExpectionDomainList();
    QStringList lines;
    if (list.isArray())
      for (const auto& entry : list.array())
        if (auto text = entry.stringValue()) lines << QString::fromStdString(*text);
    // The former value is put back rather than false, so that a call made while the window is
    // still loading does not end the loading state early.
    const bool wasLoading = loading_;
    loading_ = true;
    ui_->autoSaveExpectionDomainListTextView->setPlainText(lines.join(QLatin1Char('\n')));
    loading_ = wasLoading;
    // The editor now matches what is stored, so step 3 has nothing to save on the way into this
    // tab.
    autoSaveExpectionDomainListDidChange_ = false;
  }
  // 2. The tab itself.
  if (QWidget* page = ui_->tabView->findChild<QWidget*>(QString::fromStdString(identifier));
      page && ui_->tabView->indexOf(page) >= 0 && ui_->tabView->currentWidget() != page) {
    // Without the blocker the tab change would call switchTo again from inside itself. When the
    // user clicked the tab, the page is already current and this step is skipped.
    const QSignalBlocker block(ui_->tabView);
    ui_->tabView->setCurrentWidget(page);
  }
  // 3. The domain list is saved at every switch.
  saveAutoSaveExpectionDomainListIfNecessary();
}

std::string VTMPreferencesWindowController::selectedTab() const {
  QWidget* page = ui_->tabView->currentWidget();
  return page ? page->objectName().toStdString() : std::string();
}

void VTMPreferencesWindowController::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The current tab is read again each time the window is shown, since settings and the sync state
  // may have changed while it was hidden.
  if (QWidget* page = ui_->tabView->currentWidget()) switchTo(page->objectName().toStdString());
}

void VTMPreferencesWindowController::closeEvent(QCloseEvent* event) {
  // The window cannot close while a sync-service change or a sync runs behind its sheet or spinner.
  if (progressSheet_ || spinner_) {
    event->ignore();
    return;
  }
  // Closing does not go through switchTo, so edits to the domain list are saved here.
  saveAutoSaveExpectionDomainListIfNecessary();
  QDialog::closeEvent(event);
}

bool VTMPreferencesWindowController::event(QEvent* event) {
  // The accessibility permission is read again when the application becomes active (after the user
  // turned it on elsewhere).
  if (event->type() == QEvent::WindowActivate && activationNotificationAdded_) {
    // Runs only after the user has pressed the grant button once, because that press sets
    // activationNotificationAdded_. Before that, activating the window costs no calls on the bus.
    if (checkAccessibilityPermissions()) services_->accessibilitySetupIfGranted();
  }
  return QDialog::event(event);
}

// ---------------------------------------------------------------------------------------------------------
// Browsers

void VTMPreferencesWindowController::saveAutoSaveExpectionDomainListIfNecessary() {
  if (!autoSaveExpectionDomainListDidChange_) return;
  // Cleared before the work, so that the next call does nothing until the text is edited again.
  autoSaveExpectionDomainListDidChange_ = false;
  const std::string text = ui_->autoSaveExpectionDomainListTextView->toPlainText().toStdString();
  orv::Array domains;
  for (const std::string& part : trimmedComponentsSeparatedByString(text, "\n", 0).value_or(std::vector<std::string>{})) {
    if (isValidHostnameAllowsWildcard(part, true)) {
      domains.emplace_back(part);
      continue;
    }
    auto url = URLWithStringAllowsNumberSign(part);
    if (url && url->host() && isValidHostname(*url->host())) domains.emplace_back(*url->host());
  }
  context().defaults()->setAutoSaveExpectionDomainList(orv::Value(std::move(domains)));
}

// ---------------------------------------------------------------------------------------------------------
// Sync

void VTMPreferencesWindowController::resetSyncButtonState() {
  // Builds the popup from what can be used now and not from a fixed list. The channel in force is
  // offered even without a syncer, as otherwise the popup could not show it. Current is empty when
  // the stored number is no known channel.
  auto manager = context().manager();
  const std::optional<VTSyncChannel> current = VTSyncChannelFromStored(context().defaults()->syncChannel());
  const bool cloudKit = manager->syncerForChannel(VTSyncChannel::cloudKit) != nullptr;
  // 1. The services this computer can sync with, and the one in force.
  std::vector<VTSyncChannel> channels{VTSyncChannel::local};
  if (manager->syncerForChannel(VTSyncChannel::dropbox) || current == VTSyncChannel::dropbox)
    channels.push_back(VTSyncChannel::dropbox);
  if (cloudKit || current == VTSyncChannel::cloudKit) channels.push_back(VTSyncChannel::cloudKit);
  // The iCloud Drive folder: while it is in force, and where it is the only iCloud this computer has.
  if (current == VTSyncChannel::iCloudDrive || (!cloudKit && manager->syncerForChannel(VTSyncChannel::iCloudDrive)))
    channels.push_back(VTSyncChannel::iCloudDrive);
  {
    // Clearing and filling changes the current row several times; the blocker keeps those steps
    // from being reported.
    const QSignalBlocker block(ui_->syncChannelPopupButton);
    ui_->syncChannelPopupButton->clear();
    for (VTSyncChannel channel : channels)
      ui_->syncChannelPopupButton->addItem(channelTitle(channel), static_cast<qlonglong>(channel));
    // A channel that cannot be told gives -1 and then row 0, which is "None" because the local
    // channel is put into the list first.
    const int index = current ? ui_->syncChannelPopupButton->findData(static_cast<qlonglong>(*current)) : -1;
    ui_->syncChannelPopupButton->setCurrentIndex(std::max(index, 0));
  }
  // 2-3. Manual sync and its status.
  auto syncer = manager->activeCloudSyncer();
  // Syncing by hand needs an active syncer. Without one the button is off and the status line is
  // hidden rather than left with an old text.
  ui_->syncButton->setEnabled(syncer != nullptr);
  ui_->syncStatusLabel->setVisible(syncer != nullptr);
  if (syncer) {
    // A syncer that has no date for its last sync shows "Unknown" in place of the elapsed time.
    const auto date = syncer->lastSyncDate();
    const QString elapsed =
        date ? QString::fromStdString(QN_elapsedStringToNowWithJustNowString(date->timePoint(),
                                                                             tr("A few seconds").toStdString()))
             : tr("Unknown");
    ui_->syncStatusLabel->setText(tr("Last Updated: %1 ago").arg(elapsed));
    ui_->syncStatusLabel->setAccessibleName(ui_->syncStatusLabel->text());
  }
  resetFolderLabels();
}

void VTMPreferencesWindowController::resetFolderLabels() {
  auto defaults = groupDefaults();
  const std::optional<VTSyncChannel> current = VTSyncChannelFromStored(context().defaults()->syncChannel());
  const struct {
    QLabel* label;
    QPushButton* button;
    const char* key;
    VTSyncChannel channel;
  } folders[] = {
      {ui_->iCloudDriveFolderLabel, ui_->chooseICloudDriveFolderButton, kShellICloudDriveFolderKey,
       VTSyncChannel::iCloudDrive},
      {ui_->cloudKitAccountFolderLabel, ui_->chooseCloudKitAccountFolderButton, kShellCloudKitAccountFolderKey,
       VTSyncChannel::cloudKit},
  };
  for (const auto& folder : folders) {
    // A missing path and an empty one are both shown as not chosen.
    const auto path = defaults->stringForKey(folder.key);
    const QString text = path && !path->empty() ? QString::fromStdString(*path) : tr("Not chosen");
    folder.label->setText(text);
    folder.label->setToolTip(text);
    // The folder of the service in force stays while the vault syncs through it.
    folder.button->setEnabled(current != folder.channel);
  }
}

void VTMPreferencesWindowController::chooseSyncFolder(VTSyncChannel channel) {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFolder;
  options.title = channel == VTSyncChannel::cloudKit ? tr("Choose the iCloud account folder")
                                                    : tr("Choose the iCloud Drive folder");
  const char* settingKey =
      channel == VTSyncChannel::cloudKit ? kShellCloudKitAccountFolderKey : kShellICloudDriveFolderKey;
  // The chooser opens at the folder stored now, if there is one.
  if (auto current = groupDefaults()->stringForKey(settingKey)) options.directory = QString::fromStdString(*current);
  QPointer<VTMPreferencesWindowController> self(this);
  QNAPresenters::fileChoosers().chooseFile(this, options, [self, channel, settingKey](std::optional<std::string> path) {
    // Cancelling gives no path and leaves the setting and the syncer as they were.
    if (!self || !path || path->empty()) return;
    // The path is stored before the syncer is loaded, and the popup is rebuilt last, because it
    // offers the channels for which the manager has a syncer by then.
    groupDefaults()->setString(settingKey, *path);
    groupDefaults()->synchronize();
    QN_log(kModule, "A sync folder was chosen for channel %d", static_cast<int>(channel));
    self->services_->loadSyncerForChannel(channel);
    self->resetSyncButtonState();
  });
}

void VTMPreferencesWindowController::syncDidChange() {
  const std::optional<VTSyncChannel> current = VTSyncChannelFromStored(context().defaults()->syncChannel());
  // Read before resetSyncButtonState below, which rebuilds the popup and with it the current row.
  const std::optional<VTSyncChannel> chosen = VTSyncChannelFromStored(ui_->syncChannelPopupButton->currentData().toLongLong());
  if (!chosen || chosen == current) return;
  // Puts the popup back on the channel in force while the question is open. The popup shows the
  // new channel only once the change has gone through.
  resetSyncButtonState();
  QNAAlert alert;
  alert.style = QNAAlert::Style::Warning;
  alert.messageText = tr("Are you sure you want to change the sync service?");
  alert.informativeText =
      tr("All your other devices need a setup for the new sync service. Please follow the instructions on the other "
         "devices.");
  alert.buttonTitles = {tr("Continue"), tr("Cancel")};
  QPointer<VTMPreferencesWindowController> self(this);
  QNAPresenters::alerts().presentAlert(this, alert, [self, chosen](int button) {
    if (!self) return;
    // The number is the place in buttonTitles: 0 is Continue. Any other answer leaves the channel
    // alone.
    if (button == 0)
      self->changeSyncChannelTo(*chosen);
    else
      self->resetSyncButtonState();
  });
}

void VTMPreferencesWindowController::changeSyncChannelTo(VTSyncChannel channel) {
  // The channel is compared once more, as it may have changed while the question was open. A
  // progress sheet means that a change is running already, and a second one must not start.
  if (channel == VTSyncChannelFromStored(context().defaults()->syncChannel()) || progressSheet_) return;
  // A service this computer cannot sync with is never chosen: the vault would stop syncing without a word.
  if (channel != VTSyncChannel::local && !services_->loadSyncerForChannel(channel)) {
    // The local channel never comes here, since it needs no syncer. For the others
    // loadSyncerForChannel has just failed, so the change ends before anything is moved.
    QN_log(kModule, "No syncer for channel %d: the vault stays where it is", static_cast<int>(channel));
    VTMShowErrorMessage(this, tr("This sync service is not set up on this computer."));
    resetSyncButtonState();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  QPointer<VTMPreferencesWindowController> self(this);
  // The channels differ in what must happen first. CloudKit needs its zone, which is made behind
  // the progress sheet; Dropbox needs a sign-in, and the sheet waits for that; the others start
  // moving at once. All three meet in runChannelChange with the sheet showing.
  if (channel == VTSyncChannel::cloudKit) {
    showProgressSheet();
    services_->createZone([alive, self, channel](std::optional<orv::Error> error) {
      onMain(alive, [self, channel, error] {
        if (!self) return;
        if (error) {
          // The sheet goes first, since closeEvent refuses to close the window for as long as
          // progressSheet_ is set.
          self->dismissProgressSheet();
          VTMShowError(self, *error);
          self->resetSyncButtonState();
          return;
        }
        self->runChannelChange(channel);
      });
    });
    return;
  }
  if (channel == VTSyncChannel::dropbox) {
    services_->requestDropboxToken(this, [alive, self, channel](bool signedIn) {
      onMain(alive, [self, channel, signedIn] {
        // A sign-in that failed or was given up ends here without a message. No sheet is showing
        // yet, and syncDidChange has already put the popup back on the old channel.
        if (!self || !signedIn) return;
        self->showProgressSheet();
        self->runChannelChange(channel);
      });
    });
    return;
  }
  showProgressSheet();
  runChannelChange(channel);
}

void VTMPreferencesWindowController::runChannelChange(VTSyncChannel channel) {
  std::weak_ptr<bool> alive = alive_;
  QPointer<VTMPreferencesWindowController> self(this);
  // Expects the progress sheet to be showing and takes it down whether the change worked or not.
  // The popup is then read from the settings again, so after an error it shows the channel that is
  // really in force.
  context().manager()->changeSyncChannelTo(channel, [alive, self](const std::optional<orv::Error>& error) {
    onMain(alive, [self, error] {
      if (!self) return;
      self->dismissProgressSheet();
      if (error) VTMShowError(self, *error);
      self->resetSyncButtonState();
    });
  });
}

void VTMPreferencesWindowController::showProgressSheet() {
  // The sheet is also the mark of a running change, so a second call must not replace it.
  if (progressSheet_) return;
  progressSheet_ = ZNMSheetModal::indeterminateProgressSheetModalWithTitle(
      tr("Moving Data"), tr("Please wait until completed and do not close this window"), std::nullopt, nullptr);
  QNAPresenters::sheets().presentSheet(this, progressSheet_);
}

void VTMPreferencesWindowController::dismissProgressSheet() {
  if (!progressSheet_) return;
  // The member is emptied before the sheet is dismissed. Whatever runs during dismiss already
  // finds no change in progress, and the local pointer keeps the sheet alive until the call
  // returns.
  auto sheet = std::move(progressSheet_);
  progressSheet_.reset();
  sheet->dismiss();
}

void VTMPreferencesWindowController::showSpinner() {
  if (!spinner_) spinner_ = QNASpinner::showSpinnerForView(this);
}

void VTMPreferencesWindowController::hideSpinner() {
  if (!spinner_) return;
  spinner_->hide();
  spinner_.reset();
}

void VTMPreferencesWindowController::syncNow() {
  // The spinner is the busy flag: while it shows, another click does not start a second sync.
  if (!context().manager()->activeCloudSyncer() || spinner_) return;
  showSpinner();
  forceSync(false);
}

// Makes one pass, or two when the record zone is gone. The first pass runs with repairing false;
// after a backup and a new zone the function calls itself with true. The spinner shown by syncNow
// stays up through all of it, so every way out has to hide it.
void VTMPreferencesWindowController::forceSync(bool repairing) {
  auto syncer = context().manager()->activeCloudSyncer();
  // The syncer is looked up on each pass. If it has gone in the meantime, the spinner must still
  // come down, or the window could not be closed.
  if (!syncer) return hideSpinner();
  std::weak_ptr<bool> alive = alive_;
  QPointer<VTMPreferencesWindowController> self(this);
  syncer->forceSyncWithCompletion([alive, self, repairing](const std::optional<orv::Error>& error) {
    onMain(alive, [alive, self, repairing, error] {
      if (!self) return;
      self->resetSyncButtonState();
      if (!error) return self->hideSpinner();
      // Both the domain and the code are compared, because a code has a meaning only within its
      // own domain.
      const bool zoneDeleted = error->domain == orv::kCKErrorDomain && error->code == orv::CKErrorUserDeletedZone;
      // On the second pass a deleted zone is reported like any other error. This is what keeps the
      // repair from going round in a loop.
      if (!zoneDeleted || repairing) {
        self->hideSpinner();
        VTMShowError(self, *error);
        return;
      }
      // The user deleted the record zone: a backup first, then a new zone and a second sync. Without the
      // backup nothing is repaired.
      if (auto backup = self->context().manager()->backupNowWithLabel("BeforeFixCloudData"); !backup.ok()) {
        self->hideSpinner();
        VTMShowError(self, backup.error());
        return;
      }
      self->services_->createZone([alive, self](std::optional<orv::Error> zoneError) {
        onMain(alive, [self, zoneError] {
          if (!self) return;
          // The backup made before this stays; only the second sync is given up.
          if (zoneError) {
            self->hideSpinner();
            VTMShowError(self, *zoneError);
            return;
          }
          self->forceSync(true);
        });
      });
    });
  });
}

// ---------------------------------------------------------------------------------------------------------
// Security

void VTMPreferencesWindowController::resetAutoLockButton() {
  auto settings = context().sensitiveSettings();
  // The delay can be chosen unless automatic unlock is on with neither Touch ID nor the watch
  // required. Automatic unlock on and no requirement gives enabled false; with Touch ID required,
  // or with automatic unlock off, it gives true.
  const bool requirement = settings->unlockRequiresTouchID() || settings->unlockRequiresWatch();
  const bool enabled = !(settings->autoUnlock() && !requirement);
  ui_->autoLockButton->setEnabled(enabled);
  // Where a delay is not allowed, a stored one is set to 0, which is "Never". The popup moves only
  // if that was stored, so it does not show a value that the settings refused.
  if (!enabled && settings->autoLockMinutes() != 0 && secretSettingStored(settings->setAutoLockMinutes(0)))
    ui_->autoLockButton->setCurrentIndex(std::max(ui_->autoLockButton->findData(0LL), 0));
}

// Shows the error and gives false, so that callers can chain several writes with && and stop at
// the first one that fails.
bool VTMPreferencesWindowController::secretSettingStored(const orv::Result<void>& stored) {
  if (stored.ok()) return true;
  VTMShowError(this, stored.error());
  return false;
}

void VTMPreferencesWindowController::autoLockDidChange() {
  auto settings = context().sensitiveSettings();
  if (!secretSettingStored(settings->setAutoLockMinutes(ui_->autoLockButton->currentData().toLongLong()))) {
    // The delay stays the stored one, and so does the popup.
    ui_->autoLockButton->setCurrentIndex(
        std::max(ui_->autoLockButton->findData(static_cast<qlonglong>(settings->autoLockMinutes())), 0));
    return;
  }
  // Called after the new delay has been stored, and skipped when storing it failed.
  services_->setupIdleTimer();
}

void VTMPreferencesWindowController::passwordReminderDidChange() {
  // The setting says disabled while the box says enabled, hence the negation here and in
  // showSecurityControls.
  context().defaults()->setDisableMasterPasswordReminder(!ui_->passwordReminderCheckButton->isChecked());
}

void VTMPreferencesWindowController::autoUnlockDidChanged() {
  const bool on = ui_->autoUnlockButton->isChecked();
  QPointer<VTMPreferencesWindowController> self(this);
  if (on) {
    std::weak_ptr<bool> alive = alive_;
    services_->verifyMasterPasswordGetKey(this, [alive, self](bool verified, const std::optional<orv::SecretBytes>& key) {
      // The key comes as a reference that need not outlive this call, while the block below runs
      // later on the main thread. The block therefore gets its own copy.
      std::optional<orv::SecretBytes> copy = key;
      onMain(alive, [self, verified, copy] {
        if (!self) return;
        // Verified without a key is not enough: there would be nothing to save for unlocking
        // later.
        bool turnedOn = verified && copy;
        if (turnedOn) {
          auto settings = self->context().sensitiveSettings();
          // The key is saved only if the setting was stored. If either write fails, the setting is
          // turned off again and the box is cleared below.
          turnedOn = self->secretSettingStored(settings->setAutoUnlock(true)) &&
                     self->secretSettingStored(self->context().unlocker()->saveAutoUnlockKey(*copy));
          // Without its key automatic unlock stays off.
          if (!turnedOn) (void)settings->setAutoUnlock(false);
        }
        // setChecked does not send clicked, so clearing the box does not come back here as the
        // user's choice.
        if (!turnedOn) self->ui_->autoUnlockButton->setChecked(false);
        self->ui_->unlockWithTouchIDButton->setEnabled(self->ui_->autoUnlockButton->isChecked() &&
                                                       (self->touchIDMode_ || self->watchMode_));
        self->resetAutoLockButton();
      });
    });
  } else if (!secretSettingStored(context().sensitiveSettings()->setAutoUnlock(false))) {
    // Automatic unlock is still on in the settings, so the box is ticked again and nothing else
    // changes.
    ui_->autoUnlockButton->setChecked(true);
    return;
  } else {
    // Automatic unlock is off; a key left behind is reported so the user can try again.
    (void)secretSettingStored(context().unlocker()->deleteAutoUnlockKey());
  }
  // When turning on, this runs while the password sheet may still be waiting. It is a first guess
  // from the box, and the block above sets the control again once the answer is there.
  ui_->unlockWithTouchIDButton->setEnabled(on && (touchIDMode_ || watchMode_));
  resetAutoLockButton();
}

void VTMPreferencesWindowController::unlockWithTouchIDDidChanged() {
  auto settings = context().sensitiveSettings();
  if (ui_->unlockWithTouchIDButton->isChecked()) {
    // Ticking the box needs no password, as it makes unlocking stricter; clearing it does. Only
    // the method that this computer offers is written, and for Touch ID the stored policy domain
    // state is emptied as well.
    const bool stored = watchMode_ ? secretSettingStored(settings->setUnlockRequiresWatch(true))
                                   : secretSettingStored(settings->setUnlockRequiresTouchID(true)) &&
                                         secretSettingStored(settings->setEvaluatedPolicyDomainState(orv::Value()));
    if (!stored) ui_->unlockWithTouchIDButton->setChecked(settings->unlockRequiresWatch() ||
                                                          settings->unlockRequiresTouchID());
  } else {
    std::weak_ptr<bool> alive = alive_;
    QPointer<VTMPreferencesWindowController> self(this);
    services_->verifyMasterPassword(this, [alive, self](bool verified) {
      onMain(alive, [self, verified] {
        if (!self) return;
        auto current = self->context().sensitiveSettings();
        // The writes run in this order and stop at the first failure. Both requirements are
        // cleared, whichever one the box stood for.
        const bool stored = verified && self->secretSettingStored(current->setEvaluatedPolicyDomainState(orv::Value())) &&
                            self->secretSettingStored(current->setUnlockRequiresWatch(false)) &&
                            self->secretSettingStored(current->setUnlockRequiresTouchID(false));
        // After a cancelled sheet the box is ticked again, as nothing was written. After a failed
        // write it follows the settings, so it stays ticked as long as one of the requirements is
        // still stored.
        if (!stored)
          self->ui_->unlockWithTouchIDButton->setChecked(current->unlockRequiresWatch() ||
                                                         current->unlockRequiresTouchID() || !verified);
        // Needed again here, because the call at the end of the method ran before the answer and
        // saw the old requirements.
        self->resetAutoLockButton();
      });
    });
  }
  resetAutoLockButton();
}

void VTMPreferencesWindowController::buildSecurityPolicyGrid() {
  // The form must give this view a grid layout, since the cast does not check it.
  auto* grid = static_cast<QGridLayout*>(ui_->securityPolicyGridView->layout());
  grid->addWidget(new QLabel(tr("Security level"), ui_->securityPolicyGridView), 0, 0);
  grid->addWidget(new QLabel(tr("Allow autofill"), ui_->securityPolicyGridView), 0, 1);
  grid->addWidget(new QLabel(tr("Hide sensitive fields"), ui_->securityPolicyGridView), 0, 2);
  grid->addWidget(new QLabel(tr("Verification to reveal"), ui_->securityPolicyGridView), 0, 3);
  for (std::int32_t level : kLevels) {
    // Row 0 holds the headings, so the levels -1, 0 and 1 go to rows 1, 2 and 3. The same number
    // ends the object names, by which the three lookup methods below find the controls.
    const int row = level + 2;
    const QString name = QString::fromStdString(VTSecurityLevelDisplayName(level).value_or(std::string()));
    auto* title = new QLabel(name, ui_->securityPolicyGridView);
    auto* autoFill = new QCheckBox(ui_->securityPolicyGridView);
    autoFill->setObjectName(QStringLiteral("policyAutoFill%1").arg(row));
    autoFill->setAccessibleName(tr("Allow autofill for %1").arg(name));
    auto* hidden = new QCheckBox(ui_->securityPolicyGridView);
    hidden->setObjectName(QStringLiteral("policyHidden%1").arg(row));
    hidden->setAccessibleName(tr("Hide sensitive fields for %1").arg(name));
    hidden->setProperty("level", level);
    auto* popup = new QComboBox(ui_->securityPolicyGridView);
    popup->setObjectName(QStringLiteral("policyVerification%1").arg(row));
    popup->setAccessibleName(tr("Verification to reveal for %1").arg(name));
    // The order is part of the data: resetSecurityPolicyView uses the stored number of a method as
    // the row, and saveSecurityPolicy turns the row back into a method. A new entry must keep the
    // two in step.
    popup->addItems({tr("None"), tr("Master Password"), tr("Touch ID"), tr("Apple Watch")});
    grid->addWidget(title, row, 0);
    grid->addWidget(autoFill, row, 1);
    grid->addWidget(hidden, row, 2);
    grid->addWidget(popup, row, 3);
    setTabOrder(autoFill, hidden);
    setTabOrder(hidden, popup);
    connect(autoFill, &QCheckBox::clicked, this, [this] { securityPolicyDidChanged(); });
    // Goes through revealButtonChanged, as this box also decides whether the popup beside it can
    // be used.
    connect(hidden, &QCheckBox::clicked, this, [this, level] { revealButtonChanged(level); });
    connect(popup, QOverload<int>::of(&QComboBox::activated), this, [this] { securityPolicyDidChanged(); });
  }
}

QCheckBox* VTMPreferencesWindowController::policyAutoFillBox(std::int32_t level) const {
  // Finds the box by the name that buildSecurityPolicyGrid gave it: level -1 is policyAutoFill1.
  // Callers use the result unchecked, so the grid must have been built, and only the levels in
  // kLevels may be asked for.
  return ui_->securityPolicyGridView->findChild<QCheckBox*>(QStringLiteral("policyAutoFill%1").arg(level + 2));
}

QCheckBox* VTMPreferencesWindowController::policyHiddenBox(std::int32_t level) const {
  return ui_->securityPolicyGridView->findChild<QCheckBox*>(QStringLiteral("policyHidden%1").arg(level + 2));
}

QComboBox* VTMPreferencesWindowController::policyVerificationPopup(std::int32_t level) const {
  return ui_->securityPolicyGridView->findChild<QComboBox*>(QStringLiteral("policyVerification%1").arg(level + 2));
}

// Besides filling the grid when its tab opens, this is how an edit is undone: after a cancelled
// verification or a failed write, every row is set from the settings again.
void VTMPreferencesWindowController::resetSecurityPolicyView() {
  auto settings = context().sensitiveSettings();
  const bool biometrics = services_->biometricsAuthenticationAvailable();
  const bool watch = services_->watchAuthenticationAvailable();
  for (std::int32_t level : kLevels) {
    // A level without a stored policy shows the values of a default-made one.
    const VTItemSecurityPolicy policy = settings->securityPolicyForLevel(level).value_or(VTItemSecurityPolicy());
    policyAutoFillBox(level)->setChecked(policy.allowsAutoFill());
    // The box says hidden and the policy says revealed, so the value is turned round here and
    // again in saveSecurityPolicy.
    policyHiddenBox(level)->setChecked(!policy.revealedByDefault());
    QComboBox* popup = policyVerificationPopup(level);
    popup->setCurrentIndex(VTVerificationMethodToStored(policy.sensitiveFieldsVerification()));
    popup->setEnabled(policyHiddenBox(level)->isChecked());
    // Methods this computer lacks cannot be chosen, but a stored one still shows.
    auto* model = qobject_cast<QStandardItemModel*>(popup->model());
    // A QComboBox has a QStandardItemModel unless it is given another one, and only that model
    // lets single rows be disabled.
    if (model) {
      model->item(VTVerificationMethodToStored(VTVerificationMethod::biometrics))->setEnabled(biometrics);
      model->item(VTVerificationMethodToStored(VTVerificationMethod::watch))->setEnabled(watch);
    }
  }
}

void VTMPreferencesWindowController::revealButtonChanged(std::int32_t level) {
  // The popup follows the box at once, before the password is asked for. If the sheet is
  // cancelled, resetSecurityPolicyView puts both back.
  policyVerificationPopup(level)->setEnabled(policyHiddenBox(level)->isChecked());
  securityPolicyDidChanged();
}

void VTMPreferencesWindowController::securityPolicyDidChanged() {
  // The password is asked for at the first edit and not at the later ones. Until the answer comes,
  // the grid shows the edit although it has not been stored.
  if (masterPasswordVerified_) return saveSecurityPolicy();
  std::weak_ptr<bool> alive = alive_;
  QPointer<VTMPreferencesWindowController> self(this);
  services_->verifyMasterPassword(this, [alive, self](bool verified) {
    onMain(alive, [self, verified] {
      if (!self) return;
      if (verified) {
        self->masterPasswordVerified_ = true;
        self->saveSecurityPolicy();
      } else {
        self->resetSecurityPolicyView();
      }
    });
  });
}

void VTMPreferencesWindowController::saveSecurityPolicy() {
  auto settings = context().sensitiveSettings();
  // Writes all the levels and not only the edited one, reading the values from the controls. If a
  // write fails, the levels before it are already stored; the grid is then read again to show
  // exactly that.
  for (std::int32_t level : kLevels) {
    // The popup's rows are the methods in the order of their numbers.
    const VTVerificationMethod method = VTVerificationMethodFromStored(policyVerificationPopup(level)->currentIndex())
                                            .value_or(kVTVerificationMethodForUnknown);
    VTItemSecurityPolicy policy(policyAutoFillBox(level)->isChecked(), method, !policyHiddenBox(level)->isChecked());
    if (!secretSettingStored(settings->setSecurityPolicy(policy, level))) {
      resetSecurityPolicyView();  // the grid shows what is stored
      return;
    }
  }
}

void VTMPreferencesWindowController::changeMasterPassword() {
  // The stored sheet marks that a change is open. Each way of ending it must reset the member, or
  // the button would do nothing from then on.
  if (changePasswordSheet_) return;
  auto* view = new VTMChangePasswordView;
  changePasswordView_ = view;
  std::weak_ptr<bool> alive = alive_;
  QPointer<VTMPreferencesWindowController> self(this);
  // The change runs in steps: compare the two new passwords, check the old one against the store,
  // let the manager change it, then tell the user. Each step starts from the callback of the one
  // before and looks up window and sheet afresh, so closing either one ends the chain quietly.
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr("Change Master Password"), QString(), view, tr("Change"), [alive, self](ZNMSheetModal& modal) {
        if (!self || !self->changePasswordView_) return false;
        VTMChangePasswordView* fields = self->changePasswordView_;
        QWidget* sheetWindow = fields->window();
        const QString newPassword = fields->masterPasswordTextField()->text();
        // The two checks only read the fields. They come before the passwords are taken out, so
        // after a typing mistake the sheet stays open for a correction.
        if (newPassword.isEmpty()) {
          VTMShowAlertMessage(sheetWindow, tr("The new master password can't be empty."));
          return false;
        }
        if (newPassword != fields->retypeMasterPasswordTextField()->text()) {
          VTMShowAlertMessage(sheetWindow, tr("The new password and confirmation password do not match."));
          return false;
        }
        auto store = self->context().manager()->currentStore();
        if (!store) return false;
        // The buttons are off while the work runs, so Change cannot be pressed twice. Each failure
        // below has to turn them on again.
        modal.setButtonsEnabled(false);
        orv::SecretString typed = QNATakeSecret(fields->masterPasswordTextField());
        orv::SecretString old = QNATakeSecret(fields->oldMasterPasswordTextField());
        // A weak pointer, so that a callback still waiting does not keep a dismissed sheet alive;
        // when lock gives nothing, the step is dropped.
        std::weak_ptr<ZNMSheetModal> weakSheet = modal.shared_from_this();
        store->verifyMasterPassword(std::move(old), [alive, self, weakSheet, typed](bool valid,
                                                                                  const std::optional<orv::SecretBytes>&) {
          onMain(alive, [alive, self, weakSheet, typed, valid] {
            auto current = weakSheet.lock();
            if (!self || !current) return;
            // Alerts belong on the sheet while its fields exist, and on the preferences window
            // otherwise.
            QWidget* window = self->changePasswordView_ ? self->changePasswordView_->window() : self.data();
            if (!valid) {
              VTMShowAlertMessage(window, tr("The current master password is incorrect."),
                                  tr("If you forget your master password but you still have access to the vault, "
                                     "please export all items now to avoid data loss after the auto-unlock invalid."));
              current->setButtonsEnabled(true);
              // Another try starts over: every field emptied, the keyboard on the current password.
              if (VTMChangePasswordView* retry = self->changePasswordView_) {
                for (QLineEdit* field : {retry->oldMasterPasswordTextField(), retry->masterPasswordTextField(),
                                         retry->retypeMasterPasswordTextField()})
                  QNAWipeSecretField(field);
                retry->oldMasterPasswordTextField()->setFocus(Qt::OtherFocusReason);
              }
              return;
            }
            self->context().manager()->changeMainStoreMasterPassword(typed, [alive, self, weakSheet](
                                                                                  const std::optional<orv::Error>& error,
                                                                                  const std::optional<std::string>& warning) {
              onMain(alive, [self, weakSheet, error, warning] {
                auto done = weakSheet.lock();
                if (!self || !done) return;
                QWidget* parent = self->changePasswordView_ ? self->changePasswordView_->window() : self.data();
                if (error) {
                  // The old password still opens the vault: the sheet stays for another try or Cancel.
                  VTMShowAlertMessage(parent, tr("The master password could not be changed."),
                                      QString::fromStdString(error->localizedDescription));
                  done->setButtonsEnabled(true);
                  return;
                }
                QNAAlert alert;
                alert.style = QNAAlert::Style::Informational;
                alert.messageText = tr("The master password has been changed.");
                // Changed, but the automatic unlock did not follow: told why and how to set it up again.
                if (warning) {
                  alert.style = QNAAlert::Style::Warning;
                  alert.informativeText = QString::fromStdString(*warning);
                }
                // The sheet is dismissed only after the user has closed this message, because the
                // message is shown on it. Resetting the member then lets the button open a new
                // sheet.
                QNAPresenters::alerts().presentAlert(parent, alert, [self, weakSheet](int) {
                  if (auto finished = weakSheet.lock()) finished->dismiss();
                  if (self) self->changePasswordSheet_.reset();
                });
              });
            });
          });
        });
        // False keeps the sheet open in every case. The answer comes later, and the final message
        // or Cancel takes the sheet down.
        return false;
      });
  sheet->addButtonWithTitle(tr("Cancel"), [self](ZNMSheetModal&) {
    if (self) self->changePasswordSheet_.reset();
    return true;
  }, true);
  // The sheet's cancel operation gets the same handling as the Cancel button, so the member is
  // reset on this way out too.
  sheet->setCancelOperationBlock([self](ZNMSheetModal&) {
    if (self) self->changePasswordSheet_.reset();
    return true;
  });
  changePasswordSheet_ = sheet;
  QNAPresenters::sheets().presentSheet(this, sheet);
  // The focus is set after the sheet is presented, once the fields are part of a shown window.
  view->oldMasterPasswordTextField()->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------------------------------------
// Login item, Dock, icons, permissions, excluded applications, SSH

void VTMPreferencesWindowController::launchAtLogin() {
  const bool on = ui_->launchAtLoginButton->isChecked();
  VTMLoginItem::setLaunchAtStartup(on);
  ui_->launchAtLoginHiddenButton->setEnabled(on);
  // Removing the entry removes its hidden argument with it. The box is cleared to match, since
  // turning the item on again writes the plain variant.
  if (!on) ui_->launchAtLoginHiddenButton->setChecked(false);
}

void VTMPreferencesWindowController::launchAtLoginHidden() {
  // Rewrites the existing entry; the box can be used only while the login item is on.
  VTMLoginItem::setLaunchHidden(ui_->launchAtLoginHiddenButton->isChecked());
}

// The mode is already stored at this point by the handler from bindPlainSwitches, which was
// connected earlier.
void VTMPreferencesWindowController::dockModeDidChange() { services_->resetDockIconState(); }

void VTMPreferencesWindowController::globalShortcutDidChange() {
  const QKeySequence typed = globalShortcutField_->keySequence();
  // An empty field gives an empty text, which stands for no shortcut. Otherwise the first key is
  // written in the portable form, the same on every system and language, so it can be compared
  // with the stored one.
  const std::string shortcut =
      typed.isEmpty() ? std::string() : QKeySequence(typed[0]).toString(QKeySequence::PortableText).toStdString();
  // Leaving the field without a change ends here and binds nothing anew. It also clears an error
  // left from an earlier try, as the field then shows the shortcut in force.
  if (shortcut == services_->globalShortcut()) {
    globalShortcutErrorLabel_->setVisible(false);
    return;
  }
  // A returned text is the reason for the refusal. It is shown behind the keys that the user
  // typed, in their native form, and the field then goes back to the shortcut that is still bound.
  if (auto refused = services_->changeGlobalShortcut(shortcut)) {
    globalShortcutErrorLabel_->setText(tr("%1 %2").arg(typed.toString(QKeySequence::NativeText), tr(refused->c_str())));
    globalShortcutErrorLabel_->setVisible(true);
    // Keeps the restored shortcut from being reported as a new edit.
    const QSignalBlocker quiet(globalShortcutField_);
    globalShortcutField_->setKeySequence(
        QKeySequence(QString::fromStdString(services_->globalShortcut()), QKeySequence::PortableText));
    return;
  }
  globalShortcutErrorLabel_->setVisible(false);
}

void VTMPreferencesWindowController::defaultIconDidChange() {
  context().defaults()->setUseFirstLetterAsDefaultIcon(ui_->defaultIconPopUpButton->currentIndex() == 1);
  // Posted after the setting is stored, so that whoever listens reads the new value.
  context().notifications().post(kVTUserDefaultsAppearanceSettingsDidChanged);
}

void VTMPreferencesWindowController::showBackups() { services_->showBackups(); }

void VTMPreferencesWindowController::checkNotificationPermission() {
  // The permission is the desktop's notification server: present, the notifications arrive.
  if (services_->notificationServerPresent()) {
    setTitle(ui_->notificationPermissionButton, tr("Permission Granted"));
    ui_->notificationPermissionButton->setEnabled(false);
  } else {
    setTitle(ui_->notificationPermissionButton, tr("Grant Permission"));
    ui_->notificationPermissionButton->setEnabled(true);
  }
  // Must come after setTitle, which sets the accessible name to the bare button text. The longer
  // name tells which permission the button is about.
  ui_->notificationPermissionButton->setAccessibleName(tr("Notification permission: %1")
                                                           .arg(ui_->notificationPermissionButton->text()));
}

void VTMPreferencesWindowController::grantNotificationPermission() {
  // The server may have started since the window was opened; then there is nothing to report and
  // the button is just brought up to date.
  if (services_->notificationServerPresent()) return checkNotificationPermission();
  QN_log(kModule, "Notification permission error: no notification server");
  VTMShowAlertMessage(this,
                      tr("Failed to request the notification permission. Please enable it in the System Preferences "
                         "manually."),
                      tr("No notification server runs on this desktop."));
}

bool VTMPreferencesWindowController::checkAccessibilityPermissions() {
  const bool trusted = services_->accessibilityEnabled();
  QN_log(kModule, "AXIsProcessTrustedWithOptions: %d", trusted ? 1 : 0);
  // The button can be used only while the permission is missing. The result is returned so that
  // callers can start autofill when it has been granted.
  ui_->grantAccessibilityPermissionsButton->setEnabled(!trusted);
  setTitle(ui_->grantAccessibilityPermissionsButton,
           trusted ? tr("Accessibility Permissions Granted") : tr("Grant Permission"));
  ui_->grantAccessibilityPermissionsButton->setAccessibleName(
      tr("Accessibility permission: %1").arg(ui_->grantAccessibilityPermissionsButton->text()));
  return trusted;
}

void VTMPreferencesWindowController::grantAccessibilityPermissions() {
  if (!services_->enableAccessibility())
    VTMShowAlertMessage(this, tr("The accessibility bus could not be switched on."),
                        tr("Please turn on the assistive technologies in the desktop's settings."));
  // Set even when switching on failed. The user can then turn it on in the desktop's settings, and
  // the next activation of this window notices it.
  activationNotificationAdded_ = true;
  if (checkAccessibilityPermissions()) services_->accessibilitySetupIfGranted();
}

std::vector<std::string> VTMPreferencesWindowController::excludedApplications() const {
  // Entries that are not text are skipped, and a setting that is no list gives an empty result.
  // The next store writes back only what was read here.
  std::vector<std::string> paths;
  const orv::Value list = context().defaults()->appAutoFillExpectionList();
  if (list.isArray())
    for (const auto& entry : list.array())
      if (auto text = entry.stringValue()) paths.push_back(*text);
  return paths;
}

void VTMPreferencesWindowController::storeExcludedApplications(const std::vector<std::string>& paths) {
  orv::Array list;
  for (const auto& path : paths) list.emplace_back(path);
  context().defaults()->setAppAutoFillExpectionList(orv::Value(std::move(list)));
  // The table is filled from the setting again and not patched, so it shows what was stored, in
  // the stored order.
  reloadExcludedApplications();
}

void VTMPreferencesWindowController::reloadExcludedApplications() {
  // The cast relies on setUpExcludedApplications having put a standard item model into the table
  // before the first call.
  auto* model = static_cast<QStandardItemModel*>(ui_->appAutoFillExpectionListTableView->model());
  model->clear();
  for (const auto& path : excludedApplications()) {
    const QString full = QString::fromStdString(path);
    // A desktop entry shows its name; an executable its file name.
    QString name = QFileInfo(full).fileName();
    if (full.endsWith(QStringLiteral(".desktop"))) {
      const auto entry = ShellReadDesktopEntry(full);
      if (auto it = entry.find(QStringLiteral("Name")); it != entry.end() && !it->second.isEmpty()) name = it->second;
    }
    auto* item = new QStandardItem(name);
    // The full path is the identity of the row, and the menu and the Delete key read it from here.
    // Two applications may show the same name, so the name cannot serve for that.
    item->setData(full, Qt::UserRole);
    item->setToolTip(full);
    item->setAccessibleText(name);
    model->appendRow(item);
  }
}

void VTMPreferencesWindowController::addAppToAutoFillExpectionList() {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFile;
  options.title = tr("Choose an Application");
  options.directory = QStringLiteral("/usr/share/applications");
  options.nameFilters = {tr("Applications (*.desktop)"), tr("Programs (*)")};
  QPointer<VTMPreferencesWindowController> self(this);
  QNAPresenters::fileChoosers().chooseFile(this, options, [self](std::optional<std::string> path) {
    if (!self || !path || path->empty()) return;
    auto paths = self->excludedApplications();
    // The same path is listed once; choosing it again changes nothing.
    if (std::find(paths.begin(), paths.end(), *path) != paths.end()) return;
    paths.push_back(*path);
    self->storeExcludedApplications(paths);
  });
}

void VTMPreferencesWindowController::removeAppFromAutoFillExpectionList(const std::string& path) {
  auto paths = excludedApplications();
  // Removes every entry equal to the path. A path that is not in the list leaves the others as
  // they are.
  paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
  storeExcludedApplications(paths);
}

std::optional<QMenu*> VTMPreferencesWindowController::rightClickContextMenuForRow(QNATableView* table, int row) {
  if (row < 0) return std::nullopt;
  // The path is read now, and the menu action keeps it in place of the row number. If the list
  // changes while the menu is open, the action still removes the application that was clicked.
  const std::string path = table->model()->index(row, 0).data(Qt::UserRole).toString().toStdString();
  auto* menu = new QMenu(table);
  // The menu deletes itself when it closes, so nobody has to keep it.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* remove = menu->addAction(tr("Remove"));
  connect(remove, &QAction::triggered, this, [this, path] { removeAppFromAutoFillExpectionList(path); });
  return menu;
}

void VTMPreferencesWindowController::didPressDeleteKeyWithEvent(QNATableView* table, QKeyEvent*, int row) {
  // The key can be pressed with no row selected, and then there is no path to read.
  if (row < 0) return;
  removeAppFromAutoFillExpectionList(table->model()->index(row, 0).data(Qt::UserRole).toString().toStdString());
}

void VTMPreferencesWindowController::checkSSHIntegration() {
  const bool done = services_->isSSHIntegrationCompleted();
  setTitle(ui_->sshIntegrationButton, done ? tr("SSH command Integrated") : tr("Complete SSH Command Integration"));
  // Once the integration is there the button is only a label; it can be pressed only while
  // something is left to do.
  ui_->sshIntegrationButton->setEnabled(!done);
}

void VTMPreferencesWindowController::sshIntegration() {
  QPointer<VTMPreferencesWindowController> self(this);
  // The callbacks hold the services themselves and not the window, so performing the integration
  // and storing the suppression still work if the preferences window goes first. Only the refresh
  // of the button needs the window and checks for it.
  std::shared_ptr<VTMPreferencesServices> services = services_;
  VTMShowSSHIntegrationWindow(
      this, [services] { return services->performSSHIntegration(); },
      [self] {
        if (self) self->checkSSHIntegration();
      },
      [services] { services->context().defaults()->setSuppressSSHIntegrationMessage(true); });
}
