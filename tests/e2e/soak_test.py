"""The real window under load for a while: rounds of everything a plant engineer's session does
at once, through the program's own tunnel, until the time is up; the program must live through
all of them.

Each round: the visualisation (Xvnc) connected and disconnected; the cameras opened, a camera's
web window opened and closed at once, another opened and closed after a moment, the cameras
closed with the session; the export dialog with two different passwords; the import dialog
(the file arriving by a second start) with a wrong password; calls to the back end whose
answers come after the page that asked has gone (a reload), and an event sent to the page
while it loads again.

VANTIRO_SOAK_SECONDS sets the duration (60 by default). With core dumps wanted, the test
raises its own core limit, which the program inherits, when the kernel writes cores to an
absolute path or a pipe (never into the working folder), and reports every core file that
appears under VANTIRO_SOAK_CORES.
"""

import glob
import json
import os
import resource
import time
import unittest

from camera_web_test import CAMERAS, CameraPlantNetwork, top_windows
from plant_network import PLANT_TUNNEL_ADDRESS, VNC_PORT, PlantWindowTest
from program_window import PROGRAM
from vantiro_e2e import skip_unless_available, wait_for

VNC_PASSWORD = "Dauer-88!"
PLANT = "Kraftwerk Zillertal"
PLANT_ID = "soak"
FILE_PASSWORD = "Zillertal-2027!"
SECONDS = float(os.environ.get("VANTIRO_SOAK_SECONDS", "60"))
CORES = os.environ.get("VANTIRO_SOAK_CORES")
STEP_TIMEOUT = 40


def cores_go_elsewhere():
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
    except OSError:
        return False
    return pattern.startswith(("/", "|"))


class SoakNetwork(CameraPlantNetwork):
    NAMES = "sk"


