/*
 * Tells the shell which application is in front, asks the browser bridge for page addresses, opens
 * pages and programs, and follows applications as they come to the front or end.
 * frontmostApplication() builds the description that requestCurrentURL() and activateApplication()
 * take, and applicationForBundleIdentifier() yields the desktop file that openURLWithApplication()
 * starts. The bridge and the store are fetched anew for each call and may be absent.
 * observeApplications() must run before watchTermination() has any effect.
 */
#include "shell/tasks/ShellDesktopWorkspace.h"

#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <map>
#include <vector>

#include <QGuiApplication>

#include <unistd.h>

#include "autofill/VTBrowserHelper.h"
#include "kit/QNLogger.h"
#include "shell/ShellDesktopEntry.h"
#include "shell/ShellFrontmostApplication.h"
#include "vault/VTStore.h"

namespace {
constexpr const char* kModule = "AppDelegate";

// The desktop entries each browser installs under, most common first.
const std::map<std::string, std::vector<const char*>>& desktopEntries() {
  static const std::map<std::string, std::vector<const char*>> entries = {
      {"com.google.Chrome", {"google-chrome.desktop", "com.google.Chrome.desktop"}},
      {"com.microsoft.edgemac", {"microsoft-edge.desktop", "com.microsoft.Edge.desktop"}},
      {"org.mozilla.firefox", {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"}},
  };
  return entries;
}

// The program and arguments of the entry's "Exec" line, field codes left out.
QStringList execLine(const QString& desktopFile) {
  const auto entries = ShellReadDesktopEntry(desktopFile);
  const auto exec = entries.find(QStringLiteral("Exec"));
  // An entry without an Exec line gives an empty list, which the callers treat as an application
  // that cannot be started.
  if (exec == entries.end()) return {};
  QStringList words;
  // Only whole words such as %u are dropped: "firefox --new-window %u" becomes "firefox" and
  // "--new-window". The caller adds the address itself.
  for (const QString& word : QProcess::splitCommand(exec->second))
    if (!(word.size() == 2 && word.startsWith(QLatin1Char('%')))) words << word;
  return words;
}
}  // namespace

ShellDesktopWorkspace::ShellDesktopWorkspace(std::function<std::shared_ptr<VTStore>()> currentStore)
    : currentStore_(std::move(currentStore)) {}

std::optional<ShellRunningApplication> ShellDesktopWorkspace::frontmostApplication() {
  const auto pid = ShellActiveWindowProcess();
  if (!pid) {
    // On X11 a missing process is an ordinary moment without a usable window and is not logged; on
    // other displays the lack is logged once.
    if (!reportedNoX11_ && QGuiApplication::platformName() != QStringLiteral("xcb")) {
      QN_log(kModule, "The application in front cannot be known on this display (%s)",
             QGuiApplication::platformName().toUtf8().constData());
      reportedNoX11_ = true;
    }
    return std::nullopt;
  }
  const auto process = ShellApplicationForProcess(*pid);
  if (!process) return std::nullopt;
  ShellRunningApplication app;
  app.bundleIdentifier = process->identifier;
  app.localizedName = process->localizedName;
  app.pid = *pid;
  app.isThisProcess = *pid == static_cast<long>(::getpid());
  app.executablePath = process->executablePath;
  // A browser whose extension is connected to the bridge (found by the folder of its executable).
  auto bridge = bridge_ ? bridge_() : nullptr;
  if (bridge && !app.isThisProcess && !app.executablePath.empty()) {
    VTRunningApplication running;
    // The folder keeps its final slash: "/usr/lib/firefox/firefox" gives "/usr/lib/firefox/".
    // Without a slash, rfind() gives npos, adding 1 wraps to 0, and the path is empty.
    running.bundlePath = app.executablePath.substr(0, app.executablePath.rfind('/') + 1);
    running.bundleIdentifier = app.bundleIdentifier;
    app.browserCode = bridge->browserFromRunningApp(running);
  }
  return app;
}

void ShellDesktopWorkspace::requestCurrentURL(const ShellRunningApplication& app,
                                              std::function<void(std::optional<std::string> url)> completion) {
  auto bridge = bridge_ ? bridge_() : nullptr;
  if (!bridge) {
    // Without a bridge the completion runs before this method returns; otherwise it runs when the
    // bridge answers. Callers must cope with both.
    if (completion) completion(std::nullopt);
    return;
  }
  // Built the same way as in frontmostApplication(), so the bridge is given the same folder and
  // identifier for the same application.
  VTRunningApplication running;
  if (!app.executablePath.empty())
    running.bundlePath = app.executablePath.substr(0, app.executablePath.rfind('/') + 1);
  running.bundleIdentifier = app.bundleIdentifier;
  bridge->requestCurrentURLForApp(
      running, [completion = std::move(completion)](const std::optional<std::string>& url,
                                                    const std::optional<std::string>&) {
        // The bridge's error text is dropped; the caller sees only a missing address.
        if (completion) completion(url);
      });
}

bool ShellDesktopWorkspace::hasLoginsForDomain(const std::string& domain) {
  auto store = currentStore_ ? currentStore_() : nullptr;
  // The state is checked before the items are queried, so a locked store answers false, just like
  // one with no match.
  if (!store || store->state() != VTStoreStateUnlocked || domain.empty()) return false;
  return !store->loginItemsForDomain(domain).empty();
}

void ShellDesktopWorkspace::openURL(const std::string& url) {
  // A page that cannot be opened is ignored.
  if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) QN_log(kModule, "The address was not opened");
}

std::optional<std::string> ShellDesktopWorkspace::applicationForBundleIdentifier(const std::string& bundleIdentifier) {
  auto it = desktopEntries().find(bundleIdentifier);
  if (it == desktopEntries().end()) return std::nullopt;
  for (const char* name : it->second) {
    const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QString::fromLatin1(name));
    // An entry without a usable command is passed over and the next name is tried. The result is
    // the path of the desktop file, not of the program.
    if (!path.isEmpty() && !execLine(path).isEmpty()) return path.toStdString();
  }
  return std::nullopt;
}

void ShellDesktopWorkspace::openURLWithApplication(const std::string& url, const std::string& application) {
  QStringList words = execLine(QString::fromStdString(application));
  if (words.isEmpty()) return;
  // The first word is the program, the rest are its arguments. They are passed as a list without a
  // shell, so an address with spaces or an ampersand remains one argument.
  const QString program = words.takeFirst();
  if (!url.empty()) words << QString::fromStdString(url);
  QProcess::startDetached(program, words);
}

void ShellDesktopWorkspace::activateApplication(const ShellRunningApplication& app) {
  // Our own windows are not raised from here.
  if (app.isThisProcess) return;
  if (!ShellActivateProcessWindow(app.pid))
    QN_log(kModule, "No window of %s to bring to the front", app.bundleIdentifier.c_str());
}

void ShellDesktopWorkspace::observeApplications(std::function<void()> didActivate,
                                                std::function<void(long pid)> didTerminate) {
  // Calling this again replaces both watchers, and the new one for process ends starts without the
  // processes watched before.
  activeWindow_ = std::make_unique<ShellActiveWindowWatcher>(std::move(didActivate));
  if (!activeWindow_->start())
    QN_log(kModule, "The application in front is not followed on this display (%s)",
           QGuiApplication::platformName().toUtf8().constData());
  // Created even if following the active window failed, since the ends of processes are watched
  // separately.
  processEnd_ = std::make_unique<ShellProcessEndWatcher>(std::move(didTerminate));
}

void ShellDesktopWorkspace::watchTermination(long pid) {
  if (processEnd_) processEnd_->watch(pid);
}
