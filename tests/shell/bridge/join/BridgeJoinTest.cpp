// The application's joins to the bridge on a real display (bridge_join_test.sh: Xvfb and openbox, the xcb
// platform): the delegate follows the application in front through the window manager, a wake-up in front of a
// connected browser (a GTK window whose program is the extension client's) reads its page, the login pane then
// offers "Fill to" that browser and Return typed with xdotool fills the page and brings the browser back to the
// front; the browser's end is noticed. The fill picker's generator button opens the generator for the page on
// the main window.
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "bridge/BridgeWindowsSupport.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include "shell/autofill/VTMBrowserWindowController.h"
#include "shell/tasks/ShellDesktopWorkspace.h"

using namespace bridge_windows_test;

namespace {

QString xdotool(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  process.waitForFinished(10000);
  drainEvents();
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void activate(const QString& window) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    if (waitFor([&] { return xdotool({QStringLiteral("getactivewindow")}) == window; }, 500)) return;
  }
}

// A browser window: the GTK login window, run by the same interpreter as the extension client, so the bridge
// takes the client for that application's extension.
class BrowserWindow {
 public:
  BrowserWindow() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(ORVALO_SOURCE_DIR "/tests/shell/gtk_login_window.py")});
    waitFor([&] {
      while (process_.canReadLine()) {
        const QString line = QString::fromUtf8(process_.readLine()).trimmed();
        if (line.startsWith(QLatin1String("window="))) window_ = QString::number(line.mid(7).toULongLong());
      }
      return !window_.isEmpty();
    });
  }
  ~BrowserWindow() { quit(); }
  void quit() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
  }
  long pid() const { return static_cast<long>(process_.processId()); }
  const QString& window() const { return window_; }

 private:
  QProcess process_;
  QString window_;
};

class BridgeJoinTest : public BridgeWindowsFixture {
 protected:
  std::shared_ptr<ShellWorkspace> makeWorkspace() override {
    auto workspace = std::make_shared<ShellDesktopWorkspace>([this] { return store; });
    workspace->setBridge([this] { return helper; });
    return workspace;
  }
};

TEST_F(BridgeJoinTest, FillToTheBrowserTheUserCameFrom) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  ASSERT_TRUE(connect("a", "clientId=ext-9&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pairThroughSheet("a", "ext-9");
  ASSERT_FALSE(clientKey.empty());
  mainWindow()->close();

  // The browser comes to the front: the delegate hears it from the window manager.
  BrowserWindow browser;
  ASSERT_FALSE(browser.window().isEmpty());
  activate(browser.window());
  ASSERT_TRUE(waitFor([&] {
    const auto& previous = delegate->previousFrontmostApplication();
    return previous && previous->pid == browser.pid();
  })) << "the application in front is followed";

  // The wake-up in front of it asks the browser for its page.
  app->services.groupDefaults->setBool("AutoSearchForGlobalShortcut", true);
  app->services.globalShortcut->press();
  auto question = receive("a", clientKey);
  ASSERT_EQ(question["type"].string(), "getCurrentURL");
  sendEnvelope("a", "getCurrentURLResult", {{"url", "https://www.example.com/login"}, {"tabId", 7}}, clientKey);

  // The login pane offers to fill it.
  QWidget* main = mainWindow();
  ASSERT_TRUE(main && main->isVisible());
  VTMSegmentedControl* actions = nullptr;
  ASSERT_TRUE(waitFor([&] {
    actions = main->findChild<VTMSegmentedControl*>(QStringLiteral("mainAreaActionSegmentedControl"));
    return actions && actions->isVisible() && actions->segmentCount() == 2;
  })) << "\"Fill to\" is offered";
  EXPECT_EQ(actions->label(1).toStdString(), "Fill to " + delegate->previousFrontmostApplication()->localizedName);

  // Return in the search field, typed on the display, fills the page and brings the browser back.
  activate(QString::number(main->winId()));
  ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == main->findChild<QLineEdit*>("searchField"); }));
  xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  auto fill = receive("a", clientKey);
  EXPECT_EQ(fill["type"].string(), "requestLoginDetailResult");
  EXPECT_EQ(fill["payload"]["username"].string(), "alice");
  EXPECT_EQ(fill["payload"]["password"].string(), "alice-password");
  EXPECT_EQ(fill["payload"]["pageURL"].string(), "https://www.example.com/login");
  EXPECT_TRUE(waitFor([&] { return xdotool({QStringLiteral("getactivewindow")}) == browser.window(); }))
      << "the browser is in front again";

  // The browser quits: it is forgotten, and nothing is offered any more.
  browser.quit();
  EXPECT_TRUE(waitFor([&] { return !delegate->previousFrontmostApplication(); }));
}

TEST_F(BridgeJoinTest, FillPickerGeneratesAPasswordForThePage) {
  ASSERT_TRUE(connect("a", "clientId=ext-8&clientName=chrome")["ok"].toBool());
  const std::string clientKey = pairThroughSheet("a", "ext-8");
  ASSERT_FALSE(clientKey.empty());
  auto before = application->lastFillPicker();
  sendEnvelope("a", "requestLoginDetail",
               {{"tabId", 3}, {"pageURL", "https://shop.example.org/signup"}, {"reason", "toolbar"}}, clientKey);
  ASSERT_TRUE(waitFor([&] {
    auto picker = application->lastFillPicker();
    return picker && picker != before && picker->controller() && picker->controller()->window()->isVisible();
  }));
  QWidget* picker = application->lastFillPicker()->controller()->window();
  auto* generate = picker->findChild<QToolButton*>(QStringLiteral("generateButton"));
  ASSERT_TRUE(generate);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));
  ASSERT_TRUE(generate->isVisible()) << "the generator's button is offered";
  const QPoint centre = generate->mapToGlobal(generate->rect().center());
  xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y())});
  xdotool({QStringLiteral("click"), QStringLiteral("1")});

  auto* window = qobject_cast<VTMainWindowController*>(mainWindow());
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitFor([&] {
    return window->isVisible() && window->passwordGeneratorModal() && window->passwordGeneratorModal()->window() &&
           window->passwordGeneratorModal()->window()->isVisible();
  })) << "the generator's sheet is on the main window";
  activate(QString::number(window->passwordGeneratorModal()->window()->winId()));
  xdotool({QStringLiteral("key"), QStringLiteral("Return")});  // "Copy & Save"
  EXPECT_TRUE(waitFor([&] {
    for (const auto& item : store->allItems())
      if (item->title() == std::optional<std::string>("Random Password - Example")) return true;
    return false;
  })) << "the password is saved for the page's site";
}

}  // namespace
