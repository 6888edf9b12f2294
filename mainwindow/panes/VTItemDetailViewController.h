#pragma once
// The read-only pane of one vault item (main window and stand-alone item window): a header (icon, title,
// security level, dates, favourite, archive, edit and delete), then the rows of the item's kind, its extra
// named fields, notes, custom fields, tags and attachments. Secrets stay masked until revealed after the
// verification the item's security policy asks for. The pane favourites, archives and deletes the item, sets
// or removes its custom icon, previews, opens and saves attachments (decrypted copies are removed when done
// with), explains the security level, and lays the item's editor over itself while the item is edited or
// added. One subclass per item kind decides its rows.
//
// Main thread only; the attachment decryption runs on the global queue and comes back to the main thread.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mainwindow/fields/VTMAttachmentCells.h"
#include "mainwindow/fields/VTMFieldListViewController.h"
#include "mainwindow/fields/VTMItemEditing.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/NotificationCenter.h"
#include "vault/VTItemFields.h"

class QFrame;
class QLabel;
class QAction;
class QMenu;
class QNASpinner;
class QScrollArea;
class QToolButton;
class QPushButton;
class VTItem;
class VTItemClass;
class VTMSegmentedControl;

namespace Ui {
class VTItemDetailViewController;
}

// "%ld item" below 2, else "%ld items".
QString VTLocalizedItemCountString(std::int64_t count);

// A row of buttons acting as one control (the main area's actions).
class VTMSegmentedControl : public QWidget {
  Q_OBJECT
 public:
  explicit VTMSegmentedControl(QWidget* parent = nullptr);
  int segmentCount() const;
  void setSegmentCount(int count);
  void setLabel(const QString& label, int segment);
  QString label(int segment) const;
  QPushButton* segmentButton(int segment) const;

 Q_SIGNALS:
  void segmentClicked(int segment);

 private:
  std::vector<QPushButton*> buttons_;
};

