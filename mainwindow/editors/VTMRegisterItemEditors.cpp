/*
 * Ties each editor class to its name and to the class of items it edits, and registers a factory
 * for it. Registering creates no widget; an editor is made when its factory is called with a
 * parent.
 */
#include "mainwindow/editors/VTMRegisterItemEditors.h"

#include "mainwindow/editors/VTMBankAccountItemDetailEditViewController.h"
#include "mainwindow/editors/VTMBankCardItemDetailEditViewController.h"
#include "mainwindow/editors/VTMIdentificationDetailEditViewController.h"
#include "mainwindow/editors/VTMLoginItemDetailEditViewController.h"
#include "mainwindow/editors/VTMPasswordItemDetailEditViewController.h"
#include "mainwindow/editors/VTMSecureNoteDetailEditViewController.h"
#include "mainwindow/editors/VTMServerItemDetailEditViewController.h"
#include "mainwindow/editors/VTMSoftwareLicenseItemDetailEditViewController.h"
#include "mainwindow/fields/VTMItemEditing.h"
#include "vault/VTItemKinds.h"

namespace {

// The address of itemClass is passed on, so the argument must be a lasting object such as
// classInfo() returns, not a temporary. The factory captures nothing; the editor type is fixed by
// the template argument, and what make returns must convert to VTMItemEditing*.
template <typename Editor>
void registerEditor(const char* className, const VTItemClass& itemClass) {
  VTMRegisterItemEditorClass(className, &itemClass, [](QWidget* parent) -> VTMItemEditing* {
    return VTItemDetailEditViewController::make<Editor>(parent);
  });
}

}  // namespace

// One line per editor.
void VTMRegisterItemEditors() {
  // The type, the name and the item class on a line belong together. The compiler does not compare
  // the quoted name with the type, so renaming an editor means checking both.
  registerEditor<VTMLoginItemDetailEditViewController>("VTMLoginItemDetailEditViewController", VTLoginItem::classInfo());
  registerEditor<VTMServerItemDetailEditViewController>("VTMServerItemDetailEditViewController", VTServerItem::classInfo());
  registerEditor<VTMPasswordItemDetailEditViewController>("VTMPasswordItemDetailEditViewController", VTPasswordItem::classInfo());
  registerEditor<VTMBankAccountItemDetailEditViewController>("VTMBankAccountItemDetailEditViewController", VTBankAccountItem::classInfo());
  registerEditor<VTMBankCardItemDetailEditViewController>("VTMBankCardItemDetailEditViewController", VTBankCardItem::classInfo());
  registerEditor<VTMIdentificationDetailEditViewController>("VTMIdentificationDetailEditViewController", VTIdentificationItem::classInfo());
  registerEditor<VTMSecureNoteDetailEditViewController>("VTMSecureNoteDetailEditViewController", VTSecureNoteItem::classInfo());
  registerEditor<VTMSoftwareLicenseItemDetailEditViewController>("VTMSoftwareLicenseItemDetailEditViewController", VTSoftwareLicenseItem::classInfo());
}
