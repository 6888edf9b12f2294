/*
 * Builds a dialog from a form with a title, a subtitle, a content view, a check box and up to
 * three buttons, and runs it either attached to a parent window or on its own. The factory
 * functions fill in the form, callers may add buttons, and the two show functions lay everything
 * out through prepare() before the window appears. A button press or Esc runs a stored block,
 * whose answer decides whether the window ends. Ending goes through the window's done(), whose
 * finished signal reaches ended(). A sheet attached to a parent holds a shared pointer to itself
 * in presented_ until then, so its caller need not keep it.
 */
#include "kitui/ZNMSheetModal.h"
#include "kitui/QNASecretField.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

#include "kit/QNLogger.h"
#include "kitui/QNAViews.h"
#include "kitui/ZNMSheetModalChrome.h"
#include "ui_ZNMSheetModal.h"
#include "ui_ZNMSheetModalTextViewContainerView.h"

namespace {
constexpr int kMessageWidth = 500;
constexpr int kInformativeMinWidth = 400;
constexpr int kTextFieldContainerWidth = 500;
constexpr int kTextFieldContainerHeight = 50;
constexpr int kTextFieldHeight = 22;
constexpr double kCornerRadius = 10;

// A block that only answers true, which lets actionButtonPressed() end the window.
ZNMSheetModal::Action closes() {
  return [](ZNMSheetModal&) { return true; };
}
}  // namespace

// ---- ZNMSheetModalWindow ----

ZNMSheetModalWindow::ZNMSheetModalWindow(std::function<void()> cancelOperation)
    : QDialog(nullptr), cancelOperation_(std::move(cancelOperation)) {}

// The base class version is not called, so Esc by itself closes nothing; with no callback set the
// window stays open.
void ZNMSheetModalWindow::reject() {
  // Esc and the window manager's close button ask the controller, which decides whether the dialog ends.
  if (cancelOperation_) cancelOperation_();
}

// ---- ZNMSheetModal: creation ----

ZNMSheetModal::ZNMSheetModal() : ui_(std::make_unique<Ui::ZNMSheetModal>()) {
  // The callback holds a plain pointer to this object, so the destructor has to detach the window
  // before it goes.
  window_ = new ZNMSheetModalWindow([this] { cancelOperation(); });
  ui_->setupUi(window_);
  windowDidLoad();
}

ZNMSheetModal::~ZNMSheetModal() {
  // window_ is null when the parent window has already deleted the dialog. Otherwise the callbacks
  // are cut first and the window deleted last, because its destroyed signal would run a handler
  // that uses this half-destroyed object. Content, buttons and labels go with the window as its
  // children.
  if (window_) {
    window_->forgetController();
    QObject::disconnect(window_, nullptr, nullptr, nullptr);
    delete window_.data();
  }
}

// Sets up the form's fixed looks and reports button presses as tags 0, 1 and 2. The callback is
// copied into each connection, and the connections end with the window, so what the callback
// captures must stay valid as long as the window can send clicks.
void ZNMSetUpSheetChrome(Ui::ZNMSheetModal& ui, QWidget* window, const std::function<void(int tag)>& pressed) {
  QPushButton* buttons[] = {ui.button1, ui.button2, ui.button3};
  for (int tag = 0; tag < 3; ++tag) {
    QNSetTag(buttons[tag], tag);
    QObject::connect(buttons[tag], &QPushButton::clicked, window, [pressed, tag] { pressed(tag); });
  }
  QFont titleFont = ui.titleLabel->font();
  titleFont.setBold(true);
  // Scales the form's own size, so a 10 point title becomes 11.5 points.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
  ui.titleLabel->setFont(titleFont);
  ui.checkBoxButton->hide();
  ui.buttonView->setMouseDownCanMoveWindow(false);
  // Faint tints that let the window's colour show through: an alpha of 12 out of 255 is about 5
  // per cent. prepare() removes them again for message-style sheets.
  ui.buttonView->setBackgroundColor(QColor(0, 0, 0, 12));
  ui.buttonView->setDarkModeBackgroundColor(QColor(255, 255, 255, 14));
  ui.buttonLineView->setMouseDownCanMoveWindow(false);
  ui.buttonLineView->setBackgroundColor(QColor(0, 0, 0, 40));
  ui.buttonLineView->setDarkModeBackgroundColor(QColor(255, 255, 255, 40));
}

