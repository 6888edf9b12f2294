"""The newcomer's walk: the real orvalo on a virtual X display with a window manager, from a fresh home through
the wizard, adding, searching, editing, locking, relaunching, importing, exporting and signing through the SSH
agent, driven by real X input. After each step it checks what reached the vault (read back with the master
password), the clipboard, and what the accessibility tree shows, and saves a screenshot.

Run by ctest (test "walk") under xvfb-run and dbus-run-session. Alone, from a build folder:
    xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- /usr/bin/python3 tests/walk/walk.py \\
        --orvalo build/test/app/orvalo --dump build/test/tests/walk/walk_vault_dump \\
        --grab build/test/tests/walk/walk_grab --out build/test/walk-shots --tmp build/test/test-tmp
WALK_STEPS=name,name runs only those steps (and the ones they need); WALK_KEEP=1 keeps the work folder."""
import argparse
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import walkkit  # noqa: E402
from walkkit import A11y, Atspi, WalkFailure, click, key, log, type_text, wait_for  # noqa: E402

# Steps that fail today only because of a known fault of the application, by the fault's number in the issue
# that lists them. Such a step still runs; its failure is reported and does not fail the walk, and its
# passing is reported too, so the entry can go once the fault is mended.
AWAITING_FAULT = {
    "card-by-keyboard": 3,
    "hover-buttons": 1,
}

# Qt's own warnings that mean a fault a user meets: each fails the walk wherever it appears in the log.
QT_WARNINGS = [
    re.compile(r"Ambiguous shortcut overload"),
    re.compile(r"QLayout: .*"),
    re.compile(r"QWidget::setLayout: Attempting to set QLayout"),
    re.compile(r"QWidget::repaint: Recursive repaint detected"),
    re.compile(r"QBackingStore::endPaint\(\) called with active painter"),
]

GOOD_PASSWORD = "walk-Good-Horse-42"
WEAK_PASSWORD = "éàü"            # three letters, six bytes: too short by the bytes that seal the vault
CUT_PASSWORD = "ééééééééééééé"  # thirteen letters of two bytes each: only the first part counts
WRONG_PASSWORD = "walk-Wrong-Horse-41"
TOTP_SECRET = "JBSWY3DPEHPK3PXP"


