/*
 * Shows the end of the log file and lets the user switch logging and crash reports, in a dialog
 * that doesn't block the others. Each click on a box is stored at once, so there is nothing to
 * confirm; it also sets changed_, which makes closing the window announce that a restart is
 * needed. The log text is read again on every show, while the boxes are filled only at
 * construction. Resetting goes its own way: after a confirmation it clears the setup flag and ends
 * the application.
 */
#include "shell/diagnostics/VTMDiagnosticWindowController.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHideEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/preferences/VTMPreferencesServices.h"
#include "ui_VTMDiagnosticWindowController.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr const char* kLogEnabledKey = "LogEnabled";
// The end of the log shown in the window.
constexpr qint64 kShownLogBytes = 256 * 1024;
}  // namespace

VTMDiagnosticWindowController::VTMDiagnosticWindowController(std::shared_ptr<VTMPreferencesServices> services,
                                                             QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::VTMDiagnosticWindowController>()),
      services_(std::move(services)) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("diagnosticWindow"));
  setModal(false);
  // clicked comes from the user and not from setChecked, so filling the boxes in windowDidLoad
  // doesn't count as a change.
  connect(ui_->logButton, &QCheckBox::clicked, this, [this] { logChanged(); });
  connect(ui_->crashReportButton, &QCheckBox::clicked, this, [this] { crashReportChanged(); });
  connect(ui_->revealLogsButton, &QPushButton::clicked, this, [this] { revealLogs(); });
  connect(ui_->resetButton, &QPushButton::clicked, this, [this] { reset(); });
  connect(ui_->closeButton, &QPushButton::clicked, this, &QDialog::reject);
  ui_->closeButton->setDefault(true);
  windowDidLoad();
}

VTMDiagnosticWindowController::~VTMDiagnosticWindowController() = default;

void VTMDiagnosticWindowController::windowDidLoad() {
  changed_ = false;
  ui_->logButton->setChecked(orv::UserDefaults::standard()->boolForKey(kLogEnabledKey));
  // The crash-report box shows the setting as it is.
  ui_->crashReportButton->setChecked(!services_->context().defaults()->disableCrashReporter());
  reloadLog();
}

void VTMDiagnosticWindowController::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  reloadLog();
  ui_->logButton->setFocus(Qt::OtherFocusReason);
}

// Without a log path the text is cleared and the reveal button disabled. If the file exists but
// can't be opened, its path is shown with an empty text.
void VTMDiagnosticWindowController::reloadLog() {
  const auto path = QNLoggerGetLogFilePath();
  if (!path) {
    ui_->logPathLabel->setText(tr("No log file is written. Switch the log on and restart Orvalo."));
    ui_->logTextView->setPlainText(QString());
    ui_->revealLogsButton->setEnabled(false);
  } else {
    ui_->logPathLabel->setText(QString::fromStdString(*path));
    ui_->revealLogsButton->setEnabled(true);
    QFile file(QString::fromStdString(*path));
    QString text;
    if (file.open(QIODevice::ReadOnly)) {
      // Of a 1 MiB file the first 786432 bytes are skipped and the last 262144 read. The cut can
      // fall within a line or a UTF-8 character, so the first characters shown may be damaged.
      if (file.size() > kShownLogBytes) file.seek(file.size() - kShownLogBytes);
      text = QString::fromUtf8(file.readAll());
    }
    ui_->logTextView->setPlainText(text);
    // Scrolls to the newest lines; this must follow setPlainText, since the maximum depends on the
    // text.
    ui_->logTextView->verticalScrollBar()->setValue(ui_->logTextView->verticalScrollBar()->maximum());
  }
  ui_->logPathLabel->setAccessibleName(ui_->logPathLabel->text());
}

void VTMDiagnosticWindowController::logChanged() {
  changed_ = true;
  orv::UserDefaults::standard()->setBool(kLogEnabledKey, ui_->logButton->isChecked());
  orv::UserDefaults::standard()->synchronize();
}

// The box says "enabled" while the setting says "disabled", so the value is inverted here and in
// windowDidLoad; both have to agree.
void VTMDiagnosticWindowController::crashReportChanged() {
  changed_ = true;
  services_->context().defaults()->setDisableCrashReporter(!ui_->crashReportButton->isChecked());
}

void VTMDiagnosticWindowController::revealLogs() {
  if (auto path = QNLoggerGetLogFilePath()) services_->revealInFileManager(*path);
}

// Spontaneous hide events come from the window system, for example on minimizing, and don't count
// as closing.
void VTMDiagnosticWindowController::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  if (!event->spontaneous()) windowWillClose();
}

// changed_ isn't cleared here, so the notice returns each time the window is closed after a
// change.
void VTMDiagnosticWindowController::windowWillClose() {
  if (!changed_) return;
  // On the next turn of the loop, once the window is gone.
  QTimer::singleShot(0, qApp, [] {
    QNAAlert alert;
    alert.style = QNAAlert::Style::Informational;
    alert.messageText = tr("Please restart Orvalo for the changes to take effect");
    QNAPresenters::alerts().presentAlert(nullptr, alert, [](int) {});
  });
}

// The button index follows buttonTitles: 0 is "Reset", and any other answer changes nothing. The
// closure holds its own reference to the services, so it doesn't need the dialog.
void VTMDiagnosticWindowController::reset() {
  QNAAlert alert;
  alert.style = QNAAlert::Style::Warning;
  alert.messageText = tr("After resetting, you need restore your data from iCloud/Dropbox manually.");
  alert.buttonTitles = {tr("Reset"), tr("Cancel")};
  alert.defaultButton = QNAAlert::kSafeDefault;
  std::shared_ptr<VTMPreferencesServices> services = services_;
  QNAPresenters::alerts().presentAlert(this, alert, [services](int button) {
    if (button != 0) return;
    // The flag is written and synchronized before terminate, so that the next start finds setup
    // not completed.
    services->context().defaults()->setSetupCompleted(false);
    orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->synchronize();
    services->terminate();
  });
}
