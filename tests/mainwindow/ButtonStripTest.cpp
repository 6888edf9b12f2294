// The hover strip behind a row's value, and the hover button.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>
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

// Strips that look where the pointer rests in one turn of the event loop (a pane that takes a record, a
// scroll) ask the display once between them; the next turn, or a mouse event, asks anew.
TEST(ButtonStripTest, StripsLookingAgainInOneTurnAskWhereThePointerIsOnce) {
  QWidget window;
  window.resize(500, 120);
  std::vector<VTMListCellViewSegmentedButton*> strips;
  for (int row = 0; row < 3; ++row) {
    auto* value = new QLineEdit(&window);
    value->setReadOnly(true);
    value->setGeometry(20, 10 + 35 * row, 200, 20);
    strips.push_back(VTMListCellViewSegmentedButton::addSegmentedButtonTo(value, {QStringLiteral("Copy")}));
  }
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QPoint pointer = strips[1]->mapToGlobal(QPoint(10, strips[1]->height() / 2));
  int asked = 0;
  VTMListCellViewSegmentedButton::setPointerQueryForTesting([&] {
    ++asked;
    return pointer;
  });
  const auto lookAgain = [&] {
    for (auto* strip : strips) strip->recomputeRegion();
  };
  const auto lit = [&] {
    std::vector<bool> regions;
    for (auto* strip : strips) regions.push_back(strip->mouseRegion() >= 0);
    return regions;
  };

  lookAgain();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(lit(), (std::vector<bool>{false, true, false}));

  // The next turn: the pointer has moved to the first row meanwhile.
  QCoreApplication::processEvents();
  pointer = strips[0]->mapToGlobal(QPoint(10, strips[0]->height() / 2));
  lookAgain();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(lit(), (std::vector<bool>{true, false, false}));

  // A mouse event within the turn: the answer kept from before it is not used.
  pointer = strips[2]->mapToGlobal(QPoint(10, strips[2]->height() / 2));
  QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), QPointF(window.mapToGlobal(QPoint(1, 1))), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &move);
  lookAgain();
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(lit(), (std::vector<bool>{false, false, true}));
  VTMListCellViewSegmentedButton::setPointerQueryForTesting({});
}

// A strip held shown while its row takes a new value stays shown, even where the new value hides it for a
// moment; let go, it is placed as the row's state asks and lights up again under a pointer at rest.
TEST(ButtonStripTest, AHeldStripStaysShownUntilLetGoAndThenLooksAtThePointer) {
  StripFixture f({QStringLiteral("Copy")});
  QPoint pointer = f.strip->mapToGlobal(QPoint(10, f.strip->height() / 2));
  VTMListCellViewSegmentedButton::setPointerQueryForTesting([&] { return pointer; });
  int showsAndHides = 0;
  struct Counter : QObject {
    int* count;
    explicit Counter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Show || event->type() == QEvent::Hide) ++*count;
      return false;
    }
  } counter(&showsAndHides);
  f.strip->installEventFilter(&counter);

  for (const bool suppressedAtTheEnd : {false, true}) {
    SCOPED_TRACE(suppressedAtTheEnd ? "the new value has no strip" : "the new value keeps the strip");
    f.strip->recomputeRegion();
    ASSERT_GE(f.strip->mouseRegion(), 0);
    showsAndHides = 0;
    f.strip->setVisibilityHeld(true);
    f.strip->setSuppressed(true);
    EXPECT_TRUE(f.strip->isVisible()) << "held";
    EXPECT_EQ(f.strip->mouseRegion(), -1) << "the hover of the value before is undone";
    f.strip->setSuppressed(suppressedAtTheEnd);
    f.strip->setVisibilityHeld(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.strip->isVisible(), !suppressedAtTheEnd);
    EXPECT_EQ(f.strip->mouseRegion() >= 0, !suppressedAtTheEnd) << "lit again under the resting pointer";
    EXPECT_EQ(showsAndHides, suppressedAtTheEnd ? 1 : 0);
    f.strip->setSuppressed(false);
    QCoreApplication::processEvents();
  }
  VTMListCellViewSegmentedButton::setPointerQueryForTesting({});
}
