"""A camera's own web interface in a window of its own, end to end: the whole desktop runs in the
program namespace of a plant network whose plant also holds a camera (python's http.server on the
tunnel address), reached only through the program's own tunnel.

The camera's start page moves on to a second page of its own, which then tries to leave the camera
(a new window and a navigation to a server on the program's side); neither may happen.

The steps build on each other and run in their order (test_1 … test_3).
"""

import json
import os
import re
import subprocess
import time
import unittest

from plant_network import PLANT_TUNNEL_ADDRESS, VNC_PORT, PlantNetwork, PlantWindowTest
from vantiro_e2e import skip_unless_available, wait_for

PLANT = "Kraftwerk Tauern"
PLANT_ID = "cw-tauern"
CAMERA = {"id": "tor-1", "name": "Tor", "vendor": "other", "host": PLANT_TUNNEL_ADDRESS, "port": 8080}
TITLE = "Tor – Kraftwerk Tauern · Vantiro"
# Where the camera's second page tries to go: a server in the program's own namespace.
AWAY_PORT = 8765
OPEN_TIMEOUT = 40
BUTTON_TEXT = "Weboberfläche öffnen"

START_PAGE = """<html><head><title>Kamera Tor</title></head><body><h1>Kamera Tor</h1>
<script>setTimeout(function () { location.href = '/second.html'; }, 300);</script></body></html>"""
SECOND_PAGE = """<html><head><title>Kamera Tor, Seite 2</title></head><body><h1>Seite 2</h1>
<script>setTimeout(function () {
  window.open('http://127.0.0.1:%d/popup');
  location.href = 'http://127.0.0.1:%d/away';
}, 300);</script></body></html>""" % (AWAY_PORT, AWAY_PORT)


class CameraPlantNetwork(PlantNetwork):
    """The plant network under names of this test's own, with a web camera on the plant's
    tunnel address and a server on 127.0.0.1 in the program namespace that must never be asked."""

    def __init__(self, vnc_password):
        super().__init__(vnc_password)
        tag = self.plant_ns.rsplit("-", 1)[1]
        self.plant_ns = "cw-p-" + tag
        self.program_ns = "cw-q-" + tag
        self.wg_if = "cwwg" + tag
        self.veth = ("cwp" + tag, "cwq" + tag)

    def _build(self):
        super()._build()
        www = os.path.join(self.folder, "www")
        os.makedirs(www)
        for name, text in (("index.html", START_PAGE), ("second.html", SECOND_PAGE)):
            with open(os.path.join(www, name), "w") as f:
                f.write(text)
        self.camera_log = os.path.join(self.folder, "camera.log")
        self.away_log = os.path.join(self.folder, "away.log")
        for ns, log, port, address in ((self.plant_ns, self.camera_log, CAMERA["port"], PLANT_TUNNEL_ADDRESS),
                                       (self.program_ns, self.away_log, AWAY_PORT, "127.0.0.1")):
            with open(log, "w") as out:
                self.processes.append(subprocess.Popen(
                    ["ip", "netns", "exec", ns, "python3", "-u", "-m", "http.server", str(port), "--bind", address,
                     "--directory", www], stdout=out, stderr=subprocess.STDOUT))
        wait_for(lambda: "Serving HTTP" in self.read(self.camera_log) and "Serving HTTP" in self.read(self.away_log),
                 what="the camera and the server on the program's side")

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def requests(self, log):
        """The paths asked for, in order, from http.server's log lines."""
        return re.findall(r'"[A-Z]+ (\S+) HTTP/1\.[01]"', self.read(log))


def top_windows(desktop):
    """The top-level X windows on screen as {id: xwininfo's line}; unmapped helper windows of
    the web processes are left out."""
    out = desktop.run(["xwininfo", "-root", "-children"]).stdout
    found = {}
    for line in out.splitlines():
        line = line.strip()
        window = line.split()[0] if line.startswith("0x") else None
        if window and "IsViewable" in desktop.run(["xwininfo", "-id", window]).stdout:
            found[window] = line
    return found


def window_name(desktop, window):
    out = desktop.xprop(window, "_NET_WM_NAME")
    match = re.search(r'= "(.*)"$', out.strip())
    return json.loads('"%s"' % match.group(1)) if match else None


