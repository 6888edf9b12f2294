// Verification prompts: the master-password sheet, Touch ID and Apple Watch with their fall-backs.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "kitui/ZNMSheetModal.h"
#include "shell/ShellFixture.h"
#include "vault/VTItemFields.h"

class VerificationTest : public ShellFixture {
 protected:
  // The password is set on the fake unlocker, which the plain master-password sheet asks. The
  // key-returning sheet asks the data manager and needs its own.
  void SetUp() override {
    ShellFixture::SetUp();
    services.unlocker->rightPassword_ = orv::SecretString(std::string_view("correct horse"));
    parent.setObjectName(QStringLiteral("itemWindow"));
    parent.resize(700, 500);
    parent.show();
  }

  // Verifies with the method; the answers land in `answers`.
  void verify(VTVerificationMethod method, QWidget* on) {
    // Answers are appended rather than overwritten, so comparing with a one-element vector also
    // proves the callback ran exactly once.
    delegate->performVerificationActionWithMethod(method, [this](bool ok) { answers.push_back(ok); }, on);
  }

  // Finds the field by object name anywhere below the content view; the result is null if there is
  // none.
  QLineEdit* field(const std::shared_ptr<ZNMSheetModal>& sheet) {
    return sheet->contentView()->findChild<QLineEdit*>(QStringLiteral("masterPasswordField"));
  }

  // Enters the password as a user would and clicks the first button. A disabled button ignores the
  // click, so after a wrong password wait for the field to be enabled before calling this again.
  void type(const std::shared_ptr<ZNMSheetModal>& sheet, const QString& password) {
    field(sheet)->setText(password);
    QTest::mouseClick(sheet->buttonAtIndex(0), Qt::LeftButton);
  }

  QWidget parent;
  std::vector<bool> answers;
};

TEST_F(VerificationTest, NoneAnswersYesBeforeTheCallReturns) {
  verify(VTVerificationMethod::none, &parent);
  // Read without waiting: with no verification to do, the callback has to run inside the call
  // itself.
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_TRUE(sheets->sheets().empty());
}

