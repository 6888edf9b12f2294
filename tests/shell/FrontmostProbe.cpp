// For the frontmost-application test, two modes on the xcb platform:
//   FrontmostProbe window <title>   shows a window (a real X client) and waits to be killed;
//   FrontmostProbe query            prints what the desktop workspace reports as the application in front
//                                   ("pid=… identifier=… name=… self=…"), or "none".
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "platform/dispatch/Dispatch.h"
#include "shell/ShellFrontmostApplication.h"
#include "shell/tasks/ShellDesktopWorkspace.h"

int main(int argc, char** argv) {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QApplication application(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "window") == 0) {
    QLabel window(QString::fromLocal8Bit(argv[2]));
    window.setWindowTitle(QString::fromLocal8Bit(argv[2]));
    window.resize(300, 100);
    window.show();
    QTimer::singleShot(0, [] {
      std::printf("shown\n");
      std::fflush(stdout);
    });
    return QApplication::exec();
  }
  ShellDesktopWorkspace workspace(nullptr);
  const auto app = workspace.frontmostApplication();
  if (!app) {
    std::printf("none\n");
    return 0;
  }
  std::printf("pid=%ld identifier=%s name=%s self=%d\n", app->pid, app->bundleIdentifier.c_str(),
              app->localizedName.c_str(), app->isThisProcess ? 1 : 0);
  return 0;
}
