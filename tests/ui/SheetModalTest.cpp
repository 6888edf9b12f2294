// The sheet dialog as the user meets it: its buttons, default and cancel keys, end codes and ready-made forms.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <optional>
#include <utility>

#include "kit/QNLogger.h"
#include "kitui/QNAViews.h"
#include "kitui/ZNMSheetModal.h"
#include "kitui/ZNMSheetModalWithStep.h"

namespace {

using Action = ZNMSheetModal::Action;

// Gives a sheet a shown, exposed window to open on. Declare it before the sheet so that it
// outlives it. The constructor uses EXPECT because the ASSERT macros return from the function,
// which does not compile in a constructor.
struct Parent {
  QMainWindow window;
  Parent() {
    window.resize(800, 600);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
};

// How the sheet ended, or nothing while it is still up.
struct EndWatch {
  std::optional<ZNMSheetAnswer> code;
  // Create the watch before the sheet can end, or the signal is missed. The connection keeps a
  // pointer to this object, so the watch must not be copied or moved and has to be alive when the
  // window finishes.
  explicit EndWatch(const std::shared_ptr<ZNMSheetModal>& sheet) {
    QObject::connect(sheet->window(), &QDialog::finished, [this](int c) {
      // A result that maps to no answer leaves code empty, which would look like a sheet still up;
      // the check on the next line tells the two apart.
      code = ZNMSheetAnswerFromResult(c);
      EXPECT_TRUE(code) << "a result no answer names: " << c;
    });
  }
};

// Builds a button or cancel block that returns the given value: true lets the sheet end, false
// keeps it up. The counter is held by pointer, so it has to live as long as the block can be
// called; without one, calls go uncounted.
Action answer(bool close, int* calls = nullptr) {
  return [close, calls](ZNMSheetModal&) {
    if (calls) ++*calls;
    return close;
  };
}

TEST(SheetModal, ButtonsEndTheSheetWithTheirCodesUnlessTheirBlockSaysNo) {
  struct Case {
    const char* name;
    int button;        // 0, 1, 2
    bool hasAction;
    bool actionCloses;
    // Compared directly with EndWatch::code, so an empty value means that no finished signal came.
    std::optional<ZNMSheetAnswer> code;  // nothing: the sheet stays up
  };
  const Case cases[] = {
      {"confirm without action", 0, false, false, ZNMSheetAnswer::firstButton},
      {"confirm that closes", 0, true, true, ZNMSheetAnswer::firstButton},
      {"confirm that refuses", 0, true, false, std::nullopt},
      {"second without action", 1, false, false, ZNMSheetAnswer::secondButton},
      {"second that refuses", 1, true, false, std::nullopt},
      {"third that closes", 2, true, true, ZNMSheetAnswer::thirdButton},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parent parent;
    int calls = 0;
    auto make = [&](int index) -> Action {
      // The button under test gets no action when the case says so. The other two always get one
      // that closes and is not counted, so in "confirm that refuses" a click on the wrong button
      // would show up as an end with calls still at 0.
      if (index != c.button || !c.hasAction) return index == c.button ? nullptr : answer(true);
      return answer(c.actionCloses, &calls);
    };
    auto sheet = ZNMSheetModal::sheetModalWithTitle("Title", "Subtitle", nullptr, QString("One"), make(0));
    EXPECT_NE(sheet->addButtonWithTitle("Two", make(1)), nullptr);
    EXPECT_NE(sheet->addButtonWithTitle("Three", make(2)), nullptr);
    EndWatch end(sheet);
    sheet->showInWindow(&parent.window);
    ASSERT_TRUE(sheet->window()->isVisible());
    QTest::mouseClick(sheet->buttonAtIndex(c.button), Qt::LeftButton);
    EXPECT_EQ(end.code, c.code);
    // The window must be hidden exactly when a code was expected.
    EXPECT_EQ(sheet->window()->isVisible(), !c.code.has_value());
    EXPECT_EQ(calls, c.hasAction ? 1 : 0);
    // The refusing cases leave their sheet up, so it is ended here before its parent window goes.
    sheet->dismiss();
  }
}

TEST(SheetModal, WindowResultsNameTheirAnswers) {
  // Buttons map to 1000 plus their index and 0 means dismissed. The neighbours 999 and 1003 pin
  // both ends of the range, and 1, which is QDialog::Accepted, names no answer here.
  const std::pair<int, std::optional<ZNMSheetAnswer>> cases[] = {
      {0, ZNMSheetAnswer::dismissed},       {1000, ZNMSheetAnswer::firstButton}, {1001, ZNMSheetAnswer::secondButton},
      {1002, ZNMSheetAnswer::thirdButton}, {1, std::nullopt},                   {999, std::nullopt},
      {1003, std::nullopt},                 {-1000, std::nullopt}};
  for (const auto& [result, answer] : cases) EXPECT_EQ(ZNMSheetAnswerFromResult(result), answer) << result;
  // Step sheets have their own numbering, in which 0 and 1 are both answers. The same 1 is refused
  // by the function above, so the two conversions cannot be swapped.
  for (int result : {0, 1}) EXPECT_EQ(static_cast<int>(*ZNMStepSheetAnswerFromResult(result)), result);
  for (int result : {-1, 2, 1000}) EXPECT_FALSE(ZNMStepSheetAnswerFromResult(result)) << result;
}

TEST(SheetModal, ButtonsFillInOrderAndAFourthIsRefused) {
  auto sheet = ZNMSheetModal::sheetModalWithTitle("T", "", nullptr, std::nullopt, nullptr);
  EXPECT_TRUE(sheet->buttonAtIndex(0)->isHidden());  // no confirm title: button 1 hidden
  // With no confirm title the first slot is still free, so A takes index 0, B index 1 and C index
  // 2. When a confirm title is given, as in the first test, the first added button lands at index
  // 1 instead.
  QPushButton* first = sheet->addButtonWithTitle("A", nullptr);
  QPushButton* second = sheet->addButtonWithTitle("B", answer(true), true);
  QPushButton* third = sheet->addButtonWithTitle("C", answer(true));
  EXPECT_EQ(first, sheet->buttonAtIndex(0));
  EXPECT_EQ(second, sheet->buttonAtIndex(1));
  EXPECT_EQ(third, sheet->buttonAtIndex(2));
  // All three slots are taken, so the call returns nullptr and the existing buttons stay as they
  // are; callers that may add too many have to check the result.
  EXPECT_EQ(sheet->addButtonWithTitle("D", nullptr), nullptr);
  EXPECT_EQ(sheet->buttonAtIndex(3), nullptr);
  EXPECT_EQ(first->text(), "A");
  EXPECT_EQ(third->text(), "C");
  EXPECT_EQ(third->accessibleName(), "C");
  sheet->setButtonsEnabled(false);
  EXPECT_FALSE(first->isEnabled() || second->isEnabled() || third->isEnabled());
  sheet->setButtonsEnabled(true);
  EXPECT_TRUE(first->isEnabled() && second->isEnabled() && third->isEnabled());
}

TEST(SheetModal, ReturnPressesTheConfirmButtonAndEscFollowsTheCancelRules) {
  struct Case {
    const char* name;
    std::optional<bool> cancelBlock;  // nothing: no cancel block
    bool secondButtonHasAction;       // the second button is "Cancel" without an action when false
    bool escEnds;
  };
  // A cancel block, when set, decides alone: its no wins even over an actionless button. Without a
  // block, Esc ends the sheet only if some button has no action.
  const Case cases[] = {
      {"cancel block says yes", true, true, true},
      {"cancel block says no, even with an actionless button", false, false, false},
      {"no block, a button without action", std::nullopt, false, true},
      {"no block, every button with an action", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parent parent;
    auto sheet = ZNMSheetModal::sheetModalWithTitle("T", "S", nullptr, QString("OK"), answer(true));
    sheet->addButtonWithTitle("Cancel", c.secondButtonHasAction ? answer(true) : nullptr);
    // The block is set only for cases that name a value, because an empty optional stands for a
    // sheet that never had one.
    if (c.cancelBlock) sheet->setCancelOperationBlock(answer(*c.cancelBlock));
    EndWatch end(sheet);
    sheet->showInWindow(&parent.window);
    QTest::keyClick(sheet->window(), Qt::Key_Escape);
    if (c.escEnds)
      EXPECT_EQ(end.code, ZNMSheetAnswer::dismissed);
    else
      EXPECT_FALSE(end.code.has_value());
    // Where Esc was refused, the sheet must still work: Return reaches the confirm button, whose
    // action closes with the first button's code.
    if (!end.code) {
      QTest::keyClick(sheet->window(), Qt::Key_Return);  // the default button
      EXPECT_EQ(end.code, ZNMSheetAnswer::firstButton);
    }
  }
}

TEST(SheetModal, WithNoVisibleButtonOnlyDismissEndsIt) {
  Parent parent;
  // There is no confirm title and no added button, so the hidden first button has no action
  // either. It must not count as the actionless button that would let Esc end the sheet.
  auto sheet = ZNMSheetModal::sheetModalWithTitle("Working", "", nullptr, std::nullopt, nullptr);
  EndWatch end(sheet);
  sheet->showInWindow(&parent.window);
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  EXPECT_FALSE(end.code);
  sheet->dismiss();
  EXPECT_EQ(end.code, ZNMSheetAnswer::dismissed);
}

TEST(SheetModal, LayoutFollowsContentInsetsSubtitleAndBar) {
  // A bare sheet: no subtitle, no button, no check box: no subtitle line and no bar; the window is the header
  // plus the content.
  auto bare = ZNMSheetModal::sheetModalWithTitle("Only a title", QString(), nullptr, std::nullopt, nullptr);
  // Lays the sheet out without showing it, so the sizes below can be read with no parent window.
  bare->prepare();
  EXPECT_TRUE(bare->subtitleLabel()->isHidden());
  EXPECT_TRUE(bare->buttonView()->isHidden());
  EXPECT_TRUE(bare->messageStyle());
  // Without a content view the sheet still gets an empty one, 500 wide and 0 high. That sets the
  // window's width and adds nothing to its height.
  EXPECT_EQ(bare->contentView()->size(), QSize(500, 0));
  EXPECT_EQ(bare->window()->height(), bare->headerView()->sizeHint().height());
  EXPECT_EQ(bare->window()->width(), 500);

  // A content view with insets and a bar: width = content + insets, height = header + content + insets + bar.
  auto* content = new QWidget;
  // The sheet takes the content's size from the widget itself, so it is set before the sheet is
  // made.
  content->resize(300, 120);
  auto sheet = ZNMSheetModal::sheetModalWithTitle("Title", "A subtitle", content, QString("OK"), nullptr);
  // The order is top, left, bottom, right. The container is therefore 300 + 7 + 13 = 320 wide and
  // 120 + 5 + 11 = 136 high, with the content at x 7, y 5.
  sheet->setContentViewInsets({5, 7, 11, 13});
  sheet->prepare();
  EXPECT_FALSE(sheet->subtitleLabel()->isHidden());
  EXPECT_FALSE(sheet->buttonView()->isHidden());
  EXPECT_FALSE(sheet->buttonLineView()->isHidden());
  EXPECT_EQ(sheet->contentContainerView()->size(), QSize(320, 136));
  EXPECT_EQ(content->geometry(), QRect(7, 5, 300, 120));
  EXPECT_EQ(sheet->window()->width(), 320);
  // The 136 is the container's height from above, and the single extra pixel goes to the line view
  // next to the button bar.
  EXPECT_EQ(sheet->window()->height(), sheet->headerView()->height() + 136 + 1 + sheet->buttonView()->height());

  // Only a check box keeps the bar.
  auto checked = ZNMSheetModal::sheetModalWithTitle("T", "", nullptr, std::nullopt, nullptr);
  QCheckBox* box = checked->addCheckBoxButton();
  EXPECT_EQ(box, checked->checkBoxButton());
  checked->prepare();
  EXPECT_FALSE(checked->buttonView()->isHidden());

  // Clearing the subtitle later collapses its line again; the title and subtitle read back.
  sheet->setSubtitle("");
  // The layout is worked out again here, after the text changed, before the label's state is read.
  sheet->prepare();
  EXPECT_TRUE(sheet->subtitleLabel()->isHidden());
  sheet->setTitle("New title");
  EXPECT_EQ(sheet->title(), "New title");
  EXPECT_EQ(sheet->subtitle(), "");
}

TEST(SheetModal, ANewContentViewResizesAShownSheetWithTheSameInsets) {
  Parent parent;
  auto* first = new QWidget;
  first->resize(200, 50);
  auto sheet = ZNMSheetModal::sheetModalWithTitle("T", "S", first, QString("OK"), nullptr);
  sheet->setContentViewInsets({10, 10, 10, 10});
  sheet->showInWindow(&parent.window);
  // Taken from the shown sheet, so the later check depends only on the change in content height
  // and not on the header's or bar's size, which vary with the font.
  const int heightBefore = sheet->window()->height();
  auto* second = new QWidget;
  second->resize(400, 150);
  // A QPointer turns null when its widget is deleted. No event runs before it is checked, so the
  // old view must be deleted within the call and not by a deferred delete; callers must not use it
  // afterwards.
  QPointer<QWidget> old = first;
  sheet->setNewContentView(second);
  EXPECT_TRUE(old.isNull());
  EXPECT_EQ(sheet->contentView(), second);
  // The new width is 400 + 10 + 10 = 420, and the height grows by 150 - 50 = 100, which shows that
  // the insets were kept.
  EXPECT_EQ(sheet->window()->width(), 420);
  EXPECT_EQ(sheet->window()->height(), heightBefore + 100);
  sheet->dismiss();
}

TEST(SheetModal, ReadyMadeForms) {
  // Informative text: at least 400 wide, wrapped at 500; insets 10/23/10/23; message style.
  auto shortText = ZNMSheetModal::sheetModalWithTitle("Saved", "", "Done.");
  // This text is far shorter than 400 pixels, so the lower limit sets the width.
  EXPECT_EQ(shortText->contentView()->width(), 400);
  EXPECT_EQ(shortText->contentViewInsets(), (QNAEdgeInsets{10, 23, 10, 23}));
  EXPECT_TRUE(shortText->messageStyle());
  EXPECT_EQ(shortText->buttonAtIndex(0)->text(), "OK");
  // Thirty repeats give 750 characters, far too many for one line at 500 pixels, so the upper
  // limit and the wrapping both come into play.
  const QString longText = QString("A sentence that goes on. ").repeated(30);
  auto longSheet = ZNMSheetModal::sheetModalWithTitle("Long", "", longText);
  auto* label = qobject_cast<QLabel*>(longSheet->contentView());
  ASSERT_NE(label, nullptr);
  EXPECT_LE(label->width(), 500);
  EXPECT_GT(label->width(), 400);
  EXPECT_GT(label->height(), 3 * label->fontMetrics().height());  // wrapped onto several lines
  EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);

  // Error: title "Error", no subtitle, the message, "OK".
  auto error = ZNMSheetModal::sheetModalWithErrorMessage("The file could not be read.");
  error->prepare();
  EXPECT_EQ(error->title(), "Error");
  EXPECT_TRUE(error->subtitleLabel()->isHidden());
  EXPECT_EQ(qobject_cast<QLabel*>(error->contentView())->text(), "The file could not be read.");
  EXPECT_EQ(error->buttonAtIndex(0)->text(), "OK");

  // Text field: a 450-wide field in a 500 x 50 container, no insets; the configure block runs first.
  QLineEdit* configured = nullptr;
  // The configure block runs while the sheet is being made, so the pointer is set as soon as this
  // call returns, before anything is shown.
  auto field = ZNMSheetModal::sheetModalWithTitle(
      "Name", "", [&](QLineEdit* f) { configured = f; f->setPlaceholderText("Name"); }, QString("Save"), nullptr);
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(field->textField(), configured);
  EXPECT_EQ(field->contentView()->size(), QSize(500, 50));
  EXPECT_EQ(configured->width(), 450);
  EXPECT_EQ(configured->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(field->contentViewInsets(), QNAEdgeInsets{});
  auto secure = ZNMSheetModal::sheetModalWithTitleSecureTextField("Password", "", [](QLineEdit*) {},
                                                                  QString("Unlock"), nullptr);
  EXPECT_EQ(secure->textField()->echoMode(), QLineEdit::Password);

  // Text view: the container at the given size, holding the text.
  auto textView = ZNMSheetModal::sheetModalWithTitle("Log", "", "line 1\nline 2", QSize(360, 200), QString("OK"),
                                                     nullptr);
  auto* container = qobject_cast<ZNMSheetModalTextViewContainerView*>(textView->contentView());
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->size(), QSize(360, 200));
  EXPECT_EQ(container->textView()->toPlainText(), "line 1\nline 2");

  // Progress: an indeterminate bar of 350 x 20, insets 10/25/10/25.
  auto progress = ZNMSheetModal::indeterminateProgressSheetModalWithTitle("Exporting", "", std::nullopt, nullptr);
  auto* bar = qobject_cast<QProgressBar*>(progress->contentView());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->size(), QSize(350, 20));
  EXPECT_EQ(bar->minimum(), 0);
  // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
  // percentage.
  EXPECT_EQ(bar->maximum(), 0);
  EXPECT_EQ(progress->contentViewInsets(), (QNAEdgeInsets{10, 25, 10, 25}));
}

TEST(SheetModal, TheTextFieldFormTakesTypingAndItsBlockReadsIt) {
  Parent parent;
  QString seen;
  auto sheet = ZNMSheetModal::sheetModalWithTitleSecureTextField(
      "Password", "Type it", [](QLineEdit*) {}, QString("Unlock"), [&](ZNMSheetModal& s) {
        seen = s.textField()->text();
        // Returning the comparison lets the confirm block check the input: "wrong" keeps the sheet
        // open and "right" closes it.
        return seen == "right";
      });
  EndWatch end(sheet);
  sheet->showInWindow(&parent.window);
  // The field has the focus as soon as the sheet shows, so a user can type without clicking first.
  EXPECT_EQ(sheet->window()->focusWidget(), sheet->textField());
  QTest::keyClicks(sheet->textField(), "wrong");
  // Return is sent to the field, not the window, and must still reach the confirm button.
  QTest::keyClick(sheet->textField(), Qt::Key_Return);
  EXPECT_EQ(seen, "wrong");
  EXPECT_FALSE(end.code);
  // The refused text stays in the field, so without this the second try would read "wrongright".
  sheet->textField()->clear();
  QTest::keyClicks(sheet->textField(), "right");
  QTest::keyClick(sheet->textField(), Qt::Key_Return);
  EXPECT_EQ(end.code, ZNMSheetAnswer::firstButton);
}

TEST(SheetModal, AShownSheetHoldsItselfAndReleasesItsBlocksWhenItEnds) {
  Parent parent;
  auto captured = std::make_shared<int>(1);
  // The pointer is moved into the confirm block below, which leaves the block as its only owner.
  // This weak pointer therefore expires exactly when the block is destroyed.
  std::weak_ptr<int> capturedWatch = captured;
  std::weak_ptr<ZNMSheetModal> sheetWatch;
  {
    auto sheet = ZNMSheetModal::sheetModalWithTitle("T", "", nullptr, QString("OK"),
                                                    [c = std::move(captured)](ZNMSheetModal&) { return true; });
    sheetWatch = sheet;
    sheet->showInWindow(&parent.window);
  }
  EXPECT_FALSE(sheetWatch.expired());  // shown: still alive without the caller
  EXPECT_FALSE(capturedWatch.expired());
  // The temporary from lock() lives until the end of the statement, so the sheet cannot go away in
  // the middle of its own click.
  QTest::mouseClick(sheetWatch.lock()->buttonAtIndex(0), Qt::LeftButton);
  // Checked before the loop runs again: the block goes during the click, while the sheet object
  // itself may last a little longer.
  EXPECT_TRUE(capturedWatch.expired());  // cleanup released the block
  EXPECT_TRUE(QTest::qWaitFor([&] { return sheetWatch.expired(); }));  // the window goes on the loop's next turn
}

TEST(SheetModal, ShowingOnNoParentIsReportedAndShowsNothing) {
  std::vector<std::string> lines;
  // The block collects every logged line into a local vector by reference, so it has to be removed
  // before the test returns.
  QNLoggerSetLogCustomActionBlock([&](const std::string& line) { lines.push_back(line); });
  auto sheet = ZNMSheetModal::sheetModalWithTitle("T", "", nullptr, QString("OK"), nullptr);
  sheet->showInWindow(nullptr);
  QNLoggerSetLogCustomActionBlock(nullptr);
  EXPECT_FALSE(sheet->window()->isVisible());
  EXPECT_FALSE(sheet->sheetStyle());
  bool reported = false;
  // Looks only for the text of the failed condition, so the rest of the log line may change
  // freely.
  for (const auto& line : lines) reported |= line.find("window != nullptr") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST(SheetModal, APanelIsCentredAndKeepsItsBlocksWhenClosed) {
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  auto panel = ZNMSheetModal::sheetModalWithTitle("Panel", "", nullptr, QString("OK"),
                                                  [c = std::move(captured)](ZNMSheetModal&) { return true; });
  panel->showWithoutParentWindow();
  EXPECT_FALSE(panel->sheetStyle());
  EXPECT_TRUE(panel->window()->isVisible());
  // Four rounded corners as a panel.
  EXPECT_TRUE(panel->cornerMask().contains(QPointF(panel->window()->width() / 2.0, 1)));
  // The middle of the top edge lies inside the mask, while a point half a pixel from the corner is
  // cut off by the rounding.
  EXPECT_FALSE(panel->cornerMask().contains(QPointF(0.5, 0.5)));
  QTest::mouseClick(panel->buttonAtIndex(0), Qt::LeftButton);
  EXPECT_FALSE(panel->window()->isVisible());
  // A sheet drops its blocks when it ends, as the test above shows; a panel that was clicked shut
  // still holds them for as long as the caller keeps it.
  EXPECT_FALSE(watch.expired());
}

}  // namespace

namespace {

// Screen readers find every control by its name.
TEST(SheetModal, EveryControlHasAnAccessibleName) {
  Parent parent;
  // One sheet of each ready-made form, so that the loop below meets push buttons, line edits, a
  // text view and a progress bar.
  std::vector<std::shared_ptr<ZNMSheetModal>> sheets = {
      ZNMSheetModal::sheetModalWithTitle("Info", "Sub", "Text"),
      ZNMSheetModal::sheetModalWithTitle("Name", "", [](QLineEdit*) {}, QString("Save"), nullptr),
      ZNMSheetModal::sheetModalWithTitleSecureTextField("Password", "", [](QLineEdit*) {}, QString("Unlock"), nullptr),
      ZNMSheetModal::sheetModalWithTitle("Log", "", "text", QSize(200, 100), QString("OK"), nullptr),
      ZNMSheetModal::indeterminateProgressSheetModalWithTitle("Working", "", std::nullopt, nullptr),
  };
  // Added before the loop shows the sheet, so the extra button and the check box are searched as
  // well.
  sheets[0]->addButtonWithTitle("Cancel", nullptr);
  sheets[0]->addCheckBoxButton()->setText("Do not ask again");
  for (auto& sheet : sheets) {
    sheet->showInWindow(&parent.window);
    for (QWidget* w : sheet->window()->findChildren<QWidget*>()) {
      const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                           qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QProgressBar*>(w);
      // Buttons that a form does not use stay hidden in the window and may have no name, so only
      // controls the user can see are checked.
      if (control && w->isVisibleTo(sheet->window())) {
        EXPECT_FALSE(w->accessibleName().isEmpty()) << sheet->title().toStdString() << " "
                                                    << w->objectName().toStdString();
      }
    }
    // All the sheets share one parent, so each is ended before the next one opens.
    sheet->dismiss();
  }
  // The text was set after the check box was made, so its accessible name has to follow the text.
  EXPECT_EQ(sheets[0]->checkBoxButton()->accessibleName(), "Do not ask again");
  // The title and the subtitle read as their texts, whatever a sheet later sets.
  const auto name = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };
  EXPECT_EQ(name(sheets[0]->titleLabel()), "Info");
  EXPECT_EQ(name(sheets[0]->subtitleLabel()), "Sub");
  // The name must change with the text; one fixed when the sheet was made would still read "Sub"
  // here. The sheet was dismissed above, but the vector still owns it, so its labels can be read.
  sheets[0]->setSubtitle("Wrong master password. Please try again.");
  EXPECT_EQ(name(sheets[0]->subtitleLabel()), "Wrong master password. Please try again.");
}

}  // namespace
