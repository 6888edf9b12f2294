// Window helpers: held floating windows, the utility-panel look, alert and error wording, the clipboard.
#include <QClipboard>
#include <QMimeData>

#include "shell/ShellFixture.h"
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
