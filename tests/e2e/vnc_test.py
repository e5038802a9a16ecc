"""The visualisation through the program's own tunnel, end to end: the whole
desktop runs in a network namespace that reaches the plant only over
WireGuard (wireguard-go on the plant's side), and the plant's TigerVNC server
shows a screen of one known colour.

The steps build on each other and run in their order (test_1 … test_4).
Servers that refuse the viewer with a reason (fake_rfb.py) have a test
class of their own.
"""

import os
import re
import subprocess
import unittest
import urllib.parse

from plant_network import PLANT_TUNNEL_ADDRESS, SCREEN_RGB, VNC_PORT, PlantNetwork, PlantWindowTest
from vantiro_e2e import skip_unless_available, wait_for

VNC_PASSWORD = "Leit-42!"
PLANT = "Kraftwerk Tauern"
CONNECT_TIMEOUT = 40

# The colour of the canvas at a quarter of its width and height (away from the remote cursor
# in the middle of the screen), as [r, g, b], or null while there is no painted canvas.
CANVAS_PIXEL = """
    const canvas = document.querySelector('#screen canvas');
    if (!canvas || canvas.width === 0) return null;
    const d = canvas.getContext('2d').getImageData(canvas.width >> 2, canvas.height >> 2, 1, 1).data;
    const r = canvas.getBoundingClientRect();
    return [d[0], d[1], d[2], Math.round(r.left + r.width / 4), Math.round(r.top + r.height / 4)];"""


def close_to(rgb, expected, slack=6):
    return all(abs(a - b) <= slack for a, b in zip(rgb, expected))


def screenshot_pixel(path, x, y):
    """The colour of one pixel of a PNG, read with ImageMagick."""
    out = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    # "# ImageMagick pixel enumeration: …" then "0,0: (0,200,83)  #00C853  srgb(0,200,83)"
    hex_colour = re.search(r"#([0-9A-Fa-f]{6})\b", out.splitlines()[1]).group(1)
    return tuple(int(hex_colour[i:i + 2], 16) for i in (0, 2, 4))


def skip_without_connect(session):
    probe = session.bridge("connect", {"plantId": "none", "visuId": None})
    if probe == {"ok": False, "error": "Command connect not found"}:
        raise unittest.SkipTest("the program has no connect command yet")


def connect_label(session):
    return session.script("return document.querySelector('#btn-connect .label, #btn-connect').textContent.trim()")


