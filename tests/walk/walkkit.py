"""What the walk needs to drive the real application from outside: a private desktop session (window manager,
session bus, keyring, fresh home), real X input through xdotool, the widgets found by their accessible names
in the accessibility tree (AT-SPI), the clipboard read with xclip, the vault read back with walk_vault_dump,
and screenshots with walk_grab. Nothing in here reaches into the application's process."""
import json
import plistlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# An upper bound for every wait: a sanitizer build on a busy machine is slow, a working step is far quicker.
DEFAULT_TIMEOUT = float(os.environ.get("WALK_TIMEOUT", "30"))


class WalkFailure(Exception):
    pass


def log(text):
    print(f"[walk {time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait_for(what, condition, timeout=None, interval=0.1):
    """Polls condition() until it returns something true, which it returns; fails after timeout seconds."""
    started = time.monotonic()
    deadline = started + (timeout or DEFAULT_TIMEOUT)
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                if time.monotonic() - started > 3:
                    log(f"waited {time.monotonic() - started:.1f} s for {what}")
                return value
        except (gi.repository.GLib.GError, WalkFailure) as error:  # a widget that went away meanwhile
            last_error = error
        if time.monotonic() > deadline:
            raise WalkFailure(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))
        time.sleep(interval)


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def start_session():
    """The session of a walk script, from the command line each of them takes (ctest gives it)."""
    import argparse
    parser = argparse.ArgumentParser()
    for name in ("--orvalo", "--dump", "--grab", "--out"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    return Session(args.orvalo, args.dump, args.grab, args.out)


def end_session(session, check_warnings):
    """Ends the desktop and the application; the warnings check_warnings(session) finds in the application's
    output. The work folder goes unless WALK_KEEP is set."""
    session.close()
    warnings = check_warnings(session)
    if not os.environ.get("WALK_KEEP"):
        shutil.rmtree(session.work, ignore_errors=True)
    else:
        log(f"work folder kept: {session.work}")
    return warnings


def exit_with(main):
    """Runs the script's main and leaves with its status straight away: the accessibility bindings' teardown
    after the session bus has gone may crash the interpreter."""
    status = main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


class RelaunchedProcess:
    """The application's process that a relaunch started (not the walk's child): what the walk uses of
    subprocess.Popen, read from /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            try:
                with open(f"/proc/{self.pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                state = None
            if state in (None, "Z", "X"):  # gone, or ended and not yet reaped by its new parent
                self.returncode = 0
        return self.returncode

    def wait(self, timeout=None):
        deadline = time.monotonic() + (timeout if timeout is not None else 1e9)
        while self.poll() is None:
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(f"orvalo (pid {self.pid})", timeout)
            time.sleep(0.1)
        return self.returncode

    def _signal(self, number):
        try:
            os.kill(self.pid, number)
        except ProcessLookupError:
            pass

    def terminate(self):
        import signal
        self._signal(signal.SIGTERM)

    def kill(self):
        import signal
        self._signal(signal.SIGKILL)


class Session:
    """The desktop: the environment of a fresh home, a keyring, a window manager and the application."""

    def __init__(self, orvalo, dump, grab, out):
        self.orvalo, self.dump_tool, self.grab_tool, self.out = orvalo, dump, grab, out
        shutil.rmtree(out, ignore_errors=True)  # the screenshots of an earlier walk
        os.makedirs(out, exist_ok=True)
        # A short path: the SSH agent's sockets live below the home, and a socket's path has at most 107 bytes.
        self.work = tempfile.mkdtemp(prefix="orvalo-walk.")
        home = os.path.join(self.work, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_DATA_HOME": f"{home}/.local/share", "XDG_CONFIG_HOME": f"{home}/.config",
            "XDG_CACHE_HOME": f"{home}/.cache", "XDG_STATE_HOME": f"{home}/.local/state",
            "XDG_RUNTIME_DIR": os.path.join(self.work, "runtime"),
            "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "LANG": "C.UTF-8", "TZ": "UTC",
            "NO_AT_BRIDGE": "0",
        })
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        os.environ.update({k: self.env[k] for k in ("HOME", "XDG_RUNTIME_DIR")})
        self.app = None
        self.dumper = None
        self.dumper_password = None
        self.synced_vault_folder = None
        self.app_log_path = None
        self.app_logs = []
        self.helpers = []
        self.shot_index = 0

    # ---- the desktop
    def start_desktop(self):
        # The keyring, unlocked with an empty line (not empty input) so that no prompt is needed.
        out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="\n",
                             capture_output=True, text=True, env=self.env, check=True).stdout
        for line in out.splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                self.env[key] = value
        log("keyring unlocked")
        wm_log = open(os.path.join(self.work, "openbox.log"), "w")
        self.helpers.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=wm_log,
                                             stderr=subprocess.STDOUT))
        wait_for("the window manager",
                 lambda: "window id" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), timeout=20)
        log("window manager running")

    # ---- the application
    def launch(self, *args):
        index = len(self.app_logs)
        self.app_log_path = os.path.join(self.work, f"orvalo-{index}.log")
        self.app_logs.append(self.app_log_path)
        self.app = subprocess.Popen([self.orvalo, *args], env=self.env, cwd=self.work,
                                    stdout=open(self.app_log_path, "w"),
                                    stderr=subprocess.STDOUT)
        log(f"orvalo started (pid {self.app.pid})")
        return self.app

    def follow_relaunch(self, timeout=60):
        """After the application relaunched itself: the old process ends, and the new one (the same program
        with this session's home, writing to the same log) is the application from now on."""
        old = self.app
        old.wait(timeout)
        program = os.path.realpath(self.orvalo)
        home = f"HOME={self.env['HOME']}".encode()

        def newcomer():
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == old.pid:
                    continue
                try:
                    if os.readlink(f"/proc/{entry}/exe") != program:
                        continue
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if home in f.read().split(b"\0"):
                            return int(entry)
                except OSError:  # another user's, or gone meanwhile
                    continue
            return None
        self.app = RelaunchedProcess(wait_for("the relaunched orvalo", newcomer, timeout=timeout))
        log(f"orvalo relaunched itself (pid {self.app.pid})")
        return self.app

    def app_alive(self):
        return self.app is not None and self.app.poll() is None

    def quit_app(self, timeout=60):
        if not self.app_alive():
            return
        self.app.terminate()
        try:
            self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()

    def app_log(self):
        with open(self.app_log_path, errors="replace") as f:
            return f.read()

    def close(self):
        self.quit_app(10)
        if self.dumper is not None and self.dumper.poll() is None:
            self.dumper.stdin.close()
            self.dumper.wait(30)
        for helper in reversed(self.helpers):
            if helper.poll() is None:
                helper.terminate()
                try:
                    helper.wait(10)
                except subprocess.TimeoutExpired:
                    helper.kill()

    # ---- outside views of the state
    def vault_folder(self):
        """The vault where the application keeps it: its data folder, or the sync folder it was moved to."""
        if self.synced_vault_folder:
            return self.synced_vault_folder
        return os.path.join(self.env["XDG_DATA_HOME"], "Orvalo", "Group", "Data", "Main.orvalodb")

    def settings_path(self, suite="group.app.orvalo"):
        """The app group's settings, where the application keeps "SyncChannel" and the sync folders (or those of
        another suite: "app.orvalo.Orvalo", the application's own, keeps "GlobalShortcut")."""
        return os.path.join(self.env["XDG_CONFIG_HOME"], "Orvalo", f"{suite}.plist")

    def stored(self, key, suite="group.app.orvalo"):
        """A value of the app group's settings (or of another suite's)."""
        try:
            with open(self.settings_path(suite), "rb") as f:
                return plistlib.load(f).get(key)
        except (OSError, plistlib.InvalidFileException, ValueError):  # replaced meanwhile: the next look reads it
            return None

    def records(self, password):
        """Every record of the vault as the disk has it, read from a copy (the application keeps writing)."""
        copy = os.path.join(self.work, "vault-copy")
        shutil.rmtree(copy, ignore_errors=True)
        try:
            shutil.copytree(self.vault_folder(), copy)
        except (OSError, shutil.Error) as error:  # a file replaced while it was copied
            raise WalkFailure(f"copying the vault: {error}") from error
        if self.dumper is not None and self.dumper_password != password:  # it keeps the key of its password
            self.dumper.stdin.close()
            self.dumper.wait(30)
            self.dumper = None
        if self.dumper is None or self.dumper.poll() is not None:
            self.dumper_password = password
            self.dumper = subprocess.Popen([self.dump_tool, password], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           text=True, env=self.env)
        self.dumper.stdin.write(copy + "\n")
        self.dumper.stdin.flush()
        try:
            answer = json.loads(self.dumper.stdout.readline() or '{"error": "walk_vault_dump ended"}')
        except json.JSONDecodeError as error:
            raise WalkFailure(f"walk_vault_dump: {error}") from error
        if isinstance(answer, dict):
            raise WalkFailure(f"walk_vault_dump: {answer.get('error')}")
        return answer

    def wait_records(self, password, what, predicate, timeout=None):
        """Waits until the saved records satisfy predicate(records) (the store saves after a short delay)."""
        def check():
            if not os.path.isdir(self.vault_folder()):
                return None
            records = self.records(password)
            return (records,) if predicate(records) else None  # in a tuple: an empty vault is an answer too
        return wait_for(what, check, timeout)[0]

    def clipboard(self):
        out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                             timeout=10)
        return out.stdout if out.returncode == 0 else None

    def clear_clipboard(self):
        set_clipboard("walk: nothing copied yet")

    def shot(self, name, region=None, scaled_width=None, folder=None):
        """The screen (or a region x, y, width, height of it) as a numbered PNG in the output folder."""
        if folder is None:
            self.shot_index += 1
            path = os.path.join(self.out, f"{self.shot_index:02d}-{name}.png")
        else:
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"{name}.png")
        args = [self.grab_tool, path]
        if region:
            args += [str(v) for v in region] + ([str(scaled_width)] if scaled_width else [])
        subprocess.run(args, env=self.env, capture_output=True, timeout=60)
        return path


