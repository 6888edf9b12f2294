#include "mainwindow/fields/VTMFieldButtons.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QFontMetricsF>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <functional>
#include <tuple>

#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"

QString VTMLocalizedString(const char* english) { return QCoreApplication::translate("LocalizedString", english); }

// The images live in the library's resource file, which a static library must register itself.
static void initFieldResources() { Q_INIT_RESOURCE(fields); }

static QString fieldImagePath(const QString& name) {
  static const bool registered = (initFieldResources(), true);
  (void)registered;
  return QStringLiteral(":/fields/%1.svg").arg(name);
}

bool VTMHasFieldImage(const QString& name) { return QFile::exists(fieldImagePath(name)); }

QIcon VTMFieldImage(const QString& name, const QWidget* view) {
  // One icon per image and appearance (main thread only): the icon keeps the pixmaps it rendered, and a button
  // given the same icon again finds them.
  static QHash<QString, QIcon> icons;
  const bool dark = view ? inDarkMode(view) : QNIsCurrentAppearanceDark();
  const QString key = (dark ? QStringLiteral("dark/") : QStringLiteral("light/")) + name;
  if (const auto found = icons.constFind(key); found != icons.constEnd()) return *found;
  QIcon icon;
  const QString darkName = name + QStringLiteral("-dark");
  if (dark && VTMHasFieldImage(darkName))
    icon = QNACachedIcon(fieldImagePath(darkName));
  else if (VTMHasFieldImage(name))
    icon = QNACachedIcon(fieldImagePath(name));
  icons.insert(key, icon);
  return icon;
}

namespace {

// The last pointer position any mouse event of the application reported, shared by every strip (the window's
// current pointer location for a strip that recomputes its region without an event of its own).
std::optional<QPointF>& lastPointerPosition() {
  static std::optional<QPointF> position;
  return position;
}


}  // namespace

// ---- VTMListCellViewSegmentedButton ----

VTMListCellViewSegmentedButton::VTMListCellViewSegmentedButton(QWidget* valueView)
    : QWidget(valueView->parentWidget()), valueView_(valueView) {
  setObjectName(QStringLiteral("segmentedButton"));
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  setMouseTracking(true);
  valueView->setMouseTracking(true);
  valueView->installEventFilter(this);
  qApp->installEventFilter(this);
  setAccessibleName(VTMLocalizedString("Copy"));
}

VTMListCellViewSegmentedButton::~VTMListCellViewSegmentedButton() {
  if (qApp) qApp->removeEventFilter(this);
}

VTMListCellViewSegmentedButton* VTMListCellViewSegmentedButton::addSegmentedButtonTo(QWidget* valueView,
                                                                                     const QStringList& titles) {
  if (!valueView || !valueView->parentWidget()) return nullptr;
  auto* strip = new VTMListCellViewSegmentedButton(valueView);
  strip->setGeometry(0, 0, 100, 20);
  strip->setButtonTitles(titles);
  strip->lower();  // the value is drawn on top of the strip
  strip->show();
  return strip;
}

QFont VTMListCellViewSegmentedButton::font() {
  QFont font = QApplication::font();
  font.setPixelSize(12);
  return font;
}

const std::vector<double>& VTMListCellViewSegmentedButton::titleWidths() const {
  const QFont applicationFont = QApplication::font();
  if (measuredFont_ != applicationFont) {
    widthByTitle_.clear();
    measuredTitles_.clear();
    measuredFont_ = applicationFont;
  }
  if (measuredTitles_ == buttonTitles_ && titleWidths_.size() == static_cast<std::size_t>(buttonTitles_.size()))
    return titleWidths_;
  std::optional<QFontMetricsF> metrics;
  titleWidths_.clear();
  for (const QString& title : buttonTitles_) {
    auto known = widthByTitle_.constFind(title);
    if (known == widthByTitle_.constEnd()) {
      if (!metrics) metrics.emplace(font());
      known = widthByTitle_.insert(title, metrics->horizontalAdvance(title));
    }
    titleWidths_.push_back(*known);
  }
  measuredTitles_ = buttonTitles_;
  return titleWidths_;
}

