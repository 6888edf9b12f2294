#pragma once
// The editor laid over an item pane while the user edits an item or adds a new one: the base of every kind's
// editor. It owns what the kinds share: the title, the icon with an optional custom image, the security
// level, the notes, the kind's extra named fields, custom fields, tags and attachments. It tracks whether
// anything was edited, lets the kind check its fields, writes the item into the open vault (sealing newly
// attached files first, off the main thread) and reports how editing ended through one completion handler:
// (false, null) when discarded or saved unchanged, (true, item) after the item was written.
//
// A kind's editor subclasses it and answers the hooks: itemClass, availableSections, createFieldForSection,
// allowsToComplete, updateItem and mainAreaIndex. Each field of an item is named by a section: the property
// name ("username", "cardNumber", ...), "notes", "otp", "code" or one of the kind's extra field names.
//
// The set-up runs once, when the view is first asked for (editorView(), showing, or loadViewIfNeeded()), so
// the owner sets the item before. Main thread only.
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/fields/VTMAttachmentCells.h"
#include "mainwindow/fields/VTMFieldListViewController.h"
#include "mainwindow/fields/VTMItemEditing.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "mainwindow/icons/VTItemIconView.h"
#include "platform/dispatch/MainThread.h"
#include "shell/ShellContext.h"
#include "vault/VTItemFields.h"

class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QNASpinner;
class VTItem;
class VTItemClass;
class VTStore;

namespace Ui {
class VTItemDetailEditViewController;
}

