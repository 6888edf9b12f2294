#pragma once
// A delegate on the services' doubles with a manual clock, and scripted alert and sheet presenters.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kitui/QNAMainQueueBridge.h"
#include "kitui/QNAPresenters.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/AppDelegate.h"
#include "shell/ShellDoubles.h"

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main queue runs on Qt's loop, as in the application.
    bridge = std::make_unique<QNAMainQueueBridge>();
    // A fresh home for every case: no defaults, no logs, no vault.
    const std::filesystem::path home = std::getenv("HOME");
    std::error_code error;
    for (const char* folder : {".config", ".local", ".cache"}) std::filesystem::remove_all(home / folder, error);
    orv::UserDefaults::resetSharedInstances();
    log = std::make_shared<ShellCallLog>();
    services = ShellDoubles(log);
    services.process->manualClock_ = true;
    alerts = std::make_shared<QNAScriptedAlertPresenter>();
    sheets = std::make_shared<QNAScriptedSheetPresenter>();
    QNAPresenters::setAlertPresenter(alerts);
    QNAPresenters::setSheetPresenter(sheets);
    delegate = std::make_unique<AppDelegate>(services);
  }

  void TearDown() override {
    delegate.reset();
    QNAPresenters::setAlertPresenter(nullptr);
    QNAPresenters::setSheetPresenter(nullptr);
    QApplication::processEvents();
    bridge.reset();
  }

  // Starts the application: with a vault (locked unless told) or without one.
  void launch(bool withVault, bool autoUnlocks = false) {
    services.dataManager->hasStore_ = withVault;
    services.unlocker->autoUnlocks_ = autoUnlocks;
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
  }

  // The call-log entries from the index on.
  std::vector<std::string> entriesFrom(std::size_t index) const {
    const auto& all = log->entries();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(index, all.size())), all.end());
  }

  // Runs the event loop until the condition holds (true) or five seconds passed (false). QTRY_* would not
  // report to gtest.
  template <typename Condition>
  static bool waitFor(Condition condition) {
    QDeadlineTimer deadline(5000);
    while (!condition()) {
      if (deadline.hasExpired()) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }

  void unlockVault() { services.dataManager->state_ = kShellStoreUnlocked; }

  std::unique_ptr<QNAMainQueueBridge> bridge;
  std::shared_ptr<ShellCallLog> log;
  ShellDoubles services;
  std::shared_ptr<QNAScriptedAlertPresenter> alerts;
  std::shared_ptr<QNAScriptedSheetPresenter> sheets;
  std::unique_ptr<AppDelegate> delegate;
};
