/*
 * Free helper functions for widgets, screens, colours, images and paths. Two things outlast a
 * call: a number tag stored as a property on a widget, and a process-wide icon cache. The tag ties
 * the widget helpers together, since the range and list versions of the disabling functions read
 * it to pick their targets. All of those versions end in one recursive walk that takes a filter.
 * The geometry helpers use Qt's coordinates, in which y grows downwards.
 */
#include "kitui/QNAppKitAdditions.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
constexpr const char* kTagProperty = "tag";

// An unset text counts as empty. Equal text is not assigned again, because setting a line edit's
// text would move its cursor to the end and drop its selection and undo history.
template <typename W>
void assignIfDifferent(W* widget, const std::optional<QString>& text) {
  const QString value = text.value_or(QString());
  if (widget->text() != value) widget->setText(value);
}
}  // namespace

QString text(const QLabel* label) { return label->text(); }
void setText(QLabel* label, const std::optional<QString>& text) { assignIfDifferent(label, text); }
QString text(const QLineEdit* field) { return field->text(); }
void setText(QLineEdit* field, const std::optional<QString>& text) { assignIfDifferent(field, text); }
QString text(const QPlainTextEdit* view) { return view->toPlainText(); }
void setText(QPlainTextEdit* view, const std::optional<QString>& text) {
  const QString value = text.value_or(QString());
  // Compared first for the same reason: setPlainText() resets the cursor and the undo history.
  if (view->toPlainText() != value) view->setPlainText(value);
}

// Qt ignores this on a button that is not checkable.
void setSelected(QAbstractButton* button, bool selected) { button->setChecked(selected); }
bool selected(const QAbstractButton* button) { return button->isChecked(); }

void QNSetTag(QWidget* view, long tag) { view->setProperty(kTagProperty, QVariant::fromValue<qlonglong>(tag)); }
// A widget that was never tagged has no such property and reads as 0, so it can't be told apart
// from one tagged 0.
long QNTag(const QWidget* view) { return static_cast<long>(view->property(kTagProperty).toLongLong()); }

// Works on a list taken beforehand, because each deletion changes the view's own list of children.
// The children die at once with everything inside them, so no pointer to them may be used
// afterwards.
void QN_removeAllSubviews(QWidget* view) {
  const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) delete child;
}

void setNewSizeByFixingLeftTop(QWidget* window, const QSize& size) {
  const QPoint topLeft = window->geometry().topLeft();
  window->resize(size);
  // geometry() leaves out the window frame while move() and pos() include it, so only the
  // difference is applied. If resizing shifted the corner up by 10, the window moves down by 10.
  window->move(window->pos() + (topLeft - window->geometry().topLeft()));
}

bool QN_becomeFirstResponder(QWidget* view) {
  view->setFocus(Qt::OtherFocusReason);
  // Asks for the focus widget within the window, so this can be true while another window is
  // active. It is false when the view did not take the focus.
  return view->window()->focusWidget() == view;
}

QFont italicSystemFontOfSize(double size) {
  QFont font = QApplication::font();
  font.setPointSizeF(size);
  font.setItalic(true);
  return font;
}

// The result is null when the pointer lies on no screen, so callers must check it.
QScreen* currentScreenForMouseLocation() {
  const QPoint mouse = QCursor::pos();
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->geometry().contains(mouse)) return screen;
  return nullptr;
}

QPointF convertPointToScreenCoordinates(const QScreen* screen, const QPointF& point) {
  const QRectF frame = screen->geometry();
  // While x and the screen's left edge have the same sign, this is their distance: 2000 on a
  // screen starting at 1920 gives 80, and -1900 on one starting at -1920 gives 20.
  return QPointF(static_cast<float>(std::abs(std::abs(frame.x()) - std::abs(point.x()))),
                 static_cast<float>(point.y() - frame.y()));
}