double VTMListCellViewSegmentedButton::buttonPartWidth() const {
  double width = 0;
  for (const double titleWidth : titleWidths()) width += titleWidth + 16;
  return std::ceil(width);
}

void VTMListCellViewSegmentedButton::setButtonTitles(const QStringList& titles) {
  // The strip follows its value view's geometry by itself: the same titles change nothing (a reused row sets
  // its titles again).
  if (titles == buttonTitles_ && !regionXOffset_.empty()) return;
  buttonTitles_ = titles;
  setAccessibleName(titles.join(QLatin1Char(' ')));
  computeOffsets();
  place();
  if (parentWidget()) parentWidget()->updateGeometry();
  update();
}

void VTMListCellViewSegmentedButton::place() {
  if (!valueView_) return;
  const QRect value = valueView_->geometry();
  const int extension = static_cast<int>(std::ceil(trailingExtension()));
  setGeometry(value.x() - 5, value.y() - 1, value.width() + 5 + extension, value.height() + 3);
  const bool shown = !suppressed_ && valueView_->isVisibleTo(parentWidget());
  if (shown || !visibilityHeld_) setVisible(shown);
  computeOffsets();
}

void VTMListCellViewSegmentedButton::computeOffsets() {
  double x = width() - buttonPartWidth();
  regionXOffset_.clear();
  for (const double titleWidth : titleWidths()) {
    regionXOffset_.push_back(x);
    x += titleWidth + 16;
  }
}

void VTMListCellViewSegmentedButton::setSuppressed(bool suppressed) {
  const bool changed = suppressed != suppressed_;
  suppressed_ = suppressed;
  if (suppressed && inside_) enterOrLeave(false);
  // Moves, resizes and the value view's showing and hiding place the strip already.
  if (changed) place();
}

void VTMListCellViewSegmentedButton::setVisibilityHeld(bool held) {
  if (held == visibilityHeld_) return;
  visibilityHeld_ = held;
  if (held) return;
  const bool wasShown = isVisible();
  place();
  // Not shown anew, so Qt sends no enter event for a pointer resting over it.
  if (wasShown && isVisible()) recomputeRegionSoon();
}

void VTMListCellViewSegmentedButton::recomputeRegionSoon() {
  QPointer<VTMListCellViewSegmentedButton> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->recomputeRegion();
  });
}

int VTMListCellViewSegmentedButton::mouseRegionWithPoint(const QPointF& point) const {
  if (!QRectF(rect()).contains(point)) return -1;
  for (int i = static_cast<int>(regionXOffset_.size()) - 1; i >= 0; --i)
    if (regionXOffset_[static_cast<std::size_t>(i)] <= point.x()) return i + 1;
  return 0;
}

void VTMListCellViewSegmentedButton::setRegion(int region) {
  if (region == mouseRegion_) return;
  mouseRegion_ = region;
  update();
}

// The window system's answer to where the pointer is, kept for the rest of this turn of the event loop: the
// strips that look again in one turn (a pane that takes a record, a scroll) ask the display once between
// them, not once each (a round trip each). A mouse event drops it, and so does the next turn.
static std::optional<QPointF>& pointerAnswerThisTurn() {
  static std::optional<QPointF> answer;
  return answer;
}

static std::function<QPoint()>& pointerQuery() {
  static std::function<QPoint()> query;
  return query;
}

static QPointF askWhereThePointerIs() {
  std::optional<QPointF>& answer = pointerAnswerThisTurn();
  if (answer) return *answer;
  answer = QPointF(pointerQuery() ? pointerQuery()() : QCursor::pos());
  QTimer::singleShot(0, qApp, [] { pointerAnswerThisTurn().reset(); });
  return *answer;
}

