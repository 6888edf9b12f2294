#include "shell/tasks/ShellDesktopWorkspace.h"

#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <map>
#include <vector>

#include "kit/QNLogger.h"
#include "shell/ShellDesktopEntry.h"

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
  if (exec == entries.end()) return {};
  QStringList words;
  for (const QString& word : QProcess::splitCommand(exec->second))
    if (!(word.size() == 2 && word.startsWith(QLatin1Char('%')))) words << word;
  return words;
}
}  // namespace

void ShellDesktopWorkspace::openURL(const std::string& url) {
  note("workspace.openURL " + url);
  // A page that cannot be opened is ignored.
  if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url)))) QN_log(kModule, "The address was not opened");
}

std::optional<std::string> ShellDesktopWorkspace::applicationForBundleIdentifier(const std::string& bundleIdentifier) {
  auto it = desktopEntries().find(bundleIdentifier);
  if (it == desktopEntries().end()) return std::nullopt;
  for (const char* name : it->second) {
    const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QString::fromLatin1(name));
    if (!path.isEmpty() && !execLine(path).isEmpty()) return path.toStdString();
  }
  return std::nullopt;
}

void ShellDesktopWorkspace::openURLWithApplication(const std::string& url, const std::string& application) {
  note("workspace.openURLWithApplication " + application + " " + url);
  QStringList words = execLine(QString::fromStdString(application));
  if (words.isEmpty()) return;
  const QString program = words.takeFirst();
  if (!url.empty()) words << QString::fromStdString(url);
  QProcess::startDetached(program, words);
}

void ShellDesktopWorkspace::activateApplication(const ShellRunningApplication& app) {
  note("workspace.activate " + app.bundleIdentifier);
}