// On a screen 1080 high, y 100 becomes 980, and flipping again restores it. The screen's own
// offset is not used, so y has to be relative to its top.
QPointF flipPoint(const QScreen* screen, const QPointF& point) {
  return QPointF(point.x(), screen->geometry().height() - point.y());
}

// Lightness runs from 0 to 255, so the lower half counts as dark. This reads the view's palette,
// which may differ from the application's used below.
bool inDarkMode(const QWidget* view) { return view->palette().color(QPalette::Window).lightness() < 128; }

bool QNIsCurrentAppearanceDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

QIcon QNACachedIcon(const QString& path) {
  Q_ASSERT(QThread::currentThread() == qApp->thread());
  // The table has no lock, hence the main-thread check above. Entries are never dropped, so a file
  // changed later under the same path may keep its old icon.
  static QHash<QString, QIcon> icons;
  if (const auto found = icons.constFind(path); found != icons.constEnd()) return *found;
  return *icons.insert(path, QIcon(path));
}

void disableSubviews(QWidget* view, bool disable, const QNAViewFilter& filter) {
  const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    // Descends before the filter is asked, so a rejected widget's children are still reached. The
    // view passed in is not switched itself. Qt remembers an explicit disable on each child, so
    // enabling just the parent later would not bring the children back.
    disableSubviews(child, disable, filter);
    if (!filter || filter(child)) child->setEnabled(!disable);
  }
}

void disableSubviews(QWidget* view, bool disable) { disableSubviews(view, disable, QNAViewFilter()); }

void disableSubviews(QWidget* view, bool disable, unsigned long location, unsigned long length) {
  disableSubviews(view, disable, [location, length](QWidget* w) {
    const auto tag = static_cast<unsigned long>(QNTag(w));
    // Location 10 with length 3 matches tags 10, 11 and 12. Subtracting after the first test
    // avoids the overflow that location + length could cause.
    return tag >= location && tag - location < length;
  });
}

void disableSubviewsStartTag(QWidget* view, bool disable, long start, long end) {
  // The end tag is included: 5 to 7 gives a length of 3. The end is expected not to lie before the
  // start.
  disableSubviews(view, disable, static_cast<unsigned long>(start), static_cast<unsigned long>(end - start + 1));
}

void disableSubviewsWithTags(QWidget* view, bool disable, const std::vector<long>& tags) {
  disableSubviews(view, disable,
                  [&tags](QWidget* w) { return std::find(tags.begin(), tags.end(), QNTag(w)) != tags.end(); });
}

// Reads the low 32 bits as alpha, red, green and blue, highest byte first. 0x80FF0000 is red at
// about half opacity, while 0xFF0000 has alpha 0 and is fully transparent.
QColor QN_colorWithCode(std::uint64_t code) {
  auto byte = [code](int shift) { return static_cast<float>((code >> shift) & 0xFF) / 255.0f; };
  return QColor::fromRgbF(byte(16), byte(8), byte(0), byte(24));
}

// Red 1, green 0 and blue 0.25 become 0, 1 and 0.75; the opacity is kept.
QColor QN_inverseColor(const QColor& color) {
  const QColor rgb = color.toRgb();
  return QColor::fromRgbF(1.0f - rgb.redF(), 1.0f - rgb.greenF(), 1.0f - rgb.blueF(), rgb.alphaF());
}

QImage QN_imageWithMaskColor(const QImage& image, const QColor& color) {
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, which would show through wherever the image is
  // transparent.
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.drawImage(0, 0, image);
  // This mode paints over the image but keeps the image's own alpha, so the colour fills its shape
  // and leaves the transparent parts clear.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(out.rect(), color);
  painter.end();
  return out;
}

// A 20 by 10 size in a 100 by 50 rectangle at the origin lands at 40, 20. A larger size sticks out
// evenly on both sides.
QRectF QNRectCenteredWithSize(const QRectF& rect, const QSizeF& size) {
  return QRectF(rect.x() + (rect.width() - size.width()) / 2, rect.y() + (rect.height() - size.height()) / 2,
                size.width(), size.height());
}

