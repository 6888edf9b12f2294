// The hover strip behind a row's value, and the hover button.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLineEdit>
#include <QTest>

#include <cmath>
#include <vector>

#include "mainwindow/fields/VTMFieldButtons.h"

namespace {

struct Recorder : VTMListCellViewSegmentedButtonDelegate {
  std::vector<std::int64_t> clicks;
  std::vector<bool> states;
  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton*, std::int64_t index) override {
    clicks.push_back(index);
  }
  void segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton*, bool entered) override {
    states.push_back(entered);
  }
};

struct StripFixture {
  StripFixture(const QStringList& titles) {
    window.resize(500, 60);
    value = new QLineEdit(&window);
    value->setReadOnly(true);
    value->setGeometry(20, 20, 200, 20);
    strip = VTMListCellViewSegmentedButton::addSegmentedButtonTo(value, titles);
    strip->setDelegate(&recorder);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QWidget window;
  QLineEdit* value = nullptr;
  VTMListCellViewSegmentedButton* strip = nullptr;
  Recorder recorder;
};

}  // namespace

TEST(ButtonStripTest, PlacedBehindTheValueAndWideEnoughForItsTitles) {
  StripFixture f({QStringLiteral("Copy"), QStringLiteral("Reveal")});
  const QFontMetricsF metrics(VTMListCellViewSegmentedButton::font());
  const double part = std::ceil(metrics.horizontalAdvance(QStringLiteral("Copy")) + 16 +
                                metrics.horizontalAdvance(QStringLiteral("Reveal")) + 16);
  EXPECT_EQ(f.strip->buttonPartWidth(), part);
  EXPECT_EQ(f.strip->geometry().left(), 15);
  EXPECT_EQ(f.strip->geometry().top(), 19);
  EXPECT_EQ(f.strip->geometry().bottom(), f.value->geometry().bottom() + 2);
  EXPECT_EQ(f.strip->geometry().right(), f.value->geometry().right() + static_cast<int>(std::ceil(5 + part)));
  EXPECT_EQ(f.window.children().indexOf(f.strip) < f.window.children().indexOf(f.value), true)
      << "the value is drawn on top of the strip";
  // Following the value when it moves.
  f.value->setGeometry(30, 25, 150, 20);
  EXPECT_EQ(f.strip->geometry().left(), 25);
}

TEST(ButtonStripTest, ClicksReportTheButtonUnderThePointerAndDragsReportNothing) {
  StripFixture f({QStringLiteral("Copy"), QStringLiteral("Reveal")});
  const auto& offsets = f.strip->regionXOffset();
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(f.strip->mouseRegionWithPoint(QPointF(offsets[1] + 2, 5)), 2);
  EXPECT_EQ(f.strip->mouseRegionWithPoint(QPointF(offsets[0] + 2, 5)), 1);
  EXPECT_EQ(f.strip->mouseRegionWithPoint(QPointF(3, 5)), 0);
  EXPECT_EQ(f.strip->mouseRegionWithPoint(QPointF(-1, 5)), -1);

  // A click on the value (above the strip) acts as the first button.
  QTest::mouseClick(f.value, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_EQ(f.recorder.clicks, std::vector<std::int64_t>{0});
  // Pressing there and dragging (selecting text) reports nothing.
  QTest::mousePress(f.value, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_TRUE(f.strip->isMouseDown());
  QMouseEvent move(QEvent::MouseMove, QPointF(60, 10), f.value->mapToGlobal(QPointF(60, 10)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f.value, &move);
  QTest::mouseRelease(f.value, Qt::LeftButton, Qt::NoModifier, QPoint(60, 10));
  EXPECT_EQ(f.recorder.clicks, std::vector<std::int64_t>{0});
  // The second button, on the strip's own part.
  QTest::mouseClick(f.strip, Qt::LeftButton, Qt::NoModifier, QPoint(static_cast<int>(offsets[1]) + 3, 8));
  EXPECT_EQ(f.recorder.clicks, (std::vector<std::int64_t>{0, 1}));
  ASSERT_FALSE(f.recorder.states.empty());
  EXPECT_TRUE(f.recorder.states.front()) << "the pointer entering is reported first";
}

TEST(ButtonStripTest, HoverButtonActsOnlyWhenReleasedInside) {
  QWidget window;
  window.resize(200, 100);
  auto* button = new VTMHoverButton(&window);
  button->setGeometry(10, 10, 80, 40);
  int actions = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++actions; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_TRUE(button->isMouseDown());
  QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, QPoint(150, 10));
  EXPECT_EQ(actions, 0);
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_EQ(actions, 1);
}
