/*
 * Keeps one process-wide table from an editor's class name to its factory and the item class it
 * edits, so a pane can make an editor knowing only the name. A name must be registered before it
 * is looked up.
 */
#include "mainwindow/fields/VTMItemEditing.h"

#include <map>

namespace {

struct EditorClass {
  const VTItemClass* itemClass = nullptr;
  VTMItemEditorFactory factory;
};

std::map<std::string, EditorClass>& registry() {
  // Built on first call, so registrations from static initialisers find it ready.
  static std::map<std::string, EditorClass> classes;
  return classes;
}

}  // namespace

void VTMRegisterItemEditorClass(const std::string& className, const VTItemClass* itemClass,
                                VTMItemEditorFactory factory) {
  // A second registration of a name replaces the first.
  registry()[className] = EditorClass{itemClass, std::move(factory)};
}

VTMItemEditing* VTMMakeItemEditor(const std::string& className, QWidget* parent) {
  auto found = registry().find(className);
  if (found == registry().end() || !found->second.factory) return nullptr;
  return found->second.factory(parent);
}

const VTItemClass* VTMItemClassOfEditorClass(const std::string& className) {
  auto found = registry().find(className);
  return found == registry().end() ? nullptr : found->second.itemClass;
}
