#pragma once
// The sheet that pairs a new browser extension: "Pair New <name> Extension", the instruction, the code entry
// and "Cancel". Six typed characters answer once and dismiss the sheet; "Cancel" and Escape close it and
// answer nothing.
//
// Main thread only.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class ZNMSheetModal;

inline constexpr const char* kVTMPairingSheetTitle = "Pair New %1 Extension";
inline constexpr const char* kVTMPairingSheetSubtitle =
    "Please input the code showed in the browser. For safety reasons, you must input it manually.";

// Shows the sheet on the window; null (and nothing shown) when there is no window.
std::shared_ptr<ZNMSheetModal> VTMShowPairingSheet(QWidget* window, const std::string& clientName,
                                                   std::function<void(const std::string& code)> onCode);
