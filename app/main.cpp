// Orvalo: starts the Qt application, makes the Qt event loop the main queue, keeps one instance per user and
// opens the main window.
#include <QApplication>
#include <QMainWindow>
#include <QStringList>

#include <memory>

#include "kit/QNLogger.h"
#include "kit/ui/QNAMainQueueBridge.h"
#include "kit/ui/QNASingleInstance.h"
#include "platform/dispatch/Dispatch.h"

namespace {
constexpr const char* kHiddenArgument = "--hidden";

// The arguments a second start hands over: everything after the program name.
QStringList handedArguments(const QStringList& all) { return all.mid(1); }
}  // namespace

int main(int argc, char** argv) {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QNLoggerSetOutputMethod(QNLogOutputSystemLog | QNLogOutputFile | QNLogOutputStderr);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvalo"));
  QApplication::setOrganizationDomain(QStringLiteral("orvalo.app"));
  QApplication::setDesktopFileName(QStringLiteral("app.orvalo.Orvalo"));

  const QStringList arguments = handedArguments(QApplication::arguments());
  QNASingleInstance instance;
  switch (instance.start(arguments)) {
    case QNASingleInstance::Role::HandedOver:
      return 0;
    case QNASingleInstance::Role::Failed:
      QN_log("Orvalo", "Starting without the single-instance socket");
      break;
    case QNASingleInstance::Role::Primary:
      break;
  }

  auto bridge = std::make_unique<QNAMainQueueBridge>();

  QMainWindow window;
  window.setObjectName(QStringLiteral("mainWindow"));
  window.setWindowTitle(QStringLiteral("Orvalo"));
  window.setAccessibleName(QStringLiteral("Orvalo"));
  window.resize(900, 600);
  QObject::connect(&instance, &QNASingleInstance::argumentsReceived, &window, [&window](const QStringList& args) {
    // The arguments may hold a sign-in redirect: only their number reaches the log.
    QN_log("Orvalo", "A second start handed over %d argument(s)", static_cast<int>(args.size()));
    if (!args.contains(QString::fromLatin1(kHiddenArgument))) {
      window.show();
      window.raise();
      window.activateWindow();
    }
  });
  if (!arguments.contains(QString::fromLatin1(kHiddenArgument))) window.show();

  const int status = QApplication::exec();
  bridge.reset();  // blocks still on the main queue stay there; the dispatch layer drops them at exit
  return status;
}
