#pragma once
// The kit's additions to the widget toolkit and its small drawing toolkit: text accessors shared by the text
// widgets, dark-appearance detection, bulk enabling and disabling of controls by tag, colours from 32-bit
// codes, two rectangle functions and corner-selective rounded rectangles as painter paths.
//
// Main thread only, except the colour, rectangle and path functions, which hold no state and may run
// wherever drawing runs.
#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QIcon;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

// Space around a content view, in pixels: top, left, bottom, right.
struct QNAEdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  bool operator==(const QNAEdgeInsets&) const = default;
};

// ---- Text and controls ----

// The text of a label, a line edit or a plain text view. The setters assign only when the text differs, so
// setting the current text sends no change signal and leaves the cursor where it is; an absent text shows as
// the empty string.
QString text(const QLabel* label);
void setText(QLabel* label, const std::optional<QString>& text);
QString text(const QLineEdit* field);
void setText(QLineEdit* field, const std::optional<QString>& text);
QString text(const QPlainTextEdit* view);
void setText(QPlainTextEdit* view, const std::optional<QString>& text);

// A check box's state: on or off.
void setSelected(QAbstractButton* button, bool selected);
bool selected(const QAbstractButton* button);

// Widgets have no tag of their own; the kit keeps one as the "tag" property (0 when unset).
void QNSetTag(QWidget* view, long tag);
long QNTag(const QWidget* view);

// Removes (and deletes) every child widget of the view.
void QN_removeAllSubviews(QWidget* view);
// Gives the window a new size keeping its left and top edges where they are.
void setNewSizeByFixingLeftTop(QWidget* window, const QSize& size);

// Asks the view's window to give the view the keyboard focus; true when it has it (or will have it once the
// window is active).
bool QN_becomeFirstResponder(QWidget* view);
// The system font of that size (points) in italics.
class QFont;
QFont italicSystemFontOfSize(double size);

// ---- Screens ----

class QScreen;
// The first screen whose frame holds the mouse pointer; nullptr when none does.
QScreen* currentScreenForMouseLocation();
// The point relative to the screen: x = |frame x − point x|, y = point y − frame y.
QPointF convertPointToScreenCoordinates(const QScreen* screen, const QPointF& point);
// The point mirrored top to bottom within the screen: (x, screen height − y).
QPointF flipPoint(const QScreen* screen, const QPointF& point);

// ---- Appearance ----

// Dark appearance: the lightness of the widget's window colour is below 128.
bool inDarkMode(const QWidget* view);
// The same for the application's palette.
bool QNIsCurrentAppearanceDark();

// ---- Images ----

// The icon of an image file (a resource path such as ":/sidebar/tag.svg"), read once and kept for the
// process: the icon keeps the pixmaps it rendered, so drawing it again at a size it had costs no parsing and
// no rendering. Main thread only.
QIcon QNACachedIcon(const QString& path);

// ---- Enabling and disabling ----

using QNAViewFilter = std::function<bool(QWidget*)>;
// For each direct child widget, in order: first the same operation on its own children (depth first), then,
// when the child passes the filter (no filter: every child), it is disabled when `disable` is true and
// enabled otherwise.
void disableSubviews(QWidget* view, bool disable, const QNAViewFilter& filter);
void disableSubviews(QWidget* view, bool disable);
// Only children whose tag lies in [location, location + length), compared as unsigned.
void disableSubviews(QWidget* view, bool disable, unsigned long location, unsigned long length);
// Only children whose tag lies in start … end.
void disableSubviewsStartTag(QWidget* view, bool disable, long start, long end);
// Only children whose tag is one of the tags.
void disableSubviewsWithTags(QWidget* view, bool disable, const std::vector<long>& tags);
// Only children of the type T (or a subclass).
template <typename T>
void disableSubviewsOfType(QWidget* view, bool disable) {
  disableSubviews(view, disable, [](QWidget* w) { return qobject_cast<T*>(w) != nullptr; });
}

// ---- Colours ----

// A colour from a code laid out 0xAARRGGBB (higher bits ignored), each byte / 255.
QColor QN_colorWithCode(std::uint64_t code);
// 1 − red, 1 − green, 1 − blue, the same alpha.
QColor QN_inverseColor(const QColor& color);
// The image's shape and alpha in the colour.
class QImage;
QImage QN_imageWithMaskColor(const QImage& image, const QColor& color);

// ---- Rectangles ----

QRectF QNRectCenteredWithSize(const QRectF& rect, const QSizeF& size);
// The size centred in the rect when it fits; otherwise scaled down to fit, keeping its proportions.
QRectF QNRectFitSizeInRect(const QRectF& rect, const QSizeF& size);

// ---- Paths ----

// Corner bits of the rounded rectangle: the corners at (min x, min y), (max x, min y), (min x, max y) and
// (max x, max y). Widgets are flipped (y grows downwards): bits 1 and 2 are the two top corners on screen,
// bits 4 and 8 the two bottom ones.
enum QNARectCorner : unsigned {
  QNARectCornerMinXMinY = 1,
  QNARectCornerMaxXMinY = 2,
  QNARectCornerMinXMaxY = 4,
  QNARectCornerMaxXMaxY = 8,
  QNARectCornerAll = 15,
};
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, unsigned corners, const QSizeF& radii);
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, double cornerRadius);
// A quadratic curve from the current point, drawn as the equivalent cubic curve.
void addQuadCurveToPoint(QPainterPath& path, const QPointF& end, const QPointF& control);
// The path with its last subpath closed unless it already was; an empty path gives an empty path.
QPainterPath boundsCGPath(const QPainterPath& path);
