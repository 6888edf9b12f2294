/*
 * Finds the process behind the active window, describes a process as an application, brings
 * windows to the front, and tells when the active window changes or a process ends. Process facts
 * come from /proc and the installed desktop entries. Window facts are X11 properties read over
 * Qt's own xcb connection, so under another Qt platform the window functions answer nothing or
 * false. The pid from ShellActiveWindowProcess is what ShellApplicationForProcess,
 * ShellActivateProcessWindow and ShellProcessEndWatcher take. Both watchers call back from the
 * event loop, never from inside start() or watch().
 */
#include "shell/ShellFrontmostApplication.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "autofill/VTAXRunningApplication.h"
#include "shell/ShellDesktopEntry.h"

namespace {

std::string readLink(const std::string& path) {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty string, and a target longer than 4095 bytes is cut.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  // A replaced executable reads "… (deleted)"; the name is still the program's.
  const std::string deleted = " (deleted)";
  // The suffix has 10 characters: "/usr/bin/foo (deleted)" has 22 and is cut to the 12 of
  // "/usr/bin/foo".
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Read to the end of the stream, not by size, since files in /proc report a size of zero. A file
  // that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A variable of the process's environment (readable for this user's processes only).
std::optional<std::string> environmentOf(long pid, const std::string& name) {
  std::string value = VTAXEnvironmentValue(readFile("/proc/" + std::to_string(pid) + "/environ"), name);
  // An empty value counts as no value, so callers test only the optional.
  if (value.empty()) return std::nullopt;
  return value;
}

QString entryId(const QString& path) {
  QString name = QFileInfo(path).fileName();
  // The 8 is the length of ".desktop": "/usr/share/applications/editor.desktop" gives "editor".
  if (name.endsWith(QStringLiteral(".desktop"))) name.chop(8);
  return name;
}

// The program an entry's Exec or TryExec names, resolved on PATH when it is a bare name.
QString resolvedProgram(const QString& program) {
  if (program.isEmpty()) return {};
  QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return {};
  // Links are resolved, so that the result can be compared with the executable of a process; a
  // file that does not exist gives an empty string.
  return QFileInfo(path).canonicalFilePath();
}

QString programOfEntry(const std::map<QString, QString>& entry, const QString& key) {
  auto it = entry.find(key);
  if (it == entry.end()) return {};
  // Only the program is wanted, so arguments and field codes are left behind. "env LANG=C editor
  // %U" splits into four words; the index starts at 1, passes "LANG=C" and stops at 2, "editor".
  // With nothing after the assignments the answer is empty.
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

// The id is the file name without its suffix; the name is empty when the entry has no Name key.
struct Entry {
  QString id;
  QString name;
};

// The installed entry that runs the executable (the first by the data folders' order).
std::optional<Entry> entryForExecutable(const QString& executable) {
  if (executable.isEmpty()) return std::nullopt;
  // Nothing is cached: each call reads the entries from disk until one matches, which is why the
  // caller tries the environment first.
  for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
    QDir dir(folder);
    for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name)) {
      const auto entry = ShellReadDesktopEntry(file.filePath());
      for (const char* key : {"TryExec", "Exec"}) {
        const QString program = resolvedProgram(programOfEntry(entry, QString::fromLatin1(key)));
        // Both sides are canonical paths, so an entry naming a link still matches the file the
        // process runs. A program that could not be resolved is empty and skipped.
        if (!program.isEmpty() && program == executable) {
          auto name = entry.find(QStringLiteral("Name"));
          return Entry{entryId(file.filePath()), name == entry.end() ? QString() : name->second};
        }
      }
    }
  }
  return std::nullopt;
}

// Takes the entry by its path, without comparing its program with the process. The id comes from
// the file name alone, so it is set even when the file has no Name.
std::optional<Entry> entryAt(const std::string& path) {
  if (path.empty() || !QFileInfo::exists(QString::fromStdString(path))) return std::nullopt;
  const auto entry = ShellReadDesktopEntry(QString::fromStdString(path));
  auto name = entry.find(QStringLiteral("Name"));
  return Entry{entryId(QString::fromStdString(path)), name == entry.end() ? QString() : name->second};
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  // The 1 asks for existing atoms only: a name no client has used yet gives XCB_ATOM_NONE, which
  // the property readers below answer with nothing.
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
  // A missing property has format 0, and one of another type comes back without its value, so both
  // are checked before four bytes are read. A window that is gone gives no reply at all.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// The 32-bit values of a list property of the window (a window list).
std::vector<std::uint32_t> listProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return {};
  // The length counts 32-bit units, so at most 4096 values are read.
  auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 4096);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(connection, cookie, nullptr), &std::free);
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes: 12 bytes make 3 values.
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// The connection belongs to Qt and must not be closed here; root is the root window of the first
// screen.
struct QtConnection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
};

std::optional<QtConnection> qtConnection() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return std::nullopt;
  auto* native = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = native ? native->connection() : nullptr;
  if (!connection) return std::nullopt;
  xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(connection));
  if (!screen.rem) return std::nullopt;
  return QtConnection{connection, screen.data->root};
}

}  // namespace

