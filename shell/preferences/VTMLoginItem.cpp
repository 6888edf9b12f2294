/*
 * Keeps the login item as one desktop entry on disk, with no cached copy of its state. Writing
 * builds the whole text from the current executable and replaces the file, so keys added to it by
 * hand are lost. Reading goes back through the same file and looks for the marker key and the
 * hidden argument that the writer puts there. The executable override is the one piece of shared
 * state, and a mutex guards it.
 */
#include "shell/preferences/VTMLoginItem.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "kit/QNLogger.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "shell/ShellDesktopEntry.h"

namespace {
constexpr const char* kModule = "VTMPreferencesWindowController";
constexpr const char* kEntryName = "app.orvalo.Orvalo.desktop";
constexpr const char* kOwnKey = "X-Orvalo-LoginItem";

orv::Mutex gMutex;
std::optional<std::string> gExecutable GUARDED_BY(gMutex);

std::string executable() {
  orv::LockGuard lock(gMutex);
  if (gExecutable) return *gExecutable;
  const QString path = QCoreApplication::applicationFilePath();
  return path.isEmpty() ? std::string("orvalo") : path.toStdString();
}

// An argument of Exec as desktop entries quote it: in double quotes with '"', '`', '$' and '\'
// escaped by a backslash, '%' doubled; then every backslash doubled again, the escaping of string values.
std::string quoted(const std::string& argument) {
  // Two passes: /opt/a$b first becomes /opt/a\$b and then, in quotes, "/opt/a\\$b". A backslash in
  // the path ends up as four.
  std::string inner;
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
    if (c == '%') inner += '%';
    inner += c;
  }
  std::string out = "\"";
  for (char c : inner) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string entryText(bool hidden) {
  std::string exec = quoted(executable());
  if (hidden) exec += std::string(" ") + VTMLoginItem::kHiddenArgument;
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=Orvalo\n" +
         "Comment=Keep passwords, logins and notes in an encrypted vault\n" + "Exec=" + exec + "\n" +
         "Icon=dialog-password\n" + "Terminal=false\n" + "X-GNOME-Autostart-enabled=true\n" + kOwnKey + "=true\n";
}

bool writeEntry(bool hidden) {
  const std::string path = VTMLoginItem::autostartEntryPath();
  std::error_code error;
  // The error is not looked at here; the result of the write below decides.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  const std::string text = entryText(hidden);
  if (!orv::writeFileAtomically(path, orv::Bytes(text.begin(), text.end()), 0644)) {
    QN_LOG_ERROR(kModule, "The autostart entry could not be written");
    return false;
  }
  return true;
}
}  // namespace

namespace VTMLoginItem {

std::string autostartEntryPath() { return orv::paths::configHome() + "/autostart/" + kEntryName; }

bool isLaunchAtStartup(bool* hidden) {
  if (hidden) *hidden = false;
  const QString path = QString::fromStdString(autostartEntryPath());
  if (!QFile::exists(path)) return false;
  const auto entry = ShellReadDesktopEntry(path);
  auto value = [&](const char* key) {
    auto it = entry.find(QString::fromLatin1(key));
    return it == entry.end() ? QString() : it->second;
  };
  // A missing key reads as an empty string, so an entry without the marker counts as not ours.
  if (value(kOwnKey) != QStringLiteral("true") || value("Hidden") == QStringLiteral("true")) return false;
  if (hidden) *hidden = value("Exec").split(QLatin1Char(' ')).contains(QString::fromLatin1(kHiddenArgument));
  return true;
}

bool setLaunchAtStartup(bool launch) {
  // This writes the plain variant, so turning the item on again drops an earlier hidden argument.
  if (launch) return writeEntry(false);
  if (!isLaunchAtStartup(nullptr)) return true;  // nothing of ours to remove
  std::error_code error;
  std::filesystem::remove(autostartEntryPath(), error);
  // A file that vanished since the check sets no error and counts as removed.
  if (error) QN_LOG_ERROR(kModule, "The autostart entry could not be removed");
  return !error;
}

bool setLaunchHidden(bool hidden) {
  // Without this check the call would create an entry and so turn the login item on.
  if (!isLaunchAtStartup(nullptr)) return false;
  const bool written = writeEntry(hidden);
  // The logged number is a status: 0 for written, 1 for failed.
  QN_log(kModule, "LSSharedFileListItemSetProperty: %d", written ? 0 : 1);
  return written;
}

void setExecutableForTesting(std::optional<std::string> path) {
  orv::LockGuard lock(gMutex);
  gExecutable = std::move(path);
}

}  // namespace VTMLoginItem