TEST_F(VerificationTest, MasterPasswordSheetRefusesWrongPasswordsUntilTheRightOne) {
  verify(VTVerificationMethod::masterPassword, &parent);
  ASSERT_EQ(sheets->sheets().size(), 1u);
  auto sheet = sheets->last();
  EXPECT_EQ(sheet->title(), QStringLiteral("Master Password"));
  EXPECT_EQ(sheet->subtitle(), QStringLiteral("This action requires your master password."));
  // Fixes the button order, which the other tests rely on when they click index 0 to continue and
  // index 1 to cancel.
  EXPECT_EQ(sheet->buttonAtIndex(0)->text(), QStringLiteral("Continue"));
  EXPECT_EQ(sheet->buttonAtIndex(1)->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(field(sheet)->placeholderText(), QStringLiteral("Master Password"));
  EXPECT_EQ(field(sheet)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(sheet->contentView()->size(), QSize(500, 50));

  // Tries "wrong 0" to "wrong 2" on the same sheet, showing that repeated failures neither close
  // it nor lock it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    type(sheet, QStringLiteral("wrong %1").arg(attempt));
    // While the check runs the sheet cannot be used.
    EXPECT_FALSE(field(sheet)->isEnabled());
    EXPECT_FALSE(sheet->buttonAtIndex(0)->isEnabled());
    // The check finishes later, and the field being enabled again is the sign that it has. The
    // subtitle is read after that.
    ASSERT_TRUE(waitFor([&] { return field(sheet)->isEnabled(); }));
    EXPECT_EQ(sheet->subtitle(), QStringLiteral("Wrong master password. Please try again."));
    EXPECT_TRUE(sheet->buttonAtIndex(0)->isEnabled());
    EXPECT_TRUE(sheet->window()->isVisible());
    // A wrong password is not an answer. The caller hears nothing until the right one is entered
    // or the sheet is cancelled.
    EXPECT_TRUE(answers.empty());
  }
  type(sheet, QStringLiteral("correct horse"));
  ASSERT_TRUE(waitFor([&] { return answers.size() == 1; }));
  EXPECT_TRUE(answers[0]);
  // The sheet may have dropped its window or just hidden it; either counts as closed.
  EXPECT_TRUE(!sheet->window() || !sheet->window()->isVisible());
}

TEST_F(VerificationTest, CancelAndEscAnswerNo) {
  for (const bool esc : {false, true}) {
    answers.clear();
    verify(VTVerificationMethod::masterPassword, &parent);
    auto sheet = sheets->last();
    if (esc)
      sheet->cancelOperation();
    else
      QTest::mouseClick(sheet->buttonAtIndex(1), Qt::LeftButton);
    // Both ways out answer at once, so there is no wait, and one false shows that neither reports
    // twice.
    EXPECT_EQ(answers, std::vector<bool>{false});
  }
}

TEST_F(VerificationTest, TouchIDAndAppleWatchFallBackToThePassword) {
  using LA = ShellLocalAuthentication;
  using M = VTVerificationMethod;
  // A policy stored with a number that names no method.
  const M unknownStored =
      VTItemSecurityPolicy::fromDictionary(orv::Map{{"sensitiveFieldsVerification", 9}}).sensitiveFieldsVerification();
  // One row sets what the device offers and how its prompt ends, then states what must follow. A
  // row without a sheet must have an answer, because the loop dereferences it.
  struct Case {
    const char* name;
    M method;
    bool biometrics;
    bool watch;
    bool success;
    std::optional<long> error;
    bool expectPrompt;            // the platform prompt ran
    bool expectSheet;             // then (or instead) the master-password sheet
    std::optional<bool> answer;   // without a sheet: the answer
  };
  // An unavailable method goes straight to the password sheet, and Touch ID being present does not
  // stand in for a missing Apple Watch. Once the prompt has run, a cancel or an ordinary failure
  // such as -1 is a final no; kUserFallback is the one error here that opens the sheet.
  const Case cases[] = {
      {"Touch ID unavailable", M::biometrics, false, false, false, std::nullopt, false, true, std::nullopt},
      {"Apple Watch unavailable", M::watch, true, false, false, std::nullopt, false, true, std::nullopt},
      {"stored unknown method", unknownStored, true, true, false, std::nullopt, false, true, std::nullopt},
      {"Touch ID passes", M::biometrics, true, false, true, std::nullopt, true, false, true},
      {"Apple Watch passes", M::watch, false, true, true, std::nullopt, true, false, true},
      {"Touch ID cancelled", M::biometrics, true, false, false, LA::kUserCancel, true, false, false},
      {"Touch ID fails", M::biometrics, true, false, false, -1, true, false, false},
      {"Touch ID, use password", M::biometrics, true, false, false, LA::kUserFallback, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.clear();
    // The log and the sheet list outlive a round. The log is emptied and the sheets are counted
    // from here, so the checks below concern this case alone.
    log->clear();
    const std::size_t sheetsBefore = sheets->sheets().size();
    services.unlocker->biometrics_ = c.biometrics;
    services.unlocker->watch_ = c.watch;
    services.localAuthentication->success_ = c.success;
    services.localAuthentication->errorCode_ = c.error;
    verify(c.method, &parent);
    if (c.expectPrompt) {
      const std::string expected = c.method == M::watch
                                       ? "localAuthentication.evaluate 3 perform Apple Watch authentication"
                                       : "localAuthentication.evaluate 1 perform biometrics authentication";
      EXPECT_TRUE(log->contains(expected));
    }
    if (c.expectSheet) {
      ASSERT_TRUE(waitFor([&] { return sheets->sheets().size() == sheetsBefore + 1; }));
      type(sheets->last(), QStringLiteral("correct horse"));
      ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
      // A single yes also shows that the failed or skipped prompt did not send a no of its own
      // before the sheet.
      EXPECT_EQ(answers, std::vector<bool>{true});
    } else {
      ASSERT_TRUE(waitFor([&] { return !answers.empty(); }));
      EXPECT_EQ(answers, std::vector<bool>{*c.answer});
      // Lets queued events run first, so a sheet opened just after the answer would still be
      // counted.
      QApplication::processEvents();
      EXPECT_EQ(sheets->sheets().size(), sheetsBefore);
    }
    // Works in both directions: where no prompt is expected, neither kind may have been logged.
    EXPECT_EQ(log->contains("localAuthentication.evaluate 1 perform biometrics authentication") ||
                  log->contains("localAuthentication.evaluate 3 perform Apple Watch authentication"),
              c.expectPrompt);
  }
}

TEST_F(VerificationTest, WithoutAParentTheSheetIsAHeldPanelAndTheApplicationComesForward) {
  // Starts in the background, so that bringing the application forward is needed and shows in the
  // log.
  services.process->active_ = false;
  verify(VTVerificationMethod::masterPassword, nullptr);
  EXPECT_TRUE(log->contains("process.activate"));
  auto sheet = sheets->last();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->utilityWindow());
  // With no parent window to hold the panel, the delegate keeps it in its own list while it is
  // open.
  ASSERT_EQ(delegate->windowControllers().size(), 1u);
  EXPECT_EQ(delegate->windowControllers()[0], sheet->window());
  QTest::mouseClick(sheet->buttonAtIndex(1), Qt::LeftButton);
  EXPECT_EQ(answers, std::vector<bool>{false});
  // The answer comes with the click, but the panel may leave the list later, hence the wait.
  EXPECT_TRUE(waitFor([&] { return delegate->windowControllers().empty(); }));
}

TEST_F(VerificationTest, KeyReturningSheetGivesTheVaultKeyOnlyForTheRightPassword) {
  services.dataManager->rightPassword_ = orv::SecretString(std::string_view("correct horse"));
  std::vector<std::pair<bool, std::optional<orv::SecretBytes>>> replies;
  // Holds replies by reference and serves both sheets below, so the vector must outlive them.
  auto record = [&replies](bool ok, const std::optional<orv::SecretBytes>& key) { replies.emplace_back(ok, key); };

  delegate->verifyMasterPasswordGetKeyWithCompletionBlock(record, &parent);
  auto sheet = sheets->last();
  ASSERT_NE(sheet, nullptr);
  type(sheet, QStringLiteral("wrong"));
  ASSERT_TRUE(waitFor([&] { return field(sheet)->isEnabled(); }));
  EXPECT_EQ(sheet->subtitle(), QStringLiteral("Wrong master password. Please try again."));
  EXPECT_TRUE(replies.empty());
  type(sheet, QStringLiteral("correct horse"));
  ASSERT_TRUE(waitFor([&] { return !replies.empty(); }));
  // The earlier wrong attempt left no reply behind, so the right password accounts for the single
  // entry.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].first);
  // The comparison also fails when the key is missing, since an empty optional never equals a
  // value.
  EXPECT_EQ(replies[0].second, orv::SecretBytes(32, 0x5a));
  EXPECT_TRUE(log->contains("dataManager.verifyMasterPasswordGetKey"));
  // The key comes from the data manager's own check; the unlocker's plain check, which returns no
  // key, must not run as well.
  EXPECT_FALSE(log->contains("unlocker.verifyMasterPassword"));

  // Cancel: NO and no key.
  replies.clear();
  delegate->verifyMasterPasswordGetKeyWithCompletionBlock(record, &parent);
  QTest::mouseClick(sheets->last()->buttonAtIndex(1), Qt::LeftButton);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].first);
  EXPECT_FALSE(replies[0].second.has_value());
}
