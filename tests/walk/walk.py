"""The newcomer's walk: the real orvalo on a virtual X display with a window manager, from a fresh home through
the wizard, adding, searching, editing, locking, relaunching, importing, exporting and signing through the SSH
agent, driven by real X input. After each step it checks what reached the vault (read back with the master
password), the clipboard, and what the accessibility tree shows, and saves a screenshot.

Run by ctest (test "walk") under xvfb-run and dbus-run-session. Alone, from a build folder:
    xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- /usr/bin/python3 tests/walk/walk.py \\
        --orvalo build/test/app/orvalo --dump build/test/tests/walk/walk_vault_dump \\
        --grab build/test/tests/walk/walk_grab --out build/test/walk-shots
WALK_KEEP=1 keeps the work folder (the application's output, the exported files); WALK_TIMEOUT sets the bound
of each wait in seconds (30); WALK_UNTIL=<step> ends the walk after that step."""
import base64
import csv
import glob
import io
import json
import os
import re
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import walkkit  # noqa: E402
from walkkit import A11y, Atspi, WalkFailure, click, key, log, type_text, wait_for  # noqa: E402

# Steps that fail today only because of a known fault of the application, each with a line naming the fault.
# Such a step still runs; its failure is reported and does not fail the walk, and its passing is reported too,
# so the entry can go once the fault is mended.
AWAITING_FAULT = {}

# Qt's own warnings that mean a fault a user meets: each fails the walk wherever it appears in the application's
# output, unless it is one a listed fault causes (then the fault follows, as in AWAITING_FAULT).
QT_WARNINGS = [
    (re.compile(r"Ambiguous shortcut overload"), None),
    (re.compile(r"QLayout: "), None),
    (re.compile(r"QWidget::setLayout: Attempting to set QLayout"), None),
    (re.compile(r"QWidget::repaint: Recursive repaint detected"), None),
    (re.compile(r"QBackingStore::endPaint\(\) called with active painter"), None),
]

GOOD_PASSWORD = "walk-Good-Horse-42"
WEAK_PASSWORD = "éàü"            # three letters, six bytes: too short by the bytes that seal the vault
CUT_PASSWORD = "ééééééééééééé"  # thirteen letters of two bytes each: only the first part counts
WRONG_PASSWORD = "walk-Wrong-Horse-41"
ICLOUD_DRIVE, CLOUDKIT = 3, 4  # the stored numbers of the sync channels
NEW_PASSWORD = "walk-New-Horse-43"  # the master password the preferences change it to
WAKE_SHORTCUT = ("ctrl+alt+o", "Ctrl+Alt+O")  # the global shortcut chosen in the preferences: typed, kept
TOTP_SECRET = "JBSWY3DPEHPK3PXP"


def totp_codes():
    """oathtool's codes for the secret in this 30-second window and the two beside it."""
    return {walkkit.run(["oathtool", "--totp", "-b", "-N", f"now {d:+d} seconds", TOTP_SECRET]).strip()
            for d in (-30, 0, 30)}