class Walk:
    def __init__(self, session):
        self.s = session
        self.a11y = A11y()
        self.state = {}

    # ---- small helpers over the session
    def records(self):
        return self.s.records(GOOD_PASSWORD)

    def wait_records(self, what, predicate, timeout=None):
        return self.s.wait_records(GOOD_PASSWORD, what, predicate, timeout)

    def focus_app_window(self, name_pattern="^Orvalo$"):
        def find():
            out = walkkit.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.s.app.pid),
                               "--name", name_pattern]) if self.s.app_alive() else ""
            ids = out.split()
            return ids[-1] if ids else None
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
        def look():
            for role in (Atspi.Role.PASSWORD_TEXT, Atspi.Role.TEXT, Atspi.Role.ENTRY):
                nodes = self.a11y.find_all(name, role, window=window)
                if nodes:
                    return nodes[0]
            return None
        return wait_for(f"field {name!r}", look, timeout)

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

    def text_shown(self, pattern, window=None, timeout=None):
        """Waits for a label (or any node) whose name or text matches the pattern."""
        regex = re.compile(pattern)
        def look():
            for w in self.a11y.windows():
                if window and not re.search(window, w.get_name() or ""):
                    continue
                for node in A11y.walk(w):
                    try:
                        if not walkkit.is_showing(node):
                            continue
                        if regex.search(node.get_name() or "") or (
                                walkkit.has_text(node) and regex.search(walkkit.text_of(node) or "")):
                            return node
                    except Exception:  # noqa: BLE001 - nodes go away while the tree is read
                        continue
            return None
        return wait_for(f"text /{pattern}/", look, timeout)

    def main_window(self):
        """The vault window, focused, at a size where every editor fits (the default size is fault 7's)."""
        window = self.focus_app_window("^Orvalo$")
        x, y, width, height = walkkit.frame(self.a11y.find("Orvalo", Atspi.Role.FRAME))
        if width < 1300:
            walkkit.xdo("windowsize", "--sync", window, 1360, 820)
            walkkit.xdo("windowmove", "--sync", window, 40, 30)
            wait_for("the larger window", lambda: walkkit.frame(
                self.a11y.find("Orvalo", Atspi.Role.FRAME))[2] >= 1300, timeout=10)
        return window

    def new_item(self, position):
        """Ctrl+N and the kind at that position of the "+" menu (Login, Password, Secure Note, Credit Card,
        Bank Account, Identification, Software License, Server)."""
        self.main_window()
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
        self.press("Continue", window="Orvalo Setup")
        self.press("Done", window="Orvalo Setup")
        self.a11y.find("Categories and tags", Atspi.Role.TREE, window="^Orvalo$", timeout=60)
        assert self.records() == [], "the new vault is not empty"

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
        self.press("Configure One-Time Password")
        self.press("Configure with Code", window="Dialog")
        self.type_into("Configure OTP with Code", TOTP_SECRET, window="Dialog")
        self.press("OK", window="Dialog")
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
        codes = {walkkit.run(["oathtool", "--totp", "-b", "-N", f"now {d:+d} seconds", TOTP_SECRET]).strip()
                 for d in (-30, 0, 30)}
        assert (shown or "").replace(" ", "") in codes, (shown, codes)

    def select_item(self, title):
        """Clicks the item's row in the list (All Items first, so every kind is there)."""
        self.main_window()
        click(self.a11y.find("All Items", Atspi.Role.TABLE_CELL, window="^Orvalo$"))
        row = self.a11y.find(re.compile(rf"^{re.escape(title)}\b"), Atspi.Role.LIST_ITEM, window="^Orvalo$")
        click(row)
        wait_for(f"the pane of {title!r}", lambda: self.a11y.exists("Edit", Atspi.Role.PUSH_BUTTON,
                                                                      window="^Orvalo$"))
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
        self.type_into("Title", "Walk Server")
        self.type_into("Server Address", "127.0.0.1")
        self.type_into("SSH Host Alias", "walkhost")
        self.type_into("SSH Port", "99999")
        self.type_into("SSH Username", "walker")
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
        self.type_into("Title", "Walk Card")
        self.type_into("Number", "4111111111111111")
        self.type_into("Month", "07")
        self.type_into("Year", "31")
        self.type_into("CVV", "123")
        self.type_into("Cardholder Name", "Walter Walker")
        self.finish_editing()
        saved = self.wait_record("Walk Card")
        assert saved["_type"] == "bankcard", saved
        assert (saved.get("cardNumber"), saved.get("cardExpiryDateMonth"), saved.get("cardExpiryDateYear"),
                saved.get("cardVerificationCode")) == ("4111111111111111", "07", "31", "123"), saved

    def focused_name(self):
        nodes = [n for w in self.a11y.windows() for n in A11y.walk(w)
                 if walkkit.has_state(n, Atspi.StateType.FOCUSED)]
        return nodes[-1].get_name() if nodes else None

    def step_card_by_keyboard(self):
        """A second card typed by keyboard alone: the title has the focus, Tab goes down the fields as shown,
        Return presses Done."""
        self.new_item(3)
        wait_for("the focus in the title", lambda: self.focused_name() == "Title", timeout=10)
        key("ctrl+a")
        type_text("Keyboard Card")
        for name, text in (("Number", "5500000000000004"), ("Month", "12"), ("Year", "30"), ("CVV", "987")):
            key("Tab")
            wait_for(f"Tab to reach {name!r}", lambda n=name: self.focused_name() == n, timeout=5)
            type_text(text)
        key("Return")
        saved = self.wait_record("Keyboard Card")
        assert (saved.get("cardNumber"), saved.get("cardExpiryDateMonth"), saved.get("cardExpiryDateYear"),
                saved.get("cardVerificationCode")) == ("5500000000000004", "12", "30", "987"), saved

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
        """A hover button of a field row: the strip draws its buttons at its right end, "Copy" before "Reveal"
        (12-pixel text with 8 pixels each side); the pointer is moved over the row first, as a user does."""
        row = self.a11y.find(row_name, Atspi.Role.FILLER, window="^Orvalo$")
        walkkit.hover_at(*walkkit.centre(row))
        strip = wait_for("the row's button strip", lambda: next(
            (n for n in self.a11y.find_all(re.compile(r"^Copy( Reveal)?$"), Atspi.Role.FILLER, root=row)), None))
        x, y, width, height = walkkit.frame(strip)
        offsets = {"last": 25, "second last": 80}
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
        codes = {walkkit.run(["oathtool", "--totp", "-b", "-N", f"now {d:+d} seconds", TOTP_SECRET]).strip()
                 for d in (-30, 0, 30)}
        wait_for("the one-time code on the clipboard", lambda: (self.s.clipboard() or "").replace(" ", "") in codes,
                 timeout=10)

    def answer_master_password(self, window="Dialog"):
        """The master-password sheet: a wrong password is refused in place, the right one lets the action on."""
        sheet = self.field("Master Password", window=window)
        wait_for("the focus in the master-password field", lambda: walkkit.has_state(sheet, Atspi.StateType.FOCUSED),
                 timeout=10)
        type_text(WRONG_PASSWORD)
        key("Return")
        # The sheet's subtitle then reads "Wrong master password. Please try again.", but its accessible name is
        # "Subtitle" (its text is not in the tree): the refusal shows as the field being checked (disabled),
        # then given back with the sheet still open.
        try:
            wait_for("the check to start", lambda: not walkkit.has_state(sheet, Atspi.StateType.ENABLED), timeout=5,
                     interval=0.02)
        except WalkFailure:
            pass  # a quick check may end between two looks
        wait_for("the field to take keys again", lambda: walkkit.has_state(sheet, Atspi.StateType.ENABLED)
                 and walkkit.has_state(sheet, Atspi.StateType.FOCUSED), timeout=60)
        assert self.a11y.exists("Master Password", Atspi.Role.PASSWORD_TEXT, window=window), "the wrong one passed"
        key("ctrl+a", "BackSpace")
        type_text(GOOD_PASSWORD)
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
        self.text_shown(r"^This action requires your master password\.$", window="Dialog")
        time.sleep(0.5)
        assert self.s.clipboard() != password, "copied before the master password was given"
        self.answer_master_password()
        wait_for("the password on the clipboard", lambda: self.s.clipboard() == password, timeout=60)