// Looks for the identity in three steps: the desktop entry named in the process's environment, the
// installed entry that runs its executable, and last the bare executable name.
std::optional<ShellProcessApplication> ShellApplicationForProcess(long pid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0) return std::nullopt;
  ShellProcessApplication app;
  app.executablePath = readLink(proc + "/exe");
  std::string executableName = app.executablePath.empty() ? std::string() : QFileInfo(QString::fromStdString(app.executablePath)).fileName().toStdString();
  if (executableName.empty()) {
    // Without a readable exe link, as for many processes of other users, the kernel's short name
    // serves. It ends with a newline and is cut to 15 characters.
    executableName = readFile(proc + "/comm");
    while (!executableName.empty() && (executableName.back() == '\n' || executableName.back() == '\0'))
      executableName.pop_back();
  }
  std::optional<Entry> entry;
  // Processes of other users skip the variables and are identified by their executable alone.
  if (info.st_uid == ::getuid()) {
    for (const char* variable : {"GIO_LAUNCHED_DESKTOP_FILE", "BAMF_DESKTOP_FILE_HINT"}) {
      // Only an entry launched as this very process: a child inherits its parent's variable.
      if (variable[0] == 'G') {
        auto launchedPid = environmentOf(pid, "GIO_LAUNCHED_DESKTOP_FILE_PID");
        // For pid 4120 a companion value of "4100" means that the variable was inherited, and it
        // is skipped; without a companion the variable is still used.
        if (launchedPid && *launchedPid != std::to_string(pid)) continue;
      }
      // The entry is assigned inside the condition so that it outlives the loop. When the named
      // file no longer exists it stays empty and the next variable is tried.
      if (auto path = environmentOf(pid, variable); path && (entry = entryAt(*path))) break;
    }
  }
  if (!entry && !app.executablePath.empty()) {
    // With the "(deleted)" suffix cut, a program replaced on disk resolves to its new file; one
    // that is gone gives an empty path and so no entry.
    entry = entryForExecutable(QFileInfo(QString::fromStdString(app.executablePath)).canonicalFilePath());
  }
  if (entry && !entry->id.isEmpty()) {
    app.identifier = entry->id.toStdString();
    app.localizedName = entry->name.isEmpty() ? executableName : entry->name.toStdString();
  } else {
    app.identifier = executableName;
    app.localizedName = executableName;
  }
  // Reached when neither name could be read, for instance because the process ended after the stat
  // above.
  if (app.identifier.empty()) return std::nullopt;
  return app;
}

