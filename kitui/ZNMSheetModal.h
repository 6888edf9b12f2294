#pragma once
// The application's one dialog: a window with a title, an optional subtitle, one content view and up to three
// buttons, shown as a window-modal sheet on a parent window or as a free-standing panel. Each button carries
// a block that decides whether the dialog closes, so callers validate input, show an alert or start work
// while the dialog stays up. Ready-made forms build the common contents (informative text, a text view, a
// text field, a password field, an indeterminate progress bar, an error message).
//
// Main thread only. Callers whose work ends on another queue come back to the main queue before calling
// dismiss(), setSubtitle() or setButtonsEnabled().
//
// Ending: a button whose block allows it ends a sheet with 1000, 1001 or 1002 (button 1, 2, 3); dismiss()
// ends it with 0 (ZNMSheetAnswer). The window's finished(int) signal carries that code. A shown sheet keeps itself alive
// until it ends; a caller that shows a panel keeps its own reference.
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "kitui/QNAppKitAdditions.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QNAView;
class ZNMSheetModal;

namespace Ui {
class ZNMSheetModal;
}

// How a sheet ended; the number is the window's result (QDialog::finished).
enum class ZNMSheetAnswer : int {
  dismissed = 0,
  firstButton = 1000,
  secondButton = 1001,
  thirdButton = 1002,
};

// The answer a window result names; nothing for any other number.
std::optional<ZNMSheetAnswer> ZNMSheetAnswerFromResult(int result);

// The sheet's window: hands Esc and the window manager's close to its controller.
class ZNMSheetModalWindow : public QDialog {
  Q_OBJECT
 public:
  explicit ZNMSheetModalWindow(std::function<void()> cancelOperation);
  void reject() override;
  // Cleared by the controller when it goes.
  void forgetController() { cancelOperation_ = nullptr; }

 private:
  std::function<void()> cancelOperation_;
};

class ZNMSheetModal : public std::enable_shared_from_this<ZNMSheetModal> {
 public:
  // Returns YES (true) to close the dialog, NO to keep it up.
  using Action = std::function<bool(ZNMSheetModal& sheet)>;
  using TextFieldConfigureBlock = std::function<void(QLineEdit* field)>;