class VTItemDetailViewController : public VTMFieldListViewController,
                                   public VTMAttachmentItemSubcellViewDelegate {
  Q_OBJECT
 public:
  // services: what the pane asks of the application (none: an empty set, nothing is asked).
  explicit VTItemDetailViewController(std::shared_ptr<VTMPaneServices> services, QWidget* parent = nullptr);
  ~VTItemDetailViewController() override;
  // A new pane of the kind, loaded (viewDidLoad has run).
  template <typename Pane>
  static Pane* make(std::shared_ptr<VTMPaneServices> services, QWidget* parent = nullptr) {
    auto* pane = new Pane(std::move(services), parent);
    pane->viewDidLoad();
    return pane;
  }
  // Set-up after construction (the kinds' hooks are in place by then).
  virtual void viewDidLoad();

  // ---- The owner's operations
  const std::shared_ptr<VTItem>& item() const { return item_; }
  VTMPaneServices& paneServices() const { return *paneServices_; }
  virtual void setItem(const std::shared_ptr<VTItem>& item);
  void reloadData();
  // While the pane is hidden and shows no item: makes, polishes, lays out and draws once the rows of the
  // sample, then lets them go in place, so the next item's rows are taken back instead of being made (and
  // its text drawn with fonts already loaded). The pane then shows no item; the next setItem fills it.
  void prepareRowsWithSample(const std::shared_ptr<VTItem>& sample, QSize size);
  bool isEditing() const { return editViewController_ != nullptr; }
  bool isContentChanged() const;
  void discardEditing();
  void discardEditingByAsking();
  void startAdding();
  void startEditing();
  void completeEditing();
  // The Edit/Done button: starts editing, or saves the open editor.
  void editItem();
  // The Return key of the main window (the input helper here).
  virtual void executeReturnAction();
  // Before the owner drops the pane.
  virtual void invalidate() {}
  const std::function<void(const std::shared_ptr<VTItem>&)>& addNewCompletionHandler() const { return addNewCompletionHandler_; }
  void setAddNewCompletionHandler(std::function<void(const std::shared_ptr<VTItem>&)> handler) {
    addNewCompletionHandler_ = std::move(handler);
  }
  std::shared_ptr<VTStore> store() const override;

  // ---- Actions of the header and the main area
  void toggleFavorited();
  void archiveItem();
  void deleteItem();
  void passwordHistoryButtonClicked();
  void securityHelpButton(QWidget* sender);
  void goToSecuritySettings();
  virtual void mainAreaActionDidClick(int segment);
  void showInputHelper();
  // The custom icon: an image dropped on the icon, chosen in a file chooser, or removed.
  bool itemIconViewWillAcceptDropImage(const QImage& image);
  void selectCustomIcon();
  void removeCustomIcon();

  // ---- Hooks of the kinds
  // The editor class of the kind ("VTMLoginItemDetailEditViewController", ...); empty here.
  virtual std::string editingViewControllerClass() const { return std::string(); }
  // The item class the kind's extra fields come from; null here.
  virtual const VTItemClass* editedItemClass() const { return nullptr; }
  virtual void configureMainAreaActions();
  virtual void configureEditViewController(VTMItemEditing* editor) { (void)editor; }
  std::vector<VTMListCellView*> reloadFields() override;
  VTMListCellView* makeCustomFieldCellWithData(const VTItemCustomField& field, std::int64_t index);

  // ---- Attachments
  void attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell, std::int64_t index) override;

  // ---- Widgets and members, for the owner, tests and screenshots
  VTMItemEditing* editViewController() const { return editViewController_; }
  QWidget* itemIconView() const { return itemIconView_; }
  QLabel* slevelLabel() const;
  QLabel* createdDateLabel() const;
  QLabel* updatedDateLabel() const;
  QLabel* titleLabel() const;
  QToolButton* favoriteButton() const;
  QToolButton* archiveButton() const;
  QPushButton* editButton() const;
  QPushButton* deleteButton() const;
  QWidget* actionButtonFrame() const;
  QScrollArea* scrollView() const;
  QFrame* securityPopover() const { return securityPopover_; }
  QLabel* securityTextLabel() const { return securityTextLabel_; }
  VTMSegmentedControl* mainAreaActionSegmentedControl() const { return mainAreaActionSegmentedControl_; }
  QMenu* iconMenu() const { return iconMenu_; }
  const std::set<std::int64_t>& revealedCustomFieldIndexes() const { return revealedCustomFieldIndexes_; }
  bool ignoresNextUpdateEvent() const { return ignoreUpdateEventNextTime_; }
  // The images the header buttons show ("icon-favorites", "button-archive", ...).
  QString favoriteImageName() const;
  QString archiveImageName() const;
  int actionButtonFrameWidth() const;
  // The policy of the shown item.
  VTItemSecurityPolicy policy() const;
  // The verification of the policy's method (or the given one); a block for rows that reveal.
  void verify(VTVerificationMethod method, std::function<void(bool)> completion);
  VTMRevealSensitiveValueBlock revealBlock();

 protected:
  // A new masked row with the item's policy applied: a reveal block when the policy verifies, revealed at once
  // when it reveals by default.
  VTMMaskedLabeledTextFieldCellView* makeMaskedRow(const QString& title, const std::optional<std::string>& value,
                                                   bool realLength = true);
  VTMLabeledTextFieldCellView* makeTextRow(const QString& title, const std::optional<std::string>& value);
  VTMLabeledCellWithTextView* makeTextViewRow(const QString& title, const std::optional<std::string>& value);
  void didUpdateItems(const orv::Notification& notification);
  int mainAreaFooterHeight() const override;
  void mainAreaDidMove() override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void refreshHeaderImages();
  void removePreviewCopy();
  void saveDecryptedFile(const std::string& decryptedPath, const VTAttachment& attachment);

  std::unique_ptr<Ui::VTItemDetailViewController> ui_;
  QWidget* itemIconView_ = nullptr;
  QWidget* mainArea_ = nullptr;
  QFrame* securityPopover_ = nullptr;
  QLabel* securityTextLabel_ = nullptr;
  VTMSegmentedControl* mainAreaActionSegmentedControl_ = nullptr;
  QMenu* iconMenu_ = nullptr;
  QAction* removeCustomIconAction_ = nullptr;  // in iconMenu_
  QString headerImages_;  // the header icons set last, with the appearance they were set for
  VTMItemEditing* editViewController_ = nullptr;
  bool ignoreUpdateEventNextTime_ = false;
  std::optional<std::string> attachmentInPreviewPath_;
  std::optional<VTAttachment> attachmentInPreview_;
  std::set<std::int64_t> revealedCustomFieldIndexes_;
  std::shared_ptr<VTMPaneServices> paneServices_;
  std::shared_ptr<VTItem> item_;
  std::function<void(const std::shared_ptr<VTItem>&)> addNewCompletionHandler_;
  std::shared_ptr<orv::NotificationCenter::Token> updateObservation_;
  std::shared_ptr<QNASpinner> spinner_;
  orv::LifetimeToken lifetime_;
};
