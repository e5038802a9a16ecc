"""Plant exchange files in the real window: export two of three plants in one
profile, import the file into an empty profile, then import it again with
replace, keep and skip, and check the list shown and list_plants.

The native file dialogs are answered by typing a path into them; one import
arrives by a second start of the program instead ("open-import").
The steps build on each other and run in their order (test_1 … test_4).
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from program_window import PROGRAM, ProgramWindow, any_wg_config, require_program
from vantiro_e2e import Desktop, Session, skip_unless_available, wait_for

FILE_PASSWORD = "Tauern-2026!"
OPEN_TITLE = "Konfiguration importieren"
SAVE_TITLE = "Konfiguration exportieren"


class Profile:
    """One user's program on its own desktop."""

    def __init__(self):
        self.desktop = Desktop().__enter__()
        try:
            self.session = Session(self.desktop, PROGRAM).__enter__()
            self.w = ProgramWindow(self.desktop, self.session)
            self.w.wait_started()
        except BaseException:
            self.close()
            raise

    def close(self):
        if getattr(self, "session", None):
            self.session.__exit__(None, None, None)
        self.desktop.__exit__(None, None, None)


class TransferWindow(ProgramWindow):
    """The export and import dialogs."""

    def answer_file_dialog(self, title, before, path):
        dialog = self.desktop.new_window(before, title)
        # The chooser reads its folder once it is shown; keys typed before that get lost.
        self.desktop.keys(dialog)
        time.sleep(0.7)
        # The save dialog's name field takes a whole path typed over the proposed name; the open
        # dialog takes it in its location field (Ctrl+L), which must exist before typing starts,
        # or the keys right after the "/" that would open it get lost.
        if title == OPEN_TITLE:
            self.desktop.keys(dialog, "ctrl+l")
            time.sleep(0.3)
        self.desktop.keys(dialog, "ctrl+a")
        self.desktop.type_text(dialog, path)
        # The location field completes file names as they are typed and eats a Return that comes
        # while it is busy: one more Return, after a pause, when the first one was lost.
        def closed():
            return dialog not in self.desktop.windows(title)
        time.sleep(0.5)
        self.desktop.keys(dialog, "Return")
        try:
            wait_for(closed, timeout=3, what="the file dialog to close")
        except AssertionError:
            try:
                self.desktop.keys(dialog, "Return")
            except (subprocess.CalledProcessError, AssertionError):
                pass  # it closed after all
        try:
            wait_for(closed, what="the file dialog to close")
        except AssertionError:
            self.desktop.screen_shot("file-dialog-stuck.png")
            raise

    def export_entries(self):
        return self.s.script("return [...document.querySelectorAll('#export-list li')].map(li => ["
                             "li.querySelector('.pl-name').textContent, li.querySelector('.pl-sub').textContent,"
                             "li.querySelector('input').checked])")

    def import_entries(self):
        """Each entry as [name, sub line, ticked, disabled, tag or None, choice or None]."""
        return self.s.script(
            "return [...document.querySelectorAll('#import-list li')].map(li => {"
            "const tag = li.querySelector('.tag'), sel = li.querySelector('select'), box = li.querySelector('input');"
            "return [li.querySelector('.pl-name').textContent, li.querySelector('.pl-sub').textContent,"
            "box.checked, box.disabled, tag ? tag.textContent : null, sel ? sel.value : null]; })")

    def choose(self, row, action):
        """Picks an action in the choice of an import entry, as a user does in the drop-down."""
        self.click_css("#import-list li:nth-child(%d) select option[value=%s]" % (row + 1, action))

    def toggle(self, row):
        self.click_css("#import-list li:nth-child(%d) input[type=checkbox]" % (row + 1))

    def open_import_by_button(self, path):
        before = self.desktop.windows(OPEN_TITLE)
        self.click_id("btn-import")
        self.answer_file_dialog(OPEN_TITLE, before, path)
        self.wait_dialog("dlg-import")

    def enter_import_password(self, password):
        self.fill("import-form", "pw", password)
        self.submit("import-form")
        # The button is disabled from the submit until import_open has answered.
        wait_for(lambda: self.s.script("return !document.getElementById('import-ok').disabled"),
                 what="the file to open")

    def apply_import(self):
        """Submits the choice; returns once the dialog has closed or shows a new error."""
        shown = None if self.is_hidden("import-error") else self.text_of("import-error")
        self.submit("import-form")
        wait_for(lambda: not self.dialog_open("dlg-import")
                 or (not self.is_hidden("import-error") and self.text_of("import-error") != shown),
                 what="the import to apply")

    def banner(self):
        """The banner's text and whether it is a notice (green), or None when hidden."""
        if self.is_hidden("error"):
            return None
        ok = self.s.script("return document.getElementById('error').classList.contains('ok')")
        return self.text_of("error-text"), ok


