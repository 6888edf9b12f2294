/*
 * Turns a change away from a read-only vault with a one-button warning, hence the empty handler; a
 * null store also gives false, so false does not promise a store.
 */
#include "mainwindow/fields/VTMReadonlyAlert.h"

#include <QObject>

#include "kitui/QNAPresenters.h"
#include "vault/VTStore.h"

bool VTMInReadonlyModeAndShowAlert(const std::shared_ptr<VTStore>& store, QWidget* window) {
  if (!store || !store->readonly()) return false;
  QNAAlert alert;
  alert.messageText = QObject::tr("The vault is in read-only mode.");
  alert.informativeText = QObject::tr("Please export the item and import it to the main vault.");
  alert.buttonTitles = {QObject::tr("OK")};
  alert.style = QNAAlert::Style::Warning;
  QNAPresenters::alerts().presentAlert(window, alert, [](int) {});
  return true;
}
