// Window helpers: held floating windows, the utility-panel look, alert and error wording, the clipboard.
#include <QClipboard>
#include <QMimeData>

#include "shell/ShellFixture.h"
#include "manager/VTDataManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/VTMWindowHelpers.h"

namespace {
class PanelA : public VTMWindowController {
 public:
  using VTMWindowController::VTMWindowController;
};
class PanelB : public VTMWindowController {
 public:
  using VTMWindowController::VTMWindowController;
};
class PanelASub : public PanelA {
 public:
  using PanelA::PanelA;
};
}  // namespace

class WindowHelpersTest : public ShellFixture {};

TEST_F(WindowHelpersTest, FloatingWindowsAreHeldUntilTheyClose) {
  auto* a = new PanelA(new QWidget);
  auto* b = new PanelB(new QWidget);
  auto* sub = new PanelASub(new QWidget);
  QPointer<PanelA> guardA(a);
  a->showAndHoldReference();
  b->showAndHoldReference();
  sub->showAndHoldReference();
  // Only the exact class counts.
  EXPECT_EQ(VTMWindowController::allActiveInstances<PanelA>(), std::vector<PanelA*>{a});
  EXPECT_EQ(VTMWindowController::allActiveInstances<PanelB>(), std::vector<PanelB*>{b});

  // Closed by the window itself, or twice through the controller: released once.
  a->window()->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guardA.isNull());
  EXPECT_TRUE(VTMWindowController::allActiveInstances<PanelA>().empty());
  b->close();
  b->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(VTMWindowController::heldCount(), 1u);
  sub->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(VTMWindowController::heldCount(), 0u);
}

TEST_F(WindowHelpersTest, UtilityPanelLook) {
  for (const bool resizable : {false, true}) {
    QWidget panel;
    panel.resize(300, 120);
    VTMApplyStandardUtilityPanelStyle(&panel, resizable);
    const Qt::WindowFlags flags = panel.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(panel.minimumSize() == panel.maximumSize(), !resizable);
  }
}

TEST_F(WindowHelpersTest, AlertAndErrorWording) {
  QWidget window;
  struct Case {
    std::function<void()> show;
    QString message;
    QString informative;
  };
  const Case cases[] = {
      {[&] { VTMShowAlertMessage(&window, QStringLiteral("Saved")); }, QStringLiteral("Saved"), QString()},
      {[&] { VTMShowAlertMessage(&window, QStringLiteral("Import Completed"), QStringLiteral("1 item imported.")); },
       QStringLiteral("Import Completed"), QStringLiteral("1 item imported.")},
      {[&] { VTMShowErrorMessage(&window, QStringLiteral("The file is damaged.")); }, QStringLiteral("Error"),
       QStringLiteral("The file is damaged.")},
      {[&] { VTMShowError(&window, orv::Error("NSURLErrorDomain", -1009, "The Internet connection appears to be offline.")); },
       QStringLiteral("Network Error"),
       QStringLiteral("The Internet connection appears to be offline.\nPlease check your network connection.\n"
                      "(NSURLErrorDomain -1009)")},
      {[&] { VTMShowError(&window, orv::Error("VTStoreErrorDomain", 3, "Wrong format")); }, QStringLiteral("Error"),
       QStringLiteral("Wrong format\n(VTStoreErrorDomain, Code: 3)")},
  };
  for (const Case& c : cases) {
    c.show();
    ASSERT_FALSE(alerts->presented().empty());
    const QNAAlert& alert = alerts->presented().back();
    EXPECT_EQ(alert.messageText, c.message);
    EXPECT_EQ(alert.informativeText, c.informative);
    EXPECT_TRUE(alert.buttonTitles.isEmpty());  // one default button
  }
}

