#pragma once
// The sheet that offers to let ssh use Orvalo's agent: "Integrated with SSH", what the set-up does in four
// paragraphs in a scrolling text view of 550 x 200, and "Do It", "Not Now" and "Don't Show Again". "Do It"
// writes the Include line at the top of ~/.ssh/config and then runs the completion (written or not); "Don't
// Show Again" turns the reminder off.
//
// Main thread only.
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class ZNMSheetModal;

// perform: writes the Include line (false when the write failed); suppress: remembers "Don't Show Again".
// The sheet is presented on the window through the sheet presenter.
std::shared_ptr<ZNMSheetModal> VTMShowSSHIntegrationWindow(QWidget* window, std::function<bool()> perform,
                                                           std::function<void()> completion,
                                                           std::function<void()> suppress);
// The four paragraphs, one per line.
QString VTMSSHIntegrationText();
