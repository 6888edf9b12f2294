/*
 * Works out colours at the moment they are asked for, from a widget's palette or, without a
 * widget, from the application's. Name lookups go through one table that maps a name to a
 * function, so the table stores no finished colour and a change of palette shows in the next
 * lookup. VTM_colorWithString is VTM_namedColor plus a log line for a miss. VTMDynamicColor is the
 * other route: it holds up to two fixed colours, picks one by the darkness of the view, and can be
 * written to and read from a data stream as key and value pairs.
 */
#include "mainwindow/VTMColors.h"

#include <QApplication>
#include <QDataStream>
#include <QPalette>
#include <QWidget>

#include <functional>
#include <map>

#include "kit/QNLogger.h"
#include "kitui/QNAppKitAdditions.h"

namespace {

QPalette paletteOf(const QWidget* view) { return view ? view->palette() : QApplication::palette(); }

// Follows the same fallback as paletteOf, so the palette and the light or dark choice for one call
// come from the same source.
bool darkFor(const QWidget* view) { return view ? inDarkMode(view) : QNIsCurrentAppearanceDark(); }

// Replaces the alpha instead of scaling it: a palette colour that was already translucent ends
// with exactly the alpha given here.
QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

using ColorMaker = std::function<QColor(const QWidget*)>;

// The system colours the views name, from the desktop's palette; the fixed ones as the desktop's light and
// dark themes commonly draw them.
const std::map<QString, ColorMaker>& namedColors() {
  // Built on first use and never deleted, so a lookup made while other statics are being destroyed
  // still finds it. Keys are compared with case. The label shades are the window text colour at a
  // lower alpha: 140 of 255 is about 55%, 66 about 26% and 46 about 18%.
  static const auto* colors = new std::map<QString, ColorMaker>{
      {QStringLiteral("labelColor"), [](const QWidget* v) { return paletteOf(v).color(QPalette::WindowText); }},
      {QStringLiteral("secondaryLabelColor"),
       [](const QWidget* v) { return withAlpha(paletteOf(v).color(QPalette::WindowText), 140); }},
      {QStringLiteral("tertiaryLabelColor"),
       [](const QWidget* v) { return withAlpha(paletteOf(v).color(QPalette::WindowText), 66); }},
      {QStringLiteral("quaternaryLabelColor"),
       [](const QWidget* v) { return withAlpha(paletteOf(v).color(QPalette::WindowText), 46); }},
      {QStringLiteral("textColor"), [](const QWidget* v) { return paletteOf(v).color(QPalette::Text); }},
      {QStringLiteral("textBackgroundColor"), [](const QWidget* v) { return paletteOf(v).color(QPalette::Base); }},
      {QStringLiteral("controlTextColor"), [](const QWidget* v) { return paletteOf(v).color(QPalette::ButtonText); }},
      {QStringLiteral("controlBackgroundColor"),
       [](const QWidget* v) { return paletteOf(v).color(QPalette::Base); }},
      {QStringLiteral("windowBackgroundColor"),
       [](const QWidget* v) { return paletteOf(v).color(QPalette::Window); }},
      {QStringLiteral("placeholderTextColor"),
       [](const QWidget* v) { return paletteOf(v).color(QPalette::PlaceholderText); }},
      {QStringLiteral("linkColor"), [](const QWidget* v) { return paletteOf(v).color(QPalette::Link); }},
      {QStringLiteral("controlAccentColor"), [](const QWidget* v) { return VTM_tintColor(v); }},
      {QStringLiteral("selectedContentBackgroundColor"),
       [](const QWidget* v) { return paletteOf(v).color(QPalette::Highlight); }},
      {QStringLiteral("selectedTextColor"),
       [](const QWidget* v) { return paletteOf(v).color(QPalette::HighlightedText); }},
      {QStringLiteral("separatorColor"), [](const QWidget* v) { return VTM_separatorColor(v); }},
      {QStringLiteral("gridColor"), [](const QWidget* v) { return VTM_separatorColor(v); }},
      {QStringLiteral("systemRedColor"),
       [](const QWidget* v) { return QN_colorWithCode(darkFor(v) ? 0xffff453aU : 0xffff3b30U); }},
      {QStringLiteral("systemGreenColor"),
       [](const QWidget* v) { return QN_colorWithCode(darkFor(v) ? 0xff32d74bU : 0xff28cd41U); }},
      {QStringLiteral("systemOrangeColor"),
       [](const QWidget* v) { return QN_colorWithCode(darkFor(v) ? 0xffff9f0aU : 0xffff9500U); }},
      {QStringLiteral("systemBlueColor"),
       [](const QWidget* v) { return QN_colorWithCode(darkFor(v) ? 0xff0a84ffU : 0xff007affU); }},
      {QStringLiteral("systemGrayColor"), [](const QWidget*) { return QN_colorWithCode(0xff8e8e93U); }},
      {QStringLiteral("whiteColor"), [](const QWidget*) { return QColor(Qt::white); }},
      {QStringLiteral("blackColor"), [](const QWidget*) { return QColor(Qt::black); }},
      {QStringLiteral("clearColor"), [](const QWidget*) { return QColor(Qt::transparent); }},
      {QStringLiteral("VTM_separatorColor"), [](const QWidget* v) { return VTM_separatorColor(v); }},
      {QStringLiteral("VTM_tintColor"), [](const QWidget* v) { return VTM_tintColor(v); }},
      {QStringLiteral("VTM_detailListViewTextColor"),
       [](const QWidget* v) { return VTM_detailListViewTextColor().effectiveColor(v); }},
      {QStringLiteral("VTM_whiteOrBlackColor"),
       [](const QWidget* v) { return VTM_whiteOrBlackColor().effectiveColor(v); }},
  };
  return *colors;
}

}  // namespace

