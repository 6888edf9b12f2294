#pragma once
// The item views' small palette: a colour with one value per appearance (light and dark), the named theme
// colours, the colour of an item's security level and the plain sRGB copy of a colour. Main thread only.
#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>

class QDataStream;
class QWidget;

// One colour for the light appearance and, optionally, one for the dark. `effectiveColor` chooses anew on
// every use, so a view that keeps a dynamic colour shows the right one after each change of appearance.
class VTMDynamicColor {
 public:
  VTMDynamicColor() = default;
  VTMDynamicColor(QColor aquaColor, std::optional<QColor> darkAquaColor);

  const QColor& aquaColor() const { return aquaColor_; }
  const std::optional<QColor>& darkAquaColor() const { return darkAquaColor_; }

  // The colour of the appearance in effect: of the widget's palette when one is given, else the application's.
  QColor effectiveColor(const QWidget* view = nullptr) const;
  QColor effectiveColorForDark(bool dark) const;
  operator QColor() const { return effectiveColor(); }  // NOLINT: behaves as the colour in effect

  // Keyed form: "aquaColor" always, "darkAquaColor" only when set.
  friend QDataStream& operator<<(QDataStream& out, const VTMDynamicColor& color);
  friend QDataStream& operator>>(QDataStream& in, VTMDynamicColor& color);

 private:
  QColor aquaColor_;
  std::optional<QColor> darkAquaColor_;
};

// Theme colours, evaluated anew on each call.
QColor VTM_separatorColor(const QWidget* view = nullptr);
QColor VTM_tintColor(const QWidget* view = nullptr);
VTMDynamicColor VTM_detailListViewTextColor();
VTMDynamicColor VTM_whiteOrBlackColor();
// The colour a name stands for: "controlAccentColor", "labelColor", "secondaryLabelColor",
// "tertiaryLabelColor", "separatorColor", "textColor", "linkColor", "systemRedColor", ... and the theme colours
// above by their names ("VTM_tintColor", ...). An unknown name logs "Unknown color: %@" and gives nothing.
std::optional<QColor> VTM_colorWithString(const QString& name, const QWidget* view = nullptr);
// The same lookup without the log line (the text field's named colour).
std::optional<QColor> VTM_namedColor(const QString& name, const QWidget* view = nullptr);

// The colour of a security level: -1 and 0 0xff0c7aff, 1 0xfffe6800, any other none.
std::optional<QColor> VTSecurityLevelColor(std::int32_t level);

// The colour as a plain sRGB colour with the same components.
QColor copyWithSRGBColorSpace(const QColor& color);
