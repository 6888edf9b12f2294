#pragma once
// What an item pane needs of the editor it lays over itself while the user edits or adds an item, and the
// registry through which the editors make themselves known by class name (the pane names its editor class,
// `editingViewControllerClass`). The editors implement the interface; the pane never includes them.
//
// Main thread only.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class VTItem;
class VTItemClass;
class VTItemIconServices;
class VTPasswordItem;
struct ShellContext;

class VTMItemEditing {
 public:
  virtual ~VTMItemEditing() = default;
  // The editor's view (laid over the pane). Deleting the view deletes the editor: the editor is its own view,
  // or its view owns it.
  virtual QWidget* editorView() = 0;
  // The item to edit; null when adding a new one.
  virtual void setItem(const std::shared_ptr<VTItem>& item) = 0;
  // What the editor's item icon draws from (the pane's), before the item is set.
  virtual void setItemIcons(std::shared_ptr<VTItemIconServices> icons) { (void)icons; }
  // The settings the editor works on (the pane's), before it is shown.
  virtual void setContext(std::shared_ptr<const ShellContext> context) { (void)context; }
  // Called once when editing ends: (false, null) when discarded or saved unchanged, (true, item) after the
  // item was written.
  virtual void setCompletionHandler(std::function<void(bool changed, const std::shared_ptr<VTItem>& item)> handler) = 0;
  virtual bool isContentChanged() const = 0;
  // Asks whether to save the changes, then ends through the completion.
  virtual void discard() = 0;
  // Saves (the Done button), then ends through the completion.
  virtual void done() = 0;
  // The password editor's way to convert its item into a login; other editors ignore it.
  virtual void setConvertToLoginBlock(std::function<void()> block) { (void)block; }
  // The login editor takes a password item's fields when a password is converted; others ignore it.
  virtual void configureEditingViewControllerWithPasswordItem(const std::shared_ptr<VTPasswordItem>& item) {
    (void)item;
  }
};

// Makes an editor of a class; its view is parented to `parent`.
using VTMItemEditorFactory = std::function<VTMItemEditing*(QWidget* parent)>;

// Registers the editor class under its name ("VTMLoginItemDetailEditViewController", ...), with the item
// class it edits.
void VTMRegisterItemEditorClass(const std::string& className, const VTItemClass* itemClass,
                                VTMItemEditorFactory factory);
// A new editor of that class; null when no editor of that name is registered.
VTMItemEditing* VTMMakeItemEditor(const std::string& className, QWidget* parent);
// The item class an editor class edits; null when unknown.
const VTItemClass* VTMItemClassOfEditorClass(const std::string& className);
