#pragma once
// The field rows of every item pane and editor: a title and a value, an optional icon and action button, and
// the hover buttons behind the value (Copy, Reveal or Hide, and what the owner adds). Secrets stay behind
// bullets until revealed; a protected row asks its owner (revealSensitiveValueBlock) before it shows or copies
// its value; an unprotected masked row shows its value while the Alt (Option) key is held. Copies carry the
// concealed clipboard markers.
//
// Rows are made by their class's cell() and laid out in code (the object names are the outlet names). Main
// thread only; the Alt-key watch is an event filter on the application object, so every masked row sees every
// modifier change of the application.
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "mainwindow/fields/VTMFieldButtons.h"

class QComboBox;
class QProgressBar;
class QToolButton;
class VTMListCellView;
class VTMTokenField;

// Receives clicks on hover buttons that a row does not handle itself.
class VTMListCellViewDelegate {
 public:
  virtual ~VTMListCellViewDelegate() = default;
  virtual void listCellDidClickButtonAtIndex(VTMListCellView* cell, std::int64_t index) = 0;
};

// The keyboard-focus chain of the panes: remembers `next` as the view after `view` (property "nextKeyView")
// and orders Qt's tab chain the same way when both take focus.
void VTMSetNextKeyView(QWidget* view, QWidget* next);
QWidget* VTMNextKeyView(const QWidget* view);
// Chains the views in Qt's Tab order as given (repeats and nulls left out); the last one's next key view is
// the first.
void VTMSetKeyViewLoop(const std::vector<QWidget*>& views);

// The fonts of the rows: the fixed-width system font at 13 pixels, medium or regular.
QFont VTMFieldFont(bool medium);

// A block that asks the user to verify and calls the completion with true when the value may be shown or
// copied.
using VTMRevealSensitiveValueBlock = std::function<void(std::function<void(bool)> completion)>;

class VTMListCellView : public QWidget, public VTMListCellViewSegmentedButtonDelegate {
  Q_OBJECT
 public:
  static constexpr int kDefaultHeight = 55;
  static VTMListCellView* cell(QWidget* parent = nullptr);
  ~VTMListCellView() override;

  // ---- Overridden by the kinds of row
  virtual QWidget* firstKeyView() const { return nullptr; }
  virtual QWidget* lastKeyView() const { return firstKeyView(); }
  // Every control of the row that Tab reaches, in the order shown (top to bottom, then leading to trailing).
  std::vector<QWidget*> keyViews() const;
  virtual void setValue(const std::optional<QString>& value) { (void)value; }
  virtual std::optional<QString> value() const { return std::nullopt; }
  // The view the hover buttons cover; none in the base row.
  virtual QWidget* valueView() const { return nullptr; }
  virtual void setFieldFont(const QFont& font) { (void)font; }
  // A fixed height of 55 (kept as heightConstraint).
  virtual void addDefaultHeightConstraint();

  // ---- Shared
  void setSegmentedButtonTitles(const QStringList& titles);
  std::optional<QStringList> segmentedButtonTitles() const;
  VTMListCellViewSegmentedButton* segmentedButton() const { return segmentedButton_; }
  void setActionButtonHidden(bool hidden);
  // Medium (true) or regular fixed-width font for the whole row.
  void useMainAreaStyle(bool mainArea);
  bool usesMainAreaStyle() const { return mainAreaStyle_; }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* iconView() const { return iconView_; }
  QPushButton* actionButton() const { return actionButton_; }
  VTMListCellViewDelegate* delegate() const { return delegate_; }
  void setDelegate(VTMListCellViewDelegate* delegate) { delegate_ = delegate; }
  // The title text (also the row's accessible name).
  void setTitle(const QString& title);
  QString title() const;
  // A bundled image for the icon view ("icon-notes", ...); the "-dark" form in the dark appearance.
  void setIconName(const QString& name);
  // The margin right of the value.
  double contentTextFieldRightMargin() const { return rightMargin_; }
  void setContentTextFieldRightMargin(double margin);
  std::optional<int> heightConstraint() const { return heightConstraint_; }
  // The separator the pane puts at the row's bottom edge (kept as wide as the row).
  void setSeparatorView(QWidget* separator);
  QWidget* separatorView() const { return separator_; }