class VTItemDetailEditViewController : public VTMFieldListViewController,
                                       public VTMItemEditing,
                                       public VTItemIconViewDelegate,
                                       public VTMAttachmentItemSubcellViewDelegate {
  Q_OBJECT

 public:
  // Loads the shared form (every kind uses the same one).
  explicit VTItemDetailEditViewController(QWidget* parent = nullptr);
  ~VTItemDetailEditViewController() override;

  // A new editor of the kind, not yet set up.
  template <typename Editor>
  static Editor* make(QWidget* parent = nullptr) {
    return new Editor(parent);
  }

  // ---- VTMItemEditing
  QWidget* editorView() override;
  void setItem(const std::shared_ptr<VTItem>& item) override;
  void setContext(std::shared_ptr<const ShellContext> context) override { context_ = std::move(context); }
  void setItemIcons(std::shared_ptr<VTItemIconServices> icons) override;
  void setCompletionHandler(std::function<void(bool, const std::shared_ptr<VTItem>&)> handler) override;
  bool isContentChanged() const override { return changed_; }
  // Without changes ends at once; with changes asks "Save", "Don't Save" or "Cancel".
  void discard() override;
  // The save flow.
  void done() override;

  const std::shared_ptr<VTItem>& item() const { return item_; }
  // Runs the set-up once.
  void loadViewIfNeeded();

  // ---- Hooks of the kinds
  // The kind the editor makes and reads its field tables from; null here.
  virtual const VTItemClass* itemClass() const { return nullptr; }
  // The sections in display order; none here.
  virtual std::vector<std::string> availableSections() const { return {}; }
  // The row of one section; here the notes and the kind's extra fields, null for anything else.
  virtual VTMListCellView* createFieldForSection(const std::string& section);
  // Checks the rows before saving; a kind tells the user what is wrong and answers false.
  virtual bool allowsToComplete() { return true; }
  // Copies the rows into the record (a kind sets its own fields, then calls this version).
  virtual void updateItem(VTItem& item);
  // The AutoFill option and second action buttons (hidden here).
  virtual void linkWithApp() {}
  virtual void miscOption() {}

  // ---- The field list
  std::vector<VTMListCellView*> reloadFields() override;
  bool shouSeparatorForLastField() override { return true; }
  VTMListCellView* existingFieldForSection(const std::string& section) const;

  // ---- Operations
  void markChanged() {
    if (!settingUp_) changed_ = true;
  }
  void slevelDidChanged();
  // The selected security level's button in the selection colours, the others plain.
  void markSelectedSlevelSegment();
  void valueChanged() { markChanged(); }
  void save() { done(); }
  void cancelOperation() { discard(); }
  void startUpdatingItem();
  void updateIcon(const std::shared_ptr<VTItem>& item);
  // Custom fields.
  VTMLabeledTextFieldCellViewCustomFieldEditable* createCustomFieldCell();
  void addCustomField();
  void loadCustomFieldsFromExistingItem();
  void removeCustomField(VTMLabeledTextFieldCellViewCustomFieldEditable* row);
  // Attachments.
  VTMAttachmentItemSubcellViewEditable* cellWithAttachment(const VTAttachment& attachment);
  void attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell, std::int64_t index) override;
  void addAttachmentWithPath(const std::string& path);
  // The store's tags whose lower-cased form begins with the lower-cased text, in the store's order.
  QStringList tokenFieldCompletionsForSubstring(const QString& substring) const;
  // Custom icon.
  bool itemIconViewWillAcceptDropImage(VTItemIconView* view, const QImage& image) override;
  void selectCustomIcon();
  void removeCustomIcon();

  std::shared_ptr<VTStore> store() const override;

  // ---- Widgets and members, for the kinds, the owner and tests
  QLineEdit* titleField() const;
  VTItemIconView* itemIconView() const { return itemIconView_; }
  QWidget* slevelSegmentedControl() const;
  // The selected segment (level + 1), -1 when none.
  int selectedSlevelSegment() const;
  void setSelectedSlevelSegment(int segment);
  QPushButton* slevelSegmentButton(int segment) const;
  QPushButton* addFieldButton() const;
  QPushButton* actionButton2() const;
  QPushButton* autoFillOptionButton() const;
  QPushButton* saveButton() const;
  QPushButton* cancelButton() const;
  QScrollArea* scrollView() const;
  QMenu* iconMenu() const { return iconMenu_; }
  QAction* removeCustomIconMenuItem() const { return removeCustomIconMenuItem_; }
  VTMTagCellView* tagCell() const { return tagCell_; }
  VTMAttachmentCell* attachmentCell() const { return attachmentCell_; }
  const std::vector<VTMLabeledTextFieldCellViewCustomFieldEditable*>& customFields() const { return customFields_; }
  const std::vector<VTAttachment>& addedAttachments() const { return addedAttachments_; }
  bool attachmentChanged() const { return attachmentChanged_; }
  const std::optional<QImage>& customIconWaitingToAdd() const { return customIconWaitingToAdd_; }
  bool customIconDeleted() const { return customIconDeleted_; }
  bool isSaving() const { return saving_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  const ShellContext& context() const { return *context_; }
  // The set-up (after construction and setItem); kinds extend it and call this version first.
  virtual void viewDidLoad();
  // Text and text-view changes of the rows the kinds make mark the editor changed through these.
  void watchTextField(QLineEdit* field);
  void watchTextView(class QTextEdit* view);
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // After the fields: the footer's buttons, then the security level and the editing buttons of the header
  // (Tab from the title goes to the first field).
  std::vector<QWidget*> trailingKeyViews() const override;
  void finish(bool changed, const std::shared_ptr<VTItem>& item);
  void titleDidChange();
  QString trimmedTitle() const;
  void showDefaultIcon();

  std::unique_ptr<Ui::VTItemDetailEditViewController> ui_;
  QWidget* mainArea_ = nullptr;
  VTItemIconView* itemIconView_ = nullptr;
  QMenu* iconMenu_ = nullptr;
  QAction* removeCustomIconMenuItem_ = nullptr;
  bool changed_ = false;
  bool viewLoaded_ = false;
  bool settingUp_ = false;
  bool finished_ = false;
  bool saving_ = false;
  std::map<std::string, VTMListCellView*> sectionFieldMap_;
  std::optional<QImage> customIconWaitingToAdd_;
  bool customIconDeleted_ = false;
  std::vector<VTMLabeledTextFieldCellViewCustomFieldEditable*> customFields_;
  VTMAttachmentCell* attachmentCell_ = nullptr;
  VTMAddAttachmentView* addAttachmentView_ = nullptr;
  std::vector<VTAttachment> addedAttachments_;
  bool attachmentChanged_ = false;
  VTMTagCellView* tagCell_ = nullptr;
  std::function<void(bool, const std::shared_ptr<VTItem>&)> completionHandler_;
  std::shared_ptr<VTItem> item_;
  std::shared_ptr<const ShellContext> context_;
  std::shared_ptr<QNASpinner> spinner_;
  orv::LifetimeToken lifetime_;
};
