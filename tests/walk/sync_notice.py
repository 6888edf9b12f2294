"""The move off the iCloud Drive folder through the notice the vault window shows after an unlock, on the real
orvalo (a private desktop session as in walk.py): a fresh home sets the vault up on a folder chosen in the wizard,
the iCloud account folder (the CloudKit stand-in, a fresh empty folder) is chosen in the preferences, and at the
next unlock the notice's "OK" moves the vault as the preferences move it: behind the "Moving Data" sheet, the
record zone created in the account folder first, the vault then on iCloud.

Run by ctest (test "walk_sync_notice") under xvfb-run and dbus-run-session, with the same arguments as walk.py."""
import glob
import json
import os
import plistlib
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import walkkit  # noqa: E402
from walk import CLOUDKIT, GOOD_PASSWORD, ICLOUD_DRIVE, Walk, check_qt_warnings  # noqa: E402
from walkkit import Atspi, click, key, log, type_text, wait_for  # noqa: E402


def zones(account):
    """The record zones of every database in the CloudKit stand-in's account folder."""
    names = set()
    for path in glob.glob(os.path.join(account, "**", "Database.json"), recursive=True):
        try:
            with open(path) as f:
                names |= set(json.load(f).get("zones", {}))
        except (OSError, ValueError):  # written meanwhile: the next look reads it
            continue
    return names


def stored_channel(session):
    return session.stored("SyncChannel")


def window_of(node):
    while node is not None and node.get_role() not in (Atspi.Role.DIALOG, Atspi.Role.ALERT, Atspi.Role.FRAME,
                                                       Atspi.Role.WINDOW):
        node = node.get_parent()
    return node


def run_steps(w, drive, account):
    s = w.s
    os.makedirs(os.path.dirname(s.settings_path()), exist_ok=True)
    with open(s.settings_path(), "wb") as f:
        plistlib.dump({"ICloudDriveFolder": drive}, f)
    s.launch()
    w.focus_app_window("Orvalo")
    w.press("Continue", window="Orvalo Setup")
    w.focus_app_window("Orvalo")
    w.press("iCloud", window="Orvalo Setup")
    w.text_shown("Create Your Master Password", window="Orvalo Setup", timeout=60)
    w.type_into("Master Password", GOOD_PASSWORD)
    w.type_into("Retype Master Password", GOOD_PASSWORD)
    w.press("Create Vault")
    w.press("Got It", window="Dialog")
    w.text_shown("Bring Your Passwords Along", timeout=90)
    w.press("Continue", window="Orvalo Setup")
    w.text_shown("Fill Passwords in Your Browser", window="Orvalo Setup")
    w.press("Done", window="Orvalo Setup")
    w.a11y.find("Categories and tags", Atspi.Role.TREE, window="^Orvalo$", timeout=60)
    wait_for("the vault in the chosen folder",
             lambda: glob.glob(os.path.join(drive, "**", "Main.orvalodb", "Index"), recursive=True), timeout=60)
    assert not zones(account), "the account folder holds a zone before the move"
    wait_for("the vault on iCloud Drive", lambda: stored_channel(s) == ICLOUD_DRIVE, timeout=30)

    # The iCloud account folder chosen in the preferences: iCloud now syncs here.
    w.main_window()
    w.press("Settings", window="^Orvalo$")
    time.sleep(0.3)  # the menu has no accessible form to wait for
    key("Up", "Up", "Return")  # Preferences…, above Lock
    click(w.a11y.find("Sync", Atspi.Role.PAGE_TAB, window="^Preferences$", timeout=30))
    w.press("Choose the iCloud account folder", window="^Preferences$")
    walkkit.choose_path(w.a11y, account, "Choose the iCloud account folder")
    wait_for("the account folder kept", lambda: s.stored("CloudKitAccountFolder") == account, timeout=20)
    s.shot("sync-notice-1-account-folder")
    key("Escape")
    wait_for("the preferences closed", lambda: not w.a11y.exists(window="^Preferences$"), timeout=20)

    # The next unlock offers the move.
    w.main_window(resize=False)
    key("ctrl+l")
    wait_for("the lock cover", w.locked, timeout=20)
    w.unlock(w.field("Master Password", window="^Orvalo$"))
    notice = w.text_shown(r"^Orvalo needs to perform an iCloud Sync upgrade", timeout=60)
    s.shot("sync-notice-2-notice")
    click(w.a11y.find("OK", Atspi.Role.PUSH_BUTTON, root=window_of(notice)))
    # The preferences move it: "Moving Data" while the zone is made and the vault copied.
    w.text_shown(r"^Moving Data$", timeout=30)
    s.shot("sync-notice-3-moving-data")
    wait_for("the move to end", lambda: not w.a11y.exists("Moving Data"), timeout=120)
    errors = [n.get_name() for n in w.a11y.find_all(role=Atspi.Role.ALERT)]
    assert not errors, f"the move reported {errors}"
    found = wait_for("a record zone in the account folder", lambda: zones(account), timeout=30)
    log(f"zones in the account folder: {sorted(found)}")
    wait_for("the vault on iCloud", lambda: stored_channel(s) == CLOUDKIT, timeout=30)
    w.text_shown("^iCloud$", window="^Preferences$", timeout=20)  # the sync service the preferences show
    s.shot("sync-notice-4-moved")


def main():
    session = walkkit.start_session()
    w = Walk(session)
    drive = os.path.join(session.work, "drive")
    account = os.path.join(session.work, "account")
    os.makedirs(drive)
    os.makedirs(account)
    failed = False
    try:
        session.start_desktop()
        run_steps(w, drive, account)
    except Exception as error:  # noqa: BLE001 - reported with the application's log
        failed = True
        log(f"FAILED: {error}")
        traceback.print_exc()
        session.shot("sync-notice-failed")
        if os.environ.get("WALK_DUMP"):
            w.a11y.dump()
        if session.app is not None:
            log("orvalo's log:\n" + session.app_log()[-4000:])
    finally:
        warnings = walkkit.end_session(session, check_qt_warnings)
    for line, fault in warnings:
        print("Qt warning: " + line)
        failed |= fault is None
    print("FAIL" if failed else "PASS")
    return 1 if failed else 0


if __name__ == "__main__":
    walkkit.exit_with(main)