  // ---- Reuse (a pane keeps the rows it let go and shows them again for another item)
  // The use a pane made the row for ("text", "masked", ...); empty for a row that is never reused.
  const QString& reuseIdentifier() const { return reuseIdentifier_; }
  void setReuseIdentifier(const QString& identifier) { reuseIdentifier_ = identifier; }
  // Back to the state of a row just made by its class's cell(): no value (a secret is dropped at once), no
  // title, icon, tag, delegate or owner's buttons, the pointer's hover undone.
  virtual void prepareForReuse();
  // As prepareForReuse, for a row its maker takes back at once and gives its new value: a value that is
  // costly to clear (a text of several lines, an owner's document) may stay until the maker replaces it.
  // A secret is always dropped.
  virtual void prepareForReuseByMaker() { prepareForReuse(); }
  // While held, the parts a reset hides (the icon, the hover strip, the owner's history button) stay shown,
  // so that a part the maker shows again for the new value is not hidden and shown once more: each show of
  // a widget under the pointer costs a round trip to the display, and a screen reader hears it come and go.
  // Let go, the parts the new value left unused are hidden and the row is laid out for what it shows.
  void holdShownParts(bool held);

  // ---- The hover buttons' delegate
  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) override;
  void segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton* button, bool entered) override;

 protected:
  explicit VTMListCellView(QWidget* parent = nullptr);
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Places the children for the current width; the base places the icon, title, value and action button.
  virtual void layoutRow();
  // The left edge of title and value (moves right when there is an icon).
  int contentLeft() const;
  // The value view's rectangle in the standard layout.
  QRect standardValueRect() const;
  void refreshIcon();
  // Hides the parts of a subclass that a reset left unused while they were held (see holdShownParts).
  virtual void hideUnusedHeldParts() {}

  QLabel* titleLabel_ = nullptr;
  QLabel* iconView_ = nullptr;
  QPushButton* actionButton_ = nullptr;
  VTMListCellViewSegmentedButton* segmentedButton_ = nullptr;
  VTMListCellViewDelegate* delegate_ = nullptr;
  double rightMargin_ = 15;
  double restingRightMargin_ = 15;
  std::optional<int> heightConstraint_;
  std::int64_t tag_ = 0;
  bool mainAreaStyle_ = false;
  QString iconName_;
  // The icon's image as last drawn (for iconPixmapName_ in the palette then): a row reused for the next
  // item draws the same icon again without rendering it anew.
  QPixmap iconPixmap_;
  QString iconPixmapName_;
  QPointer<QWidget> separator_;
  QString reuseIdentifier_;
  bool partsHeld_ = false;
};

// A title and a one-line value with a Copy hover button.
class VTMLabeledTextFieldCellView : public VTMListCellView {
  Q_OBJECT
 public:
  static VTMLabeledTextFieldCellView* cell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override { return titleLabel_; }
  void setValue(const std::optional<QString>& value) override;
  std::optional<QString> value() const override;
  QWidget* valueView() const override { return contentTextField_; }
  void setFieldFont(const QFont& font) override;
  QLineEdit* contentTextField() const { return contentTextField_; }
  // What Copy puts on the clipboard instead of the shown text, when set.
  const std::optional<QString>& pasteboardValue() const { return pasteboardValue_; }
  void setPasteboardValue(std::optional<QString> value) { pasteboardValue_ = std::move(value); }
  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) override;
  void prepareForReuse() override;

 protected:
  explicit VTMLabeledTextFieldCellView(QWidget* parent = nullptr);
  void layoutRow() override;
  void changeEvent(QEvent* event) override;
  void applyTextColor();
  // Shows or hides the hover buttons by whether there is a value.
  void updateButtonVisibility();

  QLineEdit* contentTextField_ = nullptr;
  std::optional<QString> pasteboardValue_;
};

