// The vault window with 10,000 logins (`bench_mainwindow N` for N): how long the window takes to fill after the unlock completed (the
// sidebar, the list of All Items and the pane of the first item, laid out and painted once), and how long a
// search keystroke takes from the key press to the list's new rows painted, for the first keystroke after an
// unlock and for typing and deleting further; a keystroke's whole frame (the list and the pane that follows
// it, painted); a keystroke typed at once after the reload, while the items' search texts are still being
// prepared; the longest the main thread is busy at a stretch after the reload; and the selection move once
// more with the unlock cover gone, as the program shows the window after the unlock's animation. Before the
// first unlock the window is prepared as the program prepares it while a password's key is derived. Runs on
// Qt's offscreen platform unless told otherwise (xcb under xvfb-run works too). Printed: each figure's median
// and worst over several runs; for the keystroke and the selection move also the main thread's own CPU time,
// which a busy machine's waits for a core leave out (a keystroke's matching on other threads is not in it).
// Last, the list view's layout of all its rows on its own, with the rows' own heights and with one height for all
// (the list places its rows from the model's heights, so neither walks the rows).
#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include <chrono>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "WindowBenchSupport.h"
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
#include "shell/VTMUnlockViewController.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {

int kItems = 10000;  // or the first argument
constexpr int kRuns = 7;

using Figures = bench::Samples;