@skip_unless_available
class VncThroughTunnelTest(PlantWindowTest):
    VNC_PASSWORD = VNC_PASSWORD

    @classmethod
    def probe(cls):
        skip_without_connect(cls.session)

    def connect_label(self):
        return connect_label(self.session)

    def stored_password(self):
        return next(p for p in self.w.plants() if p["name"] == PLANT)["vncPassword"]

    def wait_idle(self, chip="Nicht verbunden"):
        wait_for(lambda: self.connect_label() == "Verbinden" and self.w.text_of("conn-text") == chip,
                 what="the session to end with the chip reading " + chip)

    def test_1_password_dialog_and_the_remote_screen(self):
        w = self.w
        w.create_plant(PLANT, self.net.program_config(), PLANT_TUNNEL_ADDRESS, VNC_PORT, vnc_name="Leitstand")
        self.assertIsNone(self.stored_password())
        w.click_id("btn-connect")
        wait_for(lambda: w.dialog_open("dlg-pw") or not w.is_hidden("error"), timeout=CONNECT_TIMEOUT,
                 what="the password dialog")
        self.assertTrue(w.dialog_open("dlg-pw"), "connect failed: %s" % w.text_of("error-text"))
        self.assertEqual(w.text_of("pw-plant"), PLANT)
        self.assertEqual(w.text_of("conn-text"), "Kennwort erforderlich")
        self.assertEqual(w.text_of("busy-title"), "Anmeldung …")
        w.screenshot("vnc-password-dialog.png")

        w.fill("pw-form", "pw", VNC_PASSWORD)
        w.click_css("#pw-form [name=save]")
        w.submit("pw-form")
        wait_for(lambda: self.connect_label() == "Trennen" and w.text_of("conn-text").startswith("Verbunden"),
                 timeout=CONNECT_TIMEOUT, what="the viewer to connect")
        seen = []

        def remote_colour():
            seen[:] = [self.session.script(CANVAS_PIXEL)]
            return seen[0] if seen[0] and close_to(seen[0][:3], SCREEN_RGB) else None
        try:
            pixel = wait_for(remote_colour, timeout=20, what="the remote screen's colour in the canvas")
        except AssertionError:
            w.screenshot("vnc-no-colour.png")
            raise AssertionError("the canvas shows %s, not %s; chip %r" % (seen, SCREEN_RGB, w.text_of("conn-text")))
        self.assertTrue(w.is_hidden("busy"))
        self.assertTrue(w.is_hidden("empty"))

        shot = w.screenshot("vnc-remote-desktop.png")
        colour = screenshot_pixel(shot, pixel[3], pixel[4])
        self.assertTrue(close_to(colour, SCREEN_RGB), "the screenshot shows %s in the canvas" % (colour,))

        # "Kennwort auf diesem PC speichern" stores it once the viewer is connected.
        wait_for(lambda: self.stored_password() == VNC_PASSWORD, what="the password to be stored")
        self.assertGreater(self.net.tunnel_peers().get(self.net.program_keys[1], 0), 0,
                           "the plant's WireGuard saw a handshake")
        # The status poll (every 3 s) fills the chip with the traffic.
        wait_for(lambda: w.text_of("conn-text").startswith("Verbunden · ↓ "), timeout=10, what="the status chip")

    def test_2_trennen_ends_the_session(self):
        w = self.w
        self.assertEqual(self.connect_label(), "Trennen")
        w.click_id("btn-connect")
        self.wait_idle()
        self.assertFalse(self.session.script("return document.querySelector('#screen canvas') !== null"))
        self.assertEqual(w.text_of("empty-title"), "Bereit zum Verbinden")
        wait_for(lambda: self.session.bridge("status")["value"]["connected"] is False,
                 what="the back end to report no connection")
        self.assertTrue(w.is_hidden("error"), "a clean end shows no message")

    def test_3_a_wrong_password_removes_the_stored_one(self):
        w = self.w
        w.click_id("btn-edit")
        w.wait_dialog("dlg")
        w.fill_plant_form(vnc_password="falsch-123")
        w.save_plant_dialog()
        self.assertEqual(self.stored_password(), "falsch-123")

        w.click_id("btn-connect")
        wait_for(lambda: not w.is_hidden("error"), timeout=CONNECT_TIMEOUT, what="the log-in failure")
        message = w.text_of("error-text")
        self.assertTrue(message.startswith("VNC-Anmeldung fehlgeschlagen"), message)
        self.assertTrue(message.endswith(". Das gespeicherte Kennwort wurde entfernt – bitte erneut verbinden."),
                        message)
        self.assertFalse(w.dialog_open("dlg-pw"), "a stored password is tried without asking")
        wait_for(lambda: self.stored_password() is None, what="the stored password to be removed")
        self.wait_idle(chip="Fehler")
        w.screenshot("vnc-login-failed.png")

        # Without a stored password the next connect asks; "Abbrechen" closes the visualisation.
        w.click_id("btn-connect")
        wait_for(lambda: w.dialog_open("dlg-pw"), timeout=CONNECT_TIMEOUT, what="the password dialog")
        w.click_id("pw-cancel")
        self.wait_idle()
        wait_for(lambda: self.session.bridge("status")["value"]["connected"] is False,
                 what="the back end to report no connection")

    def test_4_a_locked_out_address_gets_the_servers_reason(self):
        # TigerVNC marks every connection that ends before its log-in (the connect's greeting
        # probe among them) and refuses the address after five marks with RFB 003.003,
        # security type 0 and its reason.
        w = self.w
        for _ in range(6):
            w.click_id("btn-connect")
            wait_for(lambda: w.dialog_open("dlg-pw") or not w.is_hidden("error"), timeout=CONNECT_TIMEOUT,
                     what="the password dialog or the refusal")
            if not w.dialog_open("dlg-pw"):
                break
            w.click_id("pw-cancel")
            self.wait_idle()
        self.assertEqual(w.text_of("error-text"), "VNC-Anmeldung fehlgeschlagen: Too many security failures. "
                         "Bitte erneut verbinden und Kennwort prüfen.")
        self.wait_idle(chip="Fehler")


