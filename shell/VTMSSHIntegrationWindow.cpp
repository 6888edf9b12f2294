/*
 * Asks in a sheet whether to set up the SSH configuration, and presents it at once on the given
 * window. The translated paragraphs go into a text view that is restyled before the sheet is
 * shown. Three buttons lead to three outcomes: the first runs perform and then completion, the
 * second runs no callback, and the third runs suppress alone. The sheet is also returned to the
 * caller.
 */
#include "shell/VTMSSHIntegrationWindow.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

#include "kit/QNLogger.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "shell/VTMWindowHelpers.h"
#include "sshagent/VTMSSHIntegration.h"

namespace {
constexpr const char* kModule = "VTMSSHIntegration";
const QSize kTextViewSize(550, 200);
QString tr(const char* text) { return QCoreApplication::translate("VTMSSHIntegration", text); }
}  // namespace

QString VTMSSHIntegrationText() {
  QStringList paragraphs;
  for (const char* paragraph : kVTMSSHIntegrationParagraphs) paragraphs << tr(paragraph);
  // One newline makes each paragraph a text block of its own, the unit that mergeBlockFormat()
  // works on below.
  return paragraphs.join(QLatin1Char('\n'));
}

std::shared_ptr<ZNMSheetModal> VTMShowSSHIntegrationWindow(QWidget* window, std::function<bool()> perform,
                                                           std::function<void()> completion,
                                                           std::function<void()> suppress) {
  // The callback can run after the window is gone; a failure is then logged without a message.
  QPointer<QWidget> guarded(window);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr(kVTMSSHIntegrationTitle), tr(kVTMSSHIntegrationSubtitle), VTMSSHIntegrationText(), kTextViewSize,
      tr(kVTMSSHIntegrationConfirmButton), [perform, completion, guarded](ZNMSheetModal&) {
        if (perform && !perform()) {
          QN_LOG_ERROR(kModule, "The SSH configuration could not be written");
          if (guarded) VTMShowErrorMessage(guarded, tr("The SSH configuration could not be written."));
        }
        // Runs after a failure as well, so completion does not mean that the configuration was
        // written.
        if (completion) completion();
        return true;
      });
  // The text: the system font at 13 points, 3 points between paragraphs.
  if (auto* container = qobject_cast<ZNMSheetModalTextViewContainerView*>(sheet->contentView())) {
    QPlainTextEdit* text = container->textView();
    text->setObjectName(QStringLiteral("informativeTextView"));
    text->setAccessibleName(tr(kVTMSSHIntegrationTitle));
    QFont font = QFont();
    font.setPointSizeF(13);
    text->setFont(font);
    QTextCursor cursor(text->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setBottomMargin(3);
    cursor.mergeBlockFormat(format);
  }
  sheet->addButtonWithTitle(tr(kVTMSSHIntegrationNotNowButton), nullptr, true);
  sheet->addButtonWithTitle(tr(kVTMSSHIntegrationDontShowAgainButton), [suppress](ZNMSheetModal&) {
    if (suppress) suppress();
    return true;
  });
  QNAPresenters::sheets().presentSheet(window, sheet);
  return sheet;
}