// The CPU time the calling thread has used.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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
  const std::filesystem::path home = bench::makeTemporaryHome("bench-mainwindow-");
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  if (argc > 1) kItems = std::max(1, std::atoi(argv[1]));
  VTMInstallWindowLayer();

  // The vault: 10,000 logins (or as many as asked for), written in one batch.
  const auto key = securityRandomDataWithLength(32);
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath((home / "vault").string()));
  if (!store->createNewDatabaseWithPasswordKey(key, securityRandomDataWithLength(16), orv::newUUIDString())) {
    std::fprintf(stderr, "the vault could not be made\n");
    return 1;
  }
  store->beginBatchOperations();
  for (int i = 0; i < kItems; ++i) store->addItem(bench::sampleLogin(i));
  store->endBatchOperations();
  orv::MainRunLoop::drain();

  auto services = bench::windowServices(store);

  store->lock();
  VTMainWindowController window(store, services);
  window.setGeometry(0, 0, 1100, 700);
  window.show();
  settle(&window);
  bench::prepareUnlockedWindow();

  Figures fill, firstKey, keys, paneAfterKey, wholeFrame, paneSwitch, keyDuringPreparation, busiest;
  Figures keysCpu, wholeFrameCpu, paneSwitchCpu;
  const QString typed = QStringLiteral("account 12");
  for (int run = 0; run < kRuns; ++run) {
    // Locked, then unlocked by the store (the key derivation is not the window's time).
    if (!window.isLocked()) {
      store->lock();
      window.showUnlockViewAnimated(false);
      settle(&window);
    }
    const bool unlocked = store->unlockWithMasterKey(key).ok();
    orv::MainRunLoop::drain();
    if (!unlocked) {
      std::fprintf(stderr, "the vault did not unlock\n");
      return 1;
    }
    // The unlock completed: the window fills (the cover's animation is left out). Then, once, a key typed
    // at once: it is posted behind whatever the reload left for the event loop.
    auto start = bench::Clock::now();
    window.storeIsReady();
    window.sidebarController()->changeCategory(VTMCategory::allItems);
    window.repaint();
    fill.add(bench::msSince(start));
    {
      window.searchField()->setFocus();
      start = bench::Clock::now();
      QCoreApplication::postEvent(window.searchField(),
                                  new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
      QCoreApplication::postEvent(window.searchField(),
                                  new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
      while (window.listController()->searchText() != QStringLiteral("a")) QApplication::processEvents();
      window.tableView()->viewport()->repaint();
      keyDuringPreparation.add(bench::msSince(start));
      // The longest stretch the event loop is held while everything left settles.
      const auto until = bench::Clock::now() + std::chrono::milliseconds(400);
      double longest = 0;
      while (bench::Clock::now() < until) {
        const auto slice = bench::Clock::now();
        QApplication::processEvents();
        longest = std::max(longest, bench::msSince(slice));
      }
      busiest.add(longest);
      QTest::keyClick(window.searchField(), Qt::Key_Backspace);
      settle(&window);
    }
    if (window.listController()->tableItems().size() < static_cast<std::size_t>(kItems)) {
      std::fprintf(stderr, "the list shows %zu rows\n", window.listController()->tableItems().size());
      return 1;
    }

    // The first keystroke after the unlock, then typing on and deleting back.
    window.searchField()->setFocus();
    // A keystroke's frame: the key handled (rows rebuilt) and the list painted; then the pane that follows
    // the selection, measured on its own.
    const auto keystroke = [&](Figures& into, auto pressed) {
      const auto pressedAt = bench::Clock::now();
      const double cpuAt = threadCpuMs();
      QTest::keyClick(window.searchField(), pressed);
      window.tableView()->viewport()->repaint();
      window.searchField()->repaint();
      into.add(bench::msSince(pressedAt));
      if (&into == &keys) keysCpu.add(threadCpuMs() - cpuAt);
      const auto at = bench::Clock::now();
      settle(&window);
      paneAfterKey.add(bench::msSince(at));
      wholeFrame.add(bench::msSince(pressedAt));
      wholeFrameCpu.add(threadCpuMs() - cpuAt);
    };
    for (int i = 0; i < typed.size(); ++i) keystroke(i == 0 ? firstKey : keys, typed.at(i).toLatin1());
    for (int i = 0; i < typed.size(); ++i) keystroke(keys, Qt::Key_Backspace);
    // The detail pane alone: the selection moves to the next login and its pane is filled and painted.
    for (int i = 0; i < 10; ++i) {
      start = bench::Clock::now();
      const double cpuAt = threadCpuMs();
      QTest::keyClick(window.searchField(), Qt::Key_Down);
      settle(&window);
      paneSwitch.add(bench::msSince(start));
      paneSwitchCpu.add(threadCpuMs() - cpuAt);
    }
  }

  // The same moves once the cover is gone, as the program leaves the window when the unlock's animation has
  // ended (the runs above skip that animation, so the cover stays up over the content and is painted too).
  Figures paneSwitchUncovered, paneSwitchUncoveredCpu;
  if (QWidget* cover = window.unlockerViewController()) cover->hide();
  window.searchField()->setFocus();
  settle(&window);
  for (int i = 0; i < 10 * kRuns; ++i) {
    const auto start = bench::Clock::now();
    const double cpuAt = threadCpuMs();
    QTest::keyClick(window.searchField(), Qt::Key_Down);
    settle(&window);
    paneSwitchUncovered.add(bench::msSince(start));
    paneSwitchUncoveredCpu.add(threadCpuMs() - cpuAt);
  }

  // The list's layout of every row alone, as the view makes it whenever rows come or go; then the same with
  // every row taken as one height (what the walk over the rows costs whatever the rows' heights).
  const auto timeLayouts = [&](Figures& into) {
    for (int i = 0; i < 3 * kRuns; ++i) {
      const auto start = bench::Clock::now();
      window.tableView()->doItemsLayout();
      into.add(bench::msSince(start));
    }
  };
  Figures layout, layoutUniform;
  timeLayouts(layout);
  window.tableView()->setUniformItemSizes(true);
  timeLayouts(layoutUniform);
  window.tableView()->setUniformItemSizes(false);

  std::printf("bench_mainwindow: %d logins, %d runs, platform %s\n", kItems, kRuns,
              qPrintable(QGuiApplication::platformName()));
  print("window filled after the unlock (no settle)", fill, 100);
  print("key typed at once after the reload", keyDuringPreparation, 16);
  print("longest main-thread stretch after the reload", busiest, 16);
  print("first search keystroke after an unlock", firstKey, 16);
  print("search keystroke (typing and deleting)", keys, 16);
  print("then the pane of the selected item", paneAfterKey, 16);
  print("search keystroke, whole frame (list and pane)", wholeFrame, 16);
  print("selection moved by a key (pane switched)", paneSwitch, 16);
  print("  main-thread CPU: search keystroke", keysCpu, 16);
  print("  main-thread CPU: keystroke, whole frame", wholeFrameCpu, 16);
  print("  main-thread CPU: selection moved by a key", paneSwitchCpu, 16);
  print("selection moved, the cover gone", paneSwitchUncovered, 16);
  print("  main-thread CPU: selection moved, cover gone", paneSwitchUncoveredCpu, 16);
  print("the list's layout of every row", layout, 16);
  print("the list's layout of every row, uniform", layoutUniform, 16);
  store->lock();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