def inner_size(desktop, window):
    out = desktop.run(["xwininfo", "-id", window]).stdout
    return (int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1)))


@skip_unless_available
class CameraWebWindowTest(PlantWindowTest):
    VNC_PASSWORD = "Leit-42!"
    NETWORK = CameraPlantNetwork

    @classmethod
    def probe(cls):
        probe = cls.session.bridge("camera_web", {"plantId": "none", "cameraId": "none"})
        if probe == {"ok": False, "error": "Command camera_web not found"}:
            raise unittest.SkipTest("the program has no camera_web command yet")

    def call(self, cmd, args):
        reply = self.session.bridge(cmd, args)
        self.assertTrue(reply["ok"], "%s failed: %s" % (cmd, reply.get("error")))
        return reply["value"]

    def web_interface_button(self):
        """The camera bar's button, when the page shows it."""
        return self.session.script(
            "return [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]"
            " && b.offsetParent !== null) || null;", BUTTON_TEXT)

    def open_web_interface(self):
        """Opens the camera's web interface the way the camera bar does: a click on its button when
        the page shows it, else the command call the button makes. Returns the failure as the user
        reads it (the banner's text, or the command's answer), or None."""
        button = self.web_interface_button()
        if button:
            self.session.click(button)
            try:
                wait_for(lambda: not self.w.is_hidden("error"), timeout=3, what="a failure in the banner")
            except AssertionError:
                return None
            return self.w.text_of("error-text")
        reply = self.session.bridge("camera_web", {"plantId": PLANT_ID, "cameraId": CAMERA["id"]})
        return None if reply["ok"] else reply["error"]

    def camera_windows(self):
        return {w: line for w, line in top_windows(self.desktop).items() if w not in self.before}

    def test_1_a_failure_goes_to_the_banner(self):
        self.call("save_plant", {"plant": {"id": PLANT_ID, "name": PLANT, "wgConfig": self.net.program_config(),
                                           "vncHost": PLANT_TUNNEL_ADDRESS, "vncPort": VNC_PORT,
                                           "cameras": [CAMERA]}})
        type(self).before = top_windows(self.desktop)
        # No connection to the plant yet.
        self.assertEqual(self.open_web_interface(), "Keine Verbindung zu diesem Kraftwerk")
        self.assertEqual(self.camera_windows(), {})

    def test_2_the_window_shows_the_camera_and_stays_on_it(self):
        base = self.call("camera_open", {"plantId": PLANT_ID})["baseUrl"]
        self.assertTrue(base.startswith("http://127.0.0.1:"), base)
        self.assertIsNone(self.open_web_interface())
        windows = wait_for(lambda: self.camera_windows(), timeout=OPEN_TIMEOUT, what="the camera window")
        self.assertEqual(len(windows), 1, windows)
        window = next(iter(windows))
        wait_for(lambda: window_name(self.desktop, window) == TITLE,
                 what="the title %r (is %r)" % (TITLE, window_name(self.desktop, window)))
        self.assertEqual(inner_size(self.desktop, window), (1200, 800))

        # Through the entry URL to the camera's start page, then on to its second page.
        seen = lambda: self.net.requests(self.net.camera_log)
        wait_for(lambda: "/" in seen() and "/second.html" in seen(), timeout=OPEN_TIMEOUT,
                 what="the camera's pages through the tunnel (seen: %s)" % seen())
        self.desktop.screen_shot("camera-web-window.png")

        # Its attempts to leave the camera come to nothing; the window stays.
        time.sleep(3)
        self.assertEqual(self.net.requests(self.net.away_log), [], "the camera window left the camera")
        self.assertEqual(list(self.camera_windows()), [window])

        # Again: the open window is brought forward, no second one opens.
        self.assertIsNone(self.open_web_interface())
        time.sleep(1)
        self.assertEqual(list(self.camera_windows()), [window])
        self.assertEqual(seen().count("/"), 1, "the window was not navigated again")
        type(self).window = window

    def test_3_disconnect_closes_the_window(self):
        self.call("disconnect", {})
        wait_for(lambda: self.window not in top_windows(self.desktop), what="the camera window to close")
        self.assertTrue(self.session.script("return document.readyState") in ("interactive", "complete"),
                        "the program's own window stays")


if __name__ == "__main__":
    unittest.main()
