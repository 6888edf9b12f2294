// The item views' palette: dynamic colours follow the appearance, named colours, security-level colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDataStream>
#include <QWidget>

#include "kit/QNLogger.h"
#include "kitui/QNAppKitAdditions.h"
#include "mainwindow/VTMColors.h"

namespace {

// Sets both roles together so that a widget given this palette counts as light or dark; every
// other role keeps its default.
QPalette paletteWithWindow(QColor window, QColor text) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  return palette;
}

TEST(ColorsTest, DynamicColourFollowsTheViewsAppearanceAndSurvivesArchiving) {
  QWidget light, dark;
  light.setPalette(paletteWithWindow(Qt::white, Qt::black));
  dark.setPalette(paletteWithWindow(QColor(30, 30, 30), Qt::white));

  const VTMDynamicColor both = VTM_detailListViewTextColor();
  EXPECT_EQ(both.effectiveColor(&light), QN_colorWithCode(0xff404040U));
  EXPECT_EQ(both.effectiveColor(&dark), QN_colorWithCode(0xffc0c0c0U));
  // The dark view gets black here, the reverse of the usual light text on dark.
  EXPECT_EQ(VTM_whiteOrBlackColor().effectiveColor(&dark), QColor(Qt::black));

  // Without a dark colour the light one serves in the dark too, also after a round trip through the archive.
  const VTMDynamicColor lightOnly(QColor(Qt::red), std::nullopt);
  QByteArray archive;
  {
    // The inner scope destroys the writer before the archive is read back. Values carry no names,
    // so they must be read in the order written.
    QDataStream out(&archive, QIODevice::WriteOnly);
    out << lightOnly << both;
  }
  VTMDynamicColor readLightOnly, readBoth;
  QDataStream in(archive);
  in >> readLightOnly >> readBoth;
  // Checked on its own because the colour test below would also pass if red had been stored as the
  // dark colour.
  EXPECT_FALSE(readLightOnly.darkAquaColor().has_value());
  EXPECT_EQ(readLightOnly.effectiveColor(&dark), QColor(Qt::red));
  EXPECT_EQ(readBoth.effectiveColor(&dark), QN_colorWithCode(0xffc0c0c0U));
}

TEST(ColorsTest, NamedColoursAndTheLogLineForAnUnknownName) {
  QWidget view;
  // An unusual text colour, so a match shows that "labelColor" came from this view's palette and
  // not from a default.
  view.setPalette(paletteWithWindow(Qt::white, QColor(10, 20, 30)));
  EXPECT_EQ(VTM_colorWithString(QStringLiteral("labelColor"), &view), QColor(10, 20, 30));
  EXPECT_EQ(VTM_colorWithString(QStringLiteral("controlAccentColor"), &view), VTM_tintColor(&view));

  std::string logged;
  QNLoggerSetLogCustomActionBlock([&](const std::string& line) { logged += line; });
  EXPECT_FALSE(VTM_colorWithString(QStringLiteral("noSuchColour"), &view).has_value());
  // The block holds a reference to the local string, so it is removed before that string goes
  // away.
  QNLoggerSetLogCustomActionBlock(nullptr);
  EXPECT_NE(logged.find("Unknown color: noSuchColour"), std::string::npos) << logged;
}

TEST(ColorsTest, SecurityLevelColours) {
  const struct {
    std::int32_t level;
    // Empty means the level has no colour: -1 and 0 share one, 1 has its own, 2 and -2 have none.
    std::optional<std::uint32_t> code;
  } cases[] = {{-1, 0xff0c7affU}, {0, 0xff0c7affU}, {1, 0xfffe6800U}, {2, std::nullopt}, {-2, std::nullopt}};
  for (const auto& c : cases) {
    const auto color = VTSecurityLevelColor(c.level);
    // Fatal, since the dereference below needs a value.
    ASSERT_EQ(color.has_value(), c.code.has_value()) << c.level;
    if (c.code) {
      EXPECT_EQ(*color, QN_colorWithCode(*c.code)) << c.level;
    }
  }
  const QColor hsv = QColor::fromHsv(200, 100, 50, 128);
  const QColor srgb = copyWithSRGBColorSpace(hsv);
  // An HSV colour returned unchanged would pass the rgba comparison alone, which also covers the
  // alpha of 128.
  EXPECT_EQ(srgb.spec(), QColor::Rgb);
  EXPECT_EQ(srgb.rgba(), hsv.rgba());
}

}  // namespace