TEST_F(WindowHelpersTest, ClipboardGetsTheTextAndForSecretsOnlyTheMarkers) {
  QClipboard* clipboard = QApplication::clipboard();
  VTMCopyConcealedStringToPasteboard(QStringLiteral("hunter2"));
  const QMimeData* data = clipboard->mimeData();
  ASSERT_NE(data, nullptr);
  QStringList formats = data->formats();
  formats.sort();
  EXPECT_EQ(formats, (QStringList{QStringLiteral("org.nspasteboard.ConcealedType"), QStringLiteral("text/plain"),
                                  QStringLiteral("x-kde-passwordManagerHint")}));
  EXPECT_EQ(data->text(), QStringLiteral("hunter2"));
  EXPECT_EQ(data->data(QStringLiteral("org.nspasteboard.ConcealedType")), QByteArray("true"));
  EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));

  // An empty text changes nothing.
  VTMCopyConcealedStringToPasteboard(QString());
  VTMCopyStringToPasteboard(QString());
  EXPECT_EQ(clipboard->text(), QStringLiteral("hunter2"));

  // A plain copy carries the text alone: no marker left from before.
  VTMCopyStringToPasteboard(QStringLiteral("alice@example.com"));
  EXPECT_EQ(clipboard->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
  EXPECT_EQ(clipboard->text(), QStringLiteral("alice@example.com"));
}

// A copied secret leaves the clipboard 90 s after the copy, at the vault's lock and at a clear such as the quit's,
// only while the clipboard still holds that copy. The timer is the test's: each copy hands over its delay and
// what to run then.
TEST_F(WindowHelpersTest, CopiedSecretIsClearedAfterItsTimeAndAtLockUnlessSomethingWasCopiedSince) {
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> run;
  };
  std::vector<Pending> pending;
  VTMSetPasteboardSchedulerForTesting(
      [&pending](std::chrono::milliseconds delay, std::function<void()> run) { pending.push_back({delay, run}); });
  QClipboard* clipboard = QApplication::clipboard();
  const auto text = [clipboard] { return clipboard->mimeData() ? clipboard->mimeData()->text() : QString(); };

  // After its time: gone, and nothing is left with the markers either.
  VTMCopyConcealedStringToPasteboard(QStringLiteral("hunter2"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.back().delay, std::chrono::milliseconds(90000));
  EXPECT_EQ(text(), QStringLiteral("hunter2"));
  pending.back().run();
  EXPECT_EQ(text(), QString());
  EXPECT_FALSE(clipboard->mimeData() &&
               clipboard->mimeData()->hasFormat(QString::fromLatin1(kVTMConcealedType)));

  // What the user copied since (here a plain copy; another program's works the same way) stays.
  VTMCopyConcealedStringToPasteboard(QStringLiteral("hunter3"));
  VTMCopyStringToPasteboard(QStringLiteral("alice@example.com"));
  pending.back().run();
  EXPECT_EQ(text(), QStringLiteral("alice@example.com"));
  clipboard->setText(QStringLiteral("the user's own"));
  VTMCopyConcealedStringToPasteboard(QStringLiteral("hunter4"));
  clipboard->setText(QStringLiteral("the user's own"));
  pending.back().run();
  orv::NotificationCenter::defaultCenter().post(kVTDataManagerMainStoreLockedNotification, nullptr);
  QApplication::processEvents();
  VTMClearCopiedSecretFromPasteboard();
  EXPECT_EQ(text(), QStringLiteral("the user's own"));

  // An older copy's time does not cut a newer secret's short; the newer one's does.
  VTMCopyConcealedStringToPasteboard(QStringLiteral("first"));
  const std::size_t first = pending.size() - 1;
  VTMCopyConcealedStringToPasteboard(QStringLiteral("second"));
  pending[first].run();
  EXPECT_EQ(text(), QStringLiteral("second"));
  pending.back().run();
  EXPECT_EQ(text(), QString());

  // The lock clears it at once (the vault manager posts on the main thread; the clear is queued there).
  VTMCopyConcealedStringToPasteboard(QStringLiteral("locked away"));
  orv::NotificationCenter::defaultCenter().post(kVTDataManagerMainStoreLockedNotification, nullptr);
  QApplication::processEvents();
  EXPECT_EQ(text(), QString());

  // So does the clear the quit runs.
  VTMCopyConcealedStringToPasteboard(QStringLiteral("at quit"));
  VTMClearCopiedSecretFromPasteboard();
  EXPECT_EQ(text(), QString());
  VTMSetPasteboardSchedulerForTesting(nullptr);
}
