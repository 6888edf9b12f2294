#include "kitui/QNAPresenters.h"

#include "kitui/QNASecretField.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <sodium.h>

#include <algorithm>

#include "kitui/ZNMSheetModal.h"
#include "kitui/ZNMSheetModalWithStep.h"

// ---- Registry ----

namespace {
// Holds the presenter of one kind. Real is created at the first get() that finds the slot empty,
// so storing nullptr brings the real presenter back at the next use. There is no locking, which is
// why the slots belong to one thread.
template <typename Interface, typename Real>
struct Slot {
  std::shared_ptr<Interface> installed;
  Interface& get() {
    if (!installed) installed = std::make_shared<Real>();
    return *installed;
  }
};
// A static inside the function is built at first use, so a presenter can be installed or fetched
// without depending on the order in which globals are initialised.
Slot<QNAAlertPresenter, QNARealAlertPresenter>& alertSlot() {
  static Slot<QNAAlertPresenter, QNARealAlertPresenter> slot;
  return slot;
}
Slot<QNASheetPresenter, QNARealSheetPresenter>& sheetSlot() {
  static Slot<QNASheetPresenter, QNARealSheetPresenter> slot;
  return slot;
}
Slot<QNAFileChooserPresenter, QNARealFileChooserPresenter>& fileSlot() {
  static Slot<QNAFileChooserPresenter, QNARealFileChooserPresenter> slot;
  return slot;
}
Slot<QNAVerificationPresenter, QNARealVerificationPresenter>& verificationSlot() {
  static Slot<QNAVerificationPresenter, QNARealVerificationPresenter> slot;
  return slot;
}
}  // namespace

QNAAlertPresenter& QNAPresenters::alerts() { return alertSlot().get(); }
QNASheetPresenter& QNAPresenters::sheets() { return sheetSlot().get(); }
QNAFileChooserPresenter& QNAPresenters::fileChoosers() { return fileSlot().get(); }
QNAVerificationPresenter& QNAPresenters::verification() { return verificationSlot().get(); }
// Replacing a presenter drops the slot's share of the old one. A reference obtained from alerts()
// may dangle after that, so fetch it anew for each use instead of storing it.
void QNAPresenters::setAlertPresenter(std::shared_ptr<QNAAlertPresenter> p) { alertSlot().installed = std::move(p); }
void QNAPresenters::setSheetPresenter(std::shared_ptr<QNASheetPresenter> p) { sheetSlot().installed = std::move(p); }
void QNAPresenters::setFileChooserPresenter(std::shared_ptr<QNAFileChooserPresenter> p) {
  fileSlot().installed = std::move(p);
}
void QNAPresenters::setVerificationPresenter(std::shared_ptr<QNAVerificationPresenter> p) {
  verificationSlot().installed = std::move(p);
}

// ---- Real presenters ----

void QNARealAlertPresenter::presentAlert(QWidget* parent, const QNAAlert& alert, std::function<void(int)> completion) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(alert.messageText);
  box->setInformativeText(alert.informativeText);
  box->setAccessibleName(alert.messageText);
  box->setIcon(alert.style == QNAAlert::Style::Critical  ? QMessageBox::Critical
               : alert.style == QNAAlert::Style::Warning ? QMessageBox::Warning
                                                         : QMessageBox::Information);
  QStringList titles = alert.buttonTitles;
  if (titles.isEmpty()) titles << QObject::tr("OK");
  std::vector<QAbstractButton*> buttons;
  // With three buttons kSafeDefault gives index 2, the last one. Other values are clamped into
  // range: 5 with two buttons gives 1, and -2 gives 0. The list holds at least one title by now,
  // which std::clamp needs for a valid range.
  const int defaultIndex = alert.defaultButton == QNAAlert::kSafeDefault
                               ? static_cast<int>(titles.size()) - 1
                               : std::clamp(alert.defaultButton, 0, static_cast<int>(titles.size()) - 1);
  for (int i = 0; i < titles.size(); ++i) {
    QPushButton* b = box->addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    b->setAccessibleName(titles[i]);
    if (i == defaultIndex) box->setDefaultButton(b);
    buttons.push_back(b);
  }
  // Window modality blocks only the parent's windows; without a parent there is nothing to limit
  // it to, so the whole application is blocked.
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto done = std::make_shared<std::function<void(int)>>(std::move(completion));
  // The message box may lay its buttons out by role and platform, so the index is found by
  // comparing pointers in the order of the titles, not by position on screen.
  QObject::connect(box, &QMessageBox::buttonClicked, box, [done, buttons](QAbstractButton* clicked) {
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i] == clicked && *done) {
        // Taken out of the holder before it runs, so a further click signalled during or after the
        // call finds nothing to run.
        auto call = std::move(*done);
        *done = nullptr;
        call(static_cast<int>(i));
      }
  });
  box->open();
  if (!parent) {
    // Nothing keeps a parentless alert above the application's other windows: it comes to the front itself,
    // where the window just closed or the main window would otherwise cover it.
    box->raise();
    box->activateWindow();
  }
}

