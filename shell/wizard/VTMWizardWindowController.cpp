/*
 * Runs the first-run wizard as one fixed-size window that shows one step page at a time, and
 * builds the application's other helper windows. A new vault goes from welcome through the sync
 * choice, master password and import to the browser extensions; a restored one goes from the sync
 * choice through a password sheet straight to the extensions. The restore flag and the chosen sync
 * channel carry the user's decisions between steps, and the spinner doubles as the busy flag that
 * blocks a second start. Service answers are brought to the main thread and tied to the window's
 * lifetime before they touch a page.
 */
#include "shell/wizard/VTMWizardWindowController.h"
#include "kitui/QNASecretField.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/QNAppKitAdditions.h"
#include "kitui/QNAPasswordSheet.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/autofill/VTMOTPInputWindowController.h"
#include "shell/axfill/VTMInputHelpWindowController.h"
#include "shell/wizard/VTMWizardServices.h"
#include "sync/QNCloudSyncerBase.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/ShellSyncers.h"
#include "shell/diagnostics/VTMDiagnosticWindowController.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "ui_VTMWizardWindowController.h"
#include "vault/VTItemKinds.h"
#include "vault/VTVaultFormat.h"

namespace {
constexpr const char* kModule = "VTMWizardWindowController";
constexpr double kDropboxLogoCornerRadius = 15.0;
// In logical pixels. The box drawn on the tile uses fixed coordinates laid out for this size, with
// 28 as the centre line, so a new size needs new points too.
constexpr int kDropboxLogoSize = 56;

// The service mark beside the Dropbox choice: an open box on a rounded tile, drawn here.
QPixmap dropboxLogoPixmap(qreal ratio) {
  // The bitmap holds device pixels while the painter works in logical ones: at a ratio of 2 it is
  // 112 by 112 pixels, and the drawing below still spans 0 to 56.
  QPixmap pixmap(QSize(kDropboxLogoSize, kDropboxLogoSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath tile;
  tile.addRoundedRect(QRectF(0, 0, kDropboxLogoSize, kDropboxLogoSize), kDropboxLogoCornerRadius,
                      kDropboxLogoCornerRadius);
  p.fillPath(tile, QN_colorWithCode(0xFF1F6FE5));
  p.setPen(QPen(Qt::white, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPolygonF lid({QPointF(14, 22), QPointF(28, 14), QPointF(42, 22), QPointF(28, 30)});
  p.drawPolygon(lid);
  // The body starts and ends on the lid's left and right corners, (14, 22) and (42, 22), so the
  // two outlines join without a gap; the line after it is the front edge, from the lid's near
  // corner down to the bottom.
  p.drawPolyline(QPolygonF({QPointF(14, 22), QPointF(14, 34), QPointF(28, 42), QPointF(42, 34), QPointF(42, 22)}));
  p.drawLine(QPointF(28, 30), QPointF(28, 42));
  return pixmap;
}

// Both numbers count characters, so they compare directly: with 20 typed and 12 counted, the text
// says the first 12 of 20 seal the vault. The refusal for a password that is too short speaks of
// bytes instead.
QString shortenedWarning(const VTVaultFormat::MasterPasswordAssessment& a) {
  return QObject::tr("The vault is sealed with the first %1 of this password's %2 characters; the characters after "
                     "them add no strength. Accented letters, CJK characters and emoji count for less than they "
                     "look. Use it anyway, or choose a longer password.")
      .arg(a.countedCharacters)
      .arg(a.typedCharacters);
}
}  // namespace

VTMWizardWindowController::VTMWizardWindowController(std::shared_ptr<VTMWizardServices> services, QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(std::make_unique<Ui::VTMWizardWindowController>()), services_(std::move(services)) {
  setObjectName(QStringLiteral("wizardWindow"));
  ui_->setupUi(this);
  QNAMakeSecretField(ui_->masterPasswordTextField);
  QNAMakeSecretField(ui_->retypeMasterPasswordTextField);
  setObjectName(QStringLiteral("wizardWindow"));
  // Closing only hides the window, so the object outlives its own close event and whoever made it
  // decides when it is deleted.
  setAttribute(Qt::WA_DeleteOnClose, false);

  connect(ui_->introContinueButton, &QPushButton::clicked, this, [this] { introContinue(); });
  connect(ui_->alreadySetupButton, &QPushButton::clicked, this, [this] { alreadySetupOnAnotherDevice(); });
  connect(ui_->icloudDriveButton, &QPushButton::clicked, this, [this] { icloudDrive(); });
  connect(ui_->dropboxButton, &QPushButton::clicked, this, [this] { dropbox(); });
  connect(ui_->dontSyncButton, &QPushButton::clicked, this, [this] { skipSync(); });
  connect(ui_->chooseICloudDriveFolderButton, &QPushButton::clicked, this,
          [this] { chooseSyncFolder(VTSyncChannel::iCloudDrive); });
  connect(ui_->chooseCloudKitAccountFolderButton, &QPushButton::clicked, this,
          [this] { chooseSyncFolder(VTSyncChannel::cloudKit); });
  connect(ui_->masterPasswordCompletedButton, &QPushButton::clicked, this, [this] { masterPasswordCompleted(); });
  // Return here takes the same path as the button, including its check for a running task.
  connect(ui_->retypeMasterPasswordTextField, &QLineEdit::returnPressed, this, [this] { masterPasswordCompleted(); });
  connect(ui_->importFromCSVButton, &QPushButton::clicked, this, [this] { importFromCSV(); });
  connect(ui_->importFrom1PButton, &QPushButton::clicked, this, [this] { importFrom1P(); });
  connect(ui_->completeImportButton, &QPushButton::clicked, this, [this] { completeImport(); });
  connect(ui_->installSafariExtensionButton, &QPushButton::clicked, this, [this] { installSafariExtension(); });
  connect(ui_->installChromeExtensionButton, &QPushButton::clicked, this, [this] { installChromeExtension(); });
  connect(ui_->installEdgeExtensionButton, &QPushButton::clicked, this, [this] { installEdgeExtension(); });
  connect(ui_->installFirefoxExtensionButton, &QPushButton::clicked, this, [this] { installFirefoxExtension(); });
  connect(ui_->completeWizardButton, &QPushButton::clicked, this, [this] { completeWizard(); });
  windowDidLoad();
}

// A spinner is still held here only when the window goes while a task is running; it is taken off
// the screen before the pages it covers are destroyed.
VTMWizardWindowController::~VTMWizardWindowController() {
  if (spinner_) spinner_->hide();
}

QWidget* VTMWizardWindowController::visualEffectView() const { return ui_->visualEffectView; }
QWidget* VTMWizardWindowController::mainContentView() const { return ui_->mainContentView; }
QWidget* VTMWizardWindowController::welcomeView() const { return ui_->welcomeView; }
QWidget* VTMWizardWindowController::cloudSyncView() const { return ui_->cloudSyncView; }
QWidget* VTMWizardWindowController::masterPasswordView() const { return ui_->masterPasswordView; }
QWidget* VTMWizardWindowController::importView() const { return ui_->importView; }
QWidget* VTMWizardWindowController::extensionView() const { return ui_->extensionView; }
QLabel* VTMWizardWindowController::cloudViewTitleLabel() const { return ui_->cloudViewTitleLabel; }
QLabel* VTMWizardWindowController::cloudViewSubtitleLabel() const { return ui_->cloudViewSubtitleLabel; }
QLabel* VTMWizardWindowController::dropboxLogo() const { return ui_->dropboxLogo; }
QPushButton* VTMWizardWindowController::dontSyncButton() const { return ui_->dontSyncButton; }
QLineEdit* VTMWizardWindowController::masterPasswordTextField() const { return ui_->masterPasswordTextField; }
QLineEdit* VTMWizardWindowController::retypeMasterPasswordTextField() const {
  return ui_->retypeMasterPasswordTextField;
}
QCheckBox* VTMWizardWindowController::autoUnlockButton() const { return ui_->autoUnlockButton; }
QCheckBox* VTMWizardWindowController::unlockWithTouchIDButton() const { return ui_->unlockWithTouchIDButton; }

// Runs once, at the end of construction, since it needs the form's widgets. The welcome page is
// put in place last, after the choices, texts and default buttons have been settled.
void VTMWizardWindowController::windowDidLoad() {
  // 1. No title bar of its own look: the window is moved by its background (the window manager's frame
  // stays, as on every window of this desktop).
  setWindowTitle(tr("Orvalo"));
  setFixedSize(560, 460);

  // 2. The second box: Touch ID, else the Apple Watch, else nothing to offer.
  if (services_->biometricsAuthenticationAvailable()) {
    ui_->unlockWithTouchIDButton->setEnabled(true);
  } else if (services_->watchAuthenticationAvailable()) {
    // Remembered because the same box now stands for another setting: createVault reads this flag
    // to decide whether the tick is stored as the watch or the Touch ID requirement.
    watchMode_ = true;
    ui_->unlockWithTouchIDButton->setEnabled(true);
    ui_->unlockWithTouchIDButton->setText(tr("Require Apple Watch authentication for auto unlock"));
    ui_->unlockWithTouchIDButton->setAccessibleName(ui_->unlockWithTouchIDButton->text());
  } else {
    // Neither exists on this computer: the box stays off and out of sight.
    ui_->unlockWithTouchIDButton->setEnabled(false);
    ui_->unlockWithTouchIDButton->setVisible(false);
  }

  // 3. The Dropbox mark.
  ui_->dropboxLogo->setFixedSize(kDropboxLogoSize, kDropboxLogoSize);

  // Choices this computer does not offer are hidden.
  resetSyncChoices();
  // Asked once for the life of the window, unlike the sync choices, which are worked out again
  // each time their page is entered.
  ui_->installSafariExtensionButton->setVisible(services_->extensionAvailable("safari"));
  ui_->installChromeExtensionButton->setVisible(services_->extensionAvailable("chrome"));
  ui_->installEdgeExtensionButton->setVisible(services_->extensionAvailable("edge"));
  ui_->installFirefoxExtensionButton->setVisible(services_->extensionAvailable("firefox"));
  applyAppearance();
  // The window is no dialog: Return on a step presses the focused button, else the step's default one. (The
  // master-password step answers Return in its fields itself.)
  VTMSetDefaultButton(ui_->welcomeView, ui_->introContinueButton);
  VTMSetDefaultButton(ui_->importView, ui_->completeImportButton);
  VTMSetDefaultButton(ui_->extensionView, ui_->completeWizardButton);

  // 4. Welcome.
  switchToView(ui_->welcomeView);
}

// Brings the sync page in line with what the services offer at this moment. It runs at load, on
// each entry to the page and after a folder was accepted, because a newly chosen folder can change
// the answers.
void VTMWizardWindowController::resetSyncChoices() {
  ui_->icloudDriveButton->setVisible(services_->iCloudAvailable());
  const bool dropboxOffered = services_->dropboxAvailable();
  ui_->dropboxButton->setVisible(dropboxOffered);
  ui_->dropboxLogo->setVisible(dropboxOffered);
  // The folders that stand for iCloud here: offered until chosen.
  ui_->chooseCloudKitAccountFolderButton->setVisible(!services_->cloudKitAvailable());
  // With no CloudKit service, this button shows until the iCloud Drive channel has a syncer. With
  // the service present both folder buttons stay hidden, whatever syncers exist.
  ui_->chooseICloudDriveFolderButton->setVisible(!services_->cloudKitAvailable() &&
                                                 !services_->syncerForChannel(VTSyncChannel::iCloudDrive));
  // Return presses the first choice shown; the focused one when the user moved to another.
  QPushButton* choice = defaultSyncChoice();
  for (QPushButton* button : {ui_->icloudDriveButton, ui_->dropboxButton, ui_->chooseICloudDriveFolderButton,
                              ui_->chooseCloudKitAccountFolderButton, ui_->dontSyncButton}) {
    // Auto-default lets a focused button take Return over the default one. The default mark is set
    // or cleared on all five, so a choice that was the default earlier does not keep it.
    button->setAutoDefault(true);
    button->setDefault(button == choice);
  }
}

// Tests isHidden rather than isVisible, because a button on a page that is not on screen counts as
// not visible even when it is offered, and this is asked before the page is shown. The result is
// never null: with neither iCloud nor Dropbox on offer it is the button that skips sync. The
// folder buttons are never the default.
QPushButton* VTMWizardWindowController::defaultSyncChoice() const {
  if (!ui_->icloudDriveButton->isHidden()) return ui_->icloudDriveButton;
  if (!ui_->dropboxButton->isHidden()) return ui_->dropboxButton;
  return ui_->dontSyncButton;
}

void VTMWizardWindowController::chooseSyncFolder(VTSyncChannel channel) {
  if (spinner_) return;
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::OpenFolder;
  options.title = channel == VTSyncChannel::cloudKit ? tr("Choose the iCloud account folder")
                                                    : tr("Choose the folder kept in step across your computers");
  // The chooser may answer after the window has been deleted; the guarded pointer then reads null
  // and the answer is dropped, as is a cancelled or empty choice.
  QPointer<VTMWizardWindowController> self(this);
  QNAPresenters::fileChoosers().chooseFile(this, options, [self, channel](std::optional<std::string> path) {
    if (!self || !path || path->empty()) return;
    auto defaults = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier);
    defaults->setString(channel == VTSyncChannel::cloudKit ? kShellCloudKitAccountFolderKey : kShellICloudDriveFolderKey,
                        *path);
    // The path is stored and flushed before the syncer is asked for, since loading makes the
    // channel's syncer from the folder chosen.
    defaults->synchronize();
    QN_log(kModule, "A sync folder was chosen for channel %d", static_cast<int>(channel));
    if (!self->services_->loadSyncerForChannel(channel))
      return self->showErrorMessage(tr("The folder cannot be used for sync."));
    self->resetSyncChoices();
    // The button just pressed may have been hidden by the refresh, which would leave the keyboard
    // without a sensible place on the page.
    self->defaultSyncChoice()->setFocus(Qt::OtherFocusReason);
  });
}

// Gets only the keys that the focused child did not use. While the spinner is up, Return and
// Escape are not turned into choices, so a running task is not joined by another.
void VTMWizardWindowController::keyPressEvent(QKeyEvent* event) {
  // On the sync page Return chooses the default service and Escape leaves sync for later (or goes back).
  if (currentView_ == ui_->cloudSyncView && !spinner_) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      defaultSyncChoice()->click();
      return;
    }
    if (event->key() == Qt::Key_Escape) {
      // What this does depends on the mode: for a new vault it goes on with the local channel, and
      // for a restore it returns to the welcome page.
      ui_->dontSyncButton->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// May run many times, so each value starts from a fresh source. The title size comes from the
// window's font and not from the labels: a 10-point font gives 16 points on every call instead of
// growing by 1.6 each time.
void VTMWizardWindowController::applyAppearance() {
  QFont title = font();
  title.setPointSizeF(title.pointSizeF() * 1.6);
  title.setBold(true);
  for (QLabel* label : {ui_->welcomeTitleLabel, ui_->cloudViewTitleLabel, ui_->masterPasswordTitleLabel,
                        ui_->importTitleLabel, ui_->extensionTitleLabel})
    label->setFont(title);
  // Drawn again with the rest so that the bitmap matches the window's pixel ratio at the time of
  // the call.
  ui_->dropboxLogo->setPixmap(dropboxLogoPixmap(devicePixelRatioF()));
  // The background: a slightly tinted surface, darker in the dark appearance.
  QPalette palette = ui_->visualEffectView->palette();
  const QColor base = palette.color(QPalette::Window);
  // Qt takes these as percentages: 115 divides the brightness by 1.15 and 104 multiplies it by
  // 1.04, so a light surface with value 200 becomes 208.
  palette.setColor(QPalette::Window, inDarkMode(this) ? base.darker(115) : base.lighter(104));
  ui_->visualEffectView->setPalette(palette);
  ui_->visualEffectView->setAutoFillBackground(true);
}

void VTMWizardWindowController::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Applying the tint to its own result would drift with each theme change: a value of 200 would
  // go to 208, then 216. That is why the view's palette is emptied before it is tinted again.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    // The tint is derived from the window palette; a palette set on the view itself is not a change of ours.
    ui_->visualEffectView->setPalette(QPalette());
    applyAppearance();
  }
}

// Keeps at most one page inside the content view; a page that is left is parked, hidden, under the
// holder of the steps, so its fields and ticks survive a move back and forth.
void VTMWizardWindowController::switchToView(QWidget* view) {
  auto* layout = ui_->mainContentView->layout();
  if (currentView_ == view) return;
  if (currentView_) {
    // The page leaves the layout before it gets its new parent, so the layout no longer manages a
    // widget that lives elsewhere.
    layout->removeWidget(currentView_);
    currentView_->hide();
    currentView_->setParent(ui_->stepViews);
  }
  view->setParent(ui_->mainContentView);
  view->setGeometry(ui_->mainContentView->rect());
  layout->addWidget(view);
  // Needed even for a page that was never hidden by hand, because Qt hides a widget when its
  // parent changes.
  view->show();
  currentView_ = view;
}

void VTMWizardWindowController::introContinue() { switchToCloudViewByStartover(false, false); }

void VTMWizardWindowController::alreadySetupOnAnotherDevice() {
  QNAAlert alert;
  alert.messageText = tr("Restore Your Vault");
  alert.informativeText =
      tr("Please make sure you have enabled the cloud sync and the vault is accessible on this machine.");
  alert.buttonTitles = {tr("Restore from Cloud"), tr("Cancel")};
  alert.style = QNAAlert::Style::Informational;
  QPointer<VTMWizardWindowController> self(this);
  QNAPresenters::alerts().presentAlert(this, alert, [self](int button) {
    // Button 0 is the first title, the restore one; with another answer the welcome page simply
    // stays.
    if (self && button == 0) self->restoreWithDB();
  });
}

void VTMWizardWindowController::restoreWithDB() { switchToCloudViewByStartover(false, true); }

// A second call while one is up changes nothing. The held pointer is also what the sync and
// password steps test to refuse a new start, so each task that shows the spinner must hide it on
// every outcome.
void VTMWizardWindowController::showSpinner() {
  if (spinner_) return;
  spinner_ = QNASpinner::showSpinnerForView(this, true);
}

void VTMWizardWindowController::hideSpinner() {
  if (!spinner_) return;
  spinner_->hide();
  spinner_.reset();
}

void VTMWizardWindowController::showErrorMessage(const QString& message) { VTMShowErrorMessage(this, message); }

void VTMWizardWindowController::switchToCloudViewByStartover(bool startover, bool restore) {
  (void)startover;
  // Read later by the iCloud choice, the skip button and the step after a sync, so it has to be
  // set before the page can be used. Both texts are written in either mode, as the user can go
  // back to the welcome page and enter again the other way.
  restoreWithDB_ = restore;
  if (restore) {
    ui_->cloudViewSubtitleLabel->setText(tr("Select where your vault stores"));
    ui_->dontSyncButton->setText(tr("Back"));
  } else {
    ui_->cloudViewSubtitleLabel->setText(tr("Sync your vault across devices"));
    ui_->dontSyncButton->setText(tr("Don't set up sync now"));
  }
  ui_->cloudViewSubtitleLabel->setAccessibleName(ui_->cloudViewSubtitleLabel->text());
  ui_->dontSyncButton->setAccessibleName(ui_->dontSyncButton->text());
  resetSyncChoices();
  switchToView(ui_->cloudSyncView);
  defaultSyncChoice()->setFocus(Qt::OtherFocusReason);
}

// Settles which channel iCloud means, then waits for its syncer. A restore looks for an existing
// zone and a new vault creates one; the channel is recorded only once that call has succeeded, so
// an error leaves the earlier choice in place.
void VTMWizardWindowController::icloudDrive() {
  if (spinner_) return;
  // Without the CloudKit service here, iCloud means the iCloud Drive folder alone.
  if (!services_->cloudKitAvailable()) {
    syncChannel_ = VTSyncChannel::iCloudDrive;
    waitCloudSyncer();
    return;
  }
  showSpinner();
  // Taken here on the main thread, since the completion may run on another one and must not look
  // at the window itself to learn whether it still exists.
  const auto alive = lifetime_.weak();
  if (restoreWithDB_) {
    services_->checkIfZoneExisted([this, alive](std::optional<orv::Error> error, bool exists) {
      orv::runOnMain(alive, [this, error, exists] {
        hideSpinner();
        if (error) return showErrorMessage(QString::fromStdString(error->localizedDescription));
        // A missing zone is no error in a restore: the vault may lie in the iCloud Drive folder,
        // so that channel is tried next. Whether it holds a vault is checked after its sync.
        syncChannel_ = exists ? VTSyncChannel::cloudKit : VTSyncChannel::iCloudDrive;
        waitCloudSyncer();
      });
    });
  } else {
    services_->createZone([this, alive](std::optional<orv::Error> error) {
      orv::runOnMain(alive, [this, error] {
        hideSpinner();
        if (error) return showErrorMessage(QString::fromStdString(error->localizedDescription));
        syncChannel_ = VTSyncChannel::cloudKit;
        waitCloudSyncer();
      });
    });
  }
}

// Forces one sync before the flow goes on, so that a restore looks for the vault after the
// channel's data has been fetched. A channel not yet chosen counts as local.
void VTMWizardWindowController::waitCloudSyncer() {
  const VTSyncChannel channel = syncChannel_.value_or(VTSyncChannel::local);
  auto syncer = services_->syncerForChannel(channel);
  QN_log(kModule, "Waiting for the syncer of channel %d", static_cast<int>(channel));
  showSpinner();
  // The one exit for success, failure and a missing syncer, so the spinner comes down in each
  // case. It holds its own copy of the lifetime token and can be copied into the syncer's
  // callback.
  auto finish = [this, alive = lifetime_.weak()](std::optional<orv::Error> error) {
    orv::runOnMain(alive, [this, error] {
      hideSpinner();
      if (error)
        return showErrorMessage(tr("Failed to download the vault from the cloud. Please try again later"));
      cloudSelectCompleted();
    });
  };
  if (!syncer) return finish(orv::simpleError("No syncer for the sync channel"));
  syncer->forceSyncWithCompletion([finish](const std::optional<orv::Error>& error) { finish(error); });
}

void VTMWizardWindowController::dropbox() {
  if (spinner_) return;
  services_->requestDropboxToken(this, [this, alive = lifetime_.weak()](bool signedIn) {
    orv::runOnMain(alive, [this, signedIn] {
      // A failed or abandoned sign-in leaves the page and the recorded channel as they were, and
      // the user can pick again.
      if (!signedIn) return;
      syncChannel_ = VTSyncChannel::dropbox;
      waitCloudSyncer();
    });
  });
}

void VTMWizardWindowController::skipSync() {
  if (spinner_) return;
  if (restoreWithDB_) {
    switchToView(ui_->welcomeView);
    return;
  }
  syncChannel_ = VTSyncChannel::local;
  cloudSelectCompleted();
}

// Where the two flows part after a channel is settled: a new vault goes on to choose a password,
// while a restore must first find a vault on the channel. If none is there the sync page stays, so
// another service can be tried.
void VTMWizardWindowController::cloudSelectCompleted() {
  if (!restoreWithDB_) {
    switchToView(ui_->masterPasswordView);
    ui_->masterPasswordTextField->setFocus();
    return;
  }
  if (!services_->dbExistsForChannel(syncChannel_.value_or(VTSyncChannel::local))) {
    VTMShowAlertMessage(this, tr("No Vault Found"), tr("Please make sure that you select the correct sync service."));
    return;
  }
  askForRestoredVaultPassword();
}

void VTMWizardWindowController::askForRestoredVaultPassword() {
  QPointer<VTMWizardWindowController> self(this);
  // Fixed for the life of the sheet, so the password is checked and the vault adopted on the same
  // channel.
  const VTSyncChannel channel = syncChannel_.value_or(VTSyncChannel::local);
  QNAPasswordSheetOptions options;
  options.title = tr("Master Password");
  options.subtitle = tr("Please input your master password.");
  options.confirmButtonTitle = tr("Continue");
  options.cancelButtonTitle = tr("Cancel");
  options.fieldTitle = tr("Master Password");
  // What the last try found: the vault's key, or why there is none.
  struct Found {
    std::optional<orv::SecretBytes> key;
    std::optional<orv::Error> error;
  };
  // Shared by the three callbacks: a try writes it, the refusal text reads the error from it, and
  // the final step takes the key. Each try replaces the whole record, so nothing from an earlier
  // password lingers.
  auto found = std::make_shared<Found>();
  options.rejected = [found](ZNMSheetModal& sheet) {
    // A failure to read the vault is shown as itself; only a refusal without an error is put down
    // to the password.
    if (found->error) return VTMShowError(sheet.window(), *found->error);
    VTMShowErrorMessage(sheet.window(), tr("The master password is incorrect."));
  };
  auto sheet = QNAMakePasswordSheet(
      options,
      [self, channel, found](orv::SecretString password, std::function<void(bool)> answer) {
        if (!self) return answer(false);
        self->services_->extractDBUUIDForChannel(
            channel, password,
            [found, answer](const std::optional<std::string>& dbuuid, const std::optional<orv::SecretBytes>& key,
                            const std::optional<orv::Error>& error) {
              // Read on the main thread once the sheet takes the answer.
              *found = Found{dbuuid && !error ? key : std::nullopt, error};
              // The answer comes after the result is stored, since it sets off the reading. All
              // three conditions count: an identifier without a key is refused, and with no error
              // it reads as a wrong password.
              answer(!error && dbuuid && key);
            });
      },
      [self, channel, found](bool verified) {
        // Only a right password is acted on (a refusal may come while the wizard itself goes).
        if (!verified || !found->key || !self) return;
        self->services_->setRestoredDBMasterKey(*found->key);
        self->services_->useExistingStoreOnChannel(channel, *found->key);
        // The import step is passed over, as a restored vault brings its own items.
        self->switchToView(self->ui_->extensionView);
      });
  QNAPresenters::sheets().presentSheet(this, sheet);
}

// Checks in order: busy, empty, mismatch, then strength. Only a password that passes them all, or
// one whose shortening the user accepts, reaches createVault.
void VTMWizardWindowController::masterPasswordCompleted() {
  // The spinner takes clicks, not keys: Return in a field must not start a second vault meanwhile.
  if (spinner_) return;
  const QString typed = ui_->masterPasswordTextField->text();
  if (typed.isEmpty()) return showErrorMessage(tr("The master password can't be empty."));
  if (typed != ui_->retypeMasterPasswordTextField->text())
    return showErrorMessage(tr("The password and confirmation password do not match."));

  orv::SecretString password = QNATakeSecret(ui_->masterPasswordTextField);
  // The password is judged by the bytes that will seal the vault, not by how long it looks.
  const auto assessment = VTVaultFormat::assessMasterPassword(password.view());
  using Verdict = VTVaultFormat::MasterPasswordAssessment::Verdict;
  // This verdict ends the attempt, with no way to insist, unlike the shortened one below, which
  // asks first.
  if (assessment.verdict == Verdict::TooShort) {
    return showErrorMessage(
        tr("The master password is too short. Accented letters, CJK characters and emoji count for less than they "
           "look: only the first %1 bytes of this password would seal the vault. Choose a longer password.")
            .arg(assessment.effectiveBytes));
  }
  if (assessment.verdict == Verdict::Shortened) {
    auto warning = ZNMSheetModal::sheetModalWithTitle(tr("Only Part of This Password Counts"), QString(),
                                                      shortenedWarning(assessment), tr("Use Anyway"),
                                                      [this, alive = lifetime_.weak(), password](ZNMSheetModal&) {
                                                        // The sheet keeps its own copy of the password,
                                                        // because this method has returned by the time the
                                                        // button is pressed. The lifetime token covers a
                                                        // wizard that has gone by then.
                                                        orv::runOnMain(alive, [this, password] {
                                                          createVault(password);
                                                        });
                                                        return true;
                                                      });
    // Has no action of its own: cancelling creates nothing and leaves the user on the password
    // step.
    warning->addButtonWithTitle(tr("Cancel"), nullptr, true);
    QNAPresenters::sheets().presentSheet(this, warning);
    return;
  }
  createVault(password);
}

// Expects a password that has already been judged, and is reached either directly or from the
// warning sheet. The vault is made on the channel recorded by the sync step, and the import page
// follows only when that succeeds.
void VTMWizardWindowController::createVault(const orv::SecretString& password) {
  // 2. The unlock options, before the vault exists.
  services_->setAutoUnlock(ui_->autoUnlockButton->isChecked());
  if (watchMode_)
    services_->setUnlockRequiresWatch(ui_->unlockWithTouchIDButton->isChecked());
  else
    services_->setUnlockRequiresTouchID(ui_->unlockWithTouchIDButton->isChecked());

  // 3. The reminder.
  auto reminder = ZNMSheetModal::sheetModalWithTitle(
      tr("Master Password Alert"), tr("Please write it down and keep it in a safe place."),
      tr("If you lost the master password, nobody could help you recover the data."), tr("Got It"), nullptr);
  // The reminder has no action attached, so the creation of the vault does not hinge on how it is
  // answered.
  QNAPresenters::sheets().presentSheet(this, reminder);

  // 4-5. The vault, its key derived away from this thread.
  showSpinner();
  services_->createMainStoreWithPassword(
      password, syncChannel_.value_or(VTSyncChannel::local),
      [this, alive = lifetime_.weak()](const std::optional<orv::Error>& error, const std::optional<orv::SecretBytes>& passwordKey) {
        orv::runOnMain(alive, [this, error, passwordKey] {
          hideSpinner();
          // On an error the password step stays in view for another try; the unlock options set
          // above remain set.
          if (error) return VTMShowError(this, *error);
          // The set-up that follows opens the vault anew; it starts unlocked with the key just made.
          if (passwordKey) services_->setRestoredDBMasterKey(*passwordKey);
          // Pages are parked rather than destroyed, so without this the typed password would stay
          // in the hidden fields while the wizard is open.
          QNAWipeSecretField(ui_->masterPasswordTextField);
          QNAWipeSecretField(ui_->retypeMasterPasswordTextField);
          switchToView(ui_->importView);
          // The keyboard comes along (the field that had it is gone with its page).
          ui_->completeImportButton->setFocus(Qt::OtherFocusReason);
        });
      });
}

// Importing does not move the wizard on, so several imports can be run in turn; the step ends only
// with its own button, whether or not something was imported.
void VTMWizardWindowController::importFromCSV() { services_->importFromCSV(this); }
void VTMWizardWindowController::importFrom1P() { services_->importFrom1P(this); }
void VTMWizardWindowController::completeImport() { switchToView(ui_->extensionView); }
void VTMWizardWindowController::installSafariExtension() { services_->installExtension("safari", this); }
void VTMWizardWindowController::installChromeExtension() { services_->installExtension("chrome", this); }
void VTMWizardWindowController::installEdgeExtension() { services_->installExtension("edge", this); }
void VTMWizardWindowController::installFirefoxExtension() { services_->installExtension("firefox", this); }

// Set-up has to succeed before the window closes, because closing without it quits the
// application. On failure the extension page stays and the button can be pressed again.
void VTMWizardWindowController::completeWizard() {
  if (!services_->setup()) {
    QN_log(kModule, "Set-up failed; the wizard stays");
    return;
  }
  close();
}

// Runs for each way of closing, be it the finish button or the window frame. An unfinished wizard
// ends the application, and a finished one just goes away.
void VTMWizardWindowController::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (!services_->setupCompleted()) {
    QN_log(kModule, "The wizard closed before set-up completed: quitting");
    services_->terminate();
  }
}

// The fallback preferences are built from the stored services, not from the parameter, which has
// been moved from by then. Members are initialised in the order the class declares them, so
// services_ must stay declared before preferences_.
VTMWizardWindowFactory::VTMWizardWindowFactory(std::shared_ptr<VTMWizardServices> services, VTMKeyboardTyping typing,
                                               std::shared_ptr<VTMPreferencesServices> preferences)
    : services_(std::move(services)),
      typing_(std::move(typing)),
      preferences_(preferences ? std::move(preferences)
                               : std::make_shared<VTMPreferencesServices>(nullptr, services_->sharedContext())) {}

// Each call makes a new window without a parent, and the factory keeps no pointer to it. The
// preferences and diagnostic windows share the same preferences services.
QWidget* VTMWizardWindowFactory::makePreferencesWindow() { return new VTMPreferencesWindowController(preferences_); }

QWidget* VTMWizardWindowFactory::makeDiagnosticWindow() { return new VTMDiagnosticWindowController(preferences_); }

QWidget* VTMWizardWindowFactory::makeWizardWindow() { return new VTMWizardWindowController(services_); }

VTMWindowController* VTMMakeOTPInputWindow(const std::shared_ptr<VTItem>& item, const VTMKeyboardTyping& typing,
                                           std::function<void()> askAccessibilityPermissions,
                                           std::function<VTMGlobalKeyMonitor&()> keyMonitor) {
  auto login = std::dynamic_pointer_cast<VTLoginItem>(item);
  // A null item ends here as well, since casting an empty pointer gives an empty one; callers must
  // be ready for a null window.
  if (!login) return nullptr;
  return new VTMOTPInputWindowController(login, std::move(askAccessibilityPermissions), typing, std::move(keyMonitor));
}

VTMWindowController* VTMMakeInputHelperWindow(std::shared_ptr<const ShellContext> context,
                                              const std::shared_ptr<VTItem>& item, bool maskPassword) {
  auto* helper = new VTMInputHelpWindowController(std::move(context));
  // The panel is filled before it is judged, because only its cells tell whether the item has
  // something to type.
  helper->setMaskPassword(maskPassword);
  helper->configureWithItem(item);
  // An item without typable fields closes its panel at once.
  if (helper->cells().empty()) {
    // Nobody else has been given the panel yet, so it is deleted directly and the caller gets
    // null.
    delete helper;
    return nullptr;
  }
  return helper;
}

VTMWindowController* VTMWizardWindowFactory::makeOTPInputWindow(const std::shared_ptr<VTItem>& item) {
  // The callback holds the services themselves and not the factory, so the window can still ask
  // for the permission after the factory is gone.
  return VTMMakeOTPInputWindow(item, typing_, [services = services_] { services->askAccessibilityPermissions(); },
                               services_->sharedContext()->keyMonitor);
}

VTMWindowController* VTMWizardWindowFactory::makeInputHelperWindow(const std::shared_ptr<VTItem>& item,
                                                                   bool maskPassword) {
  return VTMMakeInputHelperWindow(services_->sharedContext(), item, maskPassword);
}
