/*
 * Lists the vault's backups in a table and runs the restore of one as a chain of asynchronous
 * steps. reload() fills archives_ and the model in the same order, so a table row is an index into
 * archives_, which selectedRow() checks for the actions. restore() verifies the archive on a
 * background queue, confirmRestore() asks the user, and runRestore() starts the work and ends in a
 * relaunch. spinner_ and progressSheet_ mark a running check or restore, during which closing and
 * a second restore are refused. Results return to the main thread tied to lifetime_, so they are
 * dropped once the window is gone.
 */
#include "shell/backup/VTMBackupWindowController.h"

#include <QCloseEvent>
#include <QLabel>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include "kit/QNDate.h"
#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "ui_VTMBackupWindowController.h"

namespace {
constexpr const char* kModule = "VTMBackupWindowController";
// These positions must match the order of the header labels and of the items in each appended row.
constexpr int kDateColumn = 0;
constexpr int kLabelColumn = 1;
constexpr int kSizeColumn = 2;

QPointer<VTMBackupWindowController>& sharedWindow() {
  // A QPointer, so it turns null if the window is deleted elsewhere and the next show() makes a
  // new one.
  static QPointer<VTMBackupWindowController> window;
  return window;
}

}  // namespace

VTMBackupWindowController* VTMBackupWindowController::sharedInstance() { return sharedWindow(); }

void VTMBackupWindowController::show(std::shared_ptr<VTMPreferencesServices> services) {
  auto& held = sharedWindow();
  // The services are taken only when a window is made; while one exists, the argument is ignored
  // and the window keeps its own.
  if (!held) held = new VTMBackupWindowController(std::move(services));
  VTMBackupWindowController* window = held;
  window->reload();
  // The argument may have been moved into the window above, so the call goes through the window's
  // own pointer.
  window->services_->showWindowController(window);
  window->ui_->tableView->setFocus(Qt::OtherFocusReason);
}

// The services' default lives with the list it shows, so that the services do not depend on the window.
void VTMPreferencesServices::showBackups() { VTMBackupWindowController::show(shared_from_this()); }

void VTMBackupWindowController::resetSharedInstanceForTesting() {
  auto& window = sharedWindow();
  delete window.data();
  window = nullptr;
}

VTMBackupWindowController::VTMBackupWindowController(std::shared_ptr<VTMPreferencesServices> services, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::VTMBackupWindowController>()),
      services_(std::move(services)) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("backupListWindow"));
  setModal(false);
  model_ = new QStandardItemModel(0, 3, this);
  model_->setHorizontalHeaderLabels({tr("Date"), tr("Label"), tr("Size")});
  QTableView* table = ui_->tableView;
  table->setModel(model_);
  // selectedRow() asks for fully selected rows, so a click on one cell has to select its whole
  // row.
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->hide();
  table->horizontalHeader()->setSectionResizeMode(kDateColumn, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(kLabelColumn, QHeaderView::Stretch);
  table->horizontalHeader()->setSectionResizeMode(kSizeColumn, QHeaderView::ResizeToContents);
  connect(table, &QTableView::doubleClicked, this, [this] { openBackup(); });
  // setModel() gives the table a new selection model, so this connection has to come after it.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionDidChange(); });
  connect(ui_->openButton, &QPushButton::clicked, this, [this] { openBackup(); });
  connect(ui_->restoreButton, &QPushButton::clicked, this, [this] { restore(); });
  connect(ui_->revealButton, &QPushButton::clicked, this, [this] { revealBackups(); });
  ui_->openButton->setDefault(true);
  // Nothing is selected yet, so this starts with Open and Restore disabled.
  selectionDidChange();
}

VTMBackupWindowController::~VTMBackupWindowController() {
  // Ended first, so that a check or restore finishing later does not call back into a window being
  // destroyed.
  lifetime_.end();
  if (spinner_) spinner_->hide();
}