void QNARealSheetPresenter::presentSheet(QWidget* parent, std::shared_ptr<ZNMSheetModal> sheet) {
  if (parent)
    sheet->showInWindow(parent);
  else
    sheet->showWithoutParentWindow();
}

void QNARealSheetPresenter::presentStepSheet(QWidget* parent, std::shared_ptr<ZNMSheetModalWithStep> sheet) {
  sheet->showInWindow(parent);
}

void QNARealFileChooserPresenter::chooseFile(QWidget* parent, const QNAFileChooserOptions& options,
                                             std::function<void(std::optional<std::string>)> completion) {
  // Without a folder of its own the chooser starts where the last one ended, else in the home folder: never
  // in the working folder, which for a program started from a menu or a shell means nothing to the user.
  static QString lastFolder;
  // A folder given by the caller wins. The remembered folder is checked again on each use, because
  // it may have been deleted or unmounted since.
  QString directory = options.directory;
  if (directory.isEmpty())
    directory = !lastFolder.isEmpty() && QDir(lastFolder).exists() ? lastFolder : QDir::homePath();
  auto* dialog = new QFileDialog(parent, options.title, directory);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAccessibleName(options.title);
  switch (options.mode) {
    case QNAFileChooserOptions::Mode::OpenFile:
      dialog->setFileMode(QFileDialog::ExistingFile);
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      break;
    case QNAFileChooserOptions::Mode::OpenFolder:
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
      dialog->setAcceptMode(QFileDialog::AcceptOpen);
      break;
    case QNAFileChooserOptions::Mode::SaveFile:
      dialog->setFileMode(QFileDialog::AnyFile);
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      if (!options.suggestedName.isEmpty()) dialog->selectFile(options.suggestedName);
      break;
  }
  if (!options.nameFilters.isEmpty()) dialog->setNameFilters(options.nameFilters);
  dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  auto done = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(completion));
  // The finished signal comes for acceptance and for rejection alike, so a cancelled chooser also
  // answers, with nullopt.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
    if (!*done) return;
    auto call = std::move(*done);
    *done = nullptr;
    const QStringList files = dialog->selectedFiles();
    // Remembers the folder that contains the choice: /a/b/c.txt leaves /a/b, and choosing the
    // folder /a/b itself leaves /a. A cancelled chooser changes nothing. It is stored before the
    // completion runs, so a chooser opened from there already starts in it.
    if (result == QDialog::Accepted && !files.isEmpty()) lastFolder = QFileInfo(files.first()).absolutePath();
    if (result == QDialog::Accepted && !files.isEmpty())
      call(files.first().toStdString());
    else
      call(std::nullopt);
  });
  dialog->open();
}