// A secret value behind bullets, with Copy and Reveal/Hide, and an optional history button.
class VTMMaskedLabeledTextFieldCellView : public VTMLabeledTextFieldCellView {
  Q_OBJECT
 public:
  static VTMMaskedLabeledTextFieldCellView* cell(QWidget* parent = nullptr);
  ~VTMMaskedLabeledTextFieldCellView() override;
  void setValue(const std::optional<QString>& value) override { setSensitiveValue(value); }
  std::optional<QString> value() const override { return sensitiveValue_; }
  const std::optional<QString>& sensitiveValue() const { return sensitiveValue_; }
  void setSensitiveValue(std::optional<QString> value);
  bool revealed() const { return revealed_; }
  void setRevealed(bool revealed);
  bool maskedStringWithRealLength() const { return maskedStringWithRealLength_; }
  // Stored only: takes effect at the next redraw.
  void setMaskedStringWithRealLength(bool real) { maskedStringWithRealLength_ = real; }
  const VTMRevealSensitiveValueBlock& revealSensitiveValueBlock() const { return revealBlock_; }
  void setRevealSensitiveValueBlock(VTMRevealSensitiveValueBlock block) { revealBlock_ = std::move(block); }
  QPushButton* historyButton() const { return historyButton_; }
  // Shows the history button or hides it (its owner's choice, for the value it gave the row).
  void setHistoryButtonShown(bool shown);
  // Redraws the field and the button titles from the current state.
  void configureField();
  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) override;
  // Also hides the history button and drops what its clicks were connected to.
  void prepareForReuse() override;

 protected:
  explicit VTMMaskedLabeledTextFieldCellView(QWidget* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void layoutRow() override;
  void optionStateChanged(bool down);
  void hideUnusedHeldParts() override;

  std::optional<QString> sensitiveValue_;
  bool revealed_ = false;
  bool maskedStringWithRealLength_ = true;
  VTMRevealSensitiveValueBlock revealBlock_;
  QPushButton* historyButton_ = nullptr;
  // The owner asked for the history button since the last reset.
  bool historyButtonWanted_ = false;
  bool optionDown_ = false;
};

// The one-time-password row: the code and a progress bar the owner drives.
class VTMLabeledTextFieldCellViewOTP : public VTMLabeledTextFieldCellView {
  Q_OBJECT
 public:
  static VTMLabeledTextFieldCellViewOTP* cell(QWidget* parent = nullptr);
  QWidget* valueView() const override { return containerView_; }
  QProgressBar* progressIndicator() const { return progressIndicator_; }
  // The code shown in groups ("123 456"); value() answers the code without the blank.
  void setValue(const std::optional<QString>& value) override;
  std::optional<QString> value() const override { return code_; }
  // The bar's value as last set, and whether that set was animated (the bar moves smoothly in the real
  // window; tests read the target).
  double progressValue() const { return progressValue_; }
  void setProgressValue(double value, bool animated);

 protected:
  explicit VTMLabeledTextFieldCellViewOTP(QWidget* parent = nullptr);
  void layoutRow() override;

  QWidget* containerView_ = nullptr;
  QProgressBar* progressIndicator_ = nullptr;
  std::optional<QString> code_;
  double progressValue_ = 0;
};