// The window manager publishes the active window on the root, and the client writes its own pid on
// its window. A client that sets no pid therefore gives nullopt, as does a desktop with no active
// window.
std::optional<long> ShellActiveWindowProcess() {
  const auto x = qtConnection();
  if (!x) return std::nullopt;
  xcb_connection_t* connection = x->connection;
  const auto active = cardinalProperty(connection, x->root, atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  const auto pid = cardinalProperty(connection, *active, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<long>(*pid);
}

namespace {

// Asks the window manager to make the managed window the active one.
void requestActivation(const QtConnection& x, xcb_window_t target) {
  xcb_connection_t* connection = x.connection;
  const xcb_atom_t activeAtom = atom(connection, "_NET_ACTIVE_WINDOW");
  const auto current = cardinalProperty(connection, x.root, activeAtom, XCB_ATOM_WINDOW);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = target;
  message.type = activeAtom;
  message.data.data32[0] = 2;  // the source: a pager, so that the window manager does not refuse the request
  message.data.data32[1] = XCB_CURRENT_TIME;
  message.data.data32[2] = current.value_or(XCB_WINDOW_NONE);
  // The message names the target but goes to the root window, where the window manager receives it
  // through the substructure masks. No answer is awaited, so true from the callers means the
  // request was sent, not that the window is active.
  xcb_send_event(connection, 0, x.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  // xcb buffers requests; without the flush this one could wait until something else is sent.
  xcb_flush(connection);
}

}  // namespace

bool ShellActivateProcessWindow(long pid) {
  const auto x = qtConnection();
  if (!x || pid <= 0) return false;
  xcb_connection_t* connection = x->connection;
  const xcb_atom_t pidAtom = atom(connection, "_NET_WM_PID");
  // The stacking list ends with the topmost window; without one, the managed windows in any order.
  std::vector<std::uint32_t> windows =
      listProperty(connection, x->root, atom(connection, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (windows.empty()) windows = listProperty(connection, x->root, atom(connection, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  xcb_window_t target = XCB_WINDOW_NONE;
  // With windows 10, 11 and 12 from bottom to top and the pid owning 10 and 11, the walk passes 12
  // and stops at 11. Each window costs a round trip to the server, so it ends at the first match.
  for (auto it = windows.rbegin(); it != windows.rend() && target == XCB_WINDOW_NONE; ++it) {
    const auto owner = cardinalProperty(connection, *it, pidAtom, XCB_ATOM_CARDINAL);
    if (owner && static_cast<long>(*owner) == pid) target = *it;
  }
  if (target == XCB_WINDOW_NONE) return false;
  requestActivation(*x, target);
  return true;
}

bool ShellActivateWindow(std::uint32_t window) {
  const auto x = qtConnection();
  if (!x || window == XCB_WINDOW_NONE) return false;
  xcb_connection_t* connection = x->connection;
  const std::vector<std::uint32_t> managed =
      listProperty(connection, x->root, atom(connection, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  xcb_window_t target = window;
  // Climbs from the given window to the first ancestor the window manager manages, since an inner
  // window cannot be activated itself: for 30 inside the managed 20, the request names 20. If none
  // is found, the given window stays the target.
  for (xcb_window_t current = window; current != XCB_WINDOW_NONE && current != x->root;) {
    if (std::find(managed.begin(), managed.end(), current) != managed.end()) {
      target = current;
      break;
    }
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr), &std::free);
    // A failed query, as for a window just destroyed, ends the climb.
    current = tree ? tree->parent : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  }
  requestActivation(*x, target);
  return true;
}

ShellActiveWindowWatcher::ShellActiveWindowWatcher(std::function<void()> changed) : changed_(std::move(changed)) {}

ShellActiveWindowWatcher::~ShellActiveWindowWatcher() {
  // Without a successful start there is no filter to remove, and the application object may
  // already be gone.
  if (started_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool ShellActiveWindowWatcher::start() {
  if (started_) return true;
  const auto x = qtConnection();
  if (!x) return false;
  atom_ = atom(x->connection, "_NET_ACTIVE_WINDOW");
  // started_ stays false on every failure, so start() can be called again later, for instance once
  // a window manager has created the atom.
  if (atom_ == XCB_ATOM_NONE) return false;
  // Qt listens on the root window too: its mask is kept and property changes are added.
  auto cookie = xcb_get_window_attributes(x->connection, x->root);
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(x->connection, cookie, nullptr), &std::free);
  const std::uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
  // This replaces the whole mask of the connection Qt shares; with the property bit alone, Qt
  // would stop getting its own root window events. The masks of other clients are not touched.
  xcb_change_window_attributes(x->connection, x->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x->connection);
  QCoreApplication::instance()->installNativeEventFilter(this);
  started_ = true;
  return true;
}

// Returns false on every path, so that Qt still handles each event.
bool ShellActiveWindowWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client: a sent PropertyNotify arrives as 156 and
  // masks to 28, the plain type.
  if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
  if (property->atom != atom_) return false;
  const auto x = qtConnection();
  if (!x || property->window != x->root) return false;
  // After Qt has seen the event too: the change is told from the loop.
  QTimer::singleShot(0, QCoreApplication::instance(), [changed = changed_] {
    if (changed) changed();
  });
  return false;
}

// One watch at a time: pid 0 means none, and at most one of notifier and poll is set. The handlers
// capture this object's address, which stays the same because the watcher holds it by pointer.
struct ShellProcessEndWatcher::State {
  std::function<void(long pid)> ended;
  long pid = 0;
  int fd = -1;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> poll;

  void stop() {
    // The notifier must go before its descriptor is closed, or it would be left watching a closed
    // one.
    notifier.reset();
    poll.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    pid = 0;
  }
  void report() {
    // The pid is saved because stop() clears it. Stopping first makes the report happen once per
    // watch and lets the callback start a new watch.
    const long gone = pid;
    stop();
    if (ended && gone > 0) ended(gone);
  }
};

ShellProcessEndWatcher::ShellProcessEndWatcher(std::function<void(long pid)> ended) : state_(std::make_unique<State>()) {
  state_->ended = std::move(ended);
}

// The descriptor is a plain number that no member closes by itself, so stop() has to run here.
ShellProcessEndWatcher::~ShellProcessEndWatcher() { state_->stop(); }

void ShellProcessEndWatcher::watch(long pid) {
  // Watching the same pid again keeps the running watch. Any other value ends it without a report,
  // and zero or a negative one starts nothing new.
  if (pid == state_->pid) return;
  state_->stop();
  if (pid <= 0) return;
  state_->pid = pid;
  State* state = state_.get();
  // A pidfd becomes readable when the process ends, and never names a later process of the same number.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    state->fd = fd;
    state->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(state->notifier.get(), &QSocketNotifier::activated, [state] { state->report(); });
    return;
  }
  // Gone already: told from the loop. Without pidfds (kernels before 5.3): a look every second.
  const bool gone = errno == ESRCH;
  state->poll = std::make_unique<QTimer>();
  // An interval of 0 fires on the next pass of the loop, where the missing /proc folder leads to
  // the report.
  state->poll->setInterval(gone ? 0 : 1000);
  QObject::connect(state->poll.get(), &QTimer::timeout, [state] {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(state->pid)).c_str(), &info) != 0) state->report();
  });
  state->poll->start();
}