  // ---- Factories: each returns a new sheet, not yet shown ----
  // The designated one. An absent content view gives an empty 500-wide message-style dialog. An absent
  // confirm title leaves the first button hidden.
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                            QWidget* contentView,
                                                            const std::optional<QString>& confirmButtonTitle,
                                                            Action confirmButtonAction);
  // "OK" with an action that closes.
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                            QWidget* contentView);
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                            const QString& informativeText);
  // Title "Error", the message as informative text, "OK".
  static std::shared_ptr<ZNMSheetModal> sheetModalWithErrorMessage(const QString& message);
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                            const QString& informativeText,
                                                            const std::optional<QString>& confirmButtonTitle,
                                                            Action confirmButtonAction);
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                            const QString& informativeTextInTextView,
                                                            const QSize& textViewSize,
                                                            const std::optional<QString>& confirmButtonTitle,
                                                            Action confirmButtonAction);
  // The configure block is required: it gets the field before the sheet exists (placeholders, initial text).
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                            const TextFieldConfigureBlock& textFieldConfigureBlock,
                                                            const std::optional<QString>& confirmButtonTitle,
                                                            Action confirmButtonAction);
  static std::shared_ptr<ZNMSheetModal> sheetModalWithTitleSecureTextField(
      const QString& title, const QString& subtitle, const TextFieldConfigureBlock& secureTextFieldConfigureBlock,
      const std::optional<QString>& confirmButtonTitle, Action confirmButtonAction);
  static std::shared_ptr<ZNMSheetModal> indeterminateProgressSheetModalWithTitle(
      const QString& title, const QString& subtitle, const std::optional<QString>& confirmButtonTitle,
      Action confirmButtonAction);

  ZNMSheetModal();
  ~ZNMSheetModal();
  ZNMSheetModal(const ZNMSheetModal&) = delete;
  ZNMSheetModal& operator=(const ZNMSheetModal&) = delete;

  // The first hidden button of 1, 2, 3 gets the title and the action; none left: nullptr, nothing changes.
  // A button with no action simply closes the dialog ("Cancel").
  QPushButton* addButtonWithTitle(const QString& title, Action action);
  QPushButton* addButtonWithTitle(const QString& title, Action action, bool isCancelButton);
  // The button with the tag (0, 1, 2) was pressed.
  void actionButtonPressed(int tag);
  // Replaces the content view (the old one is deleted) and lays the dialog out again.
  void setNewContentView(QWidget* view);
  void prepare();
  void resetShadowLayer();
  // As a window-modal sheet on the parent. A null parent is reported and nothing is shown.
  void showInWindow(QWidget* parent);
  // As a free-standing panel in the middle of the screen.
  void showWithoutParentWindow();
  // Ends a sheet with 0, or closes the panel.
  void dismiss();
  // Releases the three action blocks and the cancel block.
  void cleanup();
  QCheckBox* addCheckBoxButton();
  QCheckBox* checkBoxButton() const;
  // Esc.
  void cancelOperation();
  QPushButton* buttonAtIndex(unsigned index) const;
  void setButtonsEnabled(bool enabled);
  // Into the button bar, at its leading edge.
  void addAccessoryView(QWidget* view);

  QString title() const;
  void setTitle(const QString& title);
  QString subtitle() const;
  void setSubtitle(const QString& subtitle);
  QWidget* contentView() const { return contentView_; }
  QNAEdgeInsets contentViewInsets() const { return contentViewInsets_; }
  void setContentViewInsets(const QNAEdgeInsets& insets) { contentViewInsets_ = insets; }
  std::shared_ptr<void> userinfo() const { return userinfo_; }
  void setUserinfo(std::shared_ptr<void> userinfo) { userinfo_ = std::move(userinfo); }
  QLineEdit* textField() const { return textField_; }
  Action cancelOperationBlock() const { return cancelOperationBlock_; }
  void setCancelOperationBlock(Action block) { cancelOperationBlock_ = std::move(block); }
  bool utilityWindow() const { return utilityWindow_; }
  void setUtilityWindow(bool utility) { utilityWindow_ = utility; }
  bool messageStyle() const { return messageStyle_; }
  bool sheetStyle() const { return sheetStyle_; }
  // The corner mask of the last layout: the two bottom corners rounded as a sheet, all four as a panel.
  QPainterPath cornerMask() const { return cornerMask_; }

  // The window and its outlets.
  ZNMSheetModalWindow* window() const { return window_; }
  QLabel* titleLabel() const;
  QLabel* subtitleLabel() const;
  QWidget* contentContainerView() const;
  QWidget* headerView() const;
  QNAView* buttonView() const;
  QNAView* buttonLineView() const;

 private:
  void windowDidLoad();
  void ended(int code);
  Action& actionForTag(int tag);

  std::unique_ptr<Ui::ZNMSheetModal> ui_;
  QPointer<ZNMSheetModalWindow> window_;
  Action confirmButtonAction_;
  Action action2_;
  Action action3_;
  QPointer<QWidget> contentView_;
  bool messageStyle_ = false;
  bool sheetStyle_ = false;
  bool utilityWindow_ = false;
  std::shared_ptr<void> userinfo_;
  QPointer<QLineEdit> textField_;
  Action cancelOperationBlock_;
  QNAEdgeInsets contentViewInsets_;
  QPainterPath cornerMask_;
  // Holds the sheet while it is shown as a sheet.
  std::shared_ptr<ZNMSheetModal> presented_;
};

// The content of the text-view form: a read-only text view that scrolls itself.
class ZNMSheetModalTextViewContainerView : public QWidget {
  Q_OBJECT
 public:
  explicit ZNMSheetModalTextViewContainerView(QWidget* parent = nullptr);
  ~ZNMSheetModalTextViewContainerView();
  class QAbstractScrollArea* scrollView() const;
  class QPlainTextEdit* textView() const;

 private:
  struct Form;
  std::unique_ptr<Form> form_;
};
