#pragma once
// Pieces the vault-window benchmarks share: the window layer's services over one store, made as the
// application's installer makes them (no delegate), without the checks and notices a first unlock would show.
#include <chrono>
#include <memory>

#include <QCoreApplication>

#include "kit/QNDate.h"
#include "kit/QNPublicSuffix.h"

#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/icons/VTFaviconTask.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/ShellRealServices.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace bench {

// The services to hand to the vault window on the store.
inline std::shared_ptr<VTMMainWindowServices> windowServices(const std::shared_ptr<VTStore>& store) {
  // The application's context, but what the window asks of the vault manager is answered here; no delegate.
  auto context = makeRealShellContext();
  auto services = VTMDefaultMainWindowServices(context, nullptr, VTMWindowLayerPaneServices(context));
  services->currentStore = [store] { return store; };
  services->dbNeedRepair = [] { return false; };
  services->appLaunchedByExtension = [] { return false; };
  VTUserDefaults::sharedDefaults()->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
  VTUserDefaults::sharedDefaults()->setSyncChannel(1);
  // The application reads the security settings at start-up (their key comes from the keyring, a round trip
  // over D-Bus), and its unlock loads the public-suffix rules, ICU's date formats and the network library
  // while the key is derived, all before the window shows an item: so do the benchmarks, whose unlock
  // derives no key, or the first pane they fill would wait for those instead.
  (void)VTSensitiveSettings::sharedSettings()->loadError();
  etldRuleTree();
  QN_dateAndTimeStringWithStyle(std::chrono::system_clock::now(), QNDateStyleMedium);
  VTFaviconTransport::prepare();
  return services;
}

// What the application's main thread prepares for the unlocked window while a password's key is derived
// (about a second), for windows that are up and locked: its steps run in turns of the event loop.
inline void prepareUnlockedWindow() {
  VTMPrepareUnlockedWindow();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace bench
