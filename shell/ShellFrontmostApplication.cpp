#include "shell/ShellFrontmostApplication.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "autofill/VTAXRunningApplication.h"
#include "shell/ShellDesktopEntry.h"

namespace {

std::string readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  // A replaced executable reads "… (deleted)"; the name is still the program's.
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A variable of the process's environment (readable for this user's processes only).
std::optional<std::string> environmentOf(long pid, const std::string& name) {
  std::string value = VTAXEnvironmentValue(readFile("/proc/" + std::to_string(pid) + "/environ"), name);
  if (value.empty()) return std::nullopt;
  return value;
}

QString entryId(const QString& path) {
  QString name = QFileInfo(path).fileName();
  if (name.endsWith(QStringLiteral(".desktop"))) name.chop(8);
  return name;
}

// The program an entry's Exec or TryExec names, resolved on PATH when it is a bare name.
QString resolvedProgram(const QString& program) {
  if (program.isEmpty()) return {};
  QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return {};
  return QFileInfo(path).canonicalFilePath();
}

QString programOfEntry(const std::map<QString, QString>& entry, const QString& key) {
  auto it = entry.find(key);
  if (it == entry.end()) return {};
  const QStringList words = QProcess::splitCommand(it->second);
  if (words.isEmpty()) return {};
  // "env VAR=… program …" launchers name the program later.
  int index = 0;
  if (QFileInfo(words[0]).fileName() == QStringLiteral("env")) {
    index = 1;
    while (index < words.size() && words[index].contains(QLatin1Char('='))) ++index;
  }
  return index < words.size() ? words[index] : QString();
}

struct Entry {
  QString id;
  QString name;
};

// The installed entry that runs the executable (the first by the data folders' order).
std::optional<Entry> entryForExecutable(const QString& executable) {
  if (executable.isEmpty()) return std::nullopt;
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
    QDir dir(folder);
    for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name)) {
      const auto entry = ShellReadDesktopEntry(file.filePath());
      for (const char* key : {"TryExec", "Exec"}) {
        const QString program = resolvedProgram(programOfEntry(entry, QString::fromLatin1(key)));
        if (!program.isEmpty() && program == executable) {
          auto name = entry.find(QStringLiteral("Name"));
          return Entry{entryId(file.filePath()), name == entry.end() ? QString() : name->second};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<Entry> entryAt(const std::string& path) {
  if (path.empty() || !QFileInfo::exists(QString::fromStdString(path))) return std::nullopt;
  const auto entry = ShellReadDesktopEntry(QString::fromStdString(path));
  auto name = entry.find(QStringLiteral("Name"));
  return Entry{entryId(QString::fromStdString(path)), name == entry.end() ? QString() : name->second};
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection, cookie, nullptr),
                                                                      &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A 32-bit property of the window (the first value).
std::optional<std::uint32_t> cardinalProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(connection, cookie, nullptr), &std::free);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

std::optional<ShellProcessApplication> ShellApplicationForProcess(long pid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0) return std::nullopt;
  ShellProcessApplication app;
  app.executablePath = readLink(proc + "/exe");
  std::string executableName = app.executablePath.empty() ? std::string() : QFileInfo(QString::fromStdString(app.executablePath)).fileName().toStdString();
  if (executableName.empty()) {
    executableName = readFile(proc + "/comm");
    while (!executableName.empty() && (executableName.back() == '\n' || executableName.back() == '\0'))
      executableName.pop_back();
  }
  std::optional<Entry> entry;
  if (info.st_uid == ::getuid()) {
    for (const char* variable : {"GIO_LAUNCHED_DESKTOP_FILE", "BAMF_DESKTOP_FILE_HINT"}) {
      // Only an entry launched as this very process: a child inherits its parent's variable.
      if (variable[0] == 'G') {
        auto launchedPid = environmentOf(pid, "GIO_LAUNCHED_DESKTOP_FILE_PID");
        if (launchedPid && *launchedPid != std::to_string(pid)) continue;
      }
      if (auto path = environmentOf(pid, variable); path && (entry = entryAt(*path))) break;
    }
  }
  if (!entry && !app.executablePath.empty()) {
    entry = entryForExecutable(QFileInfo(QString::fromStdString(app.executablePath)).canonicalFilePath());
  }
  if (entry && !entry->id.isEmpty()) {
    app.identifier = entry->id.toStdString();
    app.localizedName = entry->name.isEmpty() ? executableName : entry->name.toStdString();
  } else {
    app.identifier = executableName;
    app.localizedName = executableName;
  }
  if (app.identifier.empty()) return std::nullopt;
  return app;
}

std::optional<long> ShellActiveWindowProcess() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return std::nullopt;
  auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = native ? native->connection() : nullptr;
  if (!connection) return std::nullopt;
  xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
  if (!screen.rem) return std::nullopt;
  const auto active =
      cardinalProperty(connection, screen.data->root, atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  const auto pid = cardinalProperty(connection, *active, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<long>(*pid);
}