// Expiry month and year, and the card code (CVV) behind bullets.
class VTMBankCardCodeLabeledTextField : public VTMListCellView {
  Q_OBJECT
 public:
  // The pane's form: the fields are read-only and carry hover buttons.
  static VTMBankCardCodeLabeledTextField* cell(QWidget* parent = nullptr);
  // The editor's form ("VTMBankCardCodeLabeledTextFieldEditable"): editable fields, no expiry view
  // connected, so no hover buttons.
  static VTMBankCardCodeLabeledTextField* editableCell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override { return monthTextField_; }
  QWidget* lastKeyView() const override { return cvvTextField_; }
  void setFieldFont(const QFont& font) override;
  QLineEdit* monthTextField() const { return monthTextField_; }
  QLineEdit* yearTextField() const { return yearTextField_; }
  QLineEdit* cvvTextField() const { return cvvTextField_; }
  QWidget* expiryView() const { return expiryView_; }
  QLabel* cvvTitleLabel() const { return cvvTitleLabel_; }
  const std::optional<QString>& cvv() const { return cvv_; }
  void setCvv(std::optional<QString> cvv);
  bool cvvRevealed() const { return cvvRevealed_; }
  void setCvvRevealed(bool revealed);
  const VTMRevealSensitiveValueBlock& revealSensitiveValueBlock() const { return revealBlock_; }
  void setRevealSensitiveValueBlock(VTMRevealSensitiveValueBlock block) { revealBlock_ = std::move(block); }
  VTMListCellViewSegmentedButton* expiryButtons() const { return expiryButtons_; }
  VTMListCellViewSegmentedButton* cvvButtons() const { return cvvButtons_; }
  // Removes and remakes both strips (only when the expiry view is connected).
  void resetButtons();
  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) override;
  void segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton* button, bool entered) override;

 protected:
  VTMBankCardCodeLabeledTextField(QWidget* parent, bool editable);
  void layoutRow() override;
  void changeEvent(QEvent* event) override;
  void redrawCvv();

  QWidget* expiryView_ = nullptr;  // null in the editor's form
  QLineEdit* monthTextField_ = nullptr;
  QLineEdit* yearTextField_ = nullptr;
  QLineEdit* cvvTextField_ = nullptr;
  QLabel* cvvTitleLabel_ = nullptr;
  QLabel* slashLabel_ = nullptr;
  std::optional<QString> cvv_;
  bool cvvRevealed_ = false;
  bool editable_ = false;
  VTMRevealSensitiveValueBlock revealBlock_;
  VTMListCellViewSegmentedButton* expiryButtons_ = nullptr;
  VTMListCellViewSegmentedButton* cvvButtons_ = nullptr;
};

// A text view that is as high as its text, with a placeholder shown only while it is empty; pasted rich text
// arrives as plain text.
class VTMAutoResizeTextView : public QTextEdit {
  Q_OBJECT
 public:
  explicit VTMAutoResizeTextView(QWidget* parent = nullptr);
  QLabel* placeholderTextField() const { return placeholder_; }
  void setPlaceholderTextField(QLabel* label);
  // nullopt writes the empty text.
  void setString(const std::optional<QString>& text);
  // Empties the document and has `fill` write it anew; the placeholder follows the document written, not the
  // empty one on the way (it would show and hide again where one text replaces another).
  void rebuildDocument(const std::function<void(QTextDocument*)>& fill);
  QString string() const { return toPlainText(); }
  // The height all of its text needs at the given width.
  int naturalHeightForWidth(int width) const;
  QSize sizeHint() const override;
  // Pasted and dropped text: plain text whenever the source offers it.
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // A click on a link of a read-only text opens it.
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void textDidChange();
  QPointer<QLabel> placeholder_;
  // Set while rebuildDocument writes the document anew.
  bool rebuilding_ = false;
  // The last height measured and the width it was for (-1: none), kept until the text, the font or the
  // style change: a layout asks several times per pass, and each measure lays out a copy of the text.
  mutable int measuredWidth_ = -1;
  mutable int measuredHeight_ = 0;
};