// Where the pointer is now: the window system's answer where it tracks the pointer, else the last position a
// mouse event reported (the offscreen platform tracks none).
static QPointF currentPointerPosition() {
  static const bool tracked = QGuiApplication::platformName() != QLatin1String("offscreen");
  if (tracked || pointerQuery() || !lastPointerPosition()) return askWhereThePointerIs();
  return *lastPointerPosition();
}

void VTMListCellViewSegmentedButton::setPointerQueryForTesting(std::function<QPoint()> query) {
  pointerQuery() = std::move(query);
  pointerAnswerThisTurn().reset();
}

void VTMListCellViewSegmentedButton::recomputeRegion() {
  // A hidden strip has no region: the window system is not asked where the pointer is (a round trip).
  if (!isVisible()) return;
  const QPointF global = currentPointerPosition();
  const int region = mouseRegionWithPoint(mapFromGlobal(global));
  if (region < 0) {
    if (inside_) enterOrLeave(false);
    return;
  }
  if (!inside_) {
    enterOrLeave(true);
    return;
  }
  setRegion(region);
}

void VTMListCellViewSegmentedButton::enterOrLeave(bool entered) {
  if (entered) {
    inside_ = true;
    const QPointF global = lastPointerPosition().value_or(QPointF(QCursor::pos()));
    setRegion(std::max(0, mouseRegionWithPoint(mapFromGlobal(global))));
    if (delegate_) delegate_->segmentedButtonWillChangeStateTo(this, true);
  } else {
    inside_ = false;
    mouseDown_ = false;
    mouseRegion_ = -1;
    update();
    if (delegate_) delegate_->segmentedButtonWillChangeStateTo(this, false);
  }
}

void VTMListCellViewSegmentedButton::handleRelease(const QPointF& global) {
  const bool wasDown = mouseDown_;
  const bool dragged = dragging_;
  mouseDown_ = false;
  dragging_ = false;
  const int region = mouseRegionWithPoint(mapFromGlobal(global));
  if (region >= 0) setRegion(region);
  update();
  if (!wasDown || !delegate_) return;
  if (region >= 1)
    delegate_->segmentedButtonDidClickButtonAtIndex(this, region - 1);
  else if (region == 0 && !dragged)
    delegate_->segmentedButtonDidClickButtonAtIndex(this, 0);
}

bool VTMListCellViewSegmentedButton::eventFilter(QObject* watched, QEvent* event) {
  if (watched == valueView_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        place();
        break;
      case QEvent::Enter:
        lastPointerPosition() = static_cast<QEnterEvent*>(event)->globalPosition();
        if (!inside_) enterOrLeave(true);
        break;
      default:
        break;
    }
  }
  if (watched == this && event->type() == QEvent::Enter) {
    lastPointerPosition() = static_cast<QEnterEvent*>(event)->globalPosition();
    if (!inside_) enterOrLeave(true);
  }
  if ((watched == this || watched == valueView_) && event->type() == QEvent::Leave && inside_) {
    // The pointer may have gone from the value to the strip's own part; only a place outside the strip leaves.
    const QPointF global = QPointF(QCursor::pos());
    if (!QRectF(rect()).contains(mapFromGlobal(global)) || !lastPointerPosition() ||
        !QRectF(rect()).contains(mapFromGlobal(*lastPointerPosition())))
      enterOrLeave(false);
  }
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:  // a second click soon after the first comes as this, not as a press
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const SeenEvent seen{static_cast<int>(event->type()), static_cast<unsigned long>(mouse->timestamp()),
                           mouse->globalPosition()};
      lastPointerPosition() = mouse->globalPosition();
      pointerAnswerThisTurn().reset();  // the pointer may have moved since the display was asked
      // One mouse event reaches an application filter several times: first as the window system's event to the
      // window (a QWindow, not a widget, on a real display), then as the widget's own event and once more for
      // each parent it propagates to. Only the deliveries to widgets of this strip's window count, and of
      // those the first: remembering the window's copy would make the widget's copy look like a repeat.
      if (!isVisible() || !window() || !watched->isWidgetType() ||
          static_cast<QWidget*>(watched)->window() != window())
        break;
      if (seen == lastSeen_) break;
      lastSeen_ = seen;
      const QPointF local = mapFromGlobal(mouse->globalPosition());
      const bool insideBounds = QRectF(rect()).contains(local);
      if (event->type() == QEvent::MouseMove) {
        if (mouseDown_ && (mouse->buttons() & Qt::LeftButton)) dragging_ = true;
        if (insideBounds) {
          if (!inside_)
            enterOrLeave(true);
          else
            setRegion(mouseRegionWithPoint(local));
        } else if (inside_ && !mouseDown_) {
          enterOrLeave(false);
        }
      } else if (insideBounds && mouse->button() == Qt::LeftButton) {
        if (event->type() != QEvent::MouseButtonRelease) {
          if (!inside_) enterOrLeave(true);
          mouseDown_ = true;
          setRegion(mouseRegionWithPoint(local));
          update();
        } else {
          handleRelease(mouse->globalPosition());
        }
      } else if (event->type() == QEvent::MouseButtonRelease) {
        mouseDown_ = false;
        dragging_ = false;
      }
      break;
    }
    case QEvent::Move:
    case QEvent::Wheel:
      // A scroll moves the rows under a resting pointer: look again once the move is done.
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isAncestorOf(this)) recomputeRegionSoon();
      break;
    default:
      break;
  }
  return false;
}