VTMDynamicColor::VTMDynamicColor(QColor aquaColor, std::optional<QColor> darkAquaColor)
    : aquaColor_(std::move(aquaColor)), darkAquaColor_(std::move(darkAquaColor)) {}

QColor VTMDynamicColor::effectiveColor(const QWidget* view) const { return effectiveColorForDark(darkFor(view)); }

// Without a dark colour the light one serves both appearances. A default-constructed object
// answers an invalid QColor either way.
QColor VTMDynamicColor::effectiveColorForDark(bool dark) const {
  if (dark && darkAquaColor_) return *darkAquaColor_;
  return aquaColor_;
}

// Writes a key before each colour and a null string as the end mark. With only a light colour the
// stream holds "aquaColor", the colour, then the end mark; the reader depends on that mark to know
// where to stop.
QDataStream& operator<<(QDataStream& out, const VTMDynamicColor& color) {
  out << QStringLiteral("aquaColor") << color.aquaColor_;
  if (color.darkAquaColor_) out << QStringLiteral("darkAquaColor") << *color.darkAquaColor_;
  out << QString();
  return out;
}

QDataStream& operator>>(QDataStream& in, VTMDynamicColor& color) {
  // Clears the target first, so a dark colour it held before does not survive a stream that has
  // none.
  color = VTMDynamicColor();
  for (;;) {
    QString key;
    in >> key;
    // The status test also ends the loop on a truncated stream. What was read before the failure
    // stays in the object, so the caller has to look at the stream's status.
    if (key.isEmpty() || in.status() != QDataStream::Ok) break;
    // The value is read before the key is examined: an unknown key is skipped together with its
    // colour, which keeps the stream in step as long as that value is a QColor too.
    QColor value;
    in >> value;
    if (key == QLatin1String("aquaColor")) {
      color.aquaColor_ = value;
    } else if (key == QLatin1String("darkAquaColor")) {
      color.darkAquaColor_ = value;
    }
  }
  return in;
}

// An alpha of 40 is about 16% and 28 about 11%: the line is a little stronger on dark backgrounds.
QColor VTM_separatorColor(const QWidget* view) {
  // A hairline in the text colour, as light and dark desktop themes draw separators.
  return withAlpha(paletteOf(view).color(QPalette::WindowText), darkFor(view) ? 40 : 28);
}

QColor VTM_tintColor(const QWidget* view) {
  // The selection colour of the palette serves as the accent; the fixed blue is used only when the
  // palette yields an invalid colour.
  const QColor accent = paletteOf(view).color(QPalette::Highlight);
  return accent.isValid() ? accent : QN_colorWithCode(0xff367bf7U);
}

VTMDynamicColor VTM_detailListViewTextColor() {
  return VTMDynamicColor(QN_colorWithCode(0xff404040U), QN_colorWithCode(0xffc0c0c0U));
}

VTMDynamicColor VTM_whiteOrBlackColor() { return VTMDynamicColor(QColor(Qt::white), QColor(Qt::black)); }

std::optional<QColor> VTM_namedColor(const QString& name, const QWidget* view) {
  const auto& colors = namedColors();
  const auto found = colors.find(name);
  // A miss is reported as an empty optional, not as an invalid colour, so callers can keep the
  // colour they have.
  if (found == colors.end()) return std::nullopt;
  return found->second(view);
}

std::optional<QColor> VTM_colorWithString(const QString& name, const QWidget* view) {
  auto color = VTM_namedColor(name, view);
  if (!color) QNLog("NSColor", "Unknown color: %s", name.toUtf8().constData());
  return color;
}

std::optional<QColor> VTSecurityLevelColor(std::int32_t level) {
  if (level == -1 || level == 0) return QN_colorWithCode(0xff0c7affU);
  if (level == 1) return QN_colorWithCode(0xfffe6800U);
  return std::nullopt;
}

// toRgb() comes first because a QColor may be held as HSV, HSL or CMYK; rebuilding from the float
// components keeps more precision than 8-bit ones would.
QColor copyWithSRGBColorSpace(const QColor& color) {
  const QColor rgb = color.toRgb();
  return QColor::fromRgbF(rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF());
}
