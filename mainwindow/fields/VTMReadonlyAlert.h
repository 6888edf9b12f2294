#pragma once
// The check every action that would change a vault makes first. Main thread only.
#include <memory>

class QWidget;
class VTStore;

// True when the vault is read-only (a backup window's), after telling the user so on the window; false
// otherwise.
bool VTMInReadonlyModeAndShowAlert(const std::shared_ptr<VTStore>& store, QWidget* window);