std::optional<ZNMSheetAnswer> ZNMSheetAnswerFromResult(int result) {
  // The cast comes before the check, so the switch lists each accepted answer by name and any
  // other number falls through to the empty result.
  switch (static_cast<ZNMSheetAnswer>(result)) {
    case ZNMSheetAnswer::dismissed:
    case ZNMSheetAnswer::firstButton:
    case ZNMSheetAnswer::secondButton:
    case ZNMSheetAnswer::thirdButton: return static_cast<ZNMSheetAnswer>(result);
  }
  return std::nullopt;
}

void ZNMSheetModal::windowDidLoad() {
  ZNMSetUpSheetChrome(*ui_, window_, [this](int tag) { actionButtonPressed(tag); });
  QObject::connect(window_, &QDialog::finished, window_, [this](int code) { ended(code); });
  QObject::connect(window_, &QObject::destroyed, [this] {
    // The parent window took the sheet with it: nothing holds the sheet open any more.
    if (presented_) QTimer::singleShot(0, [keep = std::move(presented_)] {});
  });
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                                  QWidget* contentView,
                                                                  const std::optional<QString>& confirmButtonTitle,
                                                                  Action confirmButtonAction) {
  auto sheet = std::make_shared<ZNMSheetModal>();
  Ui::ZNMSheetModal& ui = *sheet->ui_;
  // A hidden button marks a free slot for addButtonWithTitle(). Without a confirm title all three
  // stay free, the confirm action is dropped, and the first button added takes slot 0.
  ui.button1->hide();
  ui.button2->hide();
  ui.button3->hide();
  sheet->setTitle(title);
  sheet->setSubtitle(subtitle);
  if (confirmButtonTitle) {
    ui.button1->show();
    ui.button1->setText(*confirmButtonTitle);
    ui.button1->setAccessibleName(*confirmButtonTitle);
    sheet->confirmButtonAction_ = std::move(confirmButtonAction);
  }
  if (!contentView) {
    contentView = new QWidget;
    // The explicit resize matters although the view is empty: it marks the size as chosen, so
    // prepare() keeps 500 by 0 instead of asking for a size hint, and the sheet keeps its width.
    contentView->resize(kMessageWidth, 0);
    sheet->messageStyle_ = true;
  }
  // The window now owns the content view. Reparenting also hides it; prepare() puts it in the
  // layout and shows it.
  contentView->setParent(ui.contentContainerView);
  sheet->contentView_ = contentView;
  return sheet;
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                                  QWidget* contentView) {
  return sheetModalWithTitle(title, subtitle, contentView, QObject::tr("OK"), closes());
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                                  const QString& informativeText) {
  return sheetModalWithTitle(title, subtitle, informativeText, QObject::tr("OK"), closes());
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithErrorMessage(const QString& message) {
  return sheetModalWithTitle(QObject::tr("Error"), QString(), message, QObject::tr("OK"), closes());
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                                  const QString& informativeText,
                                                                  const std::optional<QString>& confirmButtonTitle,
                                                                  Action confirmButtonAction) {
  auto* label = new QLabel;
  label->setObjectName(QStringLiteral("informativeTextLabel"));
  QFont font = label->font();
  font.setPixelSize(13);
  label->setFont(font);
  label->setText(informativeText);
  label->setWordWrap(true);
  // Keeps markup in a message from being interpreted; it shows as typed.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAccessibleName(informativeText);
  // As wide as the text needs up to 500 (where it wraps), but at least 400; as high as the wrapped text.
  const QRect fitting = QFontMetrics(font).boundingRect(QRect(0, 0, kMessageWidth, INT_MAX), Qt::TextWordWrap,
                                                         informativeText);
  // Text that needs 320 pixels gets 400, text that needs 450 gets 450, and longer text wraps at
  // 500.
  const int width = std::max(kInformativeMinWidth, std::min(kMessageWidth, fitting.width()));
  // The label and the font metrics may measure the wrapped text differently; the larger height
  // avoids cutting off the last line.
  label->resize(width, std::max(label->heightForWidth(width), fitting.height()));
  auto sheet = sheetModalWithTitle(title, subtitle, label, confirmButtonTitle, std::move(confirmButtonAction));
  sheet->messageStyle_ = true;
  // The order is top, left, bottom, right: a label 400 by 60 gets a container of 446 by 80.
  sheet->contentViewInsets_ = {10, 23, 10, 23};
  return sheet;
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                                  const QString& informativeTextInTextView,
                                                                  const QSize& textViewSize,
                                                                  const std::optional<QString>& confirmButtonTitle,
                                                                  Action confirmButtonAction) {
  auto* container = new ZNMSheetModalTextViewContainerView;
  // The explicit size is what prepare() later fixes the container to, whatever the length of the
  // text.
  container->resize(textViewSize);
  container->textView()->setPlainText(informativeTextInTextView);
  return sheetModalWithTitle(title, subtitle, container, confirmButtonTitle, std::move(confirmButtonAction));
}

namespace {
std::shared_ptr<ZNMSheetModal> textFieldForm(const QString& title, const QString& subtitle, bool secure,
                                             const ZNMSheetModal::TextFieldConfigureBlock& configure,
                                             const std::optional<QString>& confirmButtonTitle,
                                             ZNMSheetModal::Action confirmButtonAction) {
  auto* container = new QWidget;
  container->setObjectName(QStringLiteral("textFieldContainerView"));
  container->resize(kTextFieldContainerWidth, kTextFieldContainerHeight);
  auto* field = new QLineEdit(container);
  field->setObjectName(QStringLiteral("textField"));
  if (secure) QNAMakeSecretField(field);
  field->setAccessibleName(title);
  // 450 of the container's 500 pixels, which leaves 25 on each side once the field is centred.
  field->setFixedWidth(kTextFieldContainerWidth - 50);
  // 22 pixels high unless the style needs more to show the text whole.
  field->setFixedHeight(std::max(kTextFieldHeight, field->sizeHint().height()));
  auto* centre = new QGridLayout(container);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(field, 0, 0, Qt::AlignCenter);
  // Runs after the defaults above, so the caller's settings win, and before the sheet exists, so
  // the block can use only the field.
  if (configure) configure(field);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(title, subtitle, container, confirmButtonTitle,
                                                  std::move(confirmButtonAction));
  return sheet;
}
}  // namespace

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitle(const QString& title, const QString& subtitle,
                                                                  const TextFieldConfigureBlock& textFieldConfigureBlock,
                                                                  const std::optional<QString>& confirmButtonTitle,
                                                                  Action confirmButtonAction) {
  auto sheet = textFieldForm(title, subtitle, false, textFieldConfigureBlock, confirmButtonTitle,
                             std::move(confirmButtonAction));
  // Remembering the field makes prepare() and the show functions give it the keyboard before
  // anything else.
  sheet->textField_ = sheet->contentView_->findChild<QLineEdit*>();
  return sheet;
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::sheetModalWithTitleSecureTextField(
    const QString& title, const QString& subtitle, const TextFieldConfigureBlock& secureTextFieldConfigureBlock,
    const std::optional<QString>& confirmButtonTitle, Action confirmButtonAction) {
  auto sheet = textFieldForm(title, subtitle, true, secureTextFieldConfigureBlock, confirmButtonTitle,
                             std::move(confirmButtonAction));
  sheet->textField_ = sheet->contentView_->findChild<QLineEdit*>();
  return sheet;
}

std::shared_ptr<ZNMSheetModal> ZNMSheetModal::indeterminateProgressSheetModalWithTitle(
    const QString& title, const QString& subtitle, const std::optional<QString>& confirmButtonTitle,
    Action confirmButtonAction) {
  auto* progress = new QProgressBar;
  progress->setObjectName(QStringLiteral("progressIndicator"));
  progress->setAccessibleName(title);
  progress->setRange(0, 0);  // indeterminate: it animates while shown
  progress->setTextVisible(false);
  progress->resize(350, 20);
  auto sheet = sheetModalWithTitle(title, subtitle, progress, confirmButtonTitle, std::move(confirmButtonAction));
  // With the 350 by 20 bar this makes the container 400 by 40.
  sheet->contentViewInsets_ = {10, 25, 10, 25};
  return sheet;
}

// ---- Buttons ----

ZNMSheetModal::Action& ZNMSheetModal::actionForTag(int tag) {
  // Returns a reference, so addButtonWithTitle() can store through it. Any tag other than 0 and 1
  // means the third action.
  if (tag == 0) return confirmButtonAction_;
  if (tag == 1) return action2_;
  return action3_;
}

QPushButton* ZNMSheetModal::addButtonWithTitle(const QString& title, Action action) {
  // An empty action is what makes a cancel button: cancelOperation() looks for a shown button
  // without one. It is tested before the move below empties it.
  const bool isCancelButton = !action;
  return addButtonWithTitle(title, std::move(action), isCancelButton);
}

QPushButton* ZNMSheetModal::addButtonWithTitle(const QString& title, Action action, bool) {
  QPushButton* buttons[] = {ui_->button1, ui_->button2, ui_->button3};
  for (int tag = 0; tag < 3; ++tag) {
    // Takes the first free slot. The test is isHidden(), not isVisible(), because nothing is
    // visible before the window is shown, not even a button already in use. On a sheet made with
    // an OK button, the next two calls get button2 and button3; a third gets nullptr and its
    // action is dropped.
    if (!buttons[tag]->isHidden()) continue;
    buttons[tag]->show();
    buttons[tag]->setText(title);
    buttons[tag]->setAccessibleName(title);
    actionForTag(tag) = std::move(action);
    return buttons[tag];
  }
  return nullptr;
}

void ZNMSheetModal::actionButtonPressed(int tag) {
  // A copy: the block may end the sheet, which releases the stored one.
  const Action block = actionForTag(tag);
  // A block that answers false keeps the window open, for instance while input is incomplete. A
  // button without a block just closes it.
  if (block && !block(*this)) return;
  // The window is tested again because the block may have caused its deletion. The result is
  // firstButton plus the tag, so tag 2 gives firstButton + 2.
  if (window_) window_->done(static_cast<int>(ZNMSheetAnswer::firstButton) + std::clamp(tag, 0, 2));
}

QPushButton* ZNMSheetModal::buttonAtIndex(unsigned index) const {
  switch (index) {
    case 0: return ui_->button1;
    case 1: return ui_->button2;
    case 2: return ui_->button3;
    default: return nullptr;
  }
}

void ZNMSheetModal::setButtonsEnabled(bool enabled) {
  // Hidden buttons are included, so one added later keeps the state set here.
  ui_->button1->setEnabled(enabled);
  ui_->button2->setEnabled(enabled);
  ui_->button3->setEnabled(enabled);
}

QCheckBox* ZNMSheetModal::addCheckBoxButton() {
  // Showing the box also makes prepare() keep the button bar on a sheet without buttons.
  ui_->checkBoxButton->show();
  return ui_->checkBoxButton;
}

QCheckBox* ZNMSheetModal::checkBoxButton() const { return ui_->checkBoxButton; }

void ZNMSheetModal::addAccessoryView(QWidget* view) {
  // At the bar's leading edge (its left margin), centred vertically.
  ui_->buttonLayout->insertWidget(0, view, 0, Qt::AlignVCenter);
}

void ZNMSheetModal::cancelOperation() {
  // A cancel block decides alone: when it answers false the buttons are not consulted. It is
  // copied because dismissing may clear the stored one.
  if (cancelOperationBlock_) {
    const Action block = cancelOperationBlock_;
    if (block(*this)) dismiss();
    return;
  }
  // Without a cancel block, Esc works only if some shown button has no action. A sheet with just
  // the default OK ignores it, since OK has a block; adding a button with an empty action makes
  // Esc dismiss the sheet.
  QPushButton* buttons[] = {ui_->button1, ui_->button2, ui_->button3};
  for (int tag = 0; tag < 3; ++tag) {
    if (!buttons[tag]->isHidden() && !actionForTag(tag)) {
      dismiss();
      return;
    }
  }
}

// ---- Texts ----

QString ZNMSheetModal::title() const { return ui_->titleLabel->text(); }

void ZNMSheetModal::setTitle(const QString& title) {
  ::setText(ui_->titleLabel, title);
  window_->setWindowTitle(title);
}

QString ZNMSheetModal::subtitle() const { return ui_->subtitleLabel->text(); }

void ZNMSheetModal::setSubtitle(const QString& subtitle) {
  ::setText(ui_->subtitleLabel, subtitle);
  // An empty subtitle takes no height.
  ui_->subtitleLabel->setVisible(!subtitle.isEmpty());
}

QLabel* ZNMSheetModal::titleLabel() const { return ui_->titleLabel; }
QLabel* ZNMSheetModal::subtitleLabel() const { return ui_->subtitleLabel; }
QWidget* ZNMSheetModal::contentContainerView() const { return ui_->contentContainerView; }
QWidget* ZNMSheetModal::headerView() const { return ui_->headerView; }
QNAView* ZNMSheetModal::buttonView() const { return ui_->buttonView; }
QNAView* ZNMSheetModal::buttonLineView() const { return ui_->buttonLineView; }

// ---- Layout ----

void ZNMSheetModal::setNewContentView(QWidget* view) {
  // The old content is deleted, unless the same view is passed again. A null view leaves the sheet
  // without content, and prepare() then hides the container.
  if (contentView_ && contentView_ != view) delete contentView_.data();
  contentView_ = view;
  if (view) view->setParent(ui_->contentContainerView);
  prepare();
}

// Brings the form in line with the current texts, buttons and content, then sizes the window. It
// runs before each showing and after a change of content, so its steps must bear repeating.
void ZNMSheetModal::prepare() {
  // Slots fill from button1 on, so looking at the first one is enough to tell whether buttons were
  // added.
  const bool barHidden = ui_->button1->isHidden() && ui_->checkBoxButton->isHidden();
  ui_->buttonView->setHidden(barHidden);
  ui_->buttonLineView->setHidden(barHidden || messageStyle_);
  ui_->subtitleLabel->setHidden(ui_->subtitleLabel->text().isEmpty());

  const auto& in = contentViewInsets_;
  ui_->contentLayout->setContentsMargins(int(in.left), int(in.top), int(in.right), int(in.bottom));
  if (contentView_) {
    // The content keeps the size it was made with; the container adds the insets around it.
    const QSize size = contentView_->testAttribute(Qt::WA_Resized) ? contentView_->size() : contentView_->sizeHint();
    // A view that was never resized has no size of its own worth keeping, so its size hint was
    // taken above. Fixing the size stops the layout from stretching it.
    contentView_->setFixedSize(size);
    // A second run finds the view already in the layout and must not add it again.
    if (ui_->contentLayout->indexOf(contentView_) < 0) ui_->contentLayout->addWidget(contentView_);
    contentView_->show();
    ui_->contentContainerView->setFixedSize(size.width() + int(in.left + in.right),
                                            size.height() + int(in.top + in.bottom));
    ui_->contentContainerView->show();
  } else {
    ui_->contentContainerView->hide();
  }
  // The check box is named after the text its caller gave it.
  if (!ui_->checkBoxButton->text().isEmpty()) ui_->checkBoxButton->setAccessibleName(ui_->checkBoxButton->text());
  if (messageStyle_) {
    // The bar takes the window's own colour, in either appearance.
    ui_->buttonView->setBackgroundColor(std::nullopt);
    ui_->buttonView->setDarkModeBackgroundColor(std::nullopt);
  }
  // Comes after all hiding and fixing of sizes, since hidden parts take no room, and before
  // resetShadowLayer(), which reads the window's final rectangle.
  window_->adjustSize();
  if (textField_) {
    textField_->setFocus();
  } else if (contentView_ && contentView_->focusPolicy() != Qt::NoFocus) {
    contentView_->setFocus();
  } else if (contentView_) {
    // The content's first field takes the keyboard (the dialog would give it to the first button, which
    // comes before the content in the window's Tab chain).
    for (QWidget* next = contentView_->nextInFocusChain(); next && contentView_->isAncestorOf(next);
         next = next->nextInFocusChain()) {
      // Takes fields reachable by Tab and passes over those that accept focus only by a click.
      // isHidden() is used because the window is usually not on screen yet. The focus chain is a
      // ring, so the loop stops at the first widget outside the content.
      if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && !next->isHidden()) {
        next->setFocus();
        break;
      }
    }
  }
  resetShadowLayer();
}

void ZNMSheetModal::resetShadowLayer() {
  // Widgets are flipped: the bottom corners on screen are the ones at maximum y.
  const unsigned corners = sheetStyle_ ? (QNARectCornerMinXMaxY | QNARectCornerMaxXMaxY) : QNARectCornerAll;
  // A sheet on a parent passes corner bits 4 + 8 = 12, which leaves its top corners square; a
  // free-standing window passes 15 and has all four rounded.
  cornerMask_ = boundsCGPath(bezierPathWithRoundedRect(QRectF(window_->rect()), corners,
                                                       QSizeF(kCornerRadius, kCornerRadius)));
}

// ---- Showing and ending ----

void ZNMSheetModal::showInWindow(QWidget* parent) {
  if (!parent) {
    // With no parent, nothing is shown and presented_ stays empty, so the sheet lives only as long
    // as its caller holds it.
    _QNAssert("ZNMSheetModal::showInWindow", "ZNMSheetModal", __LINE__, "window != nullptr");
    return;
  }
  // Set before prepare(), which picks the rounded corners by it; ended() reads it too.
  sheetStyle_ = true;
  prepare();
  // Any widget of the parent window will do, as its top-level window is taken. That window now
  // owns the dialog and deletes it when it goes. The call hides the dialog, so it has to precede
  // open().
  window_->setParent(parent->window(), Qt::Dialog);
  window_->setWindowModality(Qt::WindowModal);
  // The sheet keeps itself alive from here until ended() or the window's destruction lets go. This
  // needs a sheet already held by a shared_ptr, as the factories return; otherwise
  // shared_from_this() throws.
  presented_ = shared_from_this();
  // Returns at once; the outcome arrives later through the finished signal.
  window_->open();
  window_->activateWindow();
  if (textField_) textField_->setFocus();
}

void ZNMSheetModal::showWithoutParentWindow() {
  // presented_ is not set on this path, so the caller must hold the sheet while the window is up:
  // releasing it deletes the window.
  sheetStyle_ = false;
  prepare();
  // Changing the flags hides a window, so this has to come before show().
  if (utilityWindow_) window_->setWindowFlags(Qt::Tool);
  window_->show();
  window_->raise();
  window_->activateWindow();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect frame = screen->geometry();
    // On a 1920 by 1080 screen a window of 546 by 200 goes to x = 960 - 273 = 687, y = 540 - 100 =
    // 440.
    window_->move(frame.width() / 2 - window_->width() / 2, frame.height() / 2 - window_->height() / 2);
  }
  if (textField_) textField_->setFocus();
}