@skip_unless_available
class ExchangeFileTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        require_program()
        cls.folder = tempfile.mkdtemp(prefix="vtr-e2e-exchange-")
        cls.path = os.path.join(cls.folder, "Weitergabe Süd.vantiro")
        cls.sender = cls.receiver = None
        try:
            cls.sender = Profile()
            cls.receiver = Profile()
        except BaseException:
            if cls.sender:
                cls.sender.close()
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise
        cls.a = TransferWindow(cls.sender.desktop, cls.sender.session)
        cls.b = TransferWindow(cls.receiver.desktop, cls.receiver.session)

    @classmethod
    def tearDownClass(cls):
        cls.receiver.close()
        cls.sender.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_1_export_two_of_three_plants(self):
        a = self.a
        alpha_config = any_wg_config()
        a.create_plant("Alpha", alpha_config, "10.8.0.11", 5901, vnc_name="Leitstand", vnc_password="alpha-vnc",
                       visus=[("Wehranlage", "10.8.0.12", 5900)])
        a.create_plant("Beta", any_wg_config(), "10.8.0.21")
        a.create_plant("Gamma", any_wg_config(), "10.8.0.31")

        a.click_id("btn-export")
        a.wait_dialog("dlg-export")
        self.assertEqual(a.export_entries(), [
            ["Alpha", "VNC 10.8.0.11:5901 · +1 Visualisierung", True],
            ["Beta", "VNC 10.8.0.21:5900", True],
            ["Gamma", "VNC 10.8.0.31:5900", True],
        ])
        # A click on the name toggles the entry.
        a.click_css("#export-list li:nth-child(3) .pl-name")
        self.assertEqual([e[2] for e in a.export_entries()], [True, True, False])
        a.click_css("#export-form [name=withPw]")
        a.fill("export-form", "pw", FILE_PASSWORD)
        a.fill("export-form", "pw2", FILE_PASSWORD + "x")
        a.submit("export-form")
        wait_for(lambda: not a.is_hidden("export-error"), what="the repetition check")
        self.assertEqual(a.text_of("export-error"), "Die beiden Passwörter stimmen nicht überein.")

        a.fill("export-form", "pw2", FILE_PASSWORD)
        before = a.desktop.windows(SAVE_TITLE)
        a.submit("export-form")
        a.answer_file_dialog(SAVE_TITLE, before, self.path)
        a.wait_dialog("dlg-export", False)
        self.assertEqual(a.banner(), ("2 Kraftwerke exportiert: %s\nDas Passwort bitte getrennt von der Datei "
                                      "weitergeben." % self.path, True))
        with open(self.path, "rb") as f:
            content = f.read()
        private_key = alpha_config.split("PrivateKey = ")[1].split("\n")[0]
        for secret in (b"alpha-vnc", private_key.encode(), b"Wehranlage"):
            self.assertNotIn(secret, content, "the file carries its plants encrypted")
        a.screenshot("transfer-exported.png")

    def test_2_import_into_an_empty_profile(self):
        b = self.b
        self.assertEqual(b.plants(), [])
        b.open_import_by_button(self.path)
        self.assertEqual(b.text_of("import-file"), os.path.basename(self.path))
        self.assertEqual(b.text_of("import-ok"), "Weiter")

        b.enter_import_password("falsch-falsch")
        self.assertEqual(b.text_of("import-error"),
                         "Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.")
        self.assertTrue(b.is_hidden("import-step-pick"))

        b.enter_import_password(FILE_PASSWORD)
        self.assertEqual(b.text_of("import-ok"), "Importieren")
        self.assertEqual(b.import_entries(), [
            ["Alpha", "VNC 10.8.0.11:5901 · +1 Visualisierung · mit Kennwörtern", True, False, None, None],
            ["Beta", "VNC 10.8.0.21:5900", True, False, None, None],
        ])
        b.apply_import()
        self.assertFalse(b.dialog_open("dlg-import"), b.text_of("import-error"))
        self.assertEqual(b.banner(), ("Import abgeschlossen: 2 neu angelegt.", True))
        self.assertEqual(b.listed_names(), ["Alpha", "Beta"])
        self.assertEqual(b.text_of("plant-title"), "Alpha", "with none selected the first plant is")
        alpha = b.plants()[0]
        self.assertEqual((alpha["vncName"], alpha["vncHost"], alpha["vncPort"], alpha["vncPassword"]),
                         ("Leitstand", "10.8.0.11", 5901, "alpha-vnc"))
        self.assertEqual([v["name"] for v in alpha["visus"]], ["Wehranlage"])

    def test_3_replace_and_keep(self):
        b = self.b
        # The receiver's Alpha drifts away from the file's.
        b.select_plant("Alpha")
        b.click_id("btn-edit")
        b.wait_dialog("dlg")
        b.fill_plant_form(vnc_host="10.8.0.99", vnc_password="")
        b.save_plant_dialog()
        alpha_id = b.plants()[0]["id"]

        # This time the file arrives by a second start of the program.
        second = b.desktop.run([PROGRAM, self.path], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        b.wait_dialog("dlg-import")
        b.enter_import_password(FILE_PASSWORD)
        self.assertEqual(b.import_entries(), [
            ["Alpha", "VNC 10.8.0.11:5901 · +1 Visualisierung · mit Kennwörtern", True, False, "schon vorhanden",
             "replace"],
            ["Beta", "VNC 10.8.0.21:5900", True, False, "schon vorhanden", "replace"],
        ])
        b.choose(1, "keep")
        b.screenshot("transfer-import-choice.png")
        b.apply_import()
        self.assertFalse(b.dialog_open("dlg-import"), b.text_of("import-error"))
        self.assertEqual(b.banner(), ("Import abgeschlossen: 1 neu angelegt, 1 ersetzt.", True))
        self.assertEqual(b.listed_names(), ["Alpha", "Beta", "Beta (2)"])
        stored = b.plants()
        self.assertEqual([p["name"] for p in stored], ["Alpha", "Beta", "Beta (2)"])
        self.assertEqual(stored[0]["id"], alpha_id, "a replaced plant keeps its id")
        self.assertEqual((stored[0]["vncHost"], stored[0]["vncPassword"]), ("10.8.0.11", "alpha-vnc"))
        self.assertNotEqual(stored[1]["id"], stored[2]["id"])

    def test_4_skip(self):
        b = self.b
        b.open_import_by_button(self.path)
        b.enter_import_password(FILE_PASSWORD)
        b.choose(0, "skip")
        b.toggle(1)
        # Skip unticks, and unticking skips.
        self.assertEqual([e[2:] for e in b.import_entries()], [
            [False, False, "schon vorhanden", "skip"],
            [False, False, "schon vorhanden", "skip"],
        ])
        b.apply_import()
        self.assertEqual(b.text_of("import-error"), "Bitte mindestens ein Kraftwerk auswählen.")
        self.assertTrue(b.dialog_open("dlg-import"))

        # Ticking a skipped entry again turns it into "replace".
        b.toggle(1)
        self.assertEqual([e[2:] for e in b.import_entries()], [
            [False, False, "schon vorhanden", "skip"],
            [True, False, "schon vorhanden", "replace"],
        ])
        b.apply_import()
        self.assertFalse(b.dialog_open("dlg-import"), b.text_of("import-error"))
        self.assertEqual(b.banner(), ("Import abgeschlossen: 1 ersetzt, 1 übersprungen.", True))
        self.assertEqual(b.listed_names(), ["Alpha", "Beta", "Beta (2)"])
        self.assertEqual([p["name"] for p in b.plants()], ["Alpha", "Beta", "Beta (2)"])
        self.assertEqual(b.text_of("plant-count"), "3")
        b.screenshot("transfer-imported.png")

        # Cancelling discards the pending import: a later apply has nothing to merge.
        b.open_import_by_button(self.path)
        b.enter_import_password(FILE_PASSWORD)
        b.click_id("import-cancel")
        b.wait_dialog("dlg-import", False)
        reply = b.s.bridge("import_apply", {"choices": [{"index": 0, "action": "keep"}]})
        self.assertEqual((reply["value"]["added"], reply["value"]["replaced"], reply["value"]["skipped"]), (0, 0, 0))
        self.assertEqual(len(b.plants()), 3)


if __name__ == "__main__":
    unittest.main()
