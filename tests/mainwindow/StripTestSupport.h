#pragma once
// Clicking the hover buttons of a field row, where the user sees them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

#include "mainwindow/fields/VTMFieldButtons.h"

// Clicks hover button `index` of the row's strip after the pointer came over it (the value then makes room
// for the buttons).
inline void clickStripButton(VTMListCellViewSegmentedButton* strip, int index) {
  ASSERT_TRUE(strip);
  if (strip->mouseRegion() < 0) {
    const QPointF at(5, strip->height() / 2.0);
    QEnterEvent enter(at, at, strip->mapToGlobal(at));
    QApplication::sendEvent(strip, &enter);
  }
  ASSERT_LT(index, static_cast<int>(strip->regionXOffset().size()));
  const int x = static_cast<int>(strip->regionXOffset()[static_cast<std::size_t>(index)]) + 4;
  const QPoint at(x, strip->height() / 2);
  // As a display delivers a click: to the window first, which hands it on to the widget under the pointer.
  // (A click sent straight to the strip skips the window's copy of the event, which the strip also sees.)
  QWidget* window = strip->window();
  if (window->windowHandle() && window->isVisible()) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, strip->mapTo(window, at));
    return;
  }
  QTest::mouseClick(strip, Qt::LeftButton, Qt::NoModifier, at);
}