@skip_unless_available
class SoakTest(PlantWindowTest):
    VNC_PASSWORD = VNC_PASSWORD
    NETWORK = SoakNetwork

    @classmethod
    def setUpClass(cls):
        if cores_go_elsewhere():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        cls.cores_before = set(glob.glob(os.path.join(CORES, "*"))) if CORES else set()
        super().setUpClass()

    @classmethod
    def probe(cls):
        if cls.session.bridge("camera_web", {"plantId": "none", "cameraId": "none"}).get("error") == \
                "Command camera_web not found":
            raise unittest.SkipTest("the program has no camera windows yet")

    # The program ------------------------------------------------------------

    def program_pids(self):
        """The program's processes under the driver (the first start; second starts end at once)."""
        pids = []
        driver = self.session.driver.pid
        for children in glob.glob("/proc/%d/task/*/children" % driver):
            try:
                with open(children) as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        named = []
        for pid in pids:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "vantiro":
                        named.append(pid)
            except OSError:
                pass
        return named

    def assert_alive(self, what):
        self.assertEqual(self.program_pids(), [self.pid], "the program ended during " + what)

    def call(self, cmd, args):
        reply = self.session.bridge(cmd, args)
        self.assertTrue(reply["ok"], "%s failed: %s" % (cmd, reply.get("error")))
        return reply["value"]

    def connect_label(self):
        return self.session.script("return document.querySelector('#btn-connect .label, #btn-connect')"
                                   ".textContent.trim()")

    def page_state(self):
        return "button %r, chip %r, banner %r" % (self.connect_label(), self.w.text_of("conn-text"),
                                                   None if self.w.is_hidden("error") else self.w.text_of("error-text"))

    def wait_idle(self):
        try:
            wait_for(lambda: self.connect_label() == "Verbinden" and self.w.text_of("conn-text") == "Nicht verbunden",
                     timeout=STEP_TIMEOUT, what="the session to end")
        except AssertionError:
            self.w.screenshot("soak-not-idle.png")
            raise AssertionError("the session did not end: " + self.page_state())

    def button_enabled(self):
        return self.session.script("return !document.getElementById('btn-connect').disabled")

    def end_session(self):
        """Ends whatever session runs, once the button takes clicks again (it is disabled while
        a connect is under way)."""
        wait_for(self.button_enabled, timeout=STEP_TIMEOUT, what="the connect button to be enabled")
        if self.connect_label() == "Trennen":
            self.w.click_id("btn-connect")
            self.wait_idle()

    def reload(self):
        self.session.navigate(self.session.url())
        self.w.wait_started()
        wait_for(lambda: self.w.text_of("plant-title") == PLANT, what="the plant to be selected")

    # The pieces of a round --------------------------------------------------

    def visualisation(self):
        w = self.w
        w.click_id("tab-vnc")
        self.end_session()
        w.click_id("btn-connect")
        # The chip may read "Verbunden" before the viewer is, as soon as the status poll sees
        # the tunnel.
        wait_for(lambda: self.connect_label() == "Trennen" and self.button_enabled()
                 and self.session.script("return document.querySelector('#screen canvas') !== null")
                 or not w.is_hidden("error"), timeout=STEP_TIMEOUT, what="the viewer to connect")
        self.assertEqual(self.connect_label(), "Trennen", "connect failed: " + self.page_state())
        w.click_id("btn-connect")
        self.wait_idle()

    def cameras_and_their_windows(self):
        w = self.w
        before = top_windows(self.desktop)
        for camera, linger in zip(CAMERAS, (0, 1.5)):
            w.click_css("#plant-list .sub-item[title=%s]" % json.dumps(camera["name"], ensure_ascii=False))
            wait_for(lambda: w.text_of("cam-title").startswith(camera["name"] + " · "), timeout=STEP_TIMEOUT,
                     what="the single view of " + camera["name"])
            w.click_id("cam-web")
            window = wait_for(lambda: [x for x in top_windows(self.desktop) if x not in before],
                              timeout=STEP_TIMEOUT, what="the camera window")[0]
            time.sleep(linger)
            self.desktop.close_window(window)
            wait_for(lambda: window not in top_windows(self.desktop), what="the camera window to close")
        w.click_id("cam-back")
        # The cameras stay open until the session ends.
        self.end_session()

    def export_with_different_passwords(self):
        w = self.w
        w.click_id("btn-export")
        w.wait_dialog("dlg-export")
        w.fill("export-form", "pw", FILE_PASSWORD)
        w.fill("export-form", "pw2", FILE_PASSWORD + "x")
        w.submit("export-form")
        wait_for(lambda: not w.is_hidden("export-error"), what="the repetition check")
        w.click_id("export-cancel")
        w.wait_dialog("dlg-export", False)

    def import_with_a_wrong_password(self):
        w = self.w
        second = self.desktop.run([PROGRAM, self.exchange_file], timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        w.wait_dialog("dlg-import")
        w.fill("import-form", "pw", "falsch-falsch")
        w.submit("import-form")
        wait_for(lambda: not w.is_hidden("import-error"), timeout=STEP_TIMEOUT, what="the wrong password")
        w.click_id("import-cancel")
        w.wait_dialog("dlg-import", False)

    def answers_after_the_page_has_gone(self):
        # Calls left unanswered by a page that loads again, and an event on its way meanwhile.
        self.session.script(
            "for (const cmd of ['status', 'list_plants', 'camera_open', 'status', 'service_info'])"
            "  window.webkit.messageHandlers.vantiro.postMessage({cmd, args: {plantId: arguments[0]}});",
            PLANT_ID)
        self.session.navigate(self.session.url())
        self.desktop.run([PROGRAM, self.exchange_file], timeout=30)
        self.w.wait_started()
        wait_for(lambda: self.w.text_of("plant-title") == PLANT, what="the plant to be selected")
        if self.w.dialog_open("dlg-import"):
            self.w.click_id("import-cancel")
            self.w.wait_dialog("dlg-import", False)
        self.end_session()

    # The soak ---------------------------------------------------------------

    def test_the_window_lives_through_the_rounds(self):
        self.call("save_plant", {"plant": {"id": PLANT_ID, "name": PLANT, "wgConfig": self.net.program_config(),
                                           "vncHost": PLANT_TUNNEL_ADDRESS, "vncPort": VNC_PORT,
                                           "vncPassword": VNC_PASSWORD, "cameras": CAMERAS}})
        type(self).exchange_file = os.path.join(self.net.folder, "Zillertal.vantiro")
        self.call("export_plants", {"ids": [PLANT_ID], "includePasswords": False, "password": FILE_PASSWORD,
                                    "path": self.exchange_file})
        self.reload()
        pids = self.program_pids()
        self.assertEqual(len(pids), 1, pids)
        self.pid = pids[0]

        pieces = (self.visualisation, self.cameras_and_their_windows, self.export_with_different_passwords,
                  self.import_with_a_wrong_password, self.answers_after_the_page_has_gone)
        start = time.monotonic()
        rounds = 0
        while rounds == 0 or time.monotonic() - start < SECONDS:
            for piece in pieces:
                piece()
                self.assert_alive(piece.__name__)
            rounds += 1
            if rounds % 25 == 0:
                print("soak: round %d after %.0f s" % (rounds, time.monotonic() - start), flush=True)
        elapsed = time.monotonic() - start
        print("soak: %d rounds in %.0f s" % (rounds, elapsed), flush=True)
        if CORES:
            new = sorted(set(glob.glob(os.path.join(CORES, "*"))) - self.cores_before)
            self.assertEqual(new, [], "core files appeared")


if __name__ == "__main__":
    unittest.main()
