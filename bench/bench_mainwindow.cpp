// The vault window with 10,000 logins: how long the window takes to fill after the unlock completed (the
// sidebar, the list of All Items and the pane of the first item, laid out and painted once), and how long a
// search keystroke takes from the key press to the list's new rows painted, for the first keystroke after an
// unlock and for typing and deleting further. Runs on Qt's offscreen platform unless told otherwise (xcb
// under xvfb-run works too). Printed: each figure's median and worst over several runs.
#include <QApplication>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "kit/QNData.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include <QLabel>

#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/window/VTMSearchField.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UUID.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

constexpr int kItems = 10000;
constexpr int kRuns = 7;

struct Figures {
  std::vector<double> values;
  void add(double ms) { values.push_back(ms); }
  double median() const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double worst() const { return *std::max_element(values.begin(), values.end()); }
};

void print(const char* what, const Figures& figures, double budget) {
  std::printf("%-46s median %7.2f ms   worst %7.2f ms   (budget %.0f ms, %zu samples)\n", what, figures.median(),
              figures.worst(), budget, figures.values.size());
}

// Everything the event loop has for the window: layout, the paint of the visible rows.
void settle(QWidget* window) {
  QApplication::processEvents();
  window->repaint();
  QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path home = std::filesystem::temp_directory_path() / ("bench-mainwindow-" + orv::newUUIDString());
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  VTMInstallWindowLayer();

  // The vault: 10,000 logins, written in one batch.
  const auto key = securityRandomDataWithLength(32);
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath((home / "vault").string()));
  std::optional<orv::Error> error;
  if (!store->createNewDatabaseWithPasswordKey(error, key, securityRandomDataWithLength(16), orv::newUUIDString())) {
    std::fprintf(stderr, "the vault could not be made\n");
    return 1;
  }
  store->beginBatchOperations();
  for (int i = 0; i < kItems; ++i) store->addItem(bench::sampleLogin(i));
  store->endBatchOperations();
  orv::MainRunLoop::drain();

  VTMMainWindowServices& services = VTMMainWindowServicesShared();
  services.currentStore = [store] { return store; };
  services.dbNeedRepair = [] { return false; };
  services.appLaunchedByExtension = [] { return false; };
  VTUserDefaults::sharedDefaults()->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
  VTUserDefaults::sharedDefaults()->setSyncChannel(1);

  store->lock();
  VTMainWindowController window(store);
  window.setGeometry(0, 0, 1100, 700);
  window.show();
  settle(&window);

  Figures fill, firstKey, keys, paneAfterKey, paneSwitch;
  const QString typed = QStringLiteral("account 12");
  for (int run = 0; run < kRuns; ++run) {
    // Locked, then unlocked by the store (the key derivation is not the window's time).
    if (!window.isLocked()) {
      store->lock();
      window.showUnlockViewAnimated(false);
      settle(&window);
    }
    bool unlocked = false;
    store->unlockWithMasterKey(key, [&](bool ok, const std::optional<orv::Error>&) { unlocked = ok; });
    orv::MainRunLoop::drain();
    if (!unlocked) {
      std::fprintf(stderr, "the vault did not unlock\n");
      return 1;
    }
    // The unlock completed: the window fills (the cover's animation is left out).
    auto start = bench::Clock::now();
    window.storeIsReady();
    window.sidebarController()->changeCategory(8);
    settle(&window);
    fill.add(bench::msSince(start));
    if (window.listController()->tableItems().size() < static_cast<std::size_t>(kItems)) {
      std::fprintf(stderr, "the list shows %zu rows\n", window.listController()->tableItems().size());
      return 1;
    }

    // The first keystroke after the unlock, then typing on and deleting back.
    window.searchField()->setFocus();
    // A keystroke's frame: the key handled (rows rebuilt) and the list painted; then the pane that follows
    // the selection, measured on its own.
    const auto keystroke = [&](Figures& into, auto pressed) {
      auto at = bench::Clock::now();
      QTest::keyClick(window.searchField(), pressed);
      window.tableView()->viewport()->repaint();
      window.searchField()->repaint();
      into.add(bench::msSince(at));
      at = bench::Clock::now();
      settle(&window);
      paneAfterKey.add(bench::msSince(at));
    };
    for (int i = 0; i < typed.size(); ++i) keystroke(i == 0 ? firstKey : keys, typed.at(i).toLatin1());
    for (int i = 0; i < typed.size(); ++i) keystroke(keys, Qt::Key_Backspace);
    // The detail pane alone: the selection moves to the next login and its pane is filled and painted.
    for (int i = 0; i < 10; ++i) {
      start = bench::Clock::now();
      QTest::keyClick(window.searchField(), Qt::Key_Down);
      settle(&window);
      paneSwitch.add(bench::msSince(start));
    }
  }

  std::printf("bench_mainwindow: %d logins, %d runs, platform %s\n", kItems, kRuns,
              qPrintable(QGuiApplication::platformName()));
  print("window filled after the unlock", fill, 100);
  print("first search keystroke after an unlock", firstKey, 16);
  print("search keystroke (typing and deleting)", keys, 16);
  print("then the pane of the selected item", paneAfterKey, 16);
  print("selection moved by a key (pane switched)", paneSwitch, 16);
  store->lock();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
