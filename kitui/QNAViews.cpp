/*
 * Extends stock Qt widgets with custom fills, window dragging, click counting, title colours and
 * delegated table events. Optional looks are stored as set, and the "effective" methods settle
 * them against a fallback at the moment of painting. The plain view's three mouse handlers share a
 * click count, a timer and a flag, so they must be changed together. The table view first asks its
 * delegate whether it implements an operation, and where the answer is no it leaves right clicks
 * and the delete keys to QTableView. The delegate is held as a bare pointer.
 */
#include "kitui/QNAViews.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWindow>

#include <algorithm>

#include "kitui/QNAppKitAdditions.h"

// ---- QNAView ----

QNAView::QNAView(QWidget* parent) : QWidget(parent) {}

void QNAView::setBackgroundColor(std::optional<QColor> color) {
  backgroundColor_ = std::move(color);
  update();
}

void QNAView::setDarkModeBackgroundColor(std::optional<QColor> color) {
  darkModeBackgroundColor_ = std::move(color);
  update();
}

void QNAView::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  update();
}

// In dark mode the dark colour comes first, then the normal one if sharing is on, else none.
// Outside dark mode the dark colour is never used.
std::optional<QColor> QNAView::effectiveBackgroundColor() const {
  if (inDarkMode(this)) {
    if (darkModeBackgroundColor_) return darkModeBackgroundColor_;
    if (useSameColorForDarkMode_) return backgroundColor_;
    return std::nullopt;
  }
  return backgroundColor_;
}

void QNAView::mousePressEvent(QMouseEvent* event) {
  // Clicks are counted here: a press within the double-click interval of the previous one adds to the count.
  if (afterDoubleClick_)
    ;  // the same click the double-click event already counted
  else if (lastPress_.isValid() && lastPress_.elapsed() <= QApplication::doubleClickInterval())
    ++clickCount_;
  else
    clickCount_ = 1;
  // Restarting on each press measures the interval from the latest press, so three quick clicks
  // count 1, 2, 3.
  lastPress_.start();
  if (mouseDownCanMoveWindow_ && event->button() == Qt::LeftButton) {
    // The window handle is null until the native window exists. The move itself is carried out by
    // the window system.
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
  }
  event->accept();  // never handed on
}

void QNAView::mouseDoubleClickEvent(QMouseEvent* event) {
  // The toolkit reports the second click as a press and then as a double click, or only as the latter.
  clickCount_ = std::max(clickCount_, 2);
  // Until the release clears this flag, a press belonging to the same click is not counted a
  // second time.
  afterDoubleClick_ = true;
  lastPress_.start();
  event->accept();
}

void QNAView::mouseReleaseEvent(QMouseEvent* event) {
  afterDoubleClick_ = false;
  // The action runs on the release of the second click. A quick third click raises the count to 3,
  // so it does not fire the action again.
  if (clickCount_ == 2 && doubleClickAction_) doubleClickAction_(event, this);
  event->accept();
}

void QNAView::paintEvent(QPaintEvent*) {
  const auto color = effectiveBackgroundColor();
  if (!color) return;
  QPainter painter(this);
  // Smoothing is needed just for the curved corners; a plain rectangle fills whole pixels without
  // it.
  painter.setRenderHint(QPainter::Antialiasing, cornerRadius_ > 0);
  if (cornerRadius_ > 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.fillPath(path, *color);
  } else {
    painter.fillRect(rect(), *color);
  }
}

void QNAView::changeEvent(QEvent* event) {
  // Whether dark mode is on is worked out from the palette, so a palette change can switch the
  // background colour.
  if (event->type() == QEvent::PaletteChange) update();
  QWidget::changeEvent(event);
}

// ---- QNALabel ----

QNALabel::QNALabel(QWidget* parent) : QLabel(parent) {}

void QNALabel::setUserInteractionDisabled(bool disabled) {
  userInteractionDisabled_ = disabled;
  // With this attribute Qt delivers mouse events to whatever lies beneath, as if the label were
  // not there.
  setAttribute(Qt::WA_TransparentForMouseEvents, disabled);
}

void QNALabel::setHighlighted(bool highlighted) {
  // A call with false is dropped too, so a label highlighted before interaction was disabled keeps
  // its look.
  if (userInteractionDisabled_) return;
  highlighted_ = highlighted;
  // Palette roles rather than fixed colours let the highlight follow the theme. The background
  // role shows only because auto-fill is switched on with it.
  setForegroundRole(highlighted ? QPalette::HighlightedText : QPalette::WindowText);
  setBackgroundRole(highlighted ? QPalette::Highlight : QPalette::Window);
  setAutoFillBackground(highlighted);
}

// ---- QNAImageView ----

QNAImageView::QNAImageView(QWidget* parent) : QLabel(parent) {}

void QNAImageView::setUserInteractionDisabled(bool disabled) {
  userInteractionDisabled_ = disabled;
  setAttribute(Qt::WA_TransparentForMouseEvents, disabled);
}