void ZNMSheetModal::dismiss() {
  // Does nothing before the window is shown or after it has ended, so finished is not sent a
  // second time. No button block runs.
  if (window_ && window_->isVisible()) window_->done(static_cast<int>(ZNMSheetAnswer::dismissed));
}

void ZNMSheetModal::cleanup() {
  // Blocks often capture the sheet or its owner; dropping them breaks such reference cycles.
  confirmButtonAction_ = nullptr;
  action2_ = nullptr;
  action3_ = nullptr;
  cancelOperationBlock_ = nullptr;
}

void ZNMSheetModal::ended(int) {
  if (!sheetStyle_) return;  // a closed panel keeps its blocks until it is released
  // The blocks go first, while presented_ still keeps this object alive.
  cleanup();
  // Let go of the sheet once the window's signal has returned.
  if (presented_) QTimer::singleShot(0, [keep = std::move(presented_)] {});
}

// ---- The text-view content ----

struct ZNMSheetModalTextViewContainerView::Form : Ui::ZNMSheetModalTextViewContainerView {};

ZNMSheetModalTextViewContainerView::ZNMSheetModalTextViewContainerView(QWidget* parent)
    : QWidget(parent), form_(std::make_unique<Form>()) {
  form_->setupUi(this);
  // Set after setupUi(), which creates the text view.
  form_->textView->document()->setDocumentMargin(10);  // the text keeps off the edges
}

// Defined here because unique_ptr needs the complete Form to delete it.
ZNMSheetModalTextViewContainerView::~ZNMSheetModalTextViewContainerView() = default;

// A plain text edit is itself a scroll area, so this and textView() return the same widget.
QAbstractScrollArea* ZNMSheetModalTextViewContainerView::scrollView() const { return form_->textView; }
QPlainTextEdit* ZNMSheetModalTextViewContainerView::textView() const { return form_->textView; }
