/*
 * Builds the integration sheet without presenting it, joining the paragraphs with blank lines; its
 * confirm button runs perform, reports a failure, then runs after in either case.
 */
#include "shell/VTMSSHIntegrationSheet.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "kit/ui/ZNMSheetModal.h"
#include "shell/VTMWindowHelpers.h"
#include "ssh/agent/VTMSSHIntegration.h"

std::shared_ptr<ZNMSheetModal> VTMMakeSSHIntegrationSheet(QWidget* window, std::function<bool()> perform,
                                                          std::function<void()> after) {
  QString text;
  for (const char* paragraph : kVTMSSHIntegrationParagraphs) {
    if (!text.isEmpty()) text += QStringLiteral("\n\n");
    text += QObject::tr(paragraph);
  }
  // The sheet can outlive the window, so the message is shown only while the window still exists.
  QPointer<QWidget> guarded(window);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      QObject::tr(kVTMSSHIntegrationTitle), QObject::tr(kVTMSSHIntegrationSubtitle), text,
      QObject::tr(kVTMSSHIntegrationConfirmButton), [guarded, perform, after](ZNMSheetModal&) {
        // perform must not be empty, whereas after may be.
        if (!perform() && guarded)
          VTMShowErrorMessage(guarded, QObject::tr("The SSH configuration could not be written."));
        if (after) after();
        return true;
      });
  sheet->addButtonWithTitle(QObject::tr(kVTMSSHIntegrationNotNowButton), nullptr, true);
  return sheet;
}
