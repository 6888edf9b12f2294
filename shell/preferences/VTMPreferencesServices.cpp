/*
 * Carries the windows' requests to the application object, the SSH integration and the session
 * bus. Each request to the application looks the object up anew and has an answer ready for when
 * there is none: a refusal, an empty value or nothing done. The desktop requests are blocking
 * D-Bus calls in which a missing service or an error reply becomes false, or leads to another way
 * of doing the job.
 */
#include "shell/preferences/VTMPreferencesServices.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#include <filesystem>

#include "kit/QNLogger.h"
#include "manager/VTDataManager.h"
#include "shell/ShellApplication.h"
#include "sshagent/VTMSSHIntegration.h"

namespace {
constexpr const char* kModule = "VTMPreferencesWindowController";

// The accessibility bus's switch: org.a11y.Bus at /org/a11y/bus, property IsEnabled of org.a11y.Status.
const QString kA11yService = QStringLiteral("org.a11y.Bus");
const QString kA11yPath = QStringLiteral("/org/a11y/bus");
const QString kA11yStatus = QStringLiteral("org.a11y.Status");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

void VTMPreferencesServices::verifyMasterPassword(QWidget* window, std::function<void(bool)> completion) {
  ShellApplication* app = application();
  // Without an application the completion runs at once, before this call returns, so callers must
  // be ready for an answer on their own stack.
  if (!app) return completion(false);
  app->verifyMasterPasswordWithCompletionBlock(std::move(completion), window);
}

void VTMPreferencesServices::verifyMasterPasswordGetKey(
    QWidget* window, std::function<void(bool, const std::optional<orv::SecretBytes>&)> completion) {
  ShellApplication* app = application();
  if (!app) return completion(false, std::nullopt);
  app->verifyMasterPasswordGetKeyWithCompletionBlock(std::move(completion), window);
}

void VTMPreferencesServices::setupIdleTimer() {
  if (ShellApplication* app = application()) app->setupIdleTimer();
}

std::string VTMPreferencesServices::globalShortcut() {
  ShellApplication* app = application();
  return app ? app->globalShortcut() : std::string();
}

std::optional<std::string> VTMPreferencesServices::changeGlobalShortcut(const std::string& shortcut) {
  if (ShellApplication* app = application()) return app->changeGlobalShortcut(shortcut);
  // A returned text means refused, so the caller shows it and keeps the old shortcut.
  return std::string("The shortcut cannot be changed now.");
}

void VTMPreferencesServices::resetDockIconState() {
  if (ShellApplication* app = application()) app->resetDockIconState();
}

void VTMPreferencesServices::checkForUpdates() {
  if (ShellApplication* app = application()) app->checkForUpdates();
}

void VTMPreferencesServices::requestDropboxToken(QWidget* window, std::function<void(bool)> handler) {
  ShellApplication* app = application();
  if (!app) return handler(false);
  app->requestDropboxTokenWithViewController(window, std::move(handler));
}

void VTMPreferencesServices::showWindowController(QWidget* window) {
  if (ShellApplication* app = application())
    app->showWindowController(window);
  else
    window->show();
}

QWidget* VTMPreferencesServices::makeBackupViewer(const std::string& path) {
  ShellApplication* app = application();
  return app ? app->makeBackupWindow(path) : nullptr;
}

void VTMPreferencesServices::relaunch() {
  if (ShellApplication* app = application()) app->relaunch();
}

void VTMPreferencesServices::accessibilitySetupIfGranted() {
  if (ShellApplication* app = application()) app->setupAccessibilityIfGranted();
}

bool VTMPreferencesServices::isSSHIntegrationCompleted() { return VTMSSHIntegration::isSSHIntegrationCompleted(); }

bool VTMPreferencesServices::performSSHIntegration() { return VTMSSHIntegration::performSSHIntegration(); }

bool VTMPreferencesServices::accessibilityEnabled() {
  QDBusInterface properties(kA11yService, kA11yPath, kProperties, QDBusConnection::sessionBus());
  // No such service on the bus, or no bus at all, counts as switched off.
  if (!properties.isValid()) return false;
  // Properties.Get answers with a variant, hence the two steps to unwrap it below; an error reply
  // makes the reply invalid and reads as off.
  QDBusReply<QDBusVariant> reply = properties.call(QStringLiteral("Get"), kA11yStatus, QStringLiteral("IsEnabled"));
  const bool enabled = reply.isValid() && reply.value().variant().toBool();
  QN_log(kModule, "AT-SPI bus enabled: %d", enabled ? 1 : 0);
  return enabled;
}

bool VTMPreferencesServices::enableAccessibility() {
  QDBusInterface properties(kA11yService, kA11yPath, kProperties, QDBusConnection::sessionBus());
  if (!properties.isValid()) return false;
  // Set expects a variant as its third argument. A bare bool would be sent with another signature
  // and not match the method.
  QDBusMessage reply = properties.call(QStringLiteral("Set"), kA11yStatus, QStringLiteral("IsEnabled"),
                                       QVariant::fromValue(QDBusVariant(true)));
  // This tells that the call was accepted, not what the property is now; accessibilityEnabled
  // reads that.
  return reply.type() == QDBusMessage::ReplyMessage;
}

bool VTMPreferencesServices::notificationServerPresent() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  if (!bus) return false;
  const QString name = QStringLiteral("org.freedesktop.Notifications");
  // A running server answers here. One that the bus starts on demand has no owner yet and is found
  // among the activatable names below.
  if (bus->isServiceRegistered(name).value()) return true;
  QDBusReply<QStringList> activatable = bus->call(QStringLiteral("ListActivatableNames"));
  return activatable.isValid() && activatable.value().contains(name);
}

void VTMPreferencesServices::revealInFileManager(const std::string& path) {
  const QString target = QString::fromStdString(path);
  QDBusInterface fileManager(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                             QStringLiteral("org.freedesktop.FileManager1"), QDBusConnection::sessionBus());
  if (fileManager.isValid()) {
    // ShowItems takes a list of URIs, not paths, and a start-up id.
    QDBusMessage reply = fileManager.call(QStringLiteral("ShowItems"),
                                          QStringList{QUrl::fromLocalFile(target).toString()}, QString());
    // An error reply does not end here: it goes on to the folder fallback, just as a missing file
    // manager does.
    if (reply.type() == QDBusMessage::ReplyMessage) return;
  }
  // No file manager on the bus: the folder that holds it, opened by the desktop (xdg-open).
  const QString folder = QFileInfo(target).isDir() ? target : QFileInfo(target).absolutePath();
  QN_log(kModule, "No file manager answered ShowItems; opening the folder");
  QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
}

std::string VTMPreferencesServices::applicationVersion() {
  const QString version = QCoreApplication::applicationVersion();
  return version.isEmpty() ? std::string("1.0.0") : version.toStdString();
}

std::string VTMPreferencesServices::buildVersion() {
  // Linux builds carry one version; the build number repeats its last component.
  const std::string version = applicationVersion();
  const auto dot = version.rfind('.');
  // For "1.4.2" the last dot is at index 3, so the result is "2"; a version without a dot is
  // returned whole.
  return dot == std::string::npos ? version : version.substr(dot + 1);
}