# ---- X input
def xdo(*args):
    return run(["xdotool", *[str(a) for a in args]])


def key(*keys):
    for k in keys:
        xdo("key", "--clearmodifiers", k)


def type_text(text):
    if text.isascii():
        xdo("type", "--clearmodifiers", "--delay", "12", text)
        return
    # Letters missing from the keyboard map go through xdotool's on-the-fly key maps, which Qt does not
    # always follow in time: such text is pasted, as a user with another keyboard layout might.
    set_clipboard(text)
    time.sleep(0.1)
    key("ctrl+v")


def set_clipboard(text):
    """Puts the text on the clipboard from another X client (xclip keeps owning it until replaced)."""
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.communicate(text.encode())
    wait_for("the clipboard to take the text", lambda: subprocess.run(
        ["xclip", "-selection", "clipboard", "-o"], capture_output=True).stdout == text.encode(), timeout=10)


def visible_windows(pid, name_pattern):
    """The ids of the process's shown X windows whose title matches the pattern, oldest first. (xdotool's search
    takes any one of its conditions by default: --all makes it take the window of that process and title.)"""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", name_pattern],
                         capture_output=True, text=True).stdout
    return sorted(int(i) for i in out.split())


def click_at(x, y, button=1):
    xdo("mousemove", "--sync", int(x), int(y))
    time.sleep(0.05)
    xdo("click", button)