void VTMBackupWindowController::reload() {
  archives_ = services_->context().manager()->allBackupArchives();
  model_->removeRows(0, model_->rowCount());
  const QLocale locale;
  for (const auto& archive : archives_) {
    auto* date = new QStandardItem(QString::fromStdString(QN_dateAndTimeStringWithStyle(archive.date().timePoint(), 2)));
    // A missing label and an empty one both show as "Regular".
    const QString labelText =
        archive.label() && !archive.label()->empty() ? QString::fromStdString(*archive.label()) : tr("Regular");
    auto* label = new QStandardItem(labelText);
    auto* size = new QStandardItem(locale.formattedDataSize(archive.size()));
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Appended in the order of archives_, because the row number alone picks the archive later.
    model_->appendRow({date, label, size});
  }
  // A failed automatic backup is told here, where the user looks for backups, not by an alert each run.
  const auto failure = services_->context().manager()->lastAutomaticBackupError();
  ui_->automaticBackupFailureLabel->setText(
      failure ? tr("The last automatic backup could not be written: %1. Orvalo tries again at the next backup.")
                    .arg(QString::fromStdString(failure->localizedDescription))
              : QString());
  ui_->automaticBackupFailureLabel->setVisible(failure.has_value());
  // Removing the rows dropped the selection, so Open and Restore go off until a row is chosen
  // again.
  selectionDidChange();
}

int VTMBackupWindowController::selectedRow() const {
  const auto rows = ui_->tableView->selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  const int row = rows.first().row();
  // reload() replaces archives_ before it clears the table. If the list shrinks from 5 to 3 while
  // row 4 is selected, this gives -1 instead of an index past the end.
  return row < static_cast<int>(archives_.size()) ? row : -1;
}

void VTMBackupWindowController::selectionDidChange() {
  const bool selected = selectedRow() >= 0;
  ui_->openButton->setEnabled(selected);
  // Reveal is left enabled, since it also works without a selection.
  ui_->restoreButton->setEnabled(selected);
}

void VTMBackupWindowController::openBackup() {
  const int row = selectedRow();
  if (row < 0) return;
  QWidget* window = services_->makeBackupViewer(archives_[static_cast<std::size_t>(row)].fullPath());
  if (!window) return;  // the viewer reported why
  services_->showWindowController(window);
}

void VTMBackupWindowController::restore() {
  const int row = selectedRow();
  if (row < 0 || progressSheet_ || spinner_) return;
  // A copy rather than the row: show() can reload archives_ while the check runs, and the row
  // could then stand for another backup.
  const VTBackupArchive archive = archives_[static_cast<std::size_t>(row)];
  // 1. The check unpacks the archive: off the main thread, behind a spinner.
  spinner_ = QNASpinner::showSpinnerForView(this);
  const auto alive = lifetime_.weak();
  QPointer<VTMBackupWindowController> self(this);
  // The background block works only on its copy of the archive; the window is touched again only
  // inside runOnMain.
  orv::DispatchQueue::global()->async([alive, self, archive] {
    const bool verified = archive.verify();
    orv::runOnMain(alive, [self, archive, verified] {
      if (!self) return;
      if (self->spinner_) self->spinner_->hide();
      // Cleared before the next alert, since a spinner_ still set would keep blocking the window's
      // close.
      self->spinner_.reset();
      // A verified backup goes straight to the confirmation; a failed one passes the warning first
      // and then the same confirmation.
      if (verified) return self->confirmRestore(archive);
      // 2. A backup that fails its check can still be restored: the user decides.
      QNAAlert alert;
      alert.style = QNAAlert::Style::Warning;
      alert.messageText = tr("Failed to verify backup integrity");
      alert.informativeText = tr("Please check no item is lost after restoring manually.");
      // The handler gets the index into this list: 0 continues, and 1 ends the restore with
      // nothing changed.
      alert.buttonTitles = {tr("Continue"), tr("Cancel")};
      alert.defaultButton = QNAAlert::kSafeDefault;
      QNAPresenters::alerts().presentAlert(self, alert, [self, archive](int button) {
        if (self && button == 0) self->confirmRestore(archive);
      });
    });
  });
}