class Walk:
    def __init__(self, session):
        self.s = session
        self.a11y = A11y()
        self.state = {}
        self.password = GOOD_PASSWORD  # the vault's master password, until the walk changes it

    # ---- small helpers over the session
    def records(self):
        # A copy taken while the application replaces a file may not open: the next one will.
        return wait_for("the vault's records", lambda: (self.s.records(self.password),), timeout=30)[0]

    def wait_records(self, what, predicate, timeout=None):
        return self.s.wait_records(self.password, what, predicate, timeout)

    def focus_app_window(self, name_pattern="^Orvalo$"):
        def find():
            if not self.s.app_alive():
                raise WalkFailure("orvalo is not running")
            ids = walkkit.visible_windows(self.s.app.pid, name_pattern)
            return str(ids[-1]) if ids else None
        window = wait_for(f"a window named {name_pattern}", find, timeout=90)
        walkkit.xdo("windowactivate", "--sync", window)
        return window

    def button(self, name, window=None, timeout=None):
        return self.a11y.find(name, Atspi.Role.PUSH_BUTTON, window=window, timeout=timeout)

    def press(self, name, window=None, timeout=None):
        node = self.button(name, window, timeout)
        click(node)
        return node

    def field(self, name, window=None, timeout=None):
        roles = (Atspi.Role.PASSWORD_TEXT, Atspi.Role.TEXT, Atspi.Role.ENTRY)
        return wait_for(f"field {name!r}", lambda: next(iter(self.a11y.find_all(name, roles, window=window)), None),
                        timeout)

    def type_into(self, name, text, window=None, replace=True):
        """Clicks the field, waits for the focus, types; checks the field then holds as many characters."""
        node = self.field(name, window)
        for attempt in range(2):
            click(node)
            wait_for(f"focus in {name!r}", lambda: walkkit.has_state(node, Atspi.StateType.FOCUSED), timeout=10)
            if replace:
                key("ctrl+a", "BackSpace")
            type_text(text)
            try:
                wait_for(f"{name!r} to hold the typed text",
                         lambda: walkkit.text_length(node) == len(text) if replace else True, timeout=5)
                return node
            except WalkFailure:
                if attempt:
                    raise
                log(f"typing into {name!r} did not arrive whole; once more")
        return node

    def fill(self, *fields):
        """Types into each named field in turn: fill(("Title", "x"), ("Username", "y"))."""
        for name, text in fields:
            self.type_into(name, text)

    def text_shown(self, pattern, window=None, timeout=None):
        """Waits for a label (or any node) whose name or text matches the pattern."""
        regex = re.compile(pattern)
        def look():
            for w in self.a11y.windows():
                if window and not re.search(window, w.get_name() or ""):
                    continue
                for node in A11y.walk(w, only_showing=True):
                    try:
                        if regex.search(node.get_name() or "") or (
                                walkkit.has_text(node) and regex.search(walkkit.text_of(node) or "")):
                            return node
                    except Exception:  # noqa: BLE001 - nodes go away while the tree is read
                        continue
            return None
        return wait_for(f"text /{pattern}/", look, timeout)

    def main_window(self, resize=True):
        """The vault window, focused, at a size where every editor fits (the default size is fault 7's)."""
        window = self.focus_app_window("^Orvalo$")
        x, y, width, height = walkkit.frame(self.a11y.find("Orvalo", Atspi.Role.FRAME))
        if resize and width < 1300:
            walkkit.xdo("windowsize", "--sync", window, 1360, 820)
            walkkit.xdo("windowmove", "--sync", window, 40, 30)
            wait_for("the larger window", lambda: walkkit.frame(
                self.a11y.find("Orvalo", Atspi.Role.FRAME))[2] >= 1300, timeout=10)
        return window

    def new_item(self, position, resize=True):
        """Ctrl+N and the kind at that position of the "+" menu (Login, Password, Secure Note, Credit Card,
        Bank Account, Identification, Software License, Server)."""
        self.main_window(resize)
        key("ctrl+n")
        time.sleep(0.3)  # the menu has no accessible form to wait for; it takes the keys once mapped
        key(*(["Down"] * (position + 1)), "Return")
        return self.a11y.find("Item Editor", window="^Orvalo$")

    def finish_editing(self):
        self.press("Done", window="^Orvalo$")
        wait_for("the editor to close", lambda: not self.a11y.exists("Item Editor", window="^Orvalo$"))
        self.button("Edit", window="^Orvalo$")

    def record(self, title, records=None):
        for r in records if records is not None else self.records():
            if r.get("title") == title:
                return r
        return None

    def wait_record(self, title, predicate=lambda r: True, timeout=None):
        return self.record(title, self.wait_records(f"the record {title!r}", lambda records: (
            (r := self.record(title, records)) is not None and predicate(r)), timeout))

    def dialog(self, timeout=None):
        return self.a11y.find(re.compile(r"^(Dialog|Error|Alert)$"), timeout=timeout)

    def recover(self):
        """After a failed step: closes what it left open (alerts, sheets, an editor) so the next step starts
        from the main window."""
        for _ in range(6):
            try:
                extra = [w for w in self.a11y.windows() if w.get_role() in (Atspi.Role.DIALOG, Atspi.Role.ALERT)]
                if extra:
                    names = [n.get_name() for n in self.a11y.find_all(role=Atspi.Role.PUSH_BUTTON, root=extra[-1])]
                    for choice in ("Don't Save", "Cancel", "Discard", "Not Now", "OK", "Close"):
                        if choice in names:
                            click(self.a11y.find(choice, Atspi.Role.PUSH_BUTTON, root=extra[-1]))
                            break
                    else:
                        key("Escape")
                elif self.a11y.exists("Item Editor", window="^Orvalo$"):
                    self.press("Cancel", window="^Orvalo$")
                else:
                    return
                time.sleep(0.5)
            except Exception as error:  # noqa: BLE001 - recovering is best effort
                log(f"recovering: {error}")
                time.sleep(0.5)

    # ---- the steps
    def step_wizard(self):
        """A fresh home: the wizard refuses a weak password, warns of a cut one, creates the vault with a good one."""
        self.s.launch()
        self.focus_app_window("Orvalo")
        self.press("Continue", window="Orvalo Setup")
        self.press("Don't set up sync now", window="Orvalo Setup")
        # Weak: too few bytes seal the vault.
        self.type_into("Master Password", WEAK_PASSWORD)
        self.type_into("Retype Master Password", WEAK_PASSWORD)
        self.press("Create Vault")
        self.text_shown(r"^The master password is too short\.")
        self.press("OK", window="Error")
        # Cut: only part of it counts; the user chooses a longer one.
        self.type_into("Master Password", CUT_PASSWORD)
        self.type_into("Retype Master Password", CUT_PASSWORD)
        self.press("Create Vault")
        self.text_shown(r"The vault is sealed with the first 6 of this password's 13 characters")
        self.press("Cancel", window="Dialog")
        assert not os.path.exists(os.path.join(self.s.vault_folder(), "Index")), "a vault was made"
        # Good.
        self.type_into("Master Password", GOOD_PASSWORD)
        self.type_into("Retype Master Password", GOOD_PASSWORD)
        self.press("Create Vault")
        self.press("Got It", window="Dialog")
        self.text_shown("Bring Your Passwords Along", timeout=90)
        assert self.records() == [], "the new vault is not empty"

    def step_wizard_csv_button(self):
        """The wizard's "Import from CSV" opens the CSV import sheet."""
        self.press("Import from CSV", window="Orvalo Setup")
        try:
            self.button("Select File", window="Dialog", timeout=10)
        finally:
            if self.a11y.exists("Select File", Atspi.Role.PUSH_BUTTON, window="Dialog"):
                self.press("Cancel", window="Dialog")

    def step_wizard_import_return(self):
        """Return on the import page presses the button that shows as default: after the CSV sheet the focus is
        back on "Import from CSV" (which then shows as default, as Qt draws a focused button), so Tab moves it
        to "Continue" first, as a user would."""
        self.focus_app_window("Orvalo")
        try:
            for _ in range(8):
                if self.focused_name() == "Continue":
                    break
                key("Tab")
                time.sleep(0.2)
            wait_for("the focus on Continue", lambda: self.focused_name() == "Continue", timeout=10)
            key("Return")
            self.text_shown("Fill Passwords in Your Browser", window="Orvalo Setup", timeout=10)
        finally:
            if self.a11y.exists("Bring Your Passwords Along", window="Orvalo Setup"):
                self.press("Continue", window="Orvalo Setup")

    def step_wizard_done(self):
        """The last page's Done: the wizard closes and the main window shows the new, empty vault."""
        self.text_shown("Fill Passwords in Your Browser", window="Orvalo Setup")
        self.press("Done", window="Orvalo Setup")
        self.a11y.find("Categories and tags", Atspi.Role.TREE, window="^Orvalo$", timeout=60)

    def step_login(self):
        """A login with a generated password and a one-time code that equals oathtool's."""
        self.new_item(0)
        self.type_into("Title", "Walk Bank")
        self.type_into("Username", "walker")
        self.press("Generate New Password")
        generated = wait_for("a generated password",
                             lambda: walkkit.text_of(self.a11y.find("Generated Password", window="Dialog")))
        self.press("Use", window="Dialog")
        self.type_into("Domains (Separated by commas)", "bank.example")
        self.configure_otp()
        self.finish_editing()
        saved = self.wait_record("Walk Bank")
        assert saved["_type"] == "login", saved
        assert saved.get("username") == "walker", saved
        assert saved.get("password") == generated and len(generated) >= 12, (saved, generated)
        assert saved.get("domains") == ["bank.example"], saved
        assert TOTP_SECRET in saved.get("otpURL", ""), saved
        self.state["login_password"] = generated
        # The code the pane shows is oathtool's for this or the neighbouring 30-second window.
        shown = walkkit.text_of(self.a11y.find("One-Time Password", Atspi.Role.TEXT, window="^Orvalo$"))
        codes = totp_codes()
        assert (shown or "").replace(" ", "") in codes, (shown, codes)

    def configure_otp(self):
        """The editor's one-time password, set up with the walk's secret typed in."""
        self.press("Configure One-Time Password")
        self.press("Configure with Code", window="Dialog")
        self.type_into("Configure OTP with Code", TOTP_SECRET, window="Dialog")
        self.press("OK", window="Dialog")

    def select_item(self, title):
        """Clicks the item's row in the list (All Items first, so every kind is there)."""
        self.main_window()
        click(self.a11y.find("All Items", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
        # Searched for, so the row shows however many items the list holds (the CSV import adds twenty).
        self.type_into("Search", title)
        row = self.a11y.find(re.compile(rf"^{re.escape(title)}\b"), Atspi.Role.LIST_ITEM, window="^Orvalo$")
        click(row)
        wait_for(f"the pane of {title!r}", lambda: self.a11y.exists("Edit", Atspi.Role.PUSH_BUTTON,
                                                                      window="^Orvalo$"))
        self.type_into("Search", "")  # every item again; the selection stays
        return row

    def step_note(self):
        """A secure note with a tag, starred in its pane."""
        self.new_item(2)
        self.type_into("Title", "Walk Diary")
        self.type_into("Notes", "first walk note")
        self.type_into("Tags", "walking", replace=False)
        key("Return")
        self.finish_editing()
        self.press("Favorite", window="^Orvalo$")
        saved = self.wait_record("Walk Diary", lambda r: r.get("favIdx", 0) != 0)
        assert saved["_type"] == "securenote" and saved.get("notes") == "first walk note", saved
        assert saved.get("tags") == ["walking"], saved
        self.a11y.find("walking", Atspi.Role.TABLE_CELL, window="^Orvalo$")  # the tag in the sidebar

    def step_server(self):
        """A server with a generated key; a port out of range is refused first."""
        self.new_item(7)
        self.fill(("Title", "Walk Server"), ("Server Address", "127.0.0.1"), ("SSH Host Alias", "walkhost"),
                  ("SSH Port", "99999"), ("SSH Username", "walker"))
        self.press("Generate Key Pair")
        self.text_shown(r"\(ssh-ed25519 256-Bit\)", window="^Orvalo$")
        self.press("Done", window="^Orvalo$")
        self.press("OK", window="Invalid SSH Port")
        assert self.record("Walk Server") is None, "a server with a bad port was saved"
        self.type_into("SSH Port", "2222")
        self.press("Done", window="^Orvalo$")
        self.press("Not Now", window="Dialog")  # the offer to include Orvalo's ssh_config
        wait_for("the editor to close", lambda: not self.a11y.exists("Item Editor", window="^Orvalo$"))
        saved = self.wait_record("Walk Server")
        assert saved["_type"] == "server", saved
        assert (saved.get("serverHostname"), saved.get("sshHost"), saved.get("sshPort"), saved.get("sshUsername")) \
            == ("127.0.0.1", "walkhost", "2222", "walker"), saved
        assert "PRIVATE KEY" in saved.get("sshKey", ""), "no private key saved"

    def step_bad_domain_and_discard(self):
        """A bad domain is refused; Escape then asks to discard, and the record stays as it was."""
        before = self.record("Walk Bank")
        self.select_item("Walk Bank")
        self.press("Edit", window="^Orvalo$")
        self.type_into("Domains (Separated by commas)", "bank.example, not a domain!")
        self.press("Done", window="^Orvalo$")
        self.text_shown(r"^Invalid Domain: not a domain!$")
        self.press("OK", window="Invalid Domain")
        self.a11y.find("Item Editor", window="^Orvalo$")
        self.field("Domains (Separated by commas)")
        key("Escape")
        self.text_shown(r"^Do you want to save the changes\?$")
        self.press("Don't Save", window="Do you want to save the changes")
        wait_for("the editor to close", lambda: not self.a11y.exists("Item Editor", window="^Orvalo$"))
        after = self.record("Walk Bank")
        assert after == before, (before, after)

    def step_card(self):
        """A card, each field clicked and typed."""
        self.new_item(3)
        self.fill(("Title", "Walk Card"), ("Number", "4111111111111111"), ("Month", "07"), ("Year", "31"),
                  ("CVV", "123"), ("Cardholder Name", "Walter Walker"))
        self.finish_editing()
        saved = self.wait_record("Walk Card")
        assert saved["_type"] == "bankcard", saved
        assert (saved.get("cardNumber"), saved.get("cardExpiryDateMonth"), saved.get("cardExpiryDateYear"),
                saved.get("cardVerificationCode")) == ("4111111111111111", "07", "31", "123"), saved

    def focused_name(self):
        return walkkit.focused_name(self.a11y)

    def step_card_by_keyboard(self):
        """A second card typed by keyboard alone: the title has the focus, Tab goes down the fields as shown,
        two month digits move on to the year and four year digits to the security code by themselves,
        Return presses Done."""
        self.new_item(3)
        wait_for("the focus in the title", lambda: self.focused_name() == "Title", timeout=10)
        key("ctrl+a")
        type_text("Keyboard Card")
        for name, text, by_tab in (("Number", "5500000000000004", True), ("Month", "12", True),
                                   ("Year", "2030", False), ("CVV", "987", False)):
            if by_tab:
                key("Tab")
            wait_for(f"the focus to reach {name!r}", lambda n=name: self.focused_name() == n, timeout=5)
            type_text(text)
        key("Return")
        saved = self.wait_record("Keyboard Card")
        assert (saved.get("cardNumber"), saved.get("cardExpiryDateMonth"), saved.get("cardExpiryDateYear"),
                saved.get("cardVerificationCode")) == ("5500000000000004", "12", "2030", "987"), saved

    def list_titles(self):
        rows = self.a11y.find_all(role=Atspi.Role.LIST_ITEM, root=self.a11y.find("Items", Atspi.Role.LIST))
        return [r.get_name() for r in rows if r.get_name()]

    def step_search(self):
        """Search by several words: every word must match."""
        self.main_window()
        click(self.a11y.find("All Items", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
        for words, expected in (("walk", {"Walk Bank", "Walk Card", "Walk Diary", "Walk Server"}),
                                ("walk bank", {"Walk Bank"}), ("server walk", {"Walk Server"}),
                                ("walk nothing", set())):
            self.type_into("Search", words)
            wait_for(f"the items of {words!r}: {sorted(expected)}",
                     lambda e=expected: {t for t in self.list_titles() if t.startswith("Walk ")} == e)
        key("ctrl+a", "BackSpace")

    def menu(self, *path):
        """Chooses a command of the menu bar with the mouse, through submenus: menu("File", "Export", "...")."""
        self.main_window()
        node = self.a11y.find(path[0], Atspi.Role.MENU_ITEM, window="^Orvalo$")
        click(node)
        for name in path[1:]:
            parent = node
            node = self.a11y.find(name, root=parent, timeout=10)
            if node.get_role() == Atspi.Role.POPUP_MENU or node.get_role() == Atspi.Role.MENU:
                node = self.a11y.find(name, Atspi.Role.MENU_ITEM, root=parent)
            click(node)

    def strip_button(self, row_name, position_from_right):
        """A hover button of a field row: the strip, named by its buttons' titles ("Copy Reveal", "Copy Hide"
        once revealed), draws them at its right end in 12-pixel text with 8 pixels each side (about 7 pixels
        a letter); the pointer is moved over the row first, as a user does."""
        row = self.a11y.find(row_name, Atspi.Role.FILLER, window="^Orvalo$")
        walkkit.hover_at(*walkkit.centre(row))
        strip = wait_for("the row's button strip", lambda: next(
            (n for n in self.a11y.find_all(re.compile(r"^Copy( Reveal| Hide)?$"), Atspi.Role.FILLER, root=row)),
            None))
        x, y, width, height = walkkit.frame(strip)
        titles = strip.get_name().split()
        last = 7 * len(titles[-1]) + 16
        offsets = {"last": last // 2, "second last": last + (7 * len(titles[-2]) + 16) // 2}
        return x + width - offsets[position_from_right], y + height // 2

    def step_hover_buttons(self):
        """The hover buttons of the password row: Reveal shows it, Copy puts it on the clipboard."""
        password = self.state["login_password"]
        self.select_item("Walk Bank")
        self.s.clear_clipboard()
        walkkit.click_at(*self.strip_button("Password", "last"))  # Reveal
        value = self.a11y.find("Password", Atspi.Role.TEXT, window="^Orvalo$")
        wait_for("the revealed password", lambda: walkkit.text_of(value) == password, timeout=10)
        walkkit.click_at(*self.strip_button("Password", "second last"))  # Copy
        wait_for("the password on the clipboard", lambda: self.s.clipboard() == password, timeout=10)

    def step_copy_by_menu(self):
        """Item > Copy Password and Copy Username; the one-time code by its shortcut, equal to oathtool's."""
        password = self.state["login_password"]
        self.select_item("Walk Bank")
        self.s.clear_clipboard()
        self.menu("Item", "Copy Password")
        wait_for("the password on the clipboard", lambda: self.s.clipboard() == password, timeout=10)
        self.menu("Item", "Copy Username")
        wait_for("the username on the clipboard", lambda: self.s.clipboard() == "walker", timeout=10)
        self.main_window()
        key("ctrl+shift+t")
        codes = totp_codes()
        wait_for("the one-time code on the clipboard", lambda: (self.s.clipboard() or "").replace(" ", "") in codes,
                 timeout=10)

    def answer_master_password(self, window="Dialog"):
        """The master-password sheet: a wrong password is refused in place, the right one lets the action on."""
        sheet = self.field("Master Password", window=window)
        wait_for("the focus in the master-password field", lambda: walkkit.has_state(sheet, Atspi.StateType.FOCUSED),
                 timeout=10)
        type_text(WRONG_PASSWORD)
        key("Return")
        # Refused in place: the sheet's subtitle says so, and the field takes keys again with the sheet open.
        self.text_shown(r"^Wrong master password\. Please try again\.$", window=window, timeout=60)
        wait_for("the field to take keys again", lambda: walkkit.has_state(sheet, Atspi.StateType.ENABLED)
                 and walkkit.has_state(sheet, Atspi.StateType.FOCUSED), timeout=60)
        assert self.a11y.exists("Master Password", Atspi.Role.PASSWORD_TEXT, window=window), "the wrong one passed"
        key("ctrl+a", "BackSpace")
        type_text(self.password)
        key("Return")

    def step_high_item(self):
        """A login at High: copying its password first asks for the master password."""
        password = self.state["login_password"]
        self.select_item("Walk Bank")
        self.press("Edit", window="^Orvalo$")
        click(self.a11y.find("High", Atspi.Role.RADIO_BUTTON, window="^Orvalo$"))
        self.finish_editing()
        self.wait_record("Walk Bank", lambda r: r.get("securityLevel") == 1)
        self.s.clear_clipboard()
        self.menu("Item", "Copy Password")
        self.field("Master Password", window="Dialog")  # the sheet "This action requires your master password."
        time.sleep(0.5)
        assert self.s.clipboard() != password, "copied before the master password was given"
        self.answer_master_password()
        wait_for("the password on the clipboard", lambda: self.s.clipboard() == password, timeout=60)

    def step_archive_only_of_category(self):
        """Archiving the only secure note from its category: the list is left with neither row nor section."""
        self.main_window()
        click(self.a11y.find("Secure Notes", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
        click(self.a11y.find(re.compile(r"^Walk Diary"), Atspi.Role.LIST_ITEM, window="^Orvalo$"))
        self.press("Archive", window="^Orvalo$")
        self.wait_record("Walk Diary", lambda r: r.get("archived"))
        try:
            wait_for("an empty list", lambda: not any(t in ("W", "1 Item", "Walk Diary") for t in self.list_titles()),
                     timeout=10)
        finally:
            # Back, for the steps after this one.
            click(self.a11y.find("Archived", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
            click(self.a11y.find(re.compile(r"^Walk Diary"), Atspi.Role.LIST_ITEM, window="^Orvalo$"))
            self.press("Restore", window="^Orvalo$")
            self.wait_record("Walk Diary", lambda r: not r.get("archived"))

    def step_favorite_archive_delete(self):
        """The card: starred, archived, then deleted for good from the archive."""
        self.select_item("Walk Card")
        self.press("Favorite", window="^Orvalo$")
        self.wait_record("Walk Card", lambda r: r.get("favIdx", 0) != 0)
        click(self.a11y.find("Favorites", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
        self.a11y.find(re.compile(r"^Walk Card"), Atspi.Role.LIST_ITEM, window="^Orvalo$")
        self.select_item("Walk Card")
        self.press("Archive", window="^Orvalo$")
        self.wait_record("Walk Card", lambda r: r.get("archived"))
        click(self.a11y.find("Archived", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
        click(self.a11y.find(re.compile(r"^Walk Card"), Atspi.Role.LIST_ITEM, window="^Orvalo$"))
        self.press("Delete", window="^Orvalo$")
        self.press("Delete", window="^Do you want to delete Walk Card permanently\\?$")
        self.wait_records("the card gone", lambda records: self.record("Walk Card", records) is None)
        wait_for("the card gone from the list", lambda: not any(t.startswith("Walk Card") for t in self.list_titles()))

    def step_csv_import(self):
        """File > Import > CSV File…: 20 logins under a header line; the header names the columns and is not
        imported as a login."""
        path = os.path.join(self.s.work, "walk-import.csv")
        rows = ["Title,Username,Password,URL"] + [
            f"Imported {i:02d},user{i:02d},pw-{i:02d}-Walk!,https://site{i:02d}.example/login" for i in range(1, 21)]
        with open(path, "w") as f:
            f.write("\n".join(rows) + "\n")
        before = len(self.records())
        self.menu("File", "Import", "CSV File…")
        self.press("Select File", window="Dialog")
        walkkit.choose_path(self.a11y, path, "Open")
        table = self.a11y.find("CSV fields", Atspi.Role.TABLE, window="Dialog")
        # A screen reader reads the ticks: the header line's box and "Skip the first line" checked, the
        # records' boxes checked.
        skip = self.a11y.find("Skip the first line", Atspi.Role.CHECK_BOX, window="Dialog")
        assert walkkit.has_state(skip, Atspi.StateType.CHECKED), "Skip the first line reads unchecked"
        # (Qt's bridge passes no CHECKABLE state on, so the box's name tells what it is.)
        tick = Atspi.Table.get_accessible_at(table, 1, 0)
        assert walkkit.has_state(tick, Atspi.StateType.CHECKED), "a record's box reads unchecked"
        assert tick.get_name() == "Import, checked", tick.get_name()
        assert Atspi.Table.get_n_columns(table) == 5, Atspi.Table.get_n_columns(table)
        wait_for("the columns named by the header", lambda: [
            Atspi.Table.get_accessible_at(table, 0, c).get_name() for c in range(1, 5)]
            == ["Title", "Username", "Password", "URL"], timeout=10)
        self.press("Import", window="Dialog")
        self.text_shown(r"^Import Completed$", timeout=120)
        self.press("OK", window="Import Completed")
        records = self.wait_records("the imported logins", lambda rs: sum(
            (r.get("title") or "").startswith("Imported ") for r in rs) == 20, timeout=60)
        assert len(records) == before + 20, f"{len(records) - before} records imported, not 20"
        for i in (1, 20):
            r = self.record(f"Imported {i:02d}", records)
            assert (r.get("username"), r.get("password")) == (f"user{i:02d}", f"pw-{i:02d}-Walk!"), r
        assert self.record("Title", records) is None, "the header line became a login"

    def export(self, command, path):
        self.menu("File", "Export", command)
        field = self.field("Master Password", window="Dialog")
        wait_for("the focus in the master-password field", lambda: walkkit.has_state(field, Atspi.StateType.FOCUSED),
                 timeout=10)
        type_text(self.password)
        key("Return")
        walkkit.choose_path(self.a11y, path, "Warning: The exported data file is unencrypted! Please deal with it cautiously.")
        return wait_for(f"the file {os.path.basename(path)}", lambda: os.path.exists(path) and os.path.getsize(path)
                        and open(path, errors="replace").read(), timeout=60)

    def step_exports(self):
        """Both exports after the master password: every item in Orvalo's format, the selected note as CSV."""
        records = self.records()
        path = os.path.join(self.s.work, "walk-all.orvaloexport")
        exported = json.loads(self.export("All Items to Orvalo Export Format…", path))
        assert sorted(r["uuid"] for r in exported) == sorted(r["uuid"] for r in records), \
            (len(exported), len(records))
        bank = next(r for r in exported if r.get("title") == "Walk Bank")
        assert bank.get("password") == self.state["login_password"], bank
        assert oct(os.stat(path).st_mode & 0o777) == "0o600", oct(os.stat(path).st_mode)
        self.select_item("Walk Diary")
        path = os.path.join(self.s.work, "walk-note.csv")
        rows = list(csv.DictReader(io.StringIO(self.export("Selected Items to CSV…", path))))
        assert len(rows) == 1 and rows[0]["title"] == "Walk Diary" and rows[0]["notes"] == "first walk note", rows
        assert rows[0]["tags"] == "walking", rows

    def locked(self):
        return self.a11y.exists("Locked Vault", window="^Orvalo$")

    def unlock_wrong_then_right(self, wrong=WRONG_PASSWORD):
        field = self.field("Master Password", window="^Orvalo$")
        wait_for("the focus in the unlock field", lambda: walkkit.has_state(field, Atspi.StateType.FOCUSED),
                 timeout=20)
        type_text(wrong)
        key("Return")
        # Refused: the status says so, and the field shakes and selects its text for retyping.
        self.text_shown(r"^Wrong password! Please try again\.$", window="^Orvalo$", timeout=60)
        wait_for("the wrong password selected", lambda: Atspi.Text.get_n_selections(field) > 0, timeout=30)
        assert self.locked(), "a wrong password unlocked the vault"
        type_text(self.password)
        key("Return")
        wait_for("the vault unlocked", lambda: not self.locked(), timeout=90)
        self.a11y.find("Categories and tags", Atspi.Role.TREE, window="^Orvalo$")

    def window_frame(self):
        return walkkit.frame(self.a11y.find("Orvalo", Atspi.Role.FRAME))

    def maximized(self):
        window = self.focus_app_window("^Orvalo$")
        state = walkkit.run(["xprop", "-id", window, "_NET_WM_STATE"])
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def toggle_maximized(self):
        """A double click on the window's title bar, which openbox takes to maximise or restore the window."""
        was = self.maximized()
        x, y, width, _ = self.window_frame()
        menu_bar = self.a11y.find("Main menu", Atspi.Role.MENU_BAR, window="^Orvalo$")
        title_bar_y = walkkit.frame(menu_bar)[1] - 8  # just above the client area
        walkkit.xdo("mousemove", "--sync", x + width // 2, title_bar_y)
        walkkit.xdo("click", "--repeat", "2", "--delay", "80", "1")
        wait_for("the window " + ("restored" if was else "maximised"), lambda: self.maximized() != was, timeout=10)

    def step_lock_by_menu(self):
        """The settings menu's Lock; a wrong password is refused, the right one unlocks."""
        self.main_window()
        self.state["frame_before_lock"] = self.window_frame()
        self.lock_by_menu()
        self.unlock_wrong_then_right()
        self.state["frame_after_unlock"] = self.window_frame()

    def step_frame_after_unlock(self):
        """The window keeps its frame over a lock and an unlock."""
        before, after = self.state["frame_before_lock"], self.state["frame_after_unlock"]
        assert before == after, f"the window was {before} before the lock and {after} after the unlock"

    def lock_by_menu(self):
        self.press("Settings", window="^Orvalo$")
        time.sleep(0.3)  # the menu has no accessible form to wait for
        key("Up", "Return")  # its last entry, Lock
        wait_for("the lock cover", self.locked, timeout=20)

    def step_maximized_over_lock(self):
        """A maximised window stays maximised over a lock and an unlock."""
        self.main_window()
        self.toggle_maximized()
        try:
            self.lock_by_menu()
            self.unlock_wrong_then_right()
            assert self.maximized(), "the window came back un-maximised after the unlock"
        finally:
            if self.maximized():
                self.toggle_maximized()

    def step_lock_by_shortcut(self):
        """Ctrl+L locks."""
        self.main_window()
        key("ctrl+l")
        wait_for("the lock cover", self.locked, timeout=20)
        self.unlock_wrong_then_right()

    def quit_and_relaunch(self):
        """Ctrl+Q, confirmed, and a new start that shows the lock cover."""
        self.main_window(resize=False)
        key("ctrl+q")
        self.press("Quit", window="^Quit Orvalo\\?$")
        self.s.app.wait(60)
        self.s.launch()
        self.focus_app_window("^Orvalo$")
        return self.field("Master Password", window="^Orvalo$", timeout=90)

    def unlock(self, field):
        click(field)
        type_text(self.password)
        key("Return")
        wait_for("the vault unlocked", lambda: not self.locked(), timeout=90)

    def step_relaunch(self):
        """Ctrl+Q (confirmed), then a new start: locked, unlocked, every record there, the window as it was."""
        self.main_window()
        self.state["frame_before_quit"] = self.window_frame()
        records = self.records()
        self.quit_and_relaunch()
        self.unlock_wrong_then_right()
        self.state["frame_after_relaunch"] = self.window_frame()
        assert sorted(json.dumps(r, sort_keys=True) for r in self.records()) == \
            sorted(json.dumps(r, sort_keys=True) for r in records), "the records changed over a relaunch"

    def step_frame_after_relaunch(self):
        """The window comes back where it was and as large, and maximised when it was."""
        before, after = self.state["frame_before_quit"], self.state["frame_after_relaunch"]
        assert before == after, f"the window was {before} before quitting and {after} after the relaunch"

    def step_maximized_over_relaunch(self):
        self.main_window()
        self.toggle_maximized()
        try:
            self.unlock(self.quit_and_relaunch())
            assert self.maximized(), "the window came back un-maximised after the relaunch"
        finally:
            if self.s.app_alive() and not self.locked() and self.maximized():
                self.toggle_maximized()

    def step_ssh_high_sign(self):
        """The server's key at High signs through the agent (ssh-keygen -Y sign) once the master password is typed
        into the verification panel; the signature verifies."""
        self.select_item("Walk Server")
        self.press("Edit", window="^Orvalo$")
        click(self.a11y.find("High", Atspi.Role.RADIO_BUTTON, window="^Orvalo$"))
        self.finish_editing()
        server = self.wait_record("Walk Server", lambda r: r.get("securityLevel") == 1)
        folder = os.path.join(self.s.work, "ssh")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        private = os.path.join(folder, "walk_key")
        with open(os.open(private, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(server["sshKey"])
        public = walkkit.run(["ssh-keygen", "-y", "-f", private]).strip()
        os.remove(private)  # from here on only the agent holds the key
        with open(private + ".pub", "w") as f:
            f.write(public + "\n")
        data = os.path.join(folder, "data.txt")
        with open(data, "w") as f:
            f.write("signed on the walk\n")
        agents = os.path.join(self.s.env["XDG_DATA_HOME"], "Orvalo", "Group", "IdentityAgent")
        sockets = wait_for("the server's agent socket", lambda: os.listdir(agents) if os.path.isdir(agents) else None)
        assert len(sockets) == 1, sockets
        env = dict(self.s.env, SSH_AUTH_SOCK=os.path.join(agents, sockets[0]))
        signer = subprocess.Popen(["ssh-keygen", "-Y", "sign", "-f", private + ".pub", "-n", "file", data], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            # The verification panel: the master password asked, the keyboard focus in its field.
            field = wait_for("the verification panel's master-password field", lambda: next(
                (n for w in self.a11y.windows() if w.get_name() != "Orvalo"
                 for n in self.a11y.find_all("Master Password", Atspi.Role.PASSWORD_TEXT, root=w)), None),
                timeout=30)
            wait_for("the focus in the panel", lambda: walkkit.has_state(field, Atspi.StateType.FOCUSED), timeout=10)
            assert signer.poll() is None, "signed before the master password was given"
            type_text(self.password)
            key("Return")
            out, _ = signer.communicate(timeout=90)
            assert signer.returncode == 0, f"ssh-keygen -Y sign: {signer.returncode}: {out}"
        finally:
            if signer.poll() is None:
                signer.kill()
                signer.wait()
        allowed = os.path.join(folder, "allowed_signers")
        with open(allowed, "w") as f:
            f.write(f'walker@walk namespaces="file" {public}\n')
        with open(data) as f:
            subprocess.run(["ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "walker@walk", "-n", "file", "-s",
                            data + ".sig"], stdin=f, check=True, capture_output=True)

    def readme_pair(self, suffix):
        """The README's two pictures: the main window with items, and a login's editor."""
        folder = os.path.join(self.s.out, "readme")
        self.select_item("Walk Bank")
        time.sleep(0.5)  # the pane's fade
        # The one-time code's bar fills as its 30-second period goes: empty at the period's start, so the
        # picture waits for a part-filled bar.
        while not 8 <= time.time() % 30 <= 24:
            time.sleep(0.5)
        time.sleep(1.2)  # the bar's one-second step
        self.s.shot(f"walk-main{suffix}", self.window_frame(), 900, folder)
        self.new_item(0)
        self.fill(("Title", "Mail"), ("Username", "walker@mail.example"), ("Domains (Separated by commas)", "mail.example"))
        self.press("Generate New Password")
        self.press("Use", window="Dialog")
        time.sleep(0.5)
        self.s.shot(f"walk-editor{suffix}", self.window_frame(), 900, folder)
        self.press("Cancel", window="^Orvalo$")
        self.press("Don't Save", window="Do you want to save the changes")
        wait_for("the editor to close", lambda: not self.a11y.exists("Item Editor", window="^Orvalo$"))

    def step_readme_shots(self):
        """The pictures of the README, light, then dark after a relaunch on a dark desktop palette (qt6ct's
        "darker" scheme)."""
        self.main_window()
        self.readme_pair("")
        config = os.path.join(self.s.env["XDG_CONFIG_HOME"], "qt6ct")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "qt6ct.conf"), "w") as f:
            f.write("[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/darker.conf\ncustom_palette=true\n"
                    "style=Fusion\n")
        self.s.env["QT_QPA_PLATFORMTHEME"] = "qt6ct"
        try:
            self.unlock(self.quit_and_relaunch())
            self.state["dark"] = True
            self.main_window()
            self.readme_pair("-dark")
        finally:
            del self.s.env["QT_QPA_PLATFORMTHEME"]

    def step_editor_fits_smallest_window(self):
        """At the window's smallest size a login's editor still shows its Done button and its password field's
        Generate button whole, inside the pane."""
        window = self.main_window()
        walkkit.xdo("windowsize", "--sync", window, 200, 200)  # the window manager keeps the minimum size
        time.sleep(0.5)
        try:
            self.new_item(0, resize=False)
            pane = walkkit.frame(self.a11y.find("Item Details", Atspi.Role.FILLER, window="^Orvalo$"))
            bar = [walkkit.frame(n) for n in self.a11y.find_all(role=Atspi.Role.SCROLL_BAR, root=self.a11y.find(
                "Item Editor", window="^Orvalo$"))]
            right = min([pane[0] + pane[2]] + [b[0] for b in bar if b[2] < 40])  # a vertical bar takes its width
            for name in ("Done", "Generate New Password"):
                x, y, width, height = walkkit.frame(self.button(name, window="^Orvalo$"))
                assert pane[0] <= x and x + width <= right and pane[1] <= y and y + height <= pane[1] + pane[3], \
                    f"{name!r} at {(x, y, width, height)} is cut off by the pane {pane} (visible to x={right})"
        finally:
            self.recover()
            self.main_window()

    def step_login_without_domains(self):
        """A login saved without domains shows no "Domains" value in its pane."""
        self.new_item(0)
        self.type_into("Title", "Walk Plain")
        self.type_into("Username", "plain")
        self.finish_editing()
        self.wait_record("Walk Plain")
        values = [walkkit.text_of(n) for n in self.a11y.find_all(role=Atspi.Role.TEXT, root=self.a11y.find(
            "Item Details", Atspi.Role.FILLER, window="^Orvalo$"))]
        assert "Domains" not in values, f"the pane shows {values}"

    # ---- the windows built after the first journeys, each left as a picture (light here, dark after the
    # dark relaunch of readme-shots)
    def close_window(self, name_pattern):
        """Alt+F4 (openbox's Close) on the named window of Orvalo, and waits for it to go."""
        self.focus_app_window(name_pattern)
        key("alt+F4")
        wait_for(f"the window {name_pattern} to close", lambda: not any(
            re.search(name_pattern, w.get_name() or "") for w in self.a11y.windows()), timeout=20)

    def shot(self, name):
        self.s.shot(name + ("-dark" if self.state.get("dark") else ""))

    def top_window(self):
        """The X window the window manager stacks on top of the others."""
        out = walkkit.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"])
        ids = [int(part.strip(), 16) for part in out.split("#", 1)[-1].split(",") if part.strip()]
        return ids[-1] if ids else None

    def open_preferences(self):
        """Settings, Preferences… by the menu's keys; the preferences come up above the other windows."""
        self.press("Settings", window="^Orvalo$")
        time.sleep(1)  # the menu has no accessible form to wait for; it takes the keys once mapped
        key("Up", "Up", "Return")  # Preferences…, above Lock
        window = self.focus_app_window("^Preferences$")
        wait_for("the preferences on top of the other windows", lambda: self.top_window() == int(window), timeout=10)
        return window

    def step_diagnostics(self):
        """Diagnostics from the Help menu; Reset asks, and Return there keeps the set-up (its safe button is
        the default); Close closes."""
        self.menu("Help", "Diagnostics…")
        self.focus_app_window("^Diagnostics$")
        self.shot("diagnostics")
        self.press("Reset…", window="^Diagnostics$")
        self.button("Reset", timeout=20)  # the question's own button (the window's is "Reset…")
        time.sleep(0.5)
        self.shot("diagnostics-reset")
        self.button("Cancel")
        key("Return")
        wait_for("the reset's question to close", lambda: not self.a11y.exists("Reset", Atspi.Role.PUSH_BUTTON),
                 timeout=20)
        time.sleep(1)
        assert self.s.app_alive(), "Return on the reset's question reset Orvalo"
        self.press("Close", window="^Diagnostics$")
        wait_for("the diagnostics to close", lambda: not any(
            (w.get_name() or "") == "Diagnostics" for w in self.a11y.windows()), timeout=20)
        self.main_window()

    def step_preferences_tabs(self):
        """The preferences from the Settings menu, every tab chosen with the mouse and left as a picture."""
        self.open_preferences()
        for tab in ("General", "Security", "Sync", "Browsers", "Accessibility"):
            click(self.a11y.find(tab, Atspi.Role.PAGE_TAB, window="^Preferences$"))
            time.sleep(0.8)  # the tab's page shows; the tabs tell no selected state to wait for
            self.shot(f"preferences-{tab.lower()}")
        self.close_preferences()

    def close_preferences(self):
        self.press("Close", window="^Preferences$")
        wait_for("the preferences to close", lambda: not any(
            (w.get_name() or "") == "Preferences" for w in self.a11y.windows()), timeout=20)

    def step_backups(self):
        """The backups from the preferences' general tab: the list, a backup opened read-only in a window of its
        own, and the restore's confirmation (naming the backup's date, Cancel its default) cancelled."""
        self.open_preferences()
        click(self.a11y.find("General", Atspi.Role.PAGE_TAB, window="^Preferences$"))
        self.press("Show Backups…", window="^Preferences$")
        self.focus_app_window("^Backups$")
        self.shot("backups")
        rows = self.a11y.find_all(role=Atspi.Role.TABLE_CELL, window="^Backups$")
        if rows:
            click(rows[0])
            date = rows[0].get_name() or ""
            self.press("Restore…", window="^Backups$")
            self.button("Continue", timeout=60)
            time.sleep(0.5)
            self.shot("backups-restore")
            self.text_shown(re.escape(date), timeout=10)
            key("Return")
            wait_for("the restore's question to close", lambda: not self.a11y.exists("Continue", Atspi.Role.PUSH_BUTTON),
                     timeout=20)
            click(rows[0])
            self.press("Open", window="^Backups$")
            self.focus_app_window("^Orvalo Backup$")
            self.unlock(self.field("Master Password", window="^Orvalo Backup$", timeout=60))
            time.sleep(1)
            self.shot("backup-open")
            self.close_window("^Orvalo Backup$")
        else:
            log("no backup in the list yet")
        self.close_window("^Backups$")
        self.close_preferences()
        self.main_window()

    def step_backup_restore(self):
        """The first backup restored over the vault (Continue on the confirmation): the items made since are gone."""
        assert self.record("Walk Plain"), "the walk's late login is there before the restore"
        self.open_preferences()
        click(self.a11y.find("General", Atspi.Role.PAGE_TAB, window="^Preferences$"))
        self.press("Show Backups…", window="^Preferences$")
        self.focus_app_window("^Backups$")
        rows = self.a11y.find_all(role=Atspi.Role.TABLE_CELL, window="^Backups$")
        assert rows, "no backup to restore"
        click(rows[-3] if len(rows) >= 3 else rows[0])  # the oldest: the list shows the newest first
        self.press("Restore…", window="^Backups$")
        self.press("Continue", timeout=60)
        # The restore runs on the shared pool behind whatever else it holds. The oldest backup may hold no item at
        # all (it is made a few seconds after the first unlock), so an empty vault is a restored one too.
        self.wait_records("the vault restored", lambda records: not any(
            r.get("title") == "Walk Plain" for r in records), timeout=120)
        time.sleep(1)
        self.shot("backup-restored")

    def step_standalone_window(self):
        """An item in a window of its own (Item, Open in New Window: Ctrl+O)."""
        self.select_item("Walk Server")
        key("ctrl+o")
        self.focus_app_window("^Walk Server$")
        time.sleep(0.5)
        self.shot("standalone-item")
        self.close_window("^Walk Server$")
        self.main_window()

    def step_windows_dark(self):
        """The same windows on the dark desktop palette (the application readme-shots left running dark)."""
        failures = []
        # A chooser left behind after the GTK window (the light step reports it) is closed as there.
        for step in (Walk.step_diagnostics, Walk.step_preferences_tabs, Walk.step_standalone_window,
                     Walk.step_backups, Walk.step_fill_other_application, Walk.close_left_choosers,
                     Walk.step_browser_pairing,
                     Walk.step_browser_fill_picker, Walk.step_browser_save_login, Walk.step_browser_fill_to):
            try:
                step(self)
            except Exception as error:  # noqa: BLE001 - each window's failure is reported, the others still run
                log(f"{step.__name__} (dark) FAILED: {error}")
                failures.append(f"{step.__name__}: {error}")
                self.recover()
        assert not failures, "; ".join(failures)

    def step_relaunch_after_restore(self):
        """Relaunch on the restore's note, as it asks: Orvalo starts anew by itself (on the palette it had) and
        unlocks the restored vault, now in the sync folder, with every record there."""
        records = self.records()
        self.focus_app_window("^Backups$")  # the note is the backup window's
        self.press("Relaunch", timeout=30)
        self.s.follow_relaunch()
        self.focus_app_window("^Orvalo$")
        self.unlock(self.field("Master Password", window="^Orvalo$", timeout=90))
        assert sorted(json.dumps(r, sort_keys=True) for r in self.records()) == \
            sorted(json.dumps(r, sort_keys=True) for r in records), "the records changed over the relaunch"
        self.main_window()

    def step_sync_to_folder(self):
        """Sync set up in the preferences: the iCloud Drive folder chosen in the folder chooser, then the sync
        service switched to it (asked first): the vault moves into the folder and opens there."""
        folder = os.path.join(self.s.work, "walk-drive")
        os.makedirs(folder, exist_ok=True)
        records = self.records()
        self.open_preferences()
        click(self.a11y.find("Sync", Atspi.Role.PAGE_TAB, window="^Preferences$"))
        self.press("Choose the iCloud Drive folder", window="^Preferences$")
        walkkit.choose_path(self.a11y, folder, "Choose the iCloud Drive folder")
        wait_for("the folder kept", lambda: self.s.stored("ICloudDriveFolder") == folder, timeout=20)
        time.sleep(0.5)
        self.shot("preferences-sync-folder")
        # The service by the keyboard in its popup: None, then the folder's service.
        click(self.a11y.find("None", Atspi.Role.COMBO_BOX, window="^Preferences$"))  # named by its choice
        time.sleep(0.5)  # the popup list has no accessible form to wait for; it takes the keys once mapped
        key("Down", "Return")
        self.text_shown(r"^Are you sure you want to change the sync service\?$", timeout=20)
        self.press("Continue")
        index = wait_for("the vault in the chosen folder", lambda: next(iter(glob.glob(
            os.path.join(folder, "**", "Main.orvalodb", "Index"), recursive=True)), None), timeout=120)
        wait_for("the move to end", lambda: not self.a11y.exists("Moving Data"), timeout=120)
        # The restore's own note may still be up (the restore step leaves it); any other alert is the move's.
        errors = [name for name in (n.get_name() for n in self.a11y.find_all(role=Atspi.Role.ALERT))
                  if name != "Restore Completed"]
        assert not errors, f"the move reported {errors}"
        wait_for("the vault on iCloud Drive", lambda: self.s.stored("SyncChannel") == ICLOUD_DRIVE, timeout=30)
        self.s.synced_vault_folder = os.path.dirname(index)
        # Every item moved along (the move may stamp the records it writes anew, so their names are compared).
        names = sorted((r.get("uuid"), r.get("title")) for r in records)
        self.wait_records("every item in the folder", lambda moved: sorted(
            (r.get("uuid"), r.get("title")) for r in moved) == names, timeout=60)
        self.shot("preferences-sync-moved")
        self.close_preferences()
        self.main_window()

    def change_password_sheet(self):
        """Security, Change Master Password…: the sheet's first field, holding the keyboard."""
        self.open_preferences()
        click(self.a11y.find("Security", Atspi.Role.PAGE_TAB, window="^Preferences$"))
        self.press("Change Master Password…", window="^Preferences$")
        field = self.field("Current master password", timeout=20)
        wait_for("the focus in the current password", lambda: walkkit.has_state(field, Atspi.StateType.FOCUSED),
                 timeout=10)
        return field

    def step_master_password_change(self):
        """The master password changed from the keyboard: the current one, the new one twice (Tab between),
        Return; then the vault on disk opens with the new password and no longer with the old one."""
        self.change_password_sheet()
        type_text(self.password)
        for _ in range(2):
            key("Tab")
            type_text(NEW_PASSWORD)
        self.shot("change-master-password")
        key("Return")
        self.text_shown(r"^The master password has been changed\.$", timeout=90)
        self.press("OK")
        wait_for("the sheet to close", lambda: not self.a11y.exists("Current master password"), timeout=20)
        old, self.password = self.password, NEW_PASSWORD
        self.records()
        try:
            self.s.records(old)
        except WalkFailure:
            pass
        else:
            raise AssertionError("the vault still opens with the old master password")
        self.close_preferences()
        self.main_window()

    def step_relaunch_new_password(self):
        """A relaunch on the light palette: the old master password is refused, the new one unlocks, every
        record is there; the sync tab and the password sheet again, light."""
        records = self.records()
        self.quit_and_relaunch()
        self.state["dark"] = False
        self.unlock_wrong_then_right(wrong=GOOD_PASSWORD)
        assert sorted(json.dumps(r, sort_keys=True) for r in self.records()) == \
            sorted(json.dumps(r, sort_keys=True) for r in records), "the records changed over the relaunch"
        self.open_preferences()
        click(self.a11y.find("Sync", Atspi.Role.PAGE_TAB, window="^Preferences$"))
        assert self.s.stored("SyncChannel") == ICLOUD_DRIVE, self.s.stored("SyncChannel")
        time.sleep(0.5)
        self.shot("preferences-sync-moved")
        self.close_preferences()
        self.change_password_sheet()
        type_text(self.password)
        key("Tab")
        type_text("walk-Light-Horse-44")
        self.shot("change-master-password")
        self.press("Cancel")
        wait_for("the sheet to close", lambda: not self.a11y.exists("Current master password"), timeout=20)
        self.close_preferences()
        self.main_window()

    def step_fill_other_application(self):
        """A small GTK login window of another application (its desktop entry "example.signin.gtk", so its domain
        is gtk.signin.example): the login chooser comes below its focused password field; a click on the login
        fills the user name and the password over AT-SPI, the window keeping the focus; the one-time-code panel
        follows, and its Type puts the code into the field the user came from; the input helper opened from the
        login's pane types the user name into the other window with F1, and Escape there closes it."""
        if not self.record("Walk Sign In"):  # made at the first pass, light; the dark pass finds it there
            self.new_item(0)
            self.fill(("Title", "Walk Sign In"), ("Username", "signer"), ("Password", "walk-Sign-In-7"),
                      ("Domains (Separated by commas)", "signin.example"))
            self.configure_otp()
            self.finish_editing()
            self.wait_record("Walk Sign In", lambda r: r.get("otpURL"))
        other = OtherWindow(self.s, os.path.join(os.path.dirname(__file__), "..", "shell", "gtk_login_window.py"),
                            os.path.join(self.s.work, "example.signin.gtk.desktop"))
        try:
            window = wait_for("the GTK window", lambda: other.values.get("window"), timeout=30)
            walkkit.xdo("windowactivate", "--sync", window)
            row = wait_for("the login in the chooser", lambda: next(iter(
                n for panel in self.a11y.windows() if panel.get_name() != "Orvalo"
                for n in self.a11y.find_all(re.compile(r"^Walk Sign In\b"), root=panel)), None), timeout=30)
            time.sleep(0.5)
            self.shot("fill-chooser")
            focus = walkkit.xdo("getwindowfocus").strip()
            # The pointer over the row first: the click chooses the row the pointer highlights (selects), so the
            # walk waits for the highlight, moving the pointer a little as a user's hand does.
            x, y = walkkit.centre(row)
            moves = iter(range(1000))
            wait_for("the row highlighted under the pointer", lambda: (
                walkkit.hover_at(x + next(moves) % 2 * 2, y), time.sleep(0.1),
                walkkit.has_state(row, Atspi.StateType.SELECTED))[-1], timeout=20)
            walkkit.xdo("click", 1)
            wait_for("the user name and the password filled", lambda: (other.values.get("user"), other.values.get(
                "password")) == ("signer", "walk-Sign-In-7"), timeout=30)
            assert walkkit.xdo("getwindowfocus").strip() == focus, "the login window lost the focus"
            type_button = self.button("Type", window="^One-Time Password$", timeout=30)
            time.sleep(0.5)
            self.shot("otp-panel")
            click(type_button)
            codes = totp_codes()
            # Typed where the field's cursor is (the fill leaves it at the start).
            wait_for("the code typed into the password field", lambda: any(
                code in (other.values.get("password") or "") for code in codes), timeout=30)
            if self.a11y.exists("Close", Atspi.Role.PUSH_BUTTON, window="^One-Time Password$"):
                self.press("Close", window="^One-Time Password$")
            # The input helper from the login's pane; F1 in the other window types the user name there.
            self.select_item("Walk Sign In")
            self.press("Input Helper", window="^Orvalo$")
            self.a11y.find(window="^Input Helper$", timeout=30)
            walkkit.xdo("windowactivate", "--sync", window)
            key("shift+Tab", "BackSpace")  # the user-name field, emptied
            wait_for("the user name emptied", lambda: other.values.get("user") == "", timeout=10)
            time.sleep(0.3)
            self.shot("input-helper")
            walkkit.xdo("key", "F1")
            wait_for("the user name typed by the input helper", lambda: other.values.get("user") == "signer",
                     timeout=30)
            key("Escape")
            wait_for("Escape to close the input helper", lambda: not self.a11y.exists(window="^Input Helper$"),
                     timeout=20)
        finally:
            other.close()
        # The helper closed the main window as it gave the keyboard back to the other application.
        self.show_main_window_again()

    def show_main_window_again(self):
        """After Orvalo gave the front back to another application (its main window closed): without a status
        icon, a second start shows the window again."""
        subprocess.run([self.s.orvalo], env=self.s.env, cwd=self.s.work, capture_output=True, timeout=60)
        self.main_window()

    def left_choosers(self):
        """The login choosers still showing: windows titled like the fill picker, without its Generate button."""
        return [w for w in self.a11y.windows() if (w.get_name() or "") == "Choose a Login"
                and not self.a11y.exists("Generate", Atspi.Role.PUSH_BUTTON, root=w)]

    def close_left_choosers(self):
        """Closes each login chooser left behind by its close button, as a user would; how many there were. A
        chooser whose program has just ended is given a few seconds to go by itself."""
        deadline = time.monotonic() + 10
        while (left := self.left_choosers()) and time.monotonic() < deadline:
            time.sleep(0.2)
        for chooser in left:
            click(self.a11y.find(role=Atspi.Role.PUSH_BUTTON, root=chooser))
        wait_for("the left choosers closed", lambda: not self.left_choosers(), timeout=20)
        self.main_window()
        return len(left)

    def step_chooser_gone_with_window(self):
        """The login chooser went with the window it was offered for (one left behind is closed, so that the
        steps after this one see the screen as it should be)."""
        left = self.close_left_choosers()
        assert not left, f"{left} login chooser(s) left on screen after the other window closed"

    def bridge(self):
        """The project's own extension client (it speaks only the wire format)."""
        if "bridge" not in self.state:
            self.state["bridge"] = BridgeClient(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                             "autofill", "bridge_client.py"))
        return self.state["bridge"]

    def step_browser_pairing(self):
        """A browser's extension, connected to the application's bridge as "Chrome", asks to pair: the code
        sheet comes above the main window with the keyboard in its field; the six digits the extension shows,
        typed there, pair it (the extension reads its own id back under the key the code masked)."""
        client = self.bridge()
        out = walkkit.run(["ss", "-ltnpH"])
        ports = [int(m.group(1)) for line in out.splitlines() if f"pid={self.s.app.pid}," in line
                 for m in [re.search(r"127\.0\.0\.1:(\d+)", line)] if m]
        assert ports, f"the bridge listens on no port: {out}"
        # A new extension at each pass (light, dark): a paired one is not asked again.
        self.state["bridge_pass"] = self.state.get("bridge_pass", 0) + 1
        conn, client_id = f"c{self.state['bridge_pass']}", f"walk-ext-{self.state['bridge_pass']}"
        opened = client.call(op="connect", conn=conn, port=ports[0],
                             path=f"/v1?clientId={client_id}&clientName=chrome")
        assert opened.get("ok"), opened
        received = base64.b64encode(os.urandom(32)).decode()
        client.call(op="send", conn=conn, text=json.dumps({"type": "challenge", "encryptedKey": received,
                                                           "clientName": "Chrome"}))
        self.focus_app_window("^Orvalo$")
        self.text_shown(r"^Pair New Chrome Extension$", timeout=30)
        time.sleep(0.5)
        self.shot("pairing-sheet")
        type_text("314159")
        result = client.call(op="recvEnvelope", conn=conn, key=received, timeout=30)
        assert result.get("type") == "challengeResult", result
        key_ = client.call(op="mask", key=received, code="314159")["key"]
        proof = client.call(op="unseal", key=key_, data=result["message"]["cipherText"])
        assert proof.get("text") == client_id, proof
        client.call(op="send", conn=conn, text='{"type":"register"}')
        self.state["bridge_conn"], self.state["bridge_key"] = conn, key_

    def step_browser_fill_picker(self):
        """The extension's toolbar button on a page of signin.example: the fill picker lists the walk's login for
        it; Return fills the page with the first login (the extension gets its user name and password), and the
        one-time-code panel follows."""
        client, conn, key_ = self.bridge(), self.state["bridge_conn"], self.state["bridge_key"]
        client.call(op="sendEnvelope", conn=conn, type="requestLoginDetail", key=key_,
                    payload={"tabId": 3, "pageURL": "https://signin.example/login", "reason": "toolbar"})
        self.focus_app_window("^Choose a Login$")
        self.a11y.find(re.compile(r"^Walk Sign In\b"), window="^Choose a Login$", timeout=30)
        time.sleep(0.5)
        self.shot("fill-picker")
        key("Return")
        fill = client.call(op="recvEnvelope", conn=conn, key=key_, timeout=30)
        assert fill.get("type") == "requestLoginDetailResult", fill
        assert (fill["payload"].get("username"), fill["payload"].get("password")) == ("signer", "walk-Sign-In-7"), fill
        # Its own controls (the login chooser of other applications has the same title).
        wait_for("the picker to close", lambda: not self.a11y.exists("Generate", Atspi.Role.PUSH_BUTTON,
                                                                     window="^Choose a Login$"), timeout=20)
        # The login has a one-time password: its panel follows the fill.
        self.press("Close", window="^One-Time Password$", timeout=30)
        self.main_window()

    def set_wake_shortcut(self):
        """The global shortcut chosen in the preferences' general tab: its field clicked, the keys pressed there."""
        typed, kept = WAKE_SHORTCUT
        if self.s.stored("GlobalShortcut", suite="app.orvalo.Orvalo") == kept:
            return
        self.open_preferences()
        click(self.a11y.find("General", Atspi.Role.PAGE_TAB, window="^Preferences$"))
        time.sleep(0.5)
        click(self.a11y.find("Global shortcut", window="^Preferences$"))
        time.sleep(0.3)
        key(typed)
        wait_for("the shortcut kept", lambda: self.s.stored("GlobalShortcut", suite="app.orvalo.Orvalo") == kept,
                 timeout=20)
        self.close_preferences()

    def step_browser_fill_to(self):
        """"Fill to" from the login pane. A browser window in front (the GTK window, run by the same program as the
        extension client, so taken for the browser of the paired extension); the global shortcut typed there wakes
        Orvalo, which asks the extension for its page and searches for its site; the login's pane offers "Fill to"
        that browser, and a click there fills the page (the extension gets the user name and password) and brings
        the browser back to the front, the one-time-code panel following."""
        client, conn, key_ = self.bridge(), self.state["bridge_conn"], self.state["bridge_key"]
        self.set_wake_shortcut()
        browser = OtherWindow(self.s, os.path.join(os.path.dirname(__file__), "..", "shell", "gtk_login_window.py"))
        try:
            window = wait_for("the browser window", lambda: browser.values.get("window"), timeout=30)
            walkkit.xdo("windowactivate", "--sync", window)
            wait_for("the browser in front", lambda: walkkit.xdo("getactivewindow").strip() == window, timeout=10)
            key(WAKE_SHORTCUT[0])
            question = client.call(op="recvEnvelope", conn=conn, key=key_, timeout=30)
            assert question.get("type") == "getCurrentURL", question
            client.call(op="sendEnvelope", conn=conn, type="getCurrentURLResult", key=key_,
                        payload={"url": "https://signin.example/login", "tabId": 7})
            self.focus_app_window("^Orvalo$")
            fill_to = self.a11y.find(re.compile(r"^Fill to "), Atspi.Role.PUSH_BUTTON, window="^Orvalo$", timeout=30)
            self.a11y.find(re.compile(r"^Walk Sign In\b"), Atspi.Role.LIST_ITEM, window="^Orvalo$")
            time.sleep(0.5)
            self.shot("fill-to")
            click(fill_to)
            fill = client.call(op="recvEnvelope", conn=conn, key=key_, timeout=30)
            assert fill.get("type") == "requestLoginDetailResult", fill
            page = fill["payload"]
            assert (page.get("username"), page.get("password"), page.get("pageURL")) == (
                "signer", "walk-Sign-In-7", "https://signin.example/login"), page
            wait_for("the browser in front again", lambda: walkkit.xdo("getactivewindow").strip() == window,
                     timeout=20)
            # The login has a one-time password: its panel follows the fill.
            self.press("Close", window="^One-Time Password$", timeout=30)
        finally:
            browser.close()
        # The fill gave the front back to the browser, the main window closing.
        self.show_main_window_again()

    def step_browser_save_login(self):
        """A sign-in on a page with no login yet: the extension hands the user name and password over, the
        save-login prompt shows them; Save Login keeps a login for the page's site."""
        client, conn, key_ = self.bridge(), self.state["bridge_conn"], self.state["bridge_key"]
        shopper = f"shopper{self.state['bridge_pass']}"  # a new one at each pass, so the prompt offers a new login
        client.call(op="sendEnvelope", conn=conn, type="storeLoginDetail", key=key_,
                    payload={"pageURL": "https://shop.example.org/signin", "frameURLs": [], "username": shopper,
                             "password": "walk-Shop-5"})
        self.focus_app_window("^Save Login$")
        save = self.button("Save Login", window="^Save Login$", timeout=30)
        time.sleep(0.5)
        self.shot("save-login")
        click(save)
        saved = self.wait_records("the saved login", lambda records: any(
            r.get("username") == shopper and r.get("password") == "walk-Shop-5" for r in records), timeout=30)
        shop = next(r for r in saved if r.get("username") == shopper)
        assert shop.get("domains") == ["example.org"], shop  # the page's registrable domain
        self.main_window()

STEPS = [
    ("wizard", Walk.step_wizard),
    ("wizard-csv-button", Walk.step_wizard_csv_button),
    ("wizard-import-return", Walk.step_wizard_import_return),
    ("wizard-done", Walk.step_wizard_done),
    ("login", Walk.step_login),
    ("note", Walk.step_note),
    ("server", Walk.step_server),
    ("bad-domain-and-discard", Walk.step_bad_domain_and_discard),
    ("card", Walk.step_card),
    ("card-by-keyboard", Walk.step_card_by_keyboard),
    ("search", Walk.step_search),
    ("hover-buttons", Walk.step_hover_buttons),
    ("copy-by-menu", Walk.step_copy_by_menu),
    ("high-item", Walk.step_high_item),
    ("archive-only-of-category", Walk.step_archive_only_of_category),
    ("favorite-archive-delete", Walk.step_favorite_archive_delete),
    ("lock-by-menu", Walk.step_lock_by_menu),
    ("frame-after-unlock", Walk.step_frame_after_unlock),
    ("maximized-over-lock", Walk.step_maximized_over_lock),
    ("lock-by-shortcut", Walk.step_lock_by_shortcut),
    ("relaunch", Walk.step_relaunch),
    ("frame-after-relaunch", Walk.step_frame_after_relaunch),
    ("maximized-over-relaunch", Walk.step_maximized_over_relaunch),
    ("csv-import", Walk.step_csv_import),
    ("exports", Walk.step_exports),
    ("editor-fits-smallest-window", Walk.step_editor_fits_smallest_window),
    ("login-without-domains", Walk.step_login_without_domains),
    ("ssh-high-sign", Walk.step_ssh_high_sign),
    ("diagnostics", Walk.step_diagnostics),
    ("preferences-tabs", Walk.step_preferences_tabs),
    ("backups", Walk.step_backups),
    ("standalone-window", Walk.step_standalone_window),
    ("fill-other-application", Walk.step_fill_other_application),
    ("chooser-gone-with-window", Walk.step_chooser_gone_with_window),
    ("browser-pairing", Walk.step_browser_pairing),
    ("browser-fill-picker", Walk.step_browser_fill_picker),
    ("browser-save-login", Walk.step_browser_save_login),
    ("browser-fill-to", Walk.step_browser_fill_to),
    ("readme-shots", Walk.step_readme_shots),
    ("windows-dark", Walk.step_windows_dark),
    ("backup-restore", Walk.step_backup_restore),
    # Dark still (the palette of readme-shots' relaunch, which the restore's own relaunch keeps), then a relaunch
    # back to light.
    ("sync-to-folder", Walk.step_sync_to_folder),
    ("relaunch-after-restore", Walk.step_relaunch_after_restore),
    ("master-password-change", Walk.step_master_password_change),
    ("relaunch-new-password", Walk.step_relaunch_new_password),
]


class OtherWindow:
    """Another application's window (a small GTK program) started in the walk's session; it reports on standard
    output each change as name=value, read here as they come."""

    def __init__(self, session, program, desktop_file=None):
        import threading
        env = dict(session.env)
        if desktop_file:
            env["GIO_LAUNCHED_DESKTOP_FILE"] = desktop_file
        self.process = subprocess.Popen(["/usr/bin/python3", program], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.values = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            name, _, value = line.rstrip("\n").partition("=")
            self.values[name] = value

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()


class BridgeClient:
    """tests/autofill/bridge_client.py, an extension client that speaks only the wire format: one JSON command
    a line in, one JSON answer a line out."""

    def __init__(self, program):
        self.process = subprocess.Popen(["/usr/bin/python3", program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def call(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise WalkFailure(f"the bridge client ended at {command.get('op')}")
        return json.loads(line)


def check_qt_warnings(session):
    """The application's lines that match a Qt warning, each with the fault it awaits (or None)."""
    found = []
    for path in session.app_logs:
        if not os.path.exists(path):  # removed meanwhile: reported, the others still read
            log(f"the application's output is gone: {path}")
            continue
        with open(path, errors="replace") as f:
            for line in f:
                for pattern, fault in QT_WARNINGS:
                    if pattern.search(line):
                        found.append((f"{os.path.basename(path)}: {line.rstrip()}", fault))
                        break
    return found


class Tee:
    """The results go to the output and to walk-results.txt beside the screenshots."""

    def __init__(self, *files):
        self.files = files

    def write(self, text):
        for f in self.files:
            f.write(text)

    def flush(self):
        for f in self.files:
            f.flush()


def main():
    started = time.monotonic()
    session = walkkit.start_session()
    walk = Walk(session)
    results = []
    try:
        session.start_desktop()
        for name, step in STEPS:
            log(f"---- {name}")
            t0 = time.monotonic()
            try:
                step(walk)
                outcome = "passed"
            except Exception as error:  # noqa: BLE001 - every failure is reported with its step
                outcome = "failed"
                log(f"{name} FAILED: {error}")
                traceback.print_exc()
                if session.app_alive() is False and session.app is not None:
                    log("orvalo is not running; its log:\n" + session.app_log()[-4000:])
            session.shot(name)
            if outcome == "failed" and session.app_alive():
                walk.recover()
            results.append((name, outcome, time.monotonic() - t0))
            # WALK_ALL=1 goes on after a failure, to see every step's outcome in one run.
            if outcome == "failed" and name not in AWAITING_FAULT and not os.environ.get("WALK_ALL"):
                break
            # WALK_UNTIL=<step> ends the walk after that step (a shorter run while looking at one step).
            if name == os.environ.get("WALK_UNTIL"):
                break
    finally:
        warnings = walkkit.end_session(session, check_qt_warnings)

    failed = False
    report = open(os.path.join(session.out, "walk-results.txt"), "w")
    sys.stdout = Tee(sys.stdout, report)
    print("\nstep results:")
    for name, outcome, seconds in results:
        fault = AWAITING_FAULT.get(name)
        if outcome == "failed" and fault:
            note = f"awaits fault {fault}"
        elif outcome == "passed" and fault:
            note = f"PASSES: remove it from AWAITING_FAULT (fault {fault})"
        else:
            note = ""
            failed |= outcome == "failed"
        print(f"  {name:28} {outcome:7} {seconds:6.1f} s  {note}")
    for name, _ in STEPS[len(results):]:
        print(f"  {name:28} not run")
        failed |= not os.environ.get("WALK_UNTIL")
    if warnings:
        print("Qt warnings in the application's output:")
        for line, fault in warnings:
            print("  " + line + (f"  (awaits fault {fault})" if fault else ""))
            failed |= fault is None
    print(f"walk took {time.monotonic() - started:.0f} s; screenshots in {session.out}")
    return 1 if failed else 0


if __name__ == "__main__":
    walkkit.exit_with(main)