void QNARealVerificationPresenter::verify(QWidget* parent, const QNAVerificationRequest& request,
                                          std::function<bool(const orv::SecretString&)> check,
                                          std::function<void(bool)> completion) {
  // Shared between the confirm block, which sets it, and the finished handler, which reports it.
  // It stays false unless the check accepts a password.
  auto verified = std::make_shared<bool>(false);
  auto sheet = ZNMSheetModal::sheetModalWithTitleSecureTextField(
      request.title, request.subtitle, [](QLineEdit*) {}, request.confirmButtonTitle,
      [check = std::move(check), verified](ZNMSheetModal& s) {
        orv::SecretString password = QNATakeSecret(s.textField());
        // The field is emptied before the check runs, so unlike the sheet of QNAMakePasswordSheet
        // a refused password has to be typed again in full.
        QNAWipeSecretField(s.textField());
        if (check(password)) {
          *verified = true;
          return true;
        }
        s.textField()->setFocus();
        return false;
      });
  sheet->addButtonWithTitle(QObject::tr("Cancel"), nullptr);
  // The answer is given only here, when the window finishes, so confirming and cancelling share
  // one path. The exchange empties the completion before calling it, so a second finished signal
  // does not report again.
  QObject::connect(sheet->window(), &QDialog::finished, sheet->window(),
                   [verified, completion = std::move(completion)](int) mutable {
                     if (completion) std::exchange(completion, nullptr)(*verified);
                   });
  QNAPresenters::sheets().presentSheet(parent, sheet);
}

// ---- Scripted presenters ----

void QNAScriptedAlertPresenter::presentAlert(QWidget*, const QNAAlert& alert, std::function<void(int)> completion) {
  // The record of presented alerts keeps growing, while the queue of completions shrinks with each
  // answer; the two stop matching by index after the first answer.
  presented_.push_back(alert);
  pending_.push_back(std::move(completion));
}

void QNAScriptedAlertPresenter::answer(int button) {
  if (pending_.empty()) return;
  auto completion = std::move(pending_.front());
  // Removed before the completion runs, because that may present another alert. With A and B
  // waiting, answering A whose completion presents C leaves B and then C.
  pending_.pop_front();
  if (completion) completion(button);
}

void QNAScriptedSheetPresenter::presentSheet(QWidget* parent, std::shared_ptr<ZNMSheetModal> sheet) {
  // Holding a share keeps the sheet object available to the test after its window has closed, for
  // as long as this presenter lives.
  sheets_.push_back(sheet);
  if (parent)
    sheet->showInWindow(parent);
  else
    sheet->showWithoutParentWindow();
}

void QNAScriptedSheetPresenter::presentStepSheet(QWidget* parent, std::shared_ptr<ZNMSheetModalWithStep> sheet) {
  stepSheets_.push_back(sheet);
  sheet->showInWindow(parent);
}

void QNAScriptedFileChooserPresenter::chooseFile(QWidget*, const QNAFileChooserOptions& options,
                                                 std::function<void(std::optional<std::string>)> completion) {
  asked_.push_back(options);
  pending_.push_back(std::move(completion));
}

void QNAScriptedFileChooserPresenter::answer(std::optional<std::string> path) {
  if (pending_.empty()) return;
  // The same order as for alerts: a completion that opens another chooser adds it behind those
  // still waiting.
  auto completion = std::move(pending_.front());
  pending_.pop_front();
  if (completion) completion(std::move(path));
}

void QNAScriptedVerificationPresenter::verify(QWidget*, const QNAVerificationRequest& request,
                                              std::function<bool(const orv::SecretString&)> check,
                                              std::function<void(bool)> completion) {
  asked_.push_back(request);
  pending_.push_back(Pending{std::move(check), std::move(completion)});
}

bool QNAScriptedVerificationPresenter::typePassword(const orv::SecretString& password) {
  if (pending_.empty()) return false;
  // A refused password, or a request without a check, leaves the prompt at the front of the queue,
  // so the test can type again or cancel.
  if (!pending_.front().check || !pending_.front().check(password)) return false;
  // Moved out whole before the completion runs, so a verification requested from there joins the
  // queue as a new entry.
  Pending done = std::move(pending_.front());
  pending_.pop_front();
  if (done.completion) done.completion(true);
  return true;
}

// Ends the oldest prompt with false and without asking its check; does nothing when none is
// waiting.
void QNAScriptedVerificationPresenter::cancel() {
  if (pending_.empty()) return;
  Pending done = std::move(pending_.front());
  pending_.pop_front();
  if (done.completion) done.completion(false);
}