void VTMListCellViewSegmentedButton::mousePressEvent(QMouseEvent* event) { event->accept(); }
void VTMListCellViewSegmentedButton::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void VTMListCellViewSegmentedButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawStrip(painter);
}

void VTMListCellViewSegmentedButton::drawStrip(QPainter& painter) {
  if (mouseRegion_ == -1) return;
  const bool dark = inDarkMode(this);
  const double W = width(), H = height();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, W, H), 6, 6);
  painter.setClipPath(clip);
  const double part = buttonPartWidth();
  const double start = W - part;
  painter.fillRect(QRectF(0, 0, start, H), QN_colorWithCode(dark ? 0xff474747 : 0xffeeeeee));
  painter.fillRect(QRectF(start, 0, part, H), QN_colorWithCode(dark ? 0xff6c6c6c : 0xffb2b2b2));
  painter.setFont(font());
  const QFontMetricsF metrics(font());
  double x = start;
  std::vector<double> offsets;
  for (int i = 0; i < buttonTitles_.size(); ++i) {
    offsets.push_back(x);
    const double titleWidth = metrics.horizontalAdvance(buttonTitles_[i]);
    QColor color = dark ? QN_colorWithCode(0xffc2c2c2) : QColor(Qt::white);
    const bool pressed = mouseDown_ && (mouseRegion_ - 1 == i || (mouseRegion_ == 0 && i == 0));
    if (pressed) {
      painter.fillRect(QRectF(x, 0, titleWidth + 16, H), QN_colorWithCode(dark ? 0xff7a7a7a : 0xff797979));
      color = Qt::white;
    }
    painter.setPen(color);
    painter.drawText(QRectF(x + 8, 0, titleWidth + 1, H), Qt::AlignVCenter | Qt::AlignLeft, buttonTitles_[i]);
    x += titleWidth + 16;
    if (i + 1 < buttonTitles_.size()) {
      painter.setPen(QPen(dark ? QN_colorWithCode(0xff474747) : QColor(Qt::white), 1));
      painter.drawLine(QPointF(x, 0), QPointF(x, H));
    }
  }
  regionXOffset_ = offsets;
}

// ---- VTMRoundButton ----

VTMRoundButton::VTMRoundButton(QWidget* parent)
    : QPushButton(parent),
      textColor_(VTM_tintColor()),
      backgroundColor_(QN_colorWithCode(0xfff0f0f7)),
      darkBackgroundColor_(QApplication::palette().color(QPalette::Button)) {}

