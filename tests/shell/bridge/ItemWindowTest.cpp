// The stand-alone item window "Open in New Window" opens: the pane of the record's kind on the record's own
// store, a title that follows the record, a pane resized with the window, and a window that closes when the
// record is deleted.
#include <QLabel>

#include "bridge/BridgeWindowsSupport.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/window/VTMItemStandaloneWindowController.h"

using namespace bridge_windows_test;

namespace {

class ItemWindowTest : public BridgeWindowsFixture {
 protected:
  static VTMItemStandaloneWindowController* openWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* window = qobject_cast<VTMItemStandaloneWindowController*>(widget); window && window->isVisible())
        return window;
    return nullptr;
  }
};

TEST_F(ItemWindowTest, FollowsItsRecordAndClosesWhenItIsDeleted) {
  auto server = std::make_shared<VTServerItem>();
  server->setTitle(std::string("Build Server"));
  server->setServerHostname(std::string("build.example.com"));
  store->addItem(server);

  // "Open in New Window" of the main window: the hook its menu and double click use.
  app->windowServices->openItemInNewWindow(alice, store, false);
  QPointer<VTMItemStandaloneWindowController> window = openWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), "Example Alice");
  EXPECT_EQ(window->store(), store);
  ASSERT_TRUE(window->itemDetailViewController());
  EXPECT_STREQ(window->itemDetailViewController()->metaObject()->className(), "VTLoginItemDetailViewController");
  EXPECT_EQ(window->itemDetailViewController()->item(), alice);
  const int paneWidth = window->itemDetailViewController()->width();
  window->resize(window->width() + 120, window->height() + 40);
  drainEvents();
  EXPECT_EQ(window->itemDetailViewController()->width(), paneWidth + 120);

  store->updateItem(alice, [](VTItem& record) { record.setTitle(std::string("Alice Renamed")); });
  ASSERT_TRUE(waitFor([&] { return window->windowTitle() == "Alice Renamed"; }));
  EXPECT_TRUE(waitFor([&] { return window->itemDetailViewController()->titleLabel()->text() == "Alice Renamed"; }));

  store->deleteItem(alice);
  EXPECT_TRUE(waitFor([&] { return !window; }));

  // Another kind opens its own pane.
  app->windowServices->openItemInNewWindow(server, store, false);
  window = openWindow();
  ASSERT_TRUE(window && window->itemDetailViewController());
  EXPECT_STREQ(window->itemDetailViewController()->metaObject()->className(), "VTMServerItemDetailViewController");
  EXPECT_EQ(window->windowTitle(), "Build Server");
  window->close();
  EXPECT_TRUE(waitFor([&] { return !window; }));
}

}  // namespace
