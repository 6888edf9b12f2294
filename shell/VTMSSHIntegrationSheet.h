#pragma once
// The sheet that asks to integrate Orvalo with the SSH command ("Do It", "Not Now"), for the vault window
// and the preferences. Main thread.
#include <functional>
#include <memory>

class QWidget;
class ZNMSheetModal;

// "Do It" runs `perform`, says so when it failed, then runs `after` (when given). The caller may add buttons
// before presenting it on the window.
std::shared_ptr<ZNMSheetModal> VTMMakeSSHIntegrationSheet(QWidget* window, std::function<bool()> perform,
                                                          std::function<void()> after);