// A size that already fits is centred and never enlarged. Otherwise its longer side decides which
// side of the rectangle is filled: 200 by 100 in a 100 by 100 square becomes 100 by 50 at y 25.
QRectF QNRectFitSizeInRect(const QRectF& rect, const QSizeF& size) {
  if (size.width() <= rect.width() && size.height() <= rect.height()) return QNRectCenteredWithSize(rect, size);
  if (size.width() <= size.height()) {
    const double width = size.width() * rect.height() / size.height();
    return QRectF(rect.x() + (rect.width() - width) / 2, rect.y(), width, rect.height());
  }
  const double height = size.height() * rect.width() / size.width();
  return QRectF(rect.x(), rect.y() + (rect.height() - height) / 2, rect.width(), height);
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, unsigned corners, const QSizeF& radii) {
  const double rx = radii.width(), ry = radii.height();
  const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();
  QPainterPath path;
  // The outline runs clockwise from the top left. With that corner rounded it starts just past the
  // curve, where the last segment will end.
  path.moveTo((corners & QNARectCornerMinXMinY) ? QPointF(minX + rx, minY) : QPointF(minX, minY));
  if (corners & QNARectCornerMaxXMinY) {
    path.lineTo(maxX - rx, minY);
    // The first control point is the corner itself and the second is the end point. The radii are
    // used as given, without being limited to the size of the rectangle.
    path.cubicTo(QPointF(maxX, minY), QPointF(maxX, minY + ry), QPointF(maxX, minY + ry));
  } else {
    path.lineTo(maxX, minY);
  }
  if (corners & QNARectCornerMaxXMaxY) {
    path.lineTo(maxX, maxY - ry);
    path.cubicTo(QPointF(maxX, maxY), QPointF(maxX - rx, maxY), QPointF(maxX - rx, maxY));
  } else {
    path.lineTo(maxX, maxY);
  }
  if (corners & QNARectCornerMinXMaxY) {
    path.lineTo(minX + rx, maxY);
    path.cubicTo(QPointF(minX, maxY), QPointF(minX, maxY - ry), QPointF(minX, maxY - ry));
  } else {
    path.lineTo(minX, maxY);
  }
  if (corners & QNARectCornerMinXMinY) {
    path.lineTo(minX, minY + ry);
    path.cubicTo(QPointF(minX, minY), QPointF(minX + rx, minY), QPointF(minX + rx, minY));
  } else {
    path.lineTo(minX, minY);
  }
  path.closeSubpath();
  return path;
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, double cornerRadius) {
  QPainterPath path;
  path.addRoundedRect(rect, cornerRadius, cornerRadius);
  return path;
}

void addQuadCurveToPoint(QPainterPath& path, const QPointF& end, const QPointF& control) {
  const QPointF p0 = path.currentPosition();
  // A quadratic curve becomes the same cubic when each control point lies two thirds of the way
  // from its end to the quadratic one. From (0, 0) to (6, 0) with control (3, 3), they are (2, 2)
  // and (4, 2).
  path.cubicTo(p0 + 2.0 / 3.0 * (control - p0), end + 2.0 / 3.0 * (control - end), end);
}

QPainterPath boundsCGPath(const QPainterPath& path) {
  QPainterPath out = path;
  // An empty path has no last element for the code below to read.
  if (out.elementCount() == 0) return out;
  // The start of the last subpath: a path that already ends there is closed.
  QPointF start;
  for (int i = out.elementCount() - 1; i >= 0; --i) {
    if (out.elementAt(i).isMoveTo()) {
      start = out.elementAt(i);
      break;
    }
  }
  const QPointF last = out.elementAt(out.elementCount() - 1);
  // Just the last subpath is closed; earlier open ones stay as they are, and the caller's path is
  // not touched.
  if (last != start) out.closeSubpath();
  return out;
}
