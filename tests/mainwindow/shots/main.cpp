// Screenshots of the main window's views, panes and editors, light and dark, saved as PNGs to the folder given
// as the only argument. Each window's shots are registered from a file of their own in this folder.
#include <QApplication>

#include "common/TestSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "ui/ShotSupport.h"

int main(int argc, char** argv) {
  orv::test::isolateHome();
  return shots::runShots(argc, argv, [] { orv::UserDefaults::resetSharedInstances(); });
}
