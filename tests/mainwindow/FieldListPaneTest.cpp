// The field-list base: row styles, separators, the main area and the focus chain.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <vector>

#include "mainwindow/fields/VTMFieldListViewController.h"
#include "mainwindow/fields/VTMListCellView.h"

namespace {

// Builds a small field list on top of VTMFieldListViewController and checks what a rebuild does to
// its rows. TestList creates the title, the row stack and the main area, hands them over through
// setFieldListOutlets, and answers the two overrides from plain members. A test sets those members
// first and then calls reloadStackViewWithFields. It then reads back separators, styles, the end
// of the main area and the focus links.
class TestList : public VTMFieldListViewController {
 public:
  TestList() {
    resize(500, 600);
    auto* outer = new QVBoxLayout(this);
    title = new QLabel(QStringLiteral("Title"), this);
    // A QLabel takes no focus by default, and the focus chain starts and ends at the title.
    title->setFocusPolicy(Qt::StrongFocus);
    outer->addWidget(title);
    container = new QWidget(this);
    auto* stack = new QVBoxLayout(container);
    stack->setSpacing(0);
    stack->setContentsMargins(0, 0, 0, 0);
    // A child of the container but not added to the stack, so it is not counted as a row and its
    // geometry uses the same coordinates as the rows.
    mainArea = new QWidget(container);
    outer->addWidget(container);
    outer->addStretch();
    setFieldListOutlets(stack, title, mainArea);
  }
  std::int64_t mainAreaIndex() override { return m; }
  bool shouSeparatorForLastField() override { return lastSeparator; }

  // Index of the last row in the main area, so 1 covers rows 0 and 1; -1 means no main area.
  std::int64_t m = -1;
  bool lastSeparator = false;
  QLabel* title = nullptr;
  QWidget* container = nullptr;
  QWidget* mainArea = nullptr;
};

std::vector<VTMListCellView*> rows(int count) {
  std::vector<VTMListCellView*> result;
  for (int i = 0; i < count; ++i) {
    auto* row = VTMLabeledTextFieldCellView::cell();
    row->setTitle(QStringLiteral("Row %1").arg(i));
    result.push_back(row);
  }
  return result;
}

// "-" no separator, "i" indented, "f" full width.
std::string separators(const std::vector<VTMListCellView*>& fields) {
  std::string shape;
  for (VTMListCellView* row : fields) {
    // Without the property, toBool() on the empty QVariant is false, so the separator counts as
    // full width.
    QWidget* separator = row->separatorView();
    shape += !separator ? '-' : separator->property("indented").toBool() ? 'i' : 'f';
  }
  return shape;
}

std::string styles(const std::vector<VTMListCellView*>& fields) {
  std::string shape;
  for (VTMListCellView* row : fields) shape += row->usesMainAreaStyle() ? 'M' : '.';
  return shape;
}

}  // namespace

TEST(FieldListPaneTest, SeparatorsStylesAndMainAreaFollowTheMainAreaIndex) {
  struct Case {
    int count;
    std::int64_t m;
    bool lastSeparator;
    std::string separators, styles;
    bool mainAreaShown;
  };
  // With four rows and m 1, "i-f-" reads: row 0 indented, row 1 none because it ends the main
  // area, row 2 full width, row 3 none because it is last. Setting lastSeparator turns that final
  // "-" into "f".
  const std::vector<Case> cases{
      {0, -1, false, "", "", false},
      {3, -1, false, "ii-", "...", false},
      {4, 1, false, "i-f-", "MM..", true},
      {4, 1, true, "i-ff", "MM..", true},
      {2, 0, false, "--", "M.", true},
  };
  for (const Case& c : cases) {
    TestList list;
    // isVisible() is false for children of a hidden window, so the list must be shown before the
    // main area is checked.
    list.show();
    list.m = c.m;
    list.lastSeparator = c.lastSeparator;
    const auto fields = rows(c.count);
    list.reloadStackViewWithFields(fields);
    EXPECT_EQ(separators(fields), c.separators) << c.count << " rows, m " << c.m;
    EXPECT_EQ(styles(fields), c.styles);
    EXPECT_EQ(list.mainAreaView()->isVisible(), c.mainAreaShown);
    EXPECT_EQ(list.stackView()->count(), c.count);
    // The guard also keeps an m of -1 from being cast to a huge index.
    if (c.mainAreaShown) {  // the area ends at row m
      VTMListCellView* last = fields[static_cast<std::size_t>(c.m)];
      EXPECT_EQ(list.mainAreaBottomRow(), last);
      EXPECT_EQ(list.mainAreaView()->geometry().bottom(), last->geometry().bottom()) << "ends at row m";
    }
    // With no rows the title gets no successor, not a link back to itself.
    if (c.count == 0) {
      EXPECT_EQ(VTMNextKeyView(list.title), nullptr);
    }
  }
}

TEST(FieldListPaneTest, ARebuildMovesTheMainAreaEndAndReleasesDroppedRows) {
  TestList list;
  list.show();
  list.m = 1;
  auto first = rows(4);
  list.reloadStackViewWithFields(first);
  EXPECT_EQ(list.mainAreaBottomRow(), first[1]);
  // QPointer becomes null when the row is destroyed, so it can be checked after the row has gone.
  QPointer<VTMListCellView> dropped(first[3]);
  list.m = 2;
  std::vector<VTMListCellView*> second(first.begin(), first.begin() + 3);
  list.reloadStackViewWithFields(second);
  EXPECT_EQ(list.mainAreaBottomRow(), second[2]);
  // A single constraint shows that the old end at row 1 was replaced, not kept beside the new one.
  EXPECT_EQ(list.activeMainAreaConstraints(), 1);
  EXPECT_EQ(list.mainAreaView()->geometry().bottom(), second[2]->geometry().bottom());
  // Deferred deletes wait for the event loop, so they are delivered by hand; the null receiver
  // covers all objects.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dropped.isNull()) << "a row no longer shown goes";

  // Removing a view that is not shown rebuilds the same rows; adding keeps the shown ones.
  auto* stranger = VTMLabeledTextFieldCellView::cell();
  list.removeViewFromStackView(stranger);
  EXPECT_EQ(list.listCellViews(), second);
  list.addViewToStackView(stranger);
  EXPECT_EQ(list.listCellViews().back(), stranger);
  EXPECT_EQ(list.listCellViews().size(), 4u);
}

TEST(FieldListPaneTest, FocusRunsTitleRowsTitleSkippingRowsWithoutFocus) {
  TestList list;
  list.show();
  auto* first = VTMLabeledTextFieldCellViewEditable::cell();
  auto* inert = VTMListCellView::cell();  // takes no focus
  auto* last = VTMLabeledTextFieldCellViewEditable::cell();
  list.reloadStackViewWithFields({first, inert, last});
  // The chain enters a row at firstKeyView and leaves it at lastKeyView; the last link closes the
  // ring at the title.
  EXPECT_EQ(VTMNextKeyView(list.title), first->firstKeyView());
  EXPECT_EQ(VTMNextKeyView(first->lastKeyView()), last->firstKeyView());
  EXPECT_EQ(VTMNextKeyView(last->lastKeyView()), list.title);
}