// A title and a text of several lines; no hover buttons; as high as its text.
class VTMLabeledCellWithTextView : public VTMListCellView {
  Q_OBJECT
 public:
  static VTMLabeledCellWithTextView* cell(QWidget* parent = nullptr);
  // The editor's form: editable, plain text only.
  static VTMLabeledCellWithTextView* editableCell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override { return contentTextView_; }
  void setValue(const std::optional<QString>& value) override;
  std::optional<QString> value() const override;
  void setFieldFont(const QFont& font) override;
  QLabel* placeholderTextField() const { return placeholderTextField_; }
  VTMAutoResizeTextView* contentTextView() const { return contentTextView_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void prepareForReuse() override;
  // The text stays (no selection in it) for the maker to replace: clearing a text document lays it out anew.
  void prepareForReuseByMaker() override;

 protected:
  explicit VTMLabeledCellWithTextView(QWidget* parent = nullptr);
  // Everything prepareForReuse resets but the text.
  void resetAllButText();
  void layoutRow() override;
  void changeEvent(QEvent* event) override;
  virtual int textTop() const;

  QLabel* placeholderTextField_ = nullptr;
  VTMAutoResizeTextView* contentTextView_ = nullptr;
};

// The editor's custom field: its name edited in place, its value below, and the "sensitive" switch.
class VTMLabeledTextFieldCellViewCustomFieldEditable : public VTMLabeledCellWithTextView {
  Q_OBJECT
 public:
  static VTMLabeledTextFieldCellViewCustomFieldEditable* cell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override { return titleTextField_; }
  QWidget* lastKeyView() const override { return contentTextView_; }
  void setFieldFont(const QFont& font) override;
  QLineEdit* titleTextField() const { return titleTextField_; }
  QPushButton* sensitiveFieldButton() const { return sensitiveFieldButton_; }

 protected:
  explicit VTMLabeledTextFieldCellViewCustomFieldEditable(QWidget* parent = nullptr);
  void layoutRow() override;

  QLineEdit* titleTextField_ = nullptr;
  QPushButton* sensitiveFieldButton_ = nullptr;
};

// The tags as tokens; as high as the tokens need plus 40.
class VTMTagCellView : public VTMListCellView {
  Q_OBJECT
 public:
  static VTMTagCellView* cell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override;
  void setFieldFont(const QFont& font) override;
  VTMTokenField* tokenField() const { return tokenField_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // No tags, the title "Tags", tokens neither editable nor selected: as made.
  void prepareForReuse() override;

 protected:
  explicit VTMTagCellView(QWidget* parent = nullptr);
  void layoutRow() override;

  VTMTokenField* tokenField_ = nullptr;
};

// An editable one-line value.
class VTMLabeledTextFieldCellViewEditable : public VTMListCellView {
  Q_OBJECT
 public:
  static VTMLabeledTextFieldCellViewEditable* cell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override { return contentTextField_; }
  void setValue(const std::optional<QString>& value) override;
  std::optional<QString> value() const override;
  void setFieldFont(const QFont& font) override;
  QLineEdit* contentTextField() const { return contentTextField_; }

 protected:
  explicit VTMLabeledTextFieldCellViewEditable(QWidget* parent = nullptr);
  void layoutRow() override;
  void changeEvent(QEvent* event) override;

  QLineEdit* contentTextField_ = nullptr;
};

// A choice among titles.
class VTMPopUpButtonLabeledTextField : public VTMListCellView {
  Q_OBJECT
 public:
  static VTMPopUpButtonLabeledTextField* cell(QWidget* parent = nullptr);
  QWidget* firstKeyView() const override;
  // The selected title / selects the entry with that title.
  void setValue(const std::optional<QString>& value) override;
  std::optional<QString> value() const override;
  QComboBox* popUpButton() const { return popUpButton_; }

 protected:
  explicit VTMPopUpButtonLabeledTextField(QWidget* parent = nullptr);
  void layoutRow() override;

  QComboBox* popUpButton_ = nullptr;
};

// Tags shown as rounded tokens; editable as a comma-separated line.
class VTMTokenField : public QWidget {
  Q_OBJECT
 public:
  explicit VTMTokenField(QWidget* parent = nullptr);
  QStringList tokens() const;
  void setTokens(const QStringList& tokens);
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool selectable) { selectable_ = selectable; }
  QLineEdit* editor() const { return editor_; }
  void setTokenFont(const QFont& font);
  void setTextColor(const QColor& color);
  // The height the tokens need at that width.
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void textDidChange();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::vector<QRectF> tokenRects(int width) const;
  QStringList tokens_;
  bool editable_ = false;
  bool selectable_ = true;
  QLineEdit* editor_ = nullptr;
  QFont font_;
  std::optional<QColor> textColor_;
};