// A left press used for dragging ends here; any other goes to QLabel, which may pass it to the
// parent.
void QNAImageView::mousePressEvent(QMouseEvent* event) {
  if (mouseDownCanMoveWindow_ && event->button() == Qt::LeftButton) {
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

// ---- QNALineView ----

QNALineView::QNALineView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

QColor QNALineView::effectiveLineColor() const {
  if (lineColor_) return *lineColor_;
  // The desktop's separator colour: the palette's mid tone.
  return palette().color(QPalette::Mid);
}

// Zero stands for "not set". On a screen with a pixel ratio of 2 the fallback is 0.5.
double QNALineView::effectiveLineWidth() const {
  if (lineWidth_ != 0) return lineWidth_;
  return 1.0 / devicePixelRatioF();  // one device pixel
}

// Turns text such as "4, 2" into 4 and 2. Blank parts are skipped, and a part that is not a number
// becomes 0.
QList<qreal> QNALineView::dashLengths() const {
  QList<qreal> lengths;
  if (!lineDashPattern_) return lengths;
  for (const QString& part : lineDashPattern_->split(',', Qt::SkipEmptyParts)) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) lengths.append(trimmed.toDouble());
  }
  return lengths;
}

QLineF QNALineView::line() const {
  const QRectF bounds = rect();
  // A 200 by 1 view gives a line from (0, 0.5) to (200, 0.5). A square one gets the vertical line.
  if (bounds.width() > bounds.height())
    return QLineF(0, bounds.height() / 2, bounds.width(), bounds.height() / 2);
  return QLineF(bounds.width() / 2, 0, bounds.width() / 2, bounds.height());
}

void QNALineView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QPen pen(effectiveLineColor());
  const double width = effectiveLineWidth();
  pen.setWidthF(width);
  // The default square cap would lengthen the line and every dash by half a pen width at each end.
  pen.setCapStyle(Qt::FlatCap);
  const QList<qreal> dashes = dashLengths();
  if (!dashes.isEmpty() && width > 0) {
    // Qt measures dashes in pen widths.
    QList<qreal> scaled;
    // With a width of 0.5, "4,2" becomes 8 and 4, and a lone "4" becomes 8 and then, after the
    // padding below, 8 and 8. The guard above keeps a width of zero or less out of this division.
    for (qreal d : dashes) scaled.append(d / width);
    if (scaled.size() % 2) scaled.append(scaled.back());  // Qt wants dash and gap pairs
    pen.setDashPattern(scaled);
    pen.setDashOffset(lineDashPhase_ / width);
  }
  painter.setPen(pen);
  painter.drawLine(line());
}

// ---- QNAButtonCell ----

QNAButtonCell::QNAButtonCell(QWidget* parent) : QPushButton(parent) {}

void QNAButtonCell::setTitleColor(std::optional<QColor> color) {
  titleColor_ = std::move(color);
  update();
}

void QNAButtonCell::setDisabledTitleColor(std::optional<QColor> color) {
  disabledTitleColor_ = std::move(color);
  update();
}

// There is no fallback between the two: a disabled button without a disabled colour is drawn in
// the style's own, even if a title colour is set.
std::optional<QColor> QNAButtonCell::effectiveTitleColor() const {
  return isEnabled() ? titleColor_ : disabledTitleColor_;
}

void QNAButtonCell::paintEvent(QPaintEvent* event) {
  const auto color = effectiveTitleColor();
  if (!color) {
    QPushButton::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // The option holds a copy of the palette, so the colour applies to this paint and the button's
  // own palette stays unchanged.
  option.palette.setColor(QPalette::ButtonText, *color);
  option.palette.setColor(QPalette::Disabled, QPalette::ButtonText, *color);
  painter.drawControl(QStyle::CE_PushButton, option);
}

// ---- QNATableView ----

QNATableView::QNATableView(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
}

// The selection model is null until the table has a model. selectedRows() lists only rows selected
// in full, which the row selection set in the constructor provides.
int QNATableView::selectedRow() const {
  if (!selectionModel()) return -1;
  const auto rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void QNATableView::contextMenuEvent(QContextMenuEvent* event) {
  if (!delegate_) return;
  // This is -1 below the last row, and the delegate gets that value as it is.
  const int row = rowAt(event->pos().y());
  const auto menu = delegate_->rightClickContextMenuForRow(this, row);
  // No answer and a null menu both show nothing. popup() returns at once, so the menu has to
  // outlive this call; the table does not take it over.
  if (menu && *menu) (*menu)->popup(event->globalPos());
  event->accept();
}

void QNATableView::mousePressEvent(QMouseEvent* event) {
  // The right button is the delegate's when it handles right clicks: the press selects nothing by itself.
  if (event->button() == Qt::RightButton && delegate_ && delegate_->implementsDidRightClick()) {
    event->accept();
    return;
  }
  QTableView::mousePressEvent(event);
}

void QNATableView::mouseReleaseEvent(QMouseEvent* event) {
  // This must mirror the test in mousePressEvent, so that a press and its release go to the same
  // handler.
  if (event->button() != Qt::RightButton || !delegate_ || !delegate_->implementsDidRightClick()) {
    QTableView::mouseReleaseEvent(event);
    return;
  }
  event->accept();
  const int row = rowAt(event->position().toPoint().y());
  if (row < 0) return;
  // A refusal here withholds the right-click notice as well as the selection.
  if (delegate_->implementsShouldSelectRow() && !delegate_->shouldSelectRow(this, row)) return;
  // Selecting comes first so that the delegate can already read the new selection when it is told.
  selectRow(row);
  delegate_->didRightClickWithEvent(this, event, row);
}

void QNATableView::keyPressEvent(QKeyEvent* event) {
  if (delegate_ && delegate_->implementsDidPressDeleteKey()) {
    const int key = event->key();
    // Both keys count as delete, whatever modifiers are held. With nothing selected the delegate
    // is still called, with row -1.
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
      delegate_->didPressDeleteKeyWithEvent(this, event, selectedRow());
      event->accept();
      return;
    }
  }
  QTableView::keyPressEvent(event);
}
