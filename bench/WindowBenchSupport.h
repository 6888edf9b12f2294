#pragma once
// Pieces the vault-window benchmarks share: the window layer's services over one store, made as the
// application's installer makes them (no delegate), without the checks and notices a first unlock would show.
#include <memory>

#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/window/VTMainWindowController.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace bench {

// The services to hand to the vault window on the store.
inline std::shared_ptr<VTMMainWindowServices> windowServices(const std::shared_ptr<VTStore>& store) {
  // No vault manager (what the window asks of it is answered here) and no delegate.
  auto services =
      VTMDefaultMainWindowServices(nullptr, [] { return VTUnlocker::sharedInstance(); }, nullptr,
                                   VTMWindowLayerPaneServices());
  services->currentStore = [store] { return store; };
  services->dbNeedRepair = [] { return false; };
  services->appLaunchedByExtension = [] { return false; };
  VTUserDefaults::sharedDefaults()->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
  VTUserDefaults::sharedDefaults()->setSyncChannel(1);
  return services;
}

}  // namespace bench
