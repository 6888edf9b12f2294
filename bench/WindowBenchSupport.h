#pragma once
// Pieces the vault-window benchmarks share: the window layer's services over one store, made as the
// application's installer makes them (no delegate), without the checks and notices a first unlock would show.
#include <memory>

#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "shell/ShellRealServices.h"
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
  return services;
}

}  // namespace bench
