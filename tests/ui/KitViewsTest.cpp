// The kit's small widgets, the spinner and HUD overlays, and the drawing functions.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <set>

#include "kitui/QNAViews.h"
#include "kitui/QNASpinner.h"
#include "kitui/QNAppKitAdditions.h"

namespace {

// Exercises widgets through setters and synthesised mouse, key and context-menu events, then
// checks geometry, rendered pixels, signals and delegate calls. The palette made here stands in
// for the system appearance: its Window colour is what makes a view count as light or dark. The
// table tests each build a fresh TableFixture, whose delegate records the rows it is called with
// and whose flags are changed midway. Many tests run as a sequence in which later checks rely on
// the state left by earlier steps, so statements cannot be reordered freely.
QPalette paletteWithWindow(const QColor& window) {
  QPalette p;
  p.setColor(QPalette::Window, window);
  return p;
}

TEST(QNAView, BackgroundFollowsTheAppearance) {
  const QColor light(250, 250, 250), dark(30, 30, 30), red(Qt::red), blue(Qt::blue);
  // sameForDark matters only when the appearance is dark and no dark colour is set: it then
  // decides between falling back to background and having no colour.
  struct Case {
    const char* name;
    std::optional<QColor> background, darkBackground;
    bool sameForDark;
    bool darkMode;
    std::optional<QColor> expected;
  };
  const Case cases[] = {
      {"no colours, light", std::nullopt, std::nullopt, true, false, std::nullopt},
      {"no colours, dark", std::nullopt, std::nullopt, true, true, std::nullopt},
      {"only background, light", red, std::nullopt, true, false, red},
      {"only background, dark falls back", red, std::nullopt, true, true, red},
      {"only background, dark without fallback", red, std::nullopt, false, true, std::nullopt},
      {"both, dark", red, blue, false, true, blue},
      {"both, light", red, blue, true, false, red},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QNAView view;
    // The palette selects the mode: a window of 250 counts as light and one of 30 as dark.
    view.setPalette(paletteWithWindow(c.darkMode ? dark : light));
    view.setBackgroundColor(c.background);
    view.setDarkModeBackgroundColor(c.darkBackground);
    view.setUseSameColorForDarkMode(c.sameForDark);
    EXPECT_EQ(view.effectiveBackgroundColor(), c.expected);
    // What is painted: the colour in the middle, or the window behind it.
    view.resize(20, 20);
    QImage image(20, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // With empty render flags Qt is not asked to add the window background or children, so the
    // pixel checked below tests the view's own painting.
    view.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    // Without an expected colour there is no fixed pixel value to compare, so only the optional
    // above is checked.
    if (c.expected) {
      EXPECT_EQ(image.pixelColor(10, 10), *c.expected);
    }
  }
}

TEST(QNAView, OnlyADoubleClickCallsTheAction) {
  QNAView view;
  view.setMouseDownCanMoveWindow(false);
  view.resize(50, 50);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  int calls = 0;
  view.setDoubleClickAction([&](QMouseEvent*, QNAView* v) {
    EXPECT_EQ(v, &view);
    ++calls;
  });
  // The events a window system delivers for clicks in quick succession.
  auto send = [&](QEvent::Type type) {
    // The last but one argument is the set of buttons still held after the event, hence NoButton
    // on release, while the button that caused the event is the left one throughout.
    QMouseEvent event(type, QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &event);
  };
  auto click = [&] {
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
  };
  // The second press arrives as MouseButtonDblClick instead of another MouseButtonPress. The
  // action must run once for the whole sequence.
  auto doubleClick = [&] {
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonDblClick);
    send(QEvent::MouseButtonRelease);
  };
  click();
  EXPECT_EQ(calls, 0);
  doubleClick();
  EXPECT_EQ(calls, 1);
  click();  // the third click of a triple click
  EXPECT_EQ(calls, 1);
  // A pause longer than the double-click interval: the interval is shortened here so the pause is short.
  const int doubleClickInterval = QApplication::doubleClickInterval();
  // The interval belongs to the whole application, so the old value is saved first and put back
  // below; otherwise later tests would run with 5 ms.
  QApplication::setDoubleClickInterval(5);
  QElapsedTimer paused;
  paused.start();
  // qWaitFor() keeps processing events while it waits, so timers in the view can fire during the
  // pause.
  EXPECT_TRUE(QTest::qWaitFor([&] { return paused.elapsed() > QApplication::doubleClickInterval(); }));
  click();  // a new single click
  QApplication::setDoubleClickInterval(doubleClickInterval);
  EXPECT_EQ(calls, 1);
  doubleClick();
  EXPECT_EQ(calls, 2);
}

TEST(QNALabelAndImageView, DisabledInteractionLetsClicksThrough) {
  QWidget host;
  host.resize(100, 100);
  auto* behind = new QPushButton("behind", &host);
  behind->setGeometry(0, 0, 100, 100);
  auto* label = new QNALabel(&host);
  label->setGeometry(0, 0, 100, 100);
  host.show();
  QSignalSpy clicked(behind, &QPushButton::clicked);
  QTest::mouseClick(&host, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(clicked.count(), 0);  // the label takes the click
  label->setUserInteractionDisabled(true);
  EXPECT_TRUE(label->isUserInteractionDisabled());
  // The position is relative to the clicked widget. The button fills the host from its origin, so
  // (50, 50) means the same spot in both.
  QTest::mouseClick(host.childAt(50, 50) ? host.childAt(50, 50) : &host, Qt::LeftButton, {}, QPoint(50, 50));
  // The label was created after the button and lies above it, so finding the button here shows
  // that the label has dropped out of hit testing.
  EXPECT_EQ(host.childAt(50, 50), behind);
  label->setHighlighted(true);
  EXPECT_FALSE(label->isHighlighted());  // ignored while interaction is disabled
  label->setUserInteractionDisabled(false);
  label->setHighlighted(true);
  EXPECT_TRUE(label->isHighlighted());

  QNAImageView image;
  EXPECT_FALSE(image.mouseDownCanMoveWindow());
  image.setUserInteractionDisabled(true);
  // With this attribute Qt delivers mouse events to whatever lies beneath the widget.
  EXPECT_TRUE(image.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(QNALineView, DrawsOneLineAcrossTheLongerSide) {
  QNALineView line;
  line.resize(100, 9);
  // The line runs along the middle of the shorter side: a height of 9 puts it at y = 4.5.
  EXPECT_EQ(line.line(), QLineF(0, 4.5, 100, 4.5));
  line.resize(10, 10);  // equal sides: vertical
  EXPECT_EQ(line.line(), QLineF(5, 0, 5, 10));
  // Without a set width the line is one device pixel thick, which is 0.5 at a pixel ratio of 2.
  EXPECT_DOUBLE_EQ(line.effectiveLineWidth(), 1.0 / line.devicePixelRatioF());
  line.setLineWidth(3);
  EXPECT_DOUBLE_EQ(line.effectiveLineWidth(), 3);
  // Until a colour is set, the palette's Mid colour is used.
  EXPECT_EQ(line.effectiveLineColor(), line.palette().color(QPalette::Mid));
  line.setLineColor(QColor(Qt::green));
  EXPECT_EQ(line.effectiveLineColor(), QColor(Qt::green));

  // A missing pattern and one holding only separators and blanks both give no lengths, and blanks
  // around a number are ignored.
  const struct {
    std::optional<QString> pattern;
    QList<qreal> lengths;
  } dashes[] = {
      {std::nullopt, {}}, {QString(" , ,"), {}}, {QString("4, 2"), {4, 2}}, {QString("3"), {3}},
  };
  for (const auto& d : dashes) {
    line.setLineDashPattern(d.pattern);
    EXPECT_EQ(line.dashLengths(), d.lengths) << d.pattern.value_or("(none)").toStdString();
  }
  // A horizontal line in the given colour through the middle.
  line.resize(40, 9);
  // Clears the pattern "3" left by the loop, whose gaps could fall on the pixel sampled below.
  line.setLineDashPattern(std::nullopt);
  // A line of width 1 centred at 4.5 covers y from 4 to 5, which is exactly pixel row 4.
  line.setLineWidth(1);
  QImage image(40, 9, QImage::Format_ARGB32);
  image.fill(Qt::white);
  line.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  EXPECT_EQ(image.pixelColor(20, 4).green(), 255);
  // White also has a green value of 255, so it is the red value of 0 that proves the line was
  // drawn.
  EXPECT_EQ(image.pixelColor(20, 4).red(), 0);
  EXPECT_EQ(image.pixelColor(20, 0), QColor(Qt::white));
}

TEST(QNAButtonCell, TitleColourFollowsTheEnabledState) {
  QNAButtonCell button;
  button.setText("Go");
  // An empty result leaves the colour to the style.
  EXPECT_FALSE(button.effectiveTitleColor());
  button.setTitleColor(QColor(Qt::red));
  EXPECT_EQ(button.effectiveTitleColor(), QColor(Qt::red));
  // The normal title colour is not a fallback for the disabled state, so the red set above must
  // not show through.
  button.setEnabled(false);
  EXPECT_FALSE(button.effectiveTitleColor());  // no disabled colour: the style's own
  button.setDisabledTitleColor(QColor(Qt::gray));
  EXPECT_EQ(button.effectiveTitleColor(), QColor(Qt::gray));
}

// Records the row of each handled call in order, so tests can compare whole sequences. The
// implements functions tell the table whether it may use the matching handler, and the two flags
// let a test switch handlers off.
class TableDelegate : public QNATableViewDelegate {
 public:
  bool handlesRightClick = true;
  bool handlesDelete = true;
  // Rows that shouldSelectRow() turns down; empty means that any row may be selected.
  std::set<int> refused;
  // deletePressed can hold -1, which the table passes when no row is selected.
  std::vector<int> rightClicked, deletePressed, menuAsked;
  // Borrowed from the test, which keeps ownership; null means that there is no menu for any row.
  QMenu* menu = nullptr;
  std::optional<QMenu*> rightClickContextMenuForRow(QNATableView*, int row) override {
    // Returns before recording, so menuAsked lists only the requests that were answered with a
    // menu.
    if (!menu) return std::nullopt;
    menuAsked.push_back(row);
    return menu;
  }
  bool implementsDidRightClick() const override { return handlesRightClick; }
  void didRightClickWithEvent(QNATableView*, QMouseEvent*, int row) override { rightClicked.push_back(row); }
  bool implementsShouldSelectRow() const override { return true; }
  bool shouldSelectRow(QNATableView*, int row) override { return !refused.count(row); }
  bool implementsDidPressDeleteKey() const override { return handlesDelete; }
  void didPressDeleteKeyWithEvent(QNATableView*, QKeyEvent*, int row) override { deletePressed.push_back(row); }
};

// The model is declared before the table and so destroyed after it, because the view does not own
// its model.
struct TableFixture {
  QStandardItemModel model{3, 1};
  QNATableView table;
  TableDelegate delegate;
  TableFixture() {
    // The model takes ownership of the items.
    for (int r = 0; r < 3; ++r) model.setItem(r, 0, new QStandardItem(QStringLiteral("row %1").arg(r)));
    table.setModel(&model);
    table.setTableDelegate(&delegate);
    // The height leaves empty space under the three rows, which the right-click test needs for its
    // click at y = 390.
    table.resize(300, 400);
    table.show();
  }
  // visualRect() gives viewport coordinates, so events using this point must go to
  // table.viewport() and not to the table.
  QPoint rowPoint(int row) { return table.visualRect(model.index(row, 0)).center(); }
};

TEST(QNATableView, RightClicksGoToTheDelegate) {
  TableFixture f;
  QTest::mouseClick(f.table.viewport(), Qt::RightButton, {}, f.rowPoint(1));
  // A right click on a row both selects it and reports it.
  EXPECT_EQ(f.delegate.rightClicked, std::vector<int>{1});
  EXPECT_EQ(f.table.selectedRow(), 1);
  // Below the last row: nothing selected, nobody called.
  f.table.clearSelection();
  QTest::mouseClick(f.table.viewport(), Qt::RightButton, {}, QPoint(10, 390));
  EXPECT_EQ(f.delegate.rightClicked, std::vector<int>{1});
  EXPECT_EQ(f.table.selectedRow(), -1);
  // A row the delegate refuses to select.
  f.delegate.refused = {2};
  // A refused row is neither selected nor reported, so the list still holds just the first click.
  QTest::mouseClick(f.table.viewport(), Qt::RightButton, {}, f.rowPoint(2));
  EXPECT_EQ(f.delegate.rightClicked, std::vector<int>{1});
  EXPECT_EQ(f.table.selectedRow(), -1);
}

TEST(QNATableView, TheContextMenuIsTheDelegatesForTheClickedRow) {
  TableFixture f;
  // Sent while the delegate has no menu. The event needs both positions, the one in the viewport
  // and the same point on the screen.
  QContextMenuEvent none(QContextMenuEvent::Mouse, f.rowPoint(0), f.table.viewport()->mapToGlobal(f.rowPoint(0)));
  QApplication::sendEvent(f.table.viewport(), &none);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);  // no menu from the delegate: none at all
  QMenu menu;
  menu.addAction("Copy Password");
  f.delegate.menu = &menu;
  QContextMenuEvent event(QContextMenuEvent::Mouse, f.rowPoint(2), f.table.viewport()->mapToGlobal(f.rowPoint(2)));
  QApplication::sendEvent(f.table.viewport(), &event);
  EXPECT_EQ(f.delegate.menuAsked, std::vector<int>{2});
  // The menu is still open after sendEvent() has returned, so the table must show it without
  // blocking until it closes.
  EXPECT_TRUE(menu.isVisible());
  menu.close();
}

TEST(QNATableView, DeleteKeysGoToTheDelegateWithTheSelectedRow) {
  TableFixture f;
  // Nothing is selected yet, so the delegate gets row -1.
  QTest::keyClick(&f.table, Qt::Key_Delete);
  f.table.selectRow(2);
  QTest::keyClick(&f.table, Qt::Key_Backspace);
  QTest::keyClick(&f.table, Qt::Key_Down);  // other keys are the table's
  EXPECT_EQ(f.delegate.deletePressed, (std::vector<int>{-1, 2}));
  // With the handler reported as absent the key press is not passed on, and the list keeps its two
  // entries.
  f.delegate.handlesDelete = false;
  QTest::keyClick(&f.table, Qt::Key_Delete);
  EXPECT_EQ(f.delegate.deletePressed.size(), 2u);
}

// ---- Overlays ----

TEST(QNASpinner, CoversTheViewSwallowsClicksAndHides) {
  QWidget host;
  host.resize(400, 300);
  auto* button = new QPushButton("Sync", &host);
  button->setGeometry(10, 10, 100, 30);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QSignalSpy clicked(button, &QPushButton::clicked);

  auto spinner = QNASpinner::showSpinnerForView(&host);
  EXPECT_EQ(spinner->text(), "Loading…");
  EXPECT_TRUE(spinner->progressIndicator()->isAnimating());
  EXPECT_EQ(spinner->backgroundView()->geometry(), host.rect());
  // The cover has the host's geometry, so (30, 20) is a point over the button, which spans x 10 to
  // 110 and y 10 to 40.
  QTest::mouseClick(spinner->backgroundView(), Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_EQ(host.childAt(30, 20), spinner->backgroundView());
  // The box sits in the middle, 36 high.
  QWidget* box = spinner->view();
  EXPECT_EQ(box->height(), 36);
  EXPECT_NEAR(box->geometry().center().x(), host.rect().center().x(), 1);
  // A longer text widens the box; the text stays 10 from its right edge.
  const int narrow = box->width();
  spinner->setText("Decrypting the attachment, please wait");
  // Lets posted layout requests run before the new widths are read.
  QCoreApplication::processEvents();
  EXPECT_GT(box->width(), narrow);
  // QRect::right() is left + width - 1, so one more has to be subtracted to get the true gap of
  // 10.
  EXPECT_EQ(box->width() - spinner->label()->geometry().right() - 1, 10);
  // The cover follows the view's size.
  host.resize(500, 350);
  // No events are processed in between, so the cover has to follow the host within the resize
  // itself.
  EXPECT_EQ(spinner->backgroundView()->geometry(), host.rect());

  spinner->hide();
  spinner->hide();  // harmless
  // The spinner object outlives its cover. After hide() these accessors return null, so a caller
  // must check them before use.
  EXPECT_EQ(spinner->backgroundView(), nullptr);
  EXPECT_EQ(spinner->progressIndicator(), nullptr);  // gone with the cover
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
}

TEST(QNAHUDView, ShowAndHide) {
  QWidget host;
  host.resize(300, 200);
  host.show();
  QNAHUDView* hud = QNAHUDView::showHUDInView(&host);
  EXPECT_EQ(hud->parentWidget(), &host);
  EXPECT_EQ(hud->geometry(), host.rect());
  // The 80 by 80 content is centred: (300 - 80) / 2 = 110 and (200 - 80) / 2 = 60.
  EXPECT_EQ(hud->contentView()->geometry(), QRect(110, 60, 80, 80));
  // Relative to the content view: (80 - 32) / 2 = 24.
  EXPECT_EQ(hud->contentView()->progressIndicator()->geometry(), QRect(24, 24, 32, 32));
  EXPECT_TRUE(hud->contentView()->progressIndicator()->isAnimating());
  host.resize(400, 300);
  EXPECT_EQ(hud->contentView()->geometry(), QRect(160, 110, 80, 80));

  // A second call adds another HUD instead of reusing the first, so each show needs its own hide.
  QNAHUDView::showHUDInView(&host);
  auto huds = [&] { return host.findChildren<QNAHUDView*>(Qt::FindDirectChildrenOnly).size(); };
  EXPECT_EQ(huds(), 2);
  QNAHUDView::hideHUDInView(&host);
  // The count is read without running the event loop, so a hidden HUD must leave its parent at
  // once; a deleteLater() alone would still leave it among the children.
  EXPECT_EQ(huds(), 1);
  QNAHUDView::hideHUDInView(&host);
  EXPECT_EQ(huds(), 0);
  QNAHUDView::hideHUDInView(&host);  // none left: nothing happens
  EXPECT_EQ(huds(), 0);

  // Without a parent widget nobody else deletes the HUD, so the test has to own it.
  std::unique_ptr<QNAHUDView> loose(QNAHUDView::showHUDInView(nullptr));
  EXPECT_EQ(loose->parentWidget(), nullptr);
  EXPECT_EQ(loose->size(), QSize(0, 0));
}

// ---- Drawing functions and control helpers ----

TEST(DrawingFunctions, ColoursFromCodes) {
  // Codes are laid out as 0xAARRGGBB: 0x80102030 has alpha 0x80, red 0x10, green 0x20 and blue
  // 0x30. An alpha of 0 is taken literally, not as opaque.
  const struct {
    std::uint64_t code;
    QColor expected;
  } cases[] = {
      {0xFF0000FF, QColor(0, 0, 255, 255)},
      {0x00FF0000, QColor(255, 0, 0, 0)},
      {0x80102030, QColor(0x10, 0x20, 0x30, 0x80)},
      {0x1234FF00FF00ull, QColor(0, 255, 0, 255)},  // bits above 32 ignored
  };
  for (const auto& c : cases) EXPECT_EQ(QN_colorWithCode(c.code).rgba(), c.expected.rgba()) << std::hex << c.code;
  // The colour channels are inverted, 128 becoming 127, while alpha stays at 100.
  EXPECT_EQ(QN_inverseColor(QColor(255, 0, 128, 100)).rgba(), QColor(0, 255, 127, 100).rgba());
}

TEST(DrawingFunctions, FittingAndCentring) {
  const QRectF square(0, 0, 100, 100);
  // Scaled by 0.5 to 100 by 50, then centred with (100 - 50) / 2 = 25 above.
  EXPECT_EQ(QNRectFitSizeInRect(square, QSizeF(200, 100)), QRectF(0, 25, 100, 50));
  // A size that already fits is centred but not enlarged.
  EXPECT_EQ(QNRectFitSizeInRect(square, QSizeF(50, 50)), QRectF(25, 25, 50, 50));
  // The height limits the scale to 0.5, giving 20 by 50; x is 10 + (100 - 20) / 2 = 50, so the
  // origin of the rectangle counts.
  EXPECT_EQ(QNRectFitSizeInRect(QRectF(10, 10, 100, 50), QSizeF(40, 100)), QRectF(50, 10, 20, 50));
  EXPECT_EQ(QNRectCenteredWithSize(QRectF(10, 20, 100, 100), QSizeF(20, 40)), QRectF(50, 50, 20, 40));
}

TEST(DrawingFunctions, CornerSelectiveRoundedRectangles) {
  const QRectF rect(0, 0, 100, 60);
  const QSizeF radii(10, 10);
  // Points just inside each corner: inside the path exactly when that corner is not rounded.
  const QPointF minXminY(1, 1), maxXminY(99, 1), minXmaxY(1, 59), maxXmaxY(99, 59);
  const struct {
    unsigned bits;
    bool a, b, c, d;  // minXminY, maxXminY, minXmaxY, maxXmaxY stay square
  } cases[] = {
      {0, true, true, true, true},
      {QNARectCornerMinXMinY | QNARectCornerMaxXMinY, false, false, true, true},
      {QNARectCornerMinXMaxY | QNARectCornerMaxXMaxY, true, true, false, false},
      {QNARectCornerAll, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const QPainterPath path = bezierPathWithRoundedRect(rect, c.bits, radii);
    EXPECT_EQ(path.contains(minXminY), c.a);
    EXPECT_EQ(path.contains(maxXminY), c.b);
    EXPECT_EQ(path.contains(minXmaxY), c.c);
    EXPECT_EQ(path.contains(maxXmaxY), c.d);
    // Rounding cuts corners off but must not shrink the bounds.
    EXPECT_EQ(path.boundingRect(), rect);
  }
  // An open path ending with a line is closed; an empty path stays empty.
  QPainterPath open;
  open.moveTo(0, 0);
  open.lineTo(10, 0);
  open.lineTo(10, 10);
  const QPainterPath closed = boundsCGPath(open);
  // Closing adds a line back to the starting point, which makes (0, 0) the last element.
  EXPECT_EQ(QPointF(closed.elementAt(closed.elementCount() - 1)), QPointF(0, 0));
  EXPECT_TRUE(boundsCGPath(QPainterPath()).isEmpty());
  // A quadratic curve through its cubic form: the midpoint of a symmetric curve.
  QPainterPath quad;
  quad.moveTo(0, 0);
  // The end point comes first and the control point second. Halfway along, the height is half that
  // of the control point: 0.5 * 100 = 50.
  addQuadCurveToPoint(quad, QPointF(100, 0), QPointF(50, 100));
  EXPECT_NEAR(quad.pointAtPercent(0.5).y(), 50, 0.5);
}

TEST(ControlHelpers, SetTextAssignsOnlyAChange) {
  QLineEdit field;
  QSignalSpy changed(&field, &QLineEdit::textChanged);
  setText(&field, QString("abc"));
  // QLineEdit::setText() moves the cursor to the end even for equal text, so a cursor still at 1
  // shows that the second call did not reach it.
  field.setCursorPosition(1);
  setText(&field, QString("abc"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(field.cursorPosition(), 1);
  // No value clears the field.
  setText(&field, std::nullopt);
  EXPECT_EQ(text(&field), "");
}

TEST(ControlHelpers, DisablingByTagTypeAndDepth) {
  QWidget root;
  auto* group = new QGroupBox(&root);
  QNSetTag(group, 4);
  std::vector<QCheckBox*> boxes;
  for (long tag : {2, 3, 4, 5, 6}) {
    // The box with tag 4 goes inside the group, which carries the same tag, so the range also
    // meets a nested match.
    auto* box = new QCheckBox(tag == 4 ? static_cast<QWidget*>(group) : &root);
    QNSetTag(box, tag);
    boxes.push_back(box);
  }
  auto* field = new QLineEdit(&root);
  QNSetTag(field, 3);
  // Both ends of the range are included, and the widget type plays no part: the line edit with tag
  // 3 is disabled too.
  disableSubviewsStartTag(&root, true, 3, 5);
  EXPECT_TRUE(boxes[0]->isEnabled());    // 2
  EXPECT_FALSE(boxes[1]->isEnabled());   // 3
  EXPECT_FALSE(group->isEnabled());      // 4 (after its children)
  EXPECT_FALSE(boxes[3]->isEnabled());   // 5
  EXPECT_TRUE(boxes[4]->isEnabled());    // 6
  EXPECT_FALSE(field->isEnabled());
  // Passing false enables again whatever the tag, which resets the state for the checks that
  // follow.
  disableSubviews(&root, false);
  EXPECT_TRUE(group->isEnabled() && boxes[1]->isEnabled() && field->isEnabled());
  disableSubviewsOfType<QLineEdit>(&root, true);
  EXPECT_FALSE(field->isEnabled());
  EXPECT_TRUE(boxes[1]->isEnabled());
  // The tags form a set and not a range, so the box with tag 5 stays enabled between 2 and 6.
  disableSubviewsWithTags(&root, true, {2, 6});
  EXPECT_FALSE(boxes[0]->isEnabled());
  EXPECT_FALSE(boxes[4]->isEnabled());
  EXPECT_TRUE(boxes[3]->isEnabled());
}

TEST(ControlHelpers, DarkAppearanceIsAWindowColourBelowHalfLightness) {
  QWidget view;
  // Lightness runs from 0 to 255, so the limit lies between 127, which is dark, and 128, which is
  // light.
  view.setPalette(paletteWithWindow(QColor(127, 127, 127)));
  EXPECT_TRUE(inDarkMode(&view));
  view.setPalette(paletteWithWindow(QColor(128, 128, 128)));
  EXPECT_FALSE(inDarkMode(&view));
}

}  // namespace

namespace {

TEST(ControlHelpers, ScreenPointsAndFocus) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect frame = screen->geometry();
  // Only y is mirrored, by subtracting it from the screen height.
  EXPECT_EQ(flipPoint(screen, QPointF(10, 100)), QPointF(10, frame.height() - 100));
  // Subtracts the screen's origin, which matters when the screen does not start at (0, 0) of the
  // desktop.
  EXPECT_EQ(convertPointToScreenCoordinates(screen, QPointF(frame.x() + 30, frame.y() + 40)), QPointF(30, 40));
  EXPECT_TRUE(italicSystemFontOfSize(13).italic());
  EXPECT_DOUBLE_EQ(italicSystemFontOfSize(13).pointSizeF(), 13);

  QWidget window;
  auto* first = new QLineEdit(&window);
  auto* second = new QLineEdit(&window);
  first->setAccessibleName("First");
  second->setAccessibleName("Second");
  window.show();
  EXPECT_TRUE(QN_becomeFirstResponder(second));
  // focusWidget() reports the window's own focus child even while the window is inactive, so the
  // check does not depend on the window being activated.
  EXPECT_EQ(window.focusWidget(), second);
  auto* label = new QLabel("no focus", &window);
  // A plain QLabel has the focus policy NoFocus, so the request is refused and reported as false.
  EXPECT_FALSE(QN_becomeFirstResponder(label));
}

}  // namespace
