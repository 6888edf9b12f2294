// One instance per user, and the presenters tests answer in place of the user.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <future>
#include <thread>

#include "common/TestSupport.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASingleInstance.h"
#include "kitui/ZNMSheetModal.h"

namespace {

// Runs two single-instance objects on one socket path, then drives the presenters that ask the
// user something. Each outcome lands in an optional captured by the callback, so "not answered
// yet" stays distinct from any answer. Scripted presenters are answered by the test itself; the
// real ones are answered through the widgets they open under a parent window. The installed sheet
// presenter is shared beyond one test, so the test that sets it also takes it out again.
TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  orv::test::TempDir dir;
  const QString path = QString::fromStdString((dir / "orvalo-socket").string());
  QNASingleInstance first(path);
  ASSERT_EQ(first.start({}), QNASingleInstance::Role::Primary);
  // Only the user may reach the socket.
  struct stat st {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
  // The mask keeps the group and other bits: a mode of 0600 gives 0, while 0755 would give 055 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);

  QStringList received;
  QObject::connect(&first, &QNASingleInstance::argumentsReceived, [&](const QStringList& a) { received = a; });
  const QStringList handed{"orvalo://open?item=1", "/tmp/some file.orvalobackup", "--hidden"};
  // The second start blocks while it hands over, so it runs on a thread; this thread serves the first.
  auto second = std::async(std::launch::async, [&] {
    // The second instance is built, used and destroyed on the worker thread, so none of its work
    // needs this thread's event loop except the serving of the first instance.
    QNASingleInstance other(path);
    return other.start(handed);
  });
  (void)QTest::qWaitFor([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
  // The result of the wait above is dropped, so this check is what turns a handover longer than 10
  // seconds into a failure before get() is reached.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.get(), QNASingleInstance::Role::HandedOver);
  // The handover may return before the signal has been delivered here, so events are processed
  // until the list fills. The list handed over is not empty, so an empty one means nothing has
  // arrived.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !received.isEmpty(); }));
  EXPECT_EQ(received, handed);
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsTakenOver) {
  orv::test::TempDir dir;
  const std::string file = (dir / "orvalo-socket").string();
  // What a crash leaves: a bound socket file with nobody listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied into a zeroed struct, so the path stays terminated even if
  // it is cut short.
  std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing a bound Unix socket does not remove its file. Without the leftover file the start
  // below would prove nothing about taking over.
  ASSERT_TRUE(std::filesystem::exists(file));
  QNASingleInstance next(QString::fromStdString(file));
  // There are arguments to hand over but nobody to take them, so the start must end as Primary,
  // not HandedOver.
  EXPECT_EQ(next.start({"orvalo://x"}, 500), QNASingleInstance::Role::Primary);
}

TEST(Presenters, ScriptedFormsAnswerInPlaceOfTheUser) {
  QNAScriptedAlertPresenter alerts;
  std::optional<int> pressed;
  alerts.presentAlert(nullptr, QNAAlert{"Delete?", "It cannot be undone.", {"Delete", "Cancel"}},
                      [&](int b) { pressed = b; });
  ASSERT_TRUE(alerts.hasPending());
  EXPECT_EQ(alerts.presented().front().buttonTitles.size(), 2);
  // The answer is an index into the button titles, so 1 stands for Cancel.
  alerts.answer(1);
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(alerts.hasPending());

  QNAScriptedFileChooserPresenter files;
  // The outer optional tells whether the callback ran, the inner one whether a path was chosen. A
  // cancel is therefore an outer value that holds nullopt.
  std::optional<std::optional<std::string>> chosen;
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::SaveFile;
  options.suggestedName = "Export.orvaloexport";
  files.chooseFile(nullptr, options, [&](std::optional<std::string> p) { chosen = p; });
  files.answer(std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_FALSE(chosen->has_value());  // cancelled
  files.chooseFile(nullptr, options, [&](std::optional<std::string> p) { chosen = p; });
  files.answer("/tmp/x.orvaloexport");
  EXPECT_EQ(**chosen, "/tmp/x.orvaloexport");

  QNAScriptedVerificationPresenter verification;
  std::optional<bool> verified;
  verification.verify(nullptr, {"Verify", "", "OK"},
                      [](const orv::SecretString& p) { return p == orv::SecretString("secret"); },
                      [&](bool v) { verified = v; });
  EXPECT_FALSE(verification.typePassword(orv::SecretString("wrong")));
  // This tests that the optional is empty, not that it holds false: a wrong password leaves the
  // question open and the callback uncalled.
  EXPECT_FALSE(verified);
  EXPECT_TRUE(verification.typePassword(orv::SecretString("secret")));
  EXPECT_EQ(verified, true);
}

TEST(Presenters, TheRealVerificationPromptKeepsAskingUntilThePasswordIsRight) {
  auto sheets = std::make_shared<QNAScriptedSheetPresenter>();
  QNAPresenters::setSheetPresenter(sheets);
  QMainWindow parent;
  parent.show();
  std::vector<std::string> tried;
  std::optional<bool> verified;
  // The presenter is a temporary that is gone after this statement, while the prompt is answered
  // later, so the open sheet must not depend on it.
  QNARealVerificationPresenter().verify(
      &parent, {"Verify your identity", "Type the master password", "Verify"},
      [&](const orv::SecretString& p) {
        tried.emplace_back(p.data(), p.size());
        return p == orv::SecretString("correct horse");
      },
      [&](bool v) { verified = v; });
  auto sheet = sheets->last();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->title(), "Verify your identity");
  EXPECT_EQ(sheet->textField()->echoMode(), QLineEdit::Password);
  QTest::keyClicks(sheet->textField(), "wrong");
  QTest::keyClick(sheet->textField(), Qt::Key_Return);
  EXPECT_FALSE(verified);
  EXPECT_TRUE(sheet->window()->isVisible());
  EXPECT_EQ(sheet->textField()->text(), "");  // the typed password does not stay in the field
  QTest::keyClicks(sheet->textField(), "correct horse");
  QTest::keyClick(sheet->textField(), Qt::Key_Return);
  EXPECT_EQ(verified, true);
  EXPECT_EQ(tried, (std::vector<std::string>{"wrong", "correct horse"}));

  // Cancel ends it unverified.
  std::optional<bool> cancelled;
  QNARealVerificationPresenter().verify(&parent, {"Verify", "", "Verify"}, [](const orv::SecretString&) { return true; },
                                        [&](bool v) { cancelled = v; });
  // Button 1 is Cancel. The check here accepts any password, so a false result can only come from
  // cancelling.
  QTest::mouseClick(sheets->last()->buttonAtIndex(1), Qt::LeftButton);
  EXPECT_EQ(cancelled, false);
  QNAPresenters::setSheetPresenter(nullptr);
}

}  // namespace

namespace {

TEST(Presenters, TheRealAlertAnswersWithThePressedButton) {
  QMainWindow parent;
  parent.show();
  std::optional<int> pressed;
  QNARealAlertPresenter().presentAlert(&parent, QNAAlert{"Empty the trash?", "3 items", {"Empty", "Cancel"}},
                                       [&](int b) { pressed = b; });
  // The call has already returned with the box still open, so the answer comes through the
  // callback and not as a return value.
  QMessageBox* box = parent.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text(), "Empty the trash?");
  QPushButton* cancel = nullptr;
  // The order of the box's buttons can follow the platform's layout, so Cancel is found by its
  // text.
  for (QAbstractButton* b : box->buttons())
    if (b->text() == "Cancel") cancel = qobject_cast<QPushButton*>(b);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(box->defaultButton()->text(), "Empty");
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
}

TEST(Presenters, TheRealFileChooserAnswersWithTheChosenPathOrNothing) {
  orv::test::TempDir dir;
  QMainWindow parent;
  parent.show();
  std::optional<std::optional<std::string>> chosen;
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::SaveFile;
  options.title = "Export";
  options.directory = QString::fromStdString(dir.str());
  options.suggestedName = "Export.orvaloexport";
  QNARealFileChooserPresenter().chooseFile(&parent, options, [&](std::optional<std::string> p) { chosen = p; });
  auto* dialog = parent.findChild<QFileDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  // QFileDialog declares accept() protected while QDialog has it public. The cast gets past that,
  // and the virtual call still runs the file dialog's own version.
  static_cast<QDialog*>(dialog)->accept();  // the user presses Save
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(**chosen, (dir / "Export.orvaloexport").string());

  chosen.reset();
  QNARealFileChooserPresenter().chooseFile(&parent, options, [&](std::optional<std::string> p) { chosen = p; });
  // The accepted dialog may still be a child of the parent at this point, so only a visible one
  // counts as the second dialog.
  auto openDialog = [&]() -> QFileDialog* {
    for (auto* d : parent.findChildren<QFileDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return openDialog() != nullptr; }));
  if (QFileDialog* d = openDialog()) d->reject();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_FALSE(chosen->has_value());
}

}  // namespace
