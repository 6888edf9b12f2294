/*
 * Builds a sheet around a code entry view, shows it on the given window and passes the entered
 * code to the caller's handler. The handler runs first, and the dismissal is queued for a later
 * turn of the event loop.
 */
#include "shell/autofill/VTMPairingSheet.h"

#include <QApplication>
#include <QPushButton>

#include "kit/QNLogger.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/autofill/VTMCodeInputView.h"

namespace {
constexpr const char* kModule = "VTBrowserHelper";
QString tr(const char* text) { return QCoreApplication::translate("VTBrowserHelper", text); }
}  // namespace

std::shared_ptr<ZNMSheetModal> VTMShowPairingSheet(QWidget* window, const std::string& clientName,
                                                   std::function<void(const std::string& code)> onCode) {
  if (!window) {
    QN_LOG_ERROR(kModule, "Assertion failed: window != nil");
    return nullptr;
  }
  auto* view = new VTMCodeInputView;
  auto sheet = ZNMSheetModal::sheetModalWithTitle(tr(kVTMPairingSheetTitle).arg(QString::fromStdString(clientName)),
                                                  tr(kVTMPairingSheetSubtitle), view, tr("Cancel"), nullptr);
  sheet->setContentViewInsets(QNAEdgeInsets{30, 150, 30, 150});
  // Weak, because the handler is stored in the view that the sheet itself shows; a strong pointer
  // there could keep the sheet alive through its own content.
  std::weak_ptr<ZNMSheetModal> weakSheet = sheet;
  view->setInputEnoughHandler([weakSheet, onCode = std::move(onCode)](VTMCodeInputView& entered) {
    const std::string code = entered.code().toStdString();
    if (onCode) onCode(code);
    // After the text view's own change has returned: the sheet goes with the view.
    QMetaObject::invokeMethod(
        qApp, [weakSheet] {
          if (auto shown = weakSheet.lock()) shown->dismiss();
        },
        Qt::QueuedConnection);
  });
  sheet->showInWindow(window);
  // The code, not the button, takes the keyboard: Return is not "Cancel" while digits are typed.
  if (QPushButton* cancel = sheet->buttonAtIndex(0)) {
    cancel->setDefault(false);
    cancel->setAutoDefault(false);
  }
  // Has to follow showInWindow, so that the view already sits in the shown sheet when it asks for
  // the keyboard.
  view->setFocus(Qt::OtherFocusReason);
  return sheet;
}
