#include "mainwindow/editors/VTMRegisterItemEditors.h"

#include "mainwindow/editors/VTMLoginItemDetailEditViewController.h"
#include "mainwindow/fields/VTMItemEditing.h"
#include "vault/VTItemKinds.h"

namespace {

template <typename Editor>
void registerEditor(const char* className, const VTItemClass& itemClass) {
  VTMRegisterItemEditorClass(className, &itemClass, [](QWidget* parent) -> VTMItemEditing* {
    return VTItemDetailEditViewController::make<Editor>(parent);
  });
}

}  // namespace

// One line per editor.
void VTMRegisterItemEditors() {
  registerEditor<VTMLoginItemDetailEditViewController>("VTMLoginItemDetailEditViewController", VTLoginItem::classInfo());
}
