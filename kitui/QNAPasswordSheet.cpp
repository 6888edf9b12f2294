/*
 * Builds a sheet whose confirm block gives the typed secret to a caller's check that may answer
 * later. A right password, a cancel and the end of the window all lead to one completion. They
 * share a holder that is emptied at its first use, so whichever comes first decides the answer. A
 * pending check holds the sheet only weakly and cannot keep it alive.
 */
#include "kitui/QNAPasswordSheet.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <utility>

#include "kitui/QNASecretField.h"
#include "kitui/ZNMSheetModal.h"

std::shared_ptr<ZNMSheetModal> QNAMakePasswordSheet(const QNAPasswordSheetOptions& options, QNAPasswordCheck check,
                                                    std::function<void(bool verified)> completion) {
  auto once = std::make_shared<std::function<void(bool)>>(std::move(completion));
  // Emptying the holder before the call makes a nested or later finish do nothing; the empty
  // function doubles as the mark that the sheet was answered.
  auto finish = [once](bool verified) {
    if (!*once) return;
    std::exchange(*once, nullptr)(verified);
  };
  auto configure = [name = options.fieldName, title = options.fieldTitle, width = options.width](QLineEdit* field) {
    if (!name.isEmpty()) field->setObjectName(name);
    field->setPlaceholderText(title);
    field->setAccessibleName(title);
    if (QWidget* row = field->parentWidget(); row && row->width() != width) {
      row->resize(width, row->height());
      // A width of 600 gives a field of 550; a row already at the asked width leaves its field as
      // it is.
      field->setFixedWidth(width - 50);
    }
  };
  auto confirm = [check = std::move(check), once, finish, wrong = options.wrongPasswordSubtitle,
                  rejected = options.rejected](ZNMSheetModal& modal) {
    QPointer<QLineEdit> field = modal.textField();
    if (!field) return false;
    modal.setButtonsEnabled(false);
    orv::SecretString password = QNATakeSecret(field);
    field->setEnabled(false);
    std::weak_ptr<ZNMSheetModal> weakSheet = modal.shared_from_this();
    check(std::move(password), [weakSheet, field, once, finish, wrong, rejected](bool right) {
      // Queued even when the check answers at once on the main thread, so the answer is handled
      // from the event loop and not inside the confirm block.
      QMetaObject::invokeMethod(
          qApp,
          [weakSheet, field, once, finish, wrong, rejected, right] {
            // A sheet that ended meanwhile (cancelled, closed) has had its answer.
            auto shown = weakSheet.lock();
            if (!shown || !*once) return;
            if (!right) {
              shown->setButtonsEnabled(true);
              if (field) {
                // Enabled before the focus is set, since a disabled widget cannot take it.
                field->setEnabled(true);
                field->setFocus(Qt::OtherFocusReason);
                field->selectAll();
              }
              if (!wrong.isEmpty()) shown->setSubtitle(wrong);
              // Runs after the subtitle is set, so a subtitle the caller sets here stands.
              if (rejected) rejected(*shown);
              return;
            }
            // Must come before dismiss: the end of the window leads to finish(false), which then
            // finds the holder empty.
            finish(true);
            shown->dismiss();
          },
          Qt::QueuedConnection);
    });
    return false;
  };
  auto sheet = ZNMSheetModal::sheetModalWithTitleSecureTextField(options.title, options.subtitle, configure,
                                                                 options.confirmButtonTitle, std::move(confirm));
  sheet->addButtonWithTitle(options.cancelButtonTitle, [finish](ZNMSheetModal&) {
    finish(false);
    return true;
  });
  sheet->setCancelOperationBlock([finish](ZNMSheetModal&) {
    finish(false);
    return true;
  });
  // An unanswered prompt answers NO however its window ends: a caller such as the SSH agent waits for the
  // answer. The check on the finished signal runs after the blocks that answered, so a right password is
  // never turned into a refusal.
  if (ZNMSheetModalWindow* window = sheet->window()) {
    QObject::connect(window, &QDialog::finished, window,
                     [finish] { QTimer::singleShot(0, [finish] { finish(false); }); });
    // Covers a window deleted without having finished.
    QObject::connect(window, &QObject::destroyed, [finish] { finish(false); });
  }
  return sheet;
}
