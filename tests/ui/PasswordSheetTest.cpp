// The one password sheet: answers from another thread, a retry after a wrong password, and a completion that
// runs exactly once however the sheet ends.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kitui/QNAPasswordSheet.h"
#include "kitui/ZNMSheetModal.h"

namespace {

// Both tests build their sheet from these options and differ only in the object name given to the
// field. The rejected callback is left empty, so a test that counts refusals sets it before making
// the sheet.
QNAPasswordSheetOptions optionsNamed(const QString& fieldName) {
  return {.title = QStringLiteral("Master Password"),
          .subtitle = QStringLiteral("This action requires your master password."),
          .confirmButtonTitle = QStringLiteral("Continue"),
          .cancelButtonTitle = QStringLiteral("Cancel"),
          .fieldTitle = QStringLiteral("Master Password"),
          .fieldName = fieldName,
          .wrongPasswordSubtitle = QStringLiteral("Wrong master password. Please try again."),
          .rejected = {}};
}

// Pumps events until the condition holds or a few seconds pass.
bool pumpUntil(const std::function<bool()>& done) {
  // Each round runs the event loop for 10 ms, so 500 rounds bound the wait at about five seconds.
  // The condition is tested before the first wait, so one that already holds costs no time.
  for (int i = 0; i < 500 && !done(); ++i) QTest::qWait(10);
  return done();
}

TEST(PasswordSheet, AWrongPasswordAnsweredOnAnotherThreadKeepsTheSheetForARetry) {
  QMainWindow parent;
  parent.resize(800, 600);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  std::vector<std::string> tried;
  std::vector<bool> answers;
  int rejections = 0;
  QNAPasswordSheetOptions options = optionsNamed(QStringLiteral("masterPasswordField"));
  options.width = 600;
  options.rejected = [&](ZNMSheetModal&) { ++rejections; };
  auto sheet = QNAMakePasswordSheet(
      options,
      [&](orv::SecretString password, std::function<void(bool)> answer) {
        // The password arrives by value and is gone when this block returns, so its bytes are
        // copied out for the comparison at the end.
        tried.emplace_back(password.data(), password.size());
        const bool right = password == orv::SecretString("correct horse");
        // Answering from a detached thread makes the sheet take a result that does not come from
        // the UI thread. Both values are captured by copy because this block may have returned
        // before the thread runs.
        std::thread([answer, right] { answer(right); }).detach();
      },
      [&](bool verified) { answers.push_back(verified); });
  sheet->showInWindow(&parent);
  QLineEdit* field = sheet->textField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->objectName(), QStringLiteral("masterPasswordField"));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Master Password"));
  // 50 less than the width of 600 set in the options.
  EXPECT_EQ(field->width(), 550);

  field->setText(QStringLiteral("wrong"));
  sheet->actionButtonPressed(0);
  // No event is pumped between the press and these checks, so the press itself must lock the field
  // and the button.
  EXPECT_FALSE(field->isEnabled());
  EXPECT_FALSE(sheet->buttonAtIndex(0)->isEnabled());
  // The field coming back to life is the sign that the refusal has arrived; the checks below mean
  // nothing before that.
  ASSERT_TRUE(pumpUntil([&] { return field->isEnabled(); }));
  EXPECT_TRUE(sheet->buttonAtIndex(0)->isEnabled());
  EXPECT_EQ(field->selectedText(), QStringLiteral("wrong")) << "the typed text stays, selected, for a retry";
  EXPECT_EQ(sheet->subtitle(), QStringLiteral("Wrong master password. Please try again."));
  EXPECT_EQ(rejections, 1);
  // A refusal goes to the rejected callback only; the completion waits for the sheet's end.
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(sheet->window()->isVisible());

  field->setText(QStringLiteral("correct horse"));
  sheet->actionButtonPressed(0);
  ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(sheet->window()->isVisible());
  EXPECT_EQ(tried, (std::vector<std::string>{"wrong", "correct horse"}));
  // The window's end comes after the answer and changes nothing.
  QTest::qWait(50);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(PasswordSheet, EveryOtherEndAnswersNoOnce) {
  QMainWindow parent;
  parent.resize(800, 600);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  const std::function<void(ZNMSheetModal&)> ends[] = {
      [](ZNMSheetModal& sheet) { sheet.actionButtonPressed(1); },  // Cancel
      [](ZNMSheetModal& sheet) { sheet.cancelOperation(); },       // Esc
      [](ZNMSheetModal& sheet) { sheet.window()->close(); },       // the window manager
      [](ZNMSheetModal& sheet) { delete sheet.window(); },         // the window goes
  };
  int index = 0;
  for (const auto& end : ends) {
    std::vector<bool> answers;
    // The check block stores the answer function here instead of calling it, which keeps the check
    // open while the sheet is ended.
    std::function<void(bool)> pending;
    auto sheet = QNAMakePasswordSheet(
        optionsNamed(QStringLiteral("field")),
        [&](orv::SecretString, std::function<void(bool)> answer) { pending = std::move(answer); },
        [&](bool verified) { answers.push_back(verified); });
    sheet->showInWindow(&parent);
    // A check still out when the sheet ends: its late answer changes nothing.
    sheet->textField()->setText(QStringLiteral("late"));
    sheet->actionButtonPressed(0);
    ASSERT_TRUE(pending);
    // The open check has disabled the confirm button, as the first test shows. Enabling the
    // buttons lets each end act on a sheet that takes presses.
    sheet->setButtonsEnabled(true);
    // The last end deletes the window, so from here on only the stored answer is used, not the
    // sheet.
    end(*sheet);
    QTest::qWait(20);
    // A late yes must not add to the list: it stays {false} and does not become {false, true}.
    pending(true);
    QTest::qWait(20);
    EXPECT_EQ(answers, std::vector<bool>{false}) << "end " << index;
    ++index;
  }
}

}  // namespace
