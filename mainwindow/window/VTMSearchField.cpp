/*
 * Places two buttons over the trailing end of a line edit and keeps them in step with its text.
 * Each change of the text runs setCancelButtonVisible, which shows or hides both and hands over to
 * layoutButtons for their places; a resize goes to layoutButtons directly. The icons are pixmaps
 * painted in a fixed colour, so applyIcons makes them again when the palette or the style changes.
 */
#include "mainwindow/window/VTMSearchField.h"

#include <QAction>
#include <QEvent>
#include <QToolButton>

#include "mainwindow/window/VTMWindowIcons.h"

namespace {
constexpr int kButtonSide = 20;
constexpr int kButtonGap = 2;


QToolButton* makeFieldButton(QWidget* parent, const QString& name, const QString& accessibleName) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setAccessibleName(accessibleName);
  button->setToolTip(accessibleName);
  button->setAutoRaise(true);
  button->setCursor(Qt::ArrowCursor);
  // A click leaves the focus, and with it the cursor, in the field.
  button->setFocusPolicy(Qt::NoFocus);
  button->setFixedSize(kButtonSide, kButtonSide);
  button->setIconSize(QSize(14, 14));
  button->hide();
  return button;
}
}  // namespace

VTMSearchField::VTMSearchField(QWidget* parent) : QLineEdit(parent) {
  setAccessibleName(tr("Search"));
  setPlaceholderText(tr("Search"));
  searchIcon_ = addAction(QIcon(), QLineEdit::LeadingPosition);
  clearButton_ = makeFieldButton(this, QStringLiteral("clearButton"), tr("Clear Search"));
  connect(clearButton_, &QToolButton::clicked, this, [this] {
    // QLineEdit emits textChanged here but not textEdited, which it keeps for edits made in the
    // field; hence the signal sent by hand below.
    clear();
    // A cleared field is an edit of the user's: the list follows it.
    Q_EMIT textEdited(QString());
    setFocus(Qt::OtherFocusReason);
  });
  connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { setCancelButtonVisible(!text.isEmpty()); });
  setOptionButton(makeFieldButton(this, QStringLiteral("searchOptionButton"), tr("Search Options")));
  applyIcons();
}

VTMSearchField::~VTMSearchField() = default;

void VTMSearchField::setOptionButton(QToolButton* button) {
  optionButton_ = button;
  if (!optionButton_) return;
  if (optionButton_->parentWidget() != this) optionButton_->setParent(this);
  optionButton_->setVisible(clearButton_ && clearButton_->isVisible());
  layoutButtons();
}

void VTMSearchField::setCancelButtonVisible(bool visible) {
  if (optionButton_) optionButton_->setVisible(visible);
  clearButton_->setVisible(visible);
  layoutButtons();
}

void VTMSearchField::layoutButtons() {
  // Places run from the right edge inwards. In a field 200 wide and 28 high, y is 4, the options
  // button stands at x 176 and the clear button at 154, and 44 pixels are reserved; without an
  // options button the clear button takes 176 and 22 are reserved.
  const int y = (height() - kButtonSide) / 2;
  int right = width() - 4;
  int reserved = 0;
  if (optionButton_) {
    right -= kButtonSide;
    optionButton_->move(right, y);
    right -= kButtonGap;
    reserved += kButtonSide + kButtonGap;
  }
  right -= kButtonSide;
  clearButton_->move(right, y);
  reserved += kButtonSide + kButtonGap;
  // The text stops short of both buttons, whether they show or not (no jump when they appear).
  setTextMargins(0, 0, reserved, 0);
}

void VTMSearchField::applyIcons() {
  const QColor color = palette().color(QPalette::PlaceholderText);
  searchIcon_->setIcon(VTMWindowIconImage(VTMWindowIcon::Search, color));
  clearButton_->setIcon(VTMWindowIconImage(VTMWindowIcon::Clear, color));
  if (optionButton_) optionButton_->setIcon(VTMWindowIconImage(VTMWindowIcon::Options, palette().color(QPalette::Text)));
}

void VTMSearchField::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  layoutButtons();
}

void VTMSearchField::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyIcons();
}
