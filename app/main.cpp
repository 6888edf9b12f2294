// Orvalo: starts the Qt application, makes the Qt event loop the main queue, keeps one instance per user and
// runs the application delegate's start-up; a second start's arguments go to the delegate.
#include <QApplication>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/mainProcess.h"
#include "autofill/WebSocketServer.h"
#include "kit/QNDate.h"
#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kitui/QNAMainQueueBridge.h"
#include "kitui/QNASingleInstance.h"
#include "mainwindow/VTMApplicationWindows.h"
#include "mainwindow/icons/VTFaviconTask.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/AppDelegate.h"
#include "shell/ShellDelegateLink.h"
#include "shell/ShellRealServices.h"
#include "vault/VTStorePanic.h"
#include "vault/VTUnlocker.h"

namespace {
constexpr const char* kHiddenArgument = "--hidden";

// The arguments a second start hands over: everything after the program name.
QStringList handedArguments(const QStringList& all) { return all.mid(1); }
}  // namespace

int main(int argc, char** argv) {
  VTMKeepProcessMemoryPrivate();
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  orv::WebSocketServer::raiseOpenFileLimit();
  QNLoggerSetOutputMethod(QNLogOutputSystemLog | QNLogOutputFile | QNLogOutputStderr);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvalo"));
  QApplication::setApplicationVersion(QStringLiteral(ORVALO_VERSION));
  QApplication::setOrganizationDomain(QStringLiteral("orvalo.app"));
  QApplication::setDesktopFileName(QStringLiteral("app.orvalo.Orvalo"));
  // Closing the last window leaves the application running (the bridge and the SSH agent need it).
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList arguments = handedArguments(QApplication::arguments());
  auto instance = std::make_unique<QNASingleInstance>();
  switch (instance->start(arguments)) {
    case QNASingleInstance::Role::HandedOver:
      return 0;
    case QNASingleInstance::Role::Failed:
      QN_log("Orvalo", "Starting without the single-instance socket");
      break;
    case QNASingleInstance::Role::Primary:
      break;
  }

  auto bridge = std::make_unique<QNAMainQueueBridge>();

  // The one context: the delegate's services and the windows take the vault manager, the unlock service,
  // the settings and the notification centre from it. A relaunch lets the single-instance socket go first,
  // so that the new copy becomes the running one.
  const std::shared_ptr<const ShellContext> context = makeRealShellContext();
  ShellServices services = makeRealShellServices(context, [&instance] { instance.reset(); });
  // The vault window, the backup windows and the window layer's ties to the shell (the wizard stays). The
  // windows reach the application through the link, pointed at the delegate once it is made.
  const VTMApplicationWiring wiring{context, std::make_shared<ShellDelegateLink>()};
  VTMAutofillViews itemViews = VTMInstallApplicationWindows(services, wiring, makeShellKeyboardTyping(wiring.context));
  // What the unlocked window's first fill reads and keeps is loaded while a password's key is derived: on
  // another thread the public-suffix rules (the item icons' domains), ICU's date formats (the dates of the
  // list and the pane) and the network library (the favicons the list fetches), then on the main thread the
  // window's fonts and images.
  VTUnlocker::sharedInstance()->setUnlockPreparation([] {
    etldRuleTree();
    QN_dateAndTimeStringWithStyle(std::chrono::system_clock::now(), QNDateStyleMedium);
    VTFaviconTransport::prepare();
    orv::DispatchQueue::main()->async([] { VTMPrepareUnlockedWindow(); });
  });
  auto delegate = std::make_unique<AppDelegate>(std::move(services));
  wiring.application->setDelegate(delegate.get());
  installShellApplication(delegate.get(), std::move(itemViews), wiring.context);
  QObject::connect(&application, &QCoreApplication::aboutToQuit, delegate.get(),
                   [&delegate] { delegate->applicationWillTerminate(); });
  QObject::connect(instance.get(), &QNASingleInstance::argumentsReceived, delegate.get(),
                   [&delegate](const QStringList& args) {
                     // The arguments may hold a sign-in redirect: only their number is written out (on the
                     // error stream, whatever the log setting).
                     std::fprintf(stderr, "A second start handed over %d argument(s)\n", static_cast<int>(args.size()));
                     delegate->handleArguments(args);
                   });

  delegate->applicationWillFinishLaunching();
  // URLs and files given on the command line arrive before the launch ends, as the system hands them over.
  QStringList outside;
  for (const QString& argument : arguments)
    if (argument != QString::fromLatin1(kHiddenArgument)) outside << argument;
  if (!outside.isEmpty()) delegate->handleArguments(outside);
  delegate->applicationDidFinishLaunching(arguments.contains(QString::fromLatin1(kHiddenArgument)));

  const int status = QApplication::exec();
  VTStoreSetPanicHandler(nullptr);
  delegate.reset();
  bridge.reset();  // blocks still on the main queue stay there; the dispatch layer drops them at exit
  return status;
}