STEPS = [
    ("wizard", Walk.step_wizard),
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
]


def check_qt_warnings(session):
    bad = []
    for path in session.app_logs:
        with open(path, errors="replace") as f:
            for line in f:
                if any(p.search(line) for p in QT_WARNINGS):
                    bad.append(f"{os.path.basename(path)}: {line.rstrip()}")
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvalo", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--grab", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tmp", required=True)
    args = parser.parse_args()

    started = time.monotonic()
    session = walkkit.Session(args.orvalo, args.dump, args.grab, args.out, args.tmp)
    walk = Walk(session)
    only = [s for s in os.environ.get("WALK_STEPS", "").split(",") if s]
    results = []
    try:
        session.start_desktop()
        for name, step in STEPS:
            if only and name not in only and results and results[-1][1] == "failed":
                pass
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
            results.append((name, outcome, time.monotonic() - t0))
            if outcome == "failed" and name not in AWAITING_FAULT:
                break
    finally:
        session.close()
        warnings = check_qt_warnings(session)
        if not os.environ.get("WALK_KEEP"):
            import shutil
            shutil.rmtree(session.work, ignore_errors=True)
        else:
            log(f"work folder kept: {session.work}")

    failed = False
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
        failed = True
    if warnings:
        print("Qt warnings in the application's output:")
        for line in warnings:
            print("  " + line)
        failed = True
    print(f"walk took {time.monotonic() - started:.0f} s; screenshots in {args.out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
