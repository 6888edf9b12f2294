#pragma once
// The parts both sheets (the one-step sheet and the step sheet) share from their one interface file.
#include <functional>

class QWidget;
namespace Ui {
class ZNMSheetModal;
}

// The three buttons tagged 0 to 2 and calling `pressed` with their tag, the bold title, the hidden check box,
// and the button bar a shade off the window colour (the line above it a little stronger), in either appearance.
void ZNMSetUpSheetChrome(Ui::ZNMSheetModal& ui, QWidget* window, const std::function<void(int tag)>& pressed);