void VTMRoundButton::awakeFromNib() {
  if (textColorString_)
    if (auto color = VTM_colorWithString(*textColorString_, this)) textColor_ = *color;
  if (backgroundColorString_)
    if (auto color = VTM_colorWithString(*backgroundColorString_, this)) backgroundColor_ = *color;
  update();
}

void VTMRoundButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
  painter.fillPath(shape, inDarkMode(this) ? darkBackgroundColor_ : backgroundColor_);
  if (!icon().isNull()) {
    const QSize size = iconSize();
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    icon().paint(&painter, target);
  } else {
    painter.setPen(textColor_);
    painter.setFont(QPushButton::font());
    const QSizeF textSize = QFontMetricsF(QPushButton::font()).size(Qt::TextSingleLine, text());
    QRectF box(QPointF((width() - textSize.width()) / 2, (height() - textSize.height()) / 2), textSize);
    box = QRectF(std::round(box.x()), std::round(box.y()) - 1, std::ceil(box.width()), std::ceil(box.height()));
    painter.drawText(box, Qt::AlignLeft | Qt::AlignTop, text());
  }
  if (isDown()) painter.fillPath(shape, QColor(0, 0, 0, static_cast<int>(255 * 0.15)));
}

// ---- VTMButton ----

VTMButton::VTMButton(QWidget* parent) : QPushButton(parent) {}

void VTMButton::awakeFromNib() {
  QColor color = palette().color(QPalette::ButtonText);
  if (textColorString_)
    if (auto named = VTM_colorWithString(*textColorString_, this)) color = *named;
  if (avoidLabelColor_) color = copyWithSRGBColorSpace(color);
  titleColor_ = color;
  QPalette p = palette();
  p.setColor(QPalette::ButtonText, color);
  setPalette(p);
}

// ---- VTMHoverButton ----

VTMHoverButton::VTMHoverButton(QWidget* parent) : QPushButton(parent) {
  setAttribute(Qt::WA_Hover);
  setFlat(true);
}

void VTMHoverButton::enterEvent(QEnterEvent*) {
  mouseEntered_ = true;
  update();
}

void VTMHoverButton::leaveEvent(QEvent*) {
  mouseEntered_ = false;
  update();
}

void VTMHoverButton::mousePressEvent(QMouseEvent* event) {
  mouseDown_ = true;
  update();
  event->accept();
}

void VTMHoverButton::mouseReleaseEvent(QMouseEvent* event) {
  mouseDown_ = false;
  update();
  event->accept();
  if (rect().contains(event->position().toPoint())) Q_EMIT clicked(false);
}

void VTMHoverButton::paintEvent(QPaintEvent*) {
  if (!mouseEntered_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(5, 5, -5, -5), 10, 10);
  painter.fillPath(path, QColor(0, 0, 0, static_cast<int>(255 * (mouseDown_ ? 0.4 : 0.1))));
  painter.setPen(QPen(Qt::white, 3));
  painter.drawPath(path);
}

// ---- VTMMainAddButtonCell ----

void VTMMainAddButtonCell::drawBezelWithFrame(QPainter& painter, const QRectF& frame, const QWidget* view,
                                              bool highlighted) {
  const bool dark = inDarkMode(view);
  const double scale = view && view->screen() ? view->screen()->devicePixelRatio() : 1.0;
  QPainterPath path;
  path.addRoundedRect(frame.adjusted(1, 1, -1, -1), 4, 4);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The catalogue colour "Border".
  const QColor border = dark ? QColor(255, 255, 255, 60) : QColor(0, 0, 0, 50);
  painter.setPen(QPen(border, 1.0 / scale));
  painter.drawPath(path);
  if (highlighted) painter.fillPath(path, dark ? QColor(255, 255, 255, 51) : QColor(0, 0, 0, 51));
  painter.restore();
}

VTMMainAddButton::VTMMainAddButton(QWidget* parent) : QPushButton(parent) { setFlat(true); }

void VTMMainAddButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  VTMMainAddButtonCell::drawBezelWithFrame(painter, QRectF(rect()), this, isDown());
}
