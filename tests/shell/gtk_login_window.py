#!/usr/bin/python3
# A GTK 3 login window for the fill test: a user-name and a password entry; each change is written to
# standard output as "user=..." or "password=...", and the window's X id as "window=...". The line "hide" on
# standard input hides the window (the program goes on); the end of standard input ends the program.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def report(name, value):
    print(f"{name}={value}", flush=True)


window = Gtk.Window(title="GTK Sign In")
window.set_default_size(420, 140)
window.move(100, 400)
grid = Gtk.Grid(row_spacing=6, column_spacing=6, margin=12)
window.add(grid)
user = Gtk.Entry()
password = Gtk.Entry(visibility=False)
grid.attach(Gtk.Label(label="User name"), 0, 0, 1, 1)
grid.attach(user, 1, 0, 1, 1)
grid.attach(Gtk.Label(label="Password"), 0, 1, 1, 1)
grid.attach(password, 1, 1, 1, 1)
user.connect("changed", lambda entry: report("user", entry.get_text()))
password.connect("changed", lambda entry: report("password", entry.get_text()))
window.connect("destroy", Gtk.main_quit)
window.show_all()


def focus():
    window.present()
    password.grab_focus()
    report("window", window.get_window().get_xid())
    return False


GLib.timeout_add(300, focus)
def command(*args):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "hide":
        window.hide()
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
