// For the frontmost-application test, two modes on the xcb platform:
//   FrontmostProbe window <title>   shows a window (a real X client) and waits to be killed;
//   FrontmostProbe query            prints what the desktop workspace reports as the application in front
//                                   ("pid=… identifier=… name=… self=…"), or "none";
//   FrontmostProbe follow           follows the application in front as the workspace tells it: prints
//                                   "front pid=…" at each change and "ended pid=…" when the last one's process
//                                   ends, until killed;
//   FrontmostProbe activate <pid>   asks the workspace to bring that process's application to the front.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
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
  if (argc >= 2 && std::strcmp(argv[1], "follow") == 0) {
    workspace.observeApplications(
        [&workspace] {
          const auto front = workspace.frontmostApplication();
          if (!front || front->isThisProcess) return;
          workspace.watchTermination(front->pid);
          std::printf("front pid=%ld\n", front->pid);
          std::fflush(stdout);
        },
        [](long pid) {
          std::printf("ended pid=%ld\n", pid);
          std::fflush(stdout);
        });
    std::printf("following\n");
    std::fflush(stdout);
    return QApplication::exec();
  }
  if (argc >= 3 && std::strcmp(argv[1], "activate") == 0) {
    ShellRunningApplication target;
    target.pid = std::strtol(argv[2], nullptr, 10);
    target.bundleIdentifier = argv[2];
    workspace.activateApplication(target);
    // The request is on its way once the connection is flushed; a round trip makes sure it left.
    QApplication::sync();
    return 0;
  }
  const auto app = workspace.frontmostApplication();
  if (!app) {
    std::printf("none\n");
    return 0;
  }
  std::printf("pid=%ld identifier=%s name=%s self=%d\n", app->pid, app->bundleIdentifier.c_str(),
              app->localizedName.c_str(), app->isThisProcess ? 1 : 0);
  return 0;
}
