// Unlocking in the vault window with 10,000 logins (`bench_unlock N [RUNS]` for N, over RUNS rounds) (1,000 of them favourites, so the list the unlock opens on
// has rows), against the key derivation alone, in the same run: the password key derived by itself; the
// store unlocked by the password (derivation and load, no window); and the window: the password typed in
// the unlock view, Return, until the list is filled and the window painted. Printed: each figure's median
// and range, and the window's time over the derivation's: over the derivation timed alone in the same round,
// and over the derivation inside that unlock (as the store logs it, to the millisecond), which leaves out
// how much one Argon2id run differs from the next. Meant for xvfb-run with the xcb platform (it runs on the
// offscreen platform too).
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "WindowBenchSupport.h"
#include "kit/QNLogger.h"
#include "kitui/QNAMainQueueBridge.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UUID.h"
#include "shell/VTMUnlockViewController.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"
#include "vault/VTVaultFormat.h"

namespace {

int kItems = 10000;  // or the first argument
int kRuns = 5;  // or the second argument
constexpr const char* kPassword = "correct horse battery staple 39";

using Figures = bench::Samples;

void print(const char* what, const Figures& f) {
  std::printf("%-52s median %8.1f ms   range %8.1f – %8.1f ms\n", what, f.at(0.5), f.at(0), f.at(1));
}

// Runs the event loop until the condition holds.
template <typename Condition>
void spinUntil(Condition done) {
  while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path home = bench::makeTemporaryHome("bench-unlock-");
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  if (argc > 1) kItems = std::max(1, std::atoi(argv[1]));
  if (argc > 2) kRuns = std::max(1, std::atoi(argv[2]));
  // The main queue is the Qt event loop, as in the application.
  auto bridge = std::make_unique<QNAMainQueueBridge>();
  VTMInstallWindowLayer();

  auto store = VTStore::initWithPersistentStore(
      VTPersistentStoreDriverFilesystem::initWithBasePath((home / "vault").string()));
  if (!store->createNewDatabaseWithError(kPassword, orv::newUUIDString())) {
    std::fprintf(stderr, "the vault could not be made\n");
    return 1;
  }
  store->beginBatchOperations();
  for (int i = 0; i < kItems; ++i) {
    auto login = bench::sampleLogin(i);
    if (i % 10 == 0) login->setFavIdx(i + 1);
    store->addItem(login);
  }
  store->endBatchOperations();
  orv::MainRunLoop::drain();

  auto services = bench::windowServices(store);
  VTUnlocker::sharedInstance()->setStore(store);
  // The window's unlock prepares the window while the key is derived, as the application's does.
  VTUnlocker::sharedInstance()->setUnlockPreparation(
      [] { orv::DispatchQueue::main()->async([] { VTMPrepareUnlockedWindow(); }); });

  store->lock();
  VTMainWindowController window(store, services);
  window.setGeometry(0, 0, 1100, 700);
  window.show();
  QApplication::processEvents();

  // The store logs each unlock's own derivation time; the log's other lines are dropped.
  std::atomic<double> ownDerivation{0};
  QN_setLogAction([&](QNLogLevel, const std::string&, const std::string& message) {
    double ms = 0;
    if (std::sscanf(message.c_str(), "crypto_pwhash in %lf ms", &ms) == 1) ownDerivation = ms;
  });
  const orv::Bytes salt(VTVaultFormat::kSaltSize, std::uint8_t{7});
  Figures derivation, storeUnlock, windowUnlock, over, ratio, storeRatio, overOwn, ratioOwn;
  for (int run = 0; run < kRuns; ++run) {
    // The key derivation by itself.
    auto start = bench::Clock::now();
    if (!VTVaultFormat::derivePasswordKey(kPassword, salt)) return 1;
    const double derived = bench::msSince(start);
    derivation.add(derived);

    // The store by the password: derivation and load, no window.
    store->lock();
    orv::MainRunLoop::drain();
    bool done = false;
    start = bench::Clock::now();
    store->unlockWithMasterPassword(orv::SecretString(std::string_view(kPassword)),
                                    [&](bool, const std::optional<orv::Error>&,
                                        const std::optional<orv::SecretBytes>&) {
                                      orv::DispatchQueue::main()->async([&] { done = true; });
                                    });
    spinUntil([&] { return done; });
    storeUnlock.add(bench::msSince(start));
    storeRatio.add(bench::msSince(start) / derived);

    // The window: locked, the password typed, Return, until the list is filled and painted.
    store->lock();
    window.showUnlockViewAnimated(false);
    QApplication::processEvents();
    auto* field = window.unlockerViewController()->findChild<QLineEdit*>(QStringLiteral("masterPasswordTextField"));
    if (!field) {
      std::fprintf(stderr, "no password field\n");
      return 1;
    }
    field->setFocus();
    field->setText(QString::fromLatin1(kPassword));
    bool filled = false;
    auto connection = QObject::connect(window.listController(), &VTMItemListController::rowsDidReload, &window, [&] {
      filled = store->state() == VTStoreStateUnlocked && !window.listController()->tableItems().empty();
    });
    ownDerivation = 0;
    start = bench::Clock::now();
    QTest::keyClick(field, Qt::Key_Return);
    spinUntil([&] { return filled; });
    window.repaint();
    const double shown = bench::msSince(start);
    QObject::disconnect(connection);
    windowUnlock.add(shown);
    over.add(shown - derived);
    ratio.add(shown / derived);
    if (ownDerivation > 0) {
      overOwn.add(shown - ownDerivation);
      ratioOwn.add(shown / ownDerivation);
    }
    // The cover's animation ends before the next round.
    QTest::qWait(400);
  }

  std::printf("bench_unlock: %d logins, %d runs, platform %s\n", kItems, kRuns,
              qPrintable(QGuiApplication::platformName()));
  print("key derivation alone", derivation);
  print("store unlocked by the password (no window)", storeUnlock);
  print("window: Return to the filled list", windowUnlock);
  print("window minus the derivation of the same round", over);
  std::printf("%-52s median %8.3f×   range %8.3f – %8.3f×\n", "store ÷ the derivation of the same round",
              storeRatio.at(0.5), storeRatio.at(0), storeRatio.at(1));
  std::printf("%-52s median %8.3f×   range %8.3f – %8.3f×\n", "window ÷ the derivation of the same round",
              ratio.at(0.5), ratio.at(0), ratio.at(1));
  if (!overOwn.values.empty()) {
    print("window minus its own derivation (as logged)", overOwn);
    std::printf("%-52s median %8.3f×   range %8.3f – %8.3f×\n", "window ÷ its own derivation (as logged)",
                ratioOwn.at(0.5), ratioOwn.at(0), ratioOwn.at(1));
  }
  QN_setLogAction(nullptr);
  store->lock();
  bridge.reset();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
