#pragma once
// The one sheet that asks for a password and checks it: the master-password prompt before a sensitive
// action, the periodic reminder, the password of a vault made on another device. The confirm button hands
// the typed password to the check with the sheet's buttons and field disabled (the field keeps its text, so
// a wrong password can be corrected); the check answers from any thread, and the answer is taken on the main
// thread while the sheet is still up. A wrong password enables the sheet again, selects the text in the
// field for a retry and says so (the subtitle, or the caller's own rejection); a right one ends the sheet.
// The completion runs exactly once, whichever way the sheet ends (confirm, cancel, Esc, the window manager,
// deletion), with true only after a right password.
//
// Main thread only. The caller presents the sheet (QNAPresenters::sheets()).
#include <QString>
#include <functional>
#include <memory>

#include "platform/foundation/Secret.h"

class ZNMSheetModal;

struct QNAPasswordSheetOptions {
  QString title;
  QString subtitle;
  QString confirmButtonTitle;
  QString cancelButtonTitle;
  // The field's placeholder and accessible name.
  QString fieldTitle;
  // The field's object name (tests and the accessibility tree find it by it).
  QString fieldName;
  // The width of the content row; the field is 50 narrower, centred.
  int width = 500;
  // The subtitle after a wrong password; empty leaves the subtitle as it is.
  QString wrongPasswordSubtitle;
  // Called after a wrong password once the sheet is enabled again (an alert over the sheet, say).
  std::function<void(ZNMSheetModal& sheet)> rejected;
};

// answer(true) for the right password; may be called on any thread, once.
using QNAPasswordCheck = std::function<void(orv::SecretString password, std::function<void(bool right)> answer)>;

std::shared_ptr<ZNMSheetModal> QNAMakePasswordSheet(const QNAPasswordSheetOptions& options, QNAPasswordCheck check,
                                                    std::function<void(bool verified)> completion);
