#pragma once
// Pieces the vault-window benchmarks share: the window layer's services over one store, as the application
// installs them, without the checks and notices a first unlock would show.
#include <memory>

#include "mainwindow/window/VTMainWindowController.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace bench {

inline void installWindowServices(const std::shared_ptr<VTStore>& store) {
  VTMMainWindowServices& services = VTMMainWindowServicesShared();
  services.currentStore = [store] { return store; };
  services.dbNeedRepair = [] { return false; };
  services.appLaunchedByExtension = [] { return false; };
  VTUserDefaults::sharedDefaults()->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
  VTUserDefaults::sharedDefaults()->setSyncChannel(1);
}

}  // namespace bench