void VTMBackupWindowController::confirmRestore(const VTBackupArchive& archive) {
  // 3. The confirmation.
  QNAAlert alert;
  alert.style = QNAAlert::Style::Warning;
  alert.messageText = tr("Restore Data with Backup");
  // Named by its date, as the list shows it: the user sees which backup will replace the vault.
  alert.informativeText =
      tr("Orvalo will make a backup for the current vault before restoring. And then, the vault will be overwritten "
         "by the backup of %1.")
          .arg(QString::fromStdString(QN_dateAndTimeStringWithStyle(archive.date().timePoint(), 2)));
  alert.buttonTitles = {tr("Continue"), tr("Cancel")};
  alert.defaultButton = QNAAlert::kSafeDefault;
  QPointer<VTMBackupWindowController> self(this);
  QNAPresenters::alerts().presentAlert(this, alert, [self, archive](int button) {
    // The alert is answered later, so the window may be gone by then; the archive was captured by
    // value for the same reason.
    if (self && button == 0) self->runRestore(archive);
  });
}

void VTMBackupWindowController::runRestore(const VTBackupArchive& archive) {
  // 4. The restore behind the progress sheet.
  progressSheet_ = ZNMSheetModal::indeterminateProgressSheetModalWithTitle(
      tr("Restoring"), tr("Please wait until completed and do not close this window"), std::nullopt, nullptr);
  // progressSheet_ is set before the restore starts, so closing and a second restore are refused
  // until the completion clears it.
  QNAPresenters::sheets().presentSheet(this, progressSheet_);
  QN_log(kModule, "Restoring from a backup");
  const auto alive = lifetime_.weak();
  QPointer<VTMBackupWindowController> self(this);
  services_->context().manager()->restoreWithArchive(archive, [alive, self](const std::optional<orv::Error>& error,
                                                                             const std::optional<orv::Error>& uploadError) {
    orv::runOnMain(alive, [self, error, uploadError] {
      if (!self) return;
      // The move empties the member before dismiss() runs, so whatever the dismissal triggers
      // finds no restore in progress.
      if (auto sheet = std::move(self->progressSheet_)) sheet->dismiss();
      self->progressSheet_.reset();
      // 5. Always a relaunch: the open vault is not refreshed in place. A restore that left the vault as it
      // was says so instead of reporting success, and one the cloud did not receive says that.
      QNAAlert done;
      // A restore error outranks an upload error: with both set the alert is critical and shows
      // only the restore error.
      done.style = error ? QNAAlert::Style::Critical
                         : uploadError ? QNAAlert::Style::Warning : QNAAlert::Style::Informational;
      done.messageText = error ? VTMErrorMessageForError(*error) : tr("Restore Completed");
      done.informativeText = tr("Please relaunch Orvalo now.");
      if (!error && uploadError)
        done.informativeText = tr("The restored vault could not be uploaded (%1), so your other devices may still "
                                  "have the vault from before the restore. Please relaunch Orvalo now.")
                                   .arg(QString::fromStdString(uploadError->localizedDescription));
      done.buttonTitles = {tr("Relaunch")};
      // There is one button, so the index is ignored and any answer relaunches.
      QNAPresenters::alerts().presentAlert(self, done, [self](int) {
        if (self) self->services_->relaunch();
      });
    });
  });
}

void VTMBackupWindowController::revealBackups() {
  const int row = selectedRow();
  // Without a selection the backup folder is shown, so this works on an empty list too.
  services_->revealInFileManager(row >= 0 ? archives_[static_cast<std::size_t>(row)].fullPath()
                                          : services_->context().manager()->backupDirectoryPath());
}

void VTMBackupWindowController::closeEvent(QCloseEvent* event) {
  // A restore runs to its end with the window up.
  if (progressSheet_ || spinner_) {
    // Ignoring the event keeps the window open, so the completion still has a window for its alert
    // and the relaunch.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
