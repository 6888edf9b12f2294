// The step sheet walked through as the user does: Next, Back, Done, Cancel and Esc, with a scripted delegate.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <set>

#include "kitui/ZNMSheetModalWithStep.h"

namespace {

// Three steps; the final one is 2. Forward is refused on the steps listed in `refuse`.
class Steps : public ZNMSheetModalWithStepDelegate {
 public:
  std::set<long> refuse;
  std::set<long> hideNext;
  std::optional<QString> customNextTitle;
  std::vector<long> forwardAsked;

  QWidget* contentViewForStep(ZNMSheetModalWithStep&, long step) override {
    auto* view = new QLabel(QStringLiteral("content %1").arg(step));
    view->setObjectName(QStringLiteral("step%1").arg(step));
    view->resize(50 + 10 * int(step), 20);  // the sheet overrides this size
    return view;
  }
  bool shouldShowNextButtonForStep(ZNMSheetModalWithStep&, long step) override { return !hideNext.count(step); }
  bool allowForwardInStep(ZNMSheetModalWithStep&, long step) override {
    forwardAsked.push_back(step);
    return !refuse.count(step);
  }
  bool isFinalStep(ZNMSheetModalWithStep&, long step) override { return step == 2; }
  QString titleForStep(ZNMSheetModalWithStep&, long step) override { return QStringLiteral("Title %1").arg(step); }
  QString subtitleForStep(ZNMSheetModalWithStep&, long step) override {
    return step == 1 ? QString() : QStringLiteral("Subtitle %1").arg(step);
  }
  std::optional<QString> nextButtonTitleForStep(ZNMSheetModalWithStep&, long) override { return customNextTitle; }
};

struct Fixture {
  QMainWindow parent;
  Steps delegate;
  std::shared_ptr<ZNMSheetModalWithStep> sheet;
  std::optional<ZNMStepSheetAnswer> code;
  Fixture() {
    parent.resize(800, 600);
    parent.show();
    sheet = std::make_shared<ZNMSheetModalWithStep>(&delegate, QSize(420, 180));
    sheet->setContentViewInsets({10, 20, 10, 20});
    QObject::connect(sheet->window(), &QDialog::finished, [this](int c) {
      code = ZNMStepSheetAnswerFromResult(c);
      EXPECT_TRUE(code) << "a result no answer names: " << c;
    });
  }
  QPushButton* next() { return sheet->buttonAtIndex(0); }
  QPushButton* back() { return sheet->buttonAtIndex(1); }
  QPushButton* cancel() { return sheet->buttonAtIndex(2); }
};

TEST(StepSheet, WalksForwardAndBackThroughTheDelegatesSteps) {
  Fixture f;
  f.delegate.customNextTitle = QString("Import");
  f.sheet->showInWindow(&f.parent);
  // First show: step 0, Back hidden, the forward button reads "Next" whatever the delegate would say.
  EXPECT_EQ(f.sheet->currentStep(), 0);
  EXPECT_EQ(f.sheet->titleLabel()->text(), "Title 0");
  EXPECT_EQ(f.sheet->subtitleLabel()->text(), "Subtitle 0");
  EXPECT_TRUE(f.back()->isHidden());
  EXPECT_FALSE(f.next()->isHidden());
  EXPECT_EQ(f.next()->text(), "Next");
  EXPECT_EQ(f.cancel()->text(), "Cancel");
  EXPECT_EQ(f.sheet->contentView()->size(), QSize(420, 180));

  QTest::mouseClick(f.next(), Qt::LeftButton);
  EXPECT_EQ(f.sheet->currentStep(), 1);
  EXPECT_EQ(f.sheet->titleLabel()->text(), "Title 1");
  EXPECT_EQ(f.sheet->subtitleLabel()->text(), "");
  EXPECT_FALSE(f.back()->isHidden());
  EXPECT_EQ(f.next()->text(), "Import");  // from the first reload on, the delegate's title
  EXPECT_EQ(f.sheet->contentView()->objectName(), "step1");
  EXPECT_EQ(f.sheet->contentView()->size(), QSize(420, 180));  // every step at the same fixed size
  EXPECT_EQ(f.sheet->window()->findChildren<QLabel*>(QStringLiteral("step0")).size(), 0);

  QTest::mouseClick(f.back(), Qt::LeftButton);
  EXPECT_EQ(f.sheet->currentStep(), 0);
  EXPECT_TRUE(f.back()->isHidden());
  EXPECT_FALSE(f.code);
}

TEST(StepSheet, TheFinalStepReadsDoneAndEndsWithOneWhenForwardIsAllowed) {
  Fixture f;
  f.delegate.refuse = {1};
  f.sheet->showInWindow(&f.parent);
  QTest::mouseClick(f.next(), Qt::LeftButton);
  ASSERT_EQ(f.sheet->currentStep(), 1);
  EXPECT_EQ(f.next()->text(), "Next");
  // A refusing delegate keeps the sheet on its step, with no message of the sheet's own.
  QTest::mouseClick(f.next(), Qt::LeftButton);
  EXPECT_EQ(f.sheet->currentStep(), 1);
  EXPECT_FALSE(f.code);
  f.delegate.refuse.clear();
  QTest::keyClick(f.sheet->window(), Qt::Key_Return);  // Next is the default button
  ASSERT_EQ(f.sheet->currentStep(), 2);
  EXPECT_EQ(f.next()->text(), "Done");
  QTest::mouseClick(f.next(), Qt::LeftButton);
  EXPECT_EQ(f.code, ZNMStepSheetAnswer::finished);
  EXPECT_EQ(f.sheet->currentStep(), 2);
  EXPECT_EQ(f.delegate.forwardAsked, (std::vector<long>{0, 1, 1, 2}));
  EXPECT_EQ(f.sheet->delegate(), nullptr);  // the ended sheet forgets its delegate
}

TEST(StepSheet, CancelAndEscEndWithZero) {
  for (bool useEsc : {false, true}) {
    SCOPED_TRACE(useEsc ? "Esc" : "Cancel");
    Fixture f;
    f.delegate.hideNext = {0};
    f.sheet->showInWindow(&f.parent);
    EXPECT_TRUE(f.next()->isHidden());
    if (useEsc)
      QTest::keyClick(f.sheet->window(), Qt::Key_Escape);
    else
      QTest::mouseClick(f.cancel(), Qt::LeftButton);
    EXPECT_EQ(f.code, ZNMStepSheetAnswer::cancelled);
  }
}

TEST(StepSheet, InsetsAndSizeSetBeforeTheFirstShowSizeTheWindow) {
  Fixture f;
  f.sheet->showInWindow(&f.parent);
  QWidget* container = f.sheet->contentView()->parentWidget();
  EXPECT_EQ(container->size(), QSize(460, 200));
  EXPECT_EQ(f.sheet->contentView()->geometry(), QRect(20, 10, 420, 180));
  EXPECT_EQ(f.sheet->window()->width(), 460);
  // Later insets do not resize the loaded window's content area.
  f.sheet->setContentViewInsets({50, 50, 50, 50});
  QTest::mouseClick(f.next(), Qt::LeftButton);
  EXPECT_EQ(f.sheet->contentView()->parentWidget()->size(), QSize(460, 200));
  EXPECT_EQ(f.sheet->window()->width(), 460);
}

}  // namespace
