"""The main window on a small desktop (1366 × 768) with twelve plants: every dialog's
error line is in view when it shows, the camera panel's preset selection is readable,
and the forms' own hints are German.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from program_window import PROGRAM, any_wg_config, require_program
from transfer_test import TransferWindow
from vantiro_e2e import Desktop, Session, skip_unless_available, wait_for

SCREEN = (1366, 768)
PLANTS = 12
FILE_PASSWORD = "Tauern-2026!"

# The element's rectangle, and for the element and each scrolling ancestor (the
# viewport last) whether the rectangle lies inside its visible area.
IN_VIEW = """
    const element = document.getElementById(arguments[0]);
    const r = element.getBoundingClientRect();
    const rect = [r.left, r.top, r.right, r.bottom].map(Math.round);
    const outside = [];
    const areas = [];
    for (let a = element.parentElement; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (!/(auto|scroll|hidden)/.test(style.overflowX + style.overflowY)) continue;
        const b = a.getBoundingClientRect();
        const area = [b.left + a.clientLeft, b.top + a.clientTop,
                      b.left + a.clientLeft + a.clientWidth, b.top + a.clientTop + a.clientHeight].map(Math.round);
        areas.push([a.id || a.className || a.tagName, area]);
    }
    areas.push(['viewport', [0, 0, innerWidth, innerHeight]]);
    for (const [name, [left, top, right, bottom]] of areas) {
        if (rect[0] < left - 1 || rect[1] < top - 1 || rect[2] > right + 1 || rect[3] > bottom + 1) outside.push(name);
    }
    return {rect, areas, outside, shown: !element.hidden && r.height > 0, text: element.textContent};"""


def contrast(a, b):
    """The WCAG contrast ratio of two sRGB colours."""
    def luminance(rgb):
        def channel(c):
            c /= 255
            return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
        r, g, b = (channel(c) for c in rgb)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def text_contrast(path, box):
    """(box colour, text colour, ratio) inside `box` (left, top, width, height) of a PNG: the
    box colour is the most frequent one, the text colour the one that differs most from it."""
    left, top, width, height = box
    raw = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width, height, left, top), "+repage",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    colours = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
    counts = {}
    for colour in colours:
        counts[colour] = counts.get(colour, 0) + 1
    background = max(counts, key=counts.get)
    text = max(counts, key=lambda colour: contrast(colour, background))
    return background, text, contrast(background, text)


@skip_unless_available
class SmallScreenTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        require_program()
        if not shutil.which("convert"):
            raise unittest.SkipTest("not installed: ImageMagick (the contrast is read from a screenshot)")
        cls.folder = tempfile.mkdtemp(prefix="vtr-e2e-layout-")
        cls.desktop = Desktop(*SCREEN).__enter__()
        try:
            cls.session = Session(cls.desktop, PROGRAM).__enter__()
            cls.w = TransferWindow(cls.desktop, cls.session)
            cls.w.wait_started()
            cls.session.call("POST", "/window/rect", {"x": 0, "y": 0, "width": SCREEN[0], "height": SCREEN[1]})
            wait_for(lambda: cls.session.script("return innerHeight") <= SCREEN[1], what="the window to fit the screen")
            for n in range(1, PLANTS + 1):
                plant = {"id": "00000000-0000-4000-8000-%012d" % n, "name": "Kraftwerk Standort %d" % n,
                         "wgConfig": any_wg_config(), "vncHost": "10.8.%d.1" % n, "vncPort": 5900,
                         "vncPassword": None, "visus": [], "cameras": []}
                reply = cls.session.bridge("save_plant", {"plant": plant})
                if not reply["ok"]:
                    raise AssertionError("save_plant failed: %s" % reply["error"])
            # The page lists the plants at its start.
            cls.session.call("POST", "/refresh", {})
            wait_for(lambda: len(cls.w.listed_names()) == PLANTS, what="the twelve plants")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "session", None):
            cls.session.__exit__(None, None, None)
        cls.desktop.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def tearDown(self):
        # Whatever a test left open, the next one starts from the main window.
        self.session.script("document.querySelectorAll('dialog[open]').forEach(d => d.close())")

    def assert_in_view(self, element_id, text):
        w = self.w
        wait_for(lambda: not w.is_hidden(element_id), what=element_id + " to show")
        seen = self.session.script(IN_VIEW, element_id)
        print("%s %s in %s" % (element_id, seen["rect"], seen["areas"]))
        self.assertEqual(seen["text"], text)
        self.assertTrue(seen["shown"], seen)
        self.assertEqual(seen["outside"], [], "%s %s lies outside %s" % (element_id, seen["rect"], seen["areas"]))

    # Errors in view ----------------------------------------------------------

    def test_export_errors_are_in_view(self):
        w = self.w
        cases = [
            ("two different passwords", False, "Passwort-1", "Passwort-2",
             "Die beiden Passwörter stimmen nicht überein."),
            ("no plant ticked", True, "Passwort-1", "Passwort-1", "Bitte mindestens ein Kraftwerk auswählen."),
        ]
        for number, (name, none, password, repeated, text) in enumerate(cases, 1):
            with self.subTest(name):
                w.click_id("btn-export")
                w.wait_dialog("dlg-export")
                self.assertEqual(len(w.export_entries()), PLANTS)
                if none:
                    w.click_id("export-none")
                w.fill("export-form", "pw", password)
                w.fill("export-form", "pw2", repeated)
                w.submit("export-form")
                self.assert_in_view("export-error", text)
                w.screenshot("layout-export-error-%d.png" % number)
                w.click_id("export-cancel")

    def test_import_choice_error_is_in_view(self):
        w = self.w
        path = os.path.join(self.folder, "Alle.vantiro")
        ids = [plant["id"] for plant in w.plants()]
        reply = self.session.bridge("export_plants", {"ids": ids, "includePasswords": False,
                                                      "password": FILE_PASSWORD, "path": path})
        self.assertTrue(reply["ok"], reply)
        second = self.desktop.run([PROGRAM, path], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        w.wait_dialog("dlg-import")
        w.enter_import_password(FILE_PASSWORD)
        self.assertEqual(len(w.import_entries()), PLANTS)
        for row in range(PLANTS):
            w.toggle(row)
        w.submit("import-form")
        self.assert_in_view("import-error", "Bitte mindestens ein Kraftwerk auswählen.")
        w.screenshot("layout-import-error.png")
        w.click_id("import-cancel")
        w.wait_dialog("dlg-import", False)

    def test_plant_editor_errors_are_in_view(self):
        w = self.w
        w.click_id("btn-add")
        w.wait_dialog("dlg")
        # Blanks pass the field's own rule and fail the editor's check.
        w.fill_plant_form("Kraftwerk Neu", "  \n", vnc_host="10.8.0.1")
        with self.subTest("plant dialog"):
            w.submit("plant-form")
            self.assert_in_view("form-error", "Bitte eine WireGuard-Konfiguration auswählen oder einfügen.")
            w.screenshot("layout-plant-error.png")

        with self.subTest("camera dialog, Sonstige"):
            w.click_id("cam-add")
            w.wait_dialog("dlg-cam")
            w.fill("cam-form", "name", "Hof")
            w.click_css("#cam-form select[name=vendor] option[value=other]")
            wait_for(lambda: self.session.script("return document.getElementById('cam-adv').open"),
                     what="the advanced part to open for Sonstige")
            w.fill("cam-form", "host", "192.168.1")
            w.submit("cam-form")
            self.assert_in_view("cam-error", "Bitte eine gültige IP-Adresse eintragen (z. B. 192.168.10.60).")
            w.screenshot("layout-camera-error.png")

    # The preset selection ----------------------------------------------------

    def test_preset_selection_is_readable(self):
        """The single camera view's panel, as the page builds it, drawn by the web view's native
        selection: closed, and with its list open, one row highlighted under the pointer. The list
        is a pop-up window of its own, so its rows are read from a shot of the whole screen."""
        options = ["Preset anfahren …", "Tor"]
        box = self.session.script("""
            const panel = document.createElement('div');
            panel.className = 'ptz';
            panel.id = 'layout-ptz';
            const select = document.createElement('select');
            select.title = 'Preset anfahren';
            for (const text of arguments[0]) select.append(new Option(text, ''));
            panel.append(select);
            document.body.append(panel);
            const r = select.getBoundingClientRect();
            return [r.left, r.top, r.width, r.height].map(Math.round);""", options)
        main = self.desktop.windows(size="%dx%d" % SCREEN)[0]
        popup = None
        try:
            shot = self.w.screenshot("layout-preset-selection.png")
            left, top, width, height = box
            # The text's part of the box: inside its border, left of the arrow.
            closed = text_contrast(shot, (left + 3, top + 3, width - 34, height - 6))

            self.desktop.point(main, left + width // 2, top + height // 2, click=True)
            popup = wait_for(lambda: self.shown_popup(main), what="the open list")
            x, y, popup_width, popup_height = self.desktop.geometry(popup)
            row_height = (popup_height - 2) / len(options)
            # Each row inside the list's 1-pixel frame, a few pixels in from its edges.
            rows = [(x + 3, round(y + 1 + n * row_height) + 3, popup_width - 6, round(row_height) - 6)
                    for n in range(len(options))]
            # The pointer on the last row highlights it, as when the user moves down the list.
            self.desktop.point(popup, popup_width // 2, round(1 + (len(options) - 0.5) * row_height))

            def highlighted():
                shot = self.desktop.screen_shot("layout-preset-list.png")
                measured = [text_contrast(shot, row) for row in rows]
                return measured if measured[-1][0] != measured[0][0] else None
            *plain, chosen = wait_for(highlighted, what="the row under the pointer to be highlighted")

            measured = [("closed", closed), *(("row %d" % n, m) for n, m in enumerate(plain, 1)),
                        ("highlighted row", chosen)]
            for name, (background, text, ratio) in measured:
                with self.subTest(name):
                    print("preset selection, %s: text #%02x%02x%02x on #%02x%02x%02x, %.2f:1" %
                          ((name,) + text + background + (ratio,)))
                    self.assertGreaterEqual(ratio, 4.5, "text %s on %s" % (text, background))
        finally:
            if popup:
                self.desktop.keys(main, "Escape")
                wait_for(lambda: not self.shown_popup(main), what="the list to close")
            self.session.script("document.getElementById('layout-ptz').remove()")

    def shown_popup(self, main):
        """The program's window on screen besides the main one: the open list of a selection."""
        for window in self.desktop.windows():
            if window != main and "IsViewable" in self.desktop.run(["xwininfo", "-id", window]).stdout:
                return window
        return None

    # German hints --------------------------------------------------------------

    def validation_messages(self, form_id, *names):
        return self.session.script(
            "const f = document.getElementById(arguments[0]);"
            "return arguments[1].map(n => f.elements.namedItem(n).validationMessage)", form_id, list(names))

    def test_form_hints_are_german(self):
        w = self.w
        w.click_id("btn-export")
        w.wait_dialog("dlg-export")
        w.fill("export-form", "pw", "abcde")
        w.fill("export-form", "pw2", "abcde")
        w.submit("export-form")
        self.assertEqual(self.validation_messages("export-form", "pw"),
                         ["Das Passwort muss mindestens 8 Zeichen lang sein."])
        self.assertTrue(w.is_hidden("export-error"), "the field's own rule comes first")
        self.session.send_keys(self.session.find_css("#export-form [name=pw]"), "fgh")
        self.assertEqual(self.validation_messages("export-form", "pw"), [""])
        w.click_id("export-cancel")

        plants = len(w.plants())
        w.click_id("btn-add")
        w.wait_dialog("dlg")
        w.fill_plant_form("Kraftwerk Grenzwert", any_wg_config(), vnc_host="10.8.0.1")
        for port in ("70000", "0"):
            with self.subTest(port=port):
                w.fill("plant-form", "vncPort", port)
                w.submit("plant-form")
                self.assertEqual(self.validation_messages("plant-form", "vncPort"),
                                 ["Bitte eine ganze Zahl von 1 bis 65535 eintragen."])
        w.click_id("cam-add")
        w.wait_dialog("dlg-cam")
        w.fill("cam-form", "port", "70000")
        w.submit("cam-form")
        self.assertEqual(self.validation_messages("cam-form", "name", "host", "port"),
                         ["Bitte dieses Feld ausfüllen.", "Bitte dieses Feld ausfüllen.",
                          "Bitte eine ganze Zahl von 1 bis 65535 eintragen."])
        w.click_id("cam-cancel")
        # Nothing out of range reached the back end.
        self.assertTrue(w.dialog_open("dlg"))
        self.assertTrue(w.is_hidden("form-error"))
        self.assertEqual(len(w.plants()), plants)
        w.click_id("btn-cancel")


if __name__ == "__main__":
    unittest.main()