# What the refusing servers send, and what the banner says of it.
LONG_REASON = "Zugang gesperrt " * 40
ASK_AGAIN = "Bitte erneut verbinden und Kennwort prüfen."
REMOVED = "Das gespeicherte Kennwort wurde entfernt – bitte erneut verbinden."
REFUSALS = [
    # (plant, mode, stored password, reason the server sends, what the banner shows after the colon)
    ("Gesperrt 3.3", "locked", None, "Too many security failures", "Too many security failures. " + ASK_AGAIN),
    ("Ohne Verfahren 3.8", "notypes", None, "Kein Zugang von dieser Adresse",
     "Kein Zugang von dieser Adresse. " + ASK_AGAIN),
    ("Abgelehnt 3.8", "result", "falsch-123", "Anmeldung abgelehnt", "Anmeldung abgelehnt. " + REMOVED),
    ("Markup", "locked", None, "<b>fett</b>\r\nzweite\tZeile", "<b>fett</b> zweite Zeile. " + ASK_AGAIN),
    ("Lang", "notypes", None, LONG_REASON, LONG_REASON[:199].rstrip() + "…. " + ASK_AGAIN),
]
REFUSING_PORT = 5910
HERE = os.path.dirname(os.path.abspath(__file__))


class RefusingPlantNetwork(PlantNetwork):
    """The plant network with fake_rfb.py beside Xvnc: one refusing server per entry of
    REFUSALS, on consecutive ports from REFUSING_PORT."""

    def _build(self):
        super()._build()
        specs = ["%d:%s:%s" % (REFUSING_PORT + i, mode, urllib.parse.quote(sent))
                 for i, (_plant, mode, _password, sent, _shown) in enumerate(REFUSALS)]
        server = subprocess.Popen(self.in_plant("python3", os.path.join(HERE, "fake_rfb.py"), PLANT_TUNNEL_ADDRESS,
                                                *specs), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.processes.append(server)
        line = server.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("fake_rfb.py did not start: %s%s" % (line, server.stdout.read()))


@skip_unless_available
class VncRefusalTest(PlantWindowTest):
    """A server that ends the handshake with a reason is named with it, never taken for an
    interrupted connection; the reason is shown as one line of text."""

    VNC_PASSWORD = VNC_PASSWORD
    NETWORK = RefusingPlantNetwork

    @classmethod
    def probe(cls):
        skip_without_connect(cls.session)

    def test_the_banner_gives_the_servers_reason(self):
        w = self.w
        for i, (plant, _mode, password, _sent, _shown) in enumerate(REFUSALS):
            w.create_plant(plant, self.net.program_config(), PLANT_TUNNEL_ADDRESS, REFUSING_PORT + i,
                           vnc_password=password)
        for plant, mode, _password, _sent, shown in REFUSALS:
            with self.subTest(plant=plant, mode=mode):
                w.select_plant(plant)
                w.click_id("btn-connect")
                wait_for(lambda: not w.is_hidden("error"), timeout=CONNECT_TIMEOUT, what="the refusal")
                self.assertEqual(w.text_of("error-text"), "VNC-Anmeldung fehlgeschlagen: " + shown)
                self.assertFalse(w.dialog_open("dlg-pw"))
                self.assertEqual(self.session.script("return document.querySelectorAll('#error-text *').length"),
                                 0, "the reason is text, not markup")
                wait_for(lambda: connect_label(self.session) == "Verbinden" and w.text_of("conn-text") == "Fehler",
                         what="the visualisation to end")
        w.screenshot("vnc-refused.png")


if __name__ == "__main__":
    unittest.main()
