// The text field takes its colour by name and follows the appearance.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "kit/QNLogger.h"
#include "mainwindow/VTMColors.h"
#include "mainwindow/VTMTextField.h"

namespace {

QPalette paletteWith(QColor window, QColor text) {
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  return palette;
}

TEST(TextFieldTest, NamedColourFollowsTheAppearanceAndAnUnknownNameChangesNothing) {
  QWidget window;
  window.setPalette(paletteWith(Qt::white, QColor(20, 20, 20)));
  auto* field = new VTMTextField(QStringLiteral("text"), &window);
  field->setTextColorString(QStringLiteral("labelColor"));
  EXPECT_EQ(field->appliedTextColor(), QColor(20, 20, 20));
  field->setTextColorString(QStringLiteral("controlAccentColor"));
  EXPECT_EQ(field->appliedTextColor(), *VTM_namedColor(QStringLiteral("controlAccentColor"), &window));

  // A change of appearance reaches the field through its window.
  field->setTextColorString(QStringLiteral("labelColor"));
  window.setPalette(paletteWith(QColor(30, 30, 30), QColor(230, 230, 230)));
  EXPECT_EQ(field->appliedTextColor(), QColor(230, 230, 230));

  // An unknown name keeps the colour the form gave and writes no log line.
  std::string logged;
  QNLoggerSetLogCustomActionBlock([&](const std::string& line) { logged += line; });
  auto* plain = new VTMTextField(&window);
  QPalette own = plain->palette();
  own.setColor(QPalette::Text, Qt::magenta);
  plain->setPalette(own);
  plain->setTextColorString(QStringLiteral("noSuchColour"));
  QNLoggerSetLogCustomActionBlock(nullptr);
  EXPECT_EQ(plain->appliedTextColor(), QColor(Qt::magenta));
  EXPECT_EQ(logged.find("Unknown color"), std::string::npos) << logged;

  // avoidLabelColor holds the plain sRGB copy of the named colour.
  auto* copy = new VTMTextField(&window);
  copy->setAvoidLabelColor(true);
  copy->setTextColorString(QStringLiteral("secondaryLabelColor"));
  const QColor named = *VTM_namedColor(QStringLiteral("secondaryLabelColor"), &window);
  EXPECT_EQ(copy->appliedTextColor().spec(), QColor::Rgb);
  EXPECT_EQ(copy->appliedTextColor().rgba(), named.rgba());
}

}  // namespace