def hover_at(x, y):
    xdo("mousemove", "--sync", int(x), int(y))


# ---- the accessibility tree
class A11y:
    """The application's widgets as the accessibility tree shows them (names, roles, states, screen frames)."""

    def __init__(self, app_name_pattern=r"(?i)orvalo"):
        self.pattern = re.compile(app_name_pattern)

    def application(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and self.pattern.search(app.get_name() or ""):
                return app
        return None

    def windows(self):
        app = self.application()
        if app is None:
            return []
        out = []
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            try:
                # A closed dialog may stay in the tree with stale states below it: only shown windows count.
                if w is not None and is_showing(w):
                    out.append(w)
            except gi.repository.GLib.GError:
                continue
        return out

    @staticmethod
    def walk(node, depth=0, max_depth=40, only_showing=False):
        """The node and those below it; with only_showing, only shown nodes (nothing below a hidden widget is
        shown, so its subtree is not read: every node read is a round trip)."""
        if node is None or depth > max_depth:
            return
        try:
            showing = is_showing(node)
            if only_showing and not showing:
                return
            yield node
            if depth > 0 and not showing:
                return
            count = node.get_child_count()
            # Long lists: their cells are reached by the list itself, not one by one.
            if count > 200 and node.get_role() in (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.LIST):
                count = 200
        except gi.repository.GLib.GError:
            return
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except gi.repository.GLib.GError:
                continue
            yield from A11y.walk(child, depth + 1, max_depth, only_showing)

    def find_all(self, name=None, role=None, root=None, showing=True, window=None):
        """Nodes by accessible name (a text, or a compiled pattern) and role (one, or a tuple of roles)."""
        roots = [root] if root is not None else self.windows()
        if window is not None:
            roots = [w for w in roots if re.search(window, w.get_name() or "")]
        roles = role if isinstance(role, tuple) else (role,) if role is not None else None
        found = []
        for r in roots:
            for node in self.walk(r, only_showing=showing):
                try:
                    if roles is not None and node.get_role() not in roles:
                        continue
                    if name is not None and not _matches(name, node.get_name() or ""):
                        continue
                except gi.repository.GLib.GError:
                    continue
                found.append(node)
        return found

    def find(self, name=None, role=None, root=None, window=None, timeout=None, showing=True):
        def look():
            nodes = self.find_all(name, role, root, showing, window)
            return nodes[0] if nodes else None
        what = f"widget {name!r}" + (f" ({role})" if role is not None else "")
        return wait_for(what, look, timeout)

    def exists(self, name=None, role=None, root=None, window=None):
        return bool(self.find_all(name, role, root, True, window))

    def dump(self, root=None, file=sys.stdout):
        roots = [root] if root is not None else self.windows()
        for r in roots:
            self._dump(r, 0, file)

    def _dump(self, node, depth, file):
        try:
            ext = frame(node)
            print("  " * depth + f"{node.get_role_name()} {node.get_name()!r} {ext} "
                  f"{'showing' if is_showing(node) else 'hidden'}"
                  + (f" text={text_of(node)!r}" if has_text(node) else ""), file=file)
            count = min(node.get_child_count(), 60)
            for i in range(count):
                self._dump(node.get_child_at_index(i), depth + 1, file)
        except gi.repository.GLib.GError:
            pass


def focused_name(a11y):
    """The name of the widget that holds the keyboard focus. Qt marks the current cell of an item view FOCUSED
    whether or not the view has the focus (the sidebar's "All Items" stays so while the editor's title has the
    keys), so a cell counts only inside a focused view."""
    cells = (Atspi.Role.TABLE_CELL, Atspi.Role.LIST_ITEM, Atspi.Role.TREE_ITEM)
    nodes = [n for w in a11y.windows() for n in A11y.walk(w, only_showing=True)
             if has_state(n, Atspi.StateType.FOCUSED) and (
                 n.get_role() not in cells or has_state(n.get_parent(), Atspi.StateType.FOCUSED))]
    return nodes[-1].get_name() if nodes else None


def choose_path(a11y, path, dialog_name):
    """Qt's own file or folder chooser: the path typed into its name field ("File name:", or "Directory:" when it
    chooses a folder), which has the focus, and Return."""
    window = f"^{re.escape(dialog_name)}$"
    a11y.find(dialog_name, window=window, timeout=30)
    wait_for("the focus in the chooser's name field", lambda: focused_name(a11y) in ("File name:", "Directory:"),
             timeout=10)
    key("ctrl+a")
    type_text(path)
    key("Return")
    wait_for("the chooser to close", lambda: not a11y.exists(window=window), timeout=20)


def _matches(pattern, value):
    if isinstance(pattern, re.Pattern):
        return pattern.search(value) is not None
    return value == pattern


def is_showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def has_state(node, state):
    return node.get_state_set().contains(state)


def frame(node):
    try:
        r = node.get_extents(Atspi.CoordType.SCREEN)
        return (r.x, r.y, r.width, r.height)
    except (gi.repository.GLib.GError, AttributeError, NotImplementedError):
        return None


def centre(node):
    x, y, w, h = frame(node)
    return x + w // 2, y + h // 2


def click(node, button=1):
    x, y = centre(node)
    click_at(x, y, button)


def has_text(node):
    try:
        return "Text" in node.get_interfaces()
    except (gi.repository.GLib.GError, AttributeError):
        return False


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except (gi.repository.GLib.GError, TypeError):
        return None


def text_length(node):
    try:
        return Atspi.Text.get_character_count(node)
    except (gi.repository.GLib.GError, TypeError):
        return -1
