"""The camera views in the real window, through the program's own tunnel: eight fake cameras
(tests/camera/fake_camera_main.cpp) run in the plant namespace, each behind socat on the plant's
tunnel address, and show two pictures of known colours in turn; the whole desktop runs in the
program namespace. The fake logs every request it reads and its open connections.

The steps build on each other and run in their order (test_1 … test_7).
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from plant_network import PLANT_TUNNEL_ADDRESS, PlantWindowTest
from vantiro_e2e import skip_unless_available, wait_for

FAKE_CAMERA = os.environ.get("VTR_FAKE_CAMERA", "")
PLANT = "Kraftwerk Kamerafeld"
OPEN_TIMEOUT = 40
# The fake's pictures (320 × 240), each of one colour, served in this order: 64
# colours, each channel 0, 85, 170 or 255, in an order in which neighbours
# differ in every channel. A picture that moves is told from one that
# stands by its colour, and no screenshot pace can catch the same colour again
# and again, as two colours in turn could be caught at twice their interval.
LEVELS = (0, 85, 170, 255)
PICTURES = tuple((LEVELS[i % 4], LEVELS[(i // 4 + i) % 4], LEVELS[(i // 16 + 2 * i) % 4]) for i in range(64))
PICTURE_SIZE = (320, 240)
# id, name, vendor, user, password, the fake's authentication, custom path.
CAMERAS = (
    ("c1", "Rechen", "axis", "root", "Kam-1!", "both", None),
    ("c2", "Tor", "reolink", "admin", "Kam-2!", "none", None),
    ("c3", "Einlauf", "mobotix", "admin", "Kam-3!", "basic", None),
    ("c4", "Halle", "other", "", "", "none", "/"),
    ("c5", "Turbine", "axis", "root", "Kam-5!", "md5", None),
    ("c6", "Wehr", "mobotix", "", "", "none", None),
    ("c7", "Silo", "axis", "root", "Kam-7!", "sha256", None),
    # An id that percent-encoding changes: the page asks for it encoded, the proxy decodes it once.
    ("tor 1/x_y", "Zufahrt", "other", "", "", "none", "/"),
)
FIRST_PORT = 8001

TILE_CENTRES = """
    return [...document.querySelectorAll(arguments[0])].map(img => {
        const r = img.getBoundingClientRect();
        return [img.alt, Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), img.naturalWidth];
    });"""


def close_to(rgb, expected, slack=30):
    return rgb is not None and all(abs(a - b) <= slack for a, b in zip(rgb, expected))


def pixels(path, points):
    """The colours at `points` of a PNG, read with ImageMagick."""
    width = int(subprocess.run(["identify", "-format", "%w", path], capture_output=True, text=True,
                               check=True).stdout)
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    height = len(raw) // (3 * width)
    return [tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3]) if 0 <= x < width and 0 <= y < height else None
            for x, y in points]


@skip_unless_available
class CameraViewsTest(PlantWindowTest):
    VNC_PASSWORD = "Leit-42!"
    NAMESPACE_PREFIX = "cv"

    @classmethod
    def setUpClass(cls):
        if not FAKE_CAMERA or not os.path.exists(FAKE_CAMERA):
            raise unittest.SkipTest("the fake camera program is not built (VTR_FAKE_CAMERA)")
        if not shutil.which("convert"):
            raise unittest.SkipTest("not installed: ImageMagick (the fake's pictures and the screenshots)")
        super().setUpClass()
        try:
            cls.start_cameras()
            cls.create_plant()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for relay in getattr(cls, "relays", {}).values():
            cls.stop_relay(relay)
        super().tearDownClass()
        if getattr(cls, "folder", None):
            shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def probe(cls):
        reply = cls.session.bridge("camera_open", {"plantId": "none"})
        if reply.get("error") == "Command camera_open not found":
            raise unittest.SkipTest("the program has no camera_open command yet")

    # The cameras -----------------------------------------------------------------

    @classmethod
    def start_cameras(cls):
        cls.folder = tempfile.mkdtemp(prefix="vtr-e2e-cameras-")
        pictures = os.path.join(cls.folder, "pictures")
        os.mkdir(pictures)
        for i, rgb in enumerate(PICTURES):
            subprocess.run(["convert", "-size", "%dx%d" % PICTURE_SIZE, "xc:#%02x%02x%02x" % rgb, "-quality", "90",
                            os.path.join(pictures, "%03d.jpg" % i)], check=True)
        cls.log_path = os.path.join(cls.folder, "requests.log")
        specs = ["%s:%s:%s:%s" % (vendor, user, password, auth) for _, _, vendor, user, password, auth, _ in CAMERAS]
        fake = subprocess.Popen(cls.net.in_plant(FAKE_CAMERA, pictures, cls.log_path, *specs), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        cls.net.processes.append(fake)
        line = fake.stdout.readline().split()
        if not line or line[0] != "ports":
            raise AssertionError("the fake camera did not start: %r" % line)
        cls.fake_ports = [int(p) for p in line[1:]]
        cls.relays = {}
        for index in range(len(CAMERAS)):
            cls.start_relay(index)

    @classmethod
    def start_relay(cls, index):
        """socat on the tunnel address, port FIRST_PORT + index, to the fake's camera `index`."""
        relay = subprocess.Popen(
            cls.net.in_plant("socat", "TCP-LISTEN:%d,bind=%s,fork,reuseaddr" % (FIRST_PORT + index,
                                                                               PLANT_TUNNEL_ADDRESS),
                             "TCP:127.0.0.1:%d" % cls.fake_ports[index]),
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.relays[index] = relay
        wait_for(lambda: ":%d " % (FIRST_PORT + index) in subprocess.run(
            cls.net.in_plant("ss", "-Htln"), capture_output=True, text=True).stdout, what="socat for camera %d" % index)

    @classmethod
    def stop_relay(cls, relay):
        try:
            os.killpg(relay.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        relay.wait(10)

    @classmethod
    def create_plant(cls):
        cameras = [{"id": cid, "name": name, "vendor": vendor, "host": PLANT_TUNNEL_ADDRESS,
                    "port": FIRST_PORT + i, "username": user, "password": password or None, "hasPassword": False,
                    "path": path}
                   for i, (cid, name, vendor, user, password, _, path) in enumerate(CAMERAS)]
        plant = {"id": str(uuid.uuid4()), "name": PLANT, "wgConfig": cls.net.program_config(),
                 "vncHost": PLANT_TUNNEL_ADDRESS, "vncPort": 5900, "vncPassword": None, "vncName": None,
                 "visus": [], "cameras": cameras}
        reply = cls.session.bridge("save_plant", {"plant": plant})
        if not reply["ok"]:
            raise AssertionError("save_plant failed: %s" % reply["error"])
        cls.plant_id = plant["id"]
        # The page lists the plants at its start.
        cls.session.navigate(cls.session.url())
        cls.w.wait_started()
        wait_for(lambda: cls.w.text_of("plant-title") == PLANT, what="the plant to be selected")

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self, camera):
        return [entry for entry in self.log() if entry.get("camera") == camera]

    def open_connections(self):
        states = [entry["open"] for entry in self.log() if "open" in entry]
        return states[-1] if states else [0] * len(CAMERAS)

    # The page --------------------------------------------------------------------

    def pictures_shown(self, selector, count):
        """Waits until `count` pictures of `selector` have loaded their first picture."""
        def loaded():
            found = self.session.script(TILE_CENTRES, selector)
            return found if len(found) == count and all(p[3] == PICTURE_SIZE[0] for p in found) else None
        return wait_for(loaded, timeout=OPEN_TIMEOUT, what="%d pictures in %s" % (count, selector))

    def assert_moving(self, selector, count, seconds=30):
        """Every picture of `selector` moves: each shows one of the fake's pictures and then another one,
        within `seconds`. Pictures below the window's edge are scrolled into view once those above have
        moved."""
        self.pictures_shown(selector, count)
        first, moved = {}, set()
        deadline = time.monotonic() + seconds
        shot = 0
        try:
            while time.monotonic() < deadline:
                shown = self.session.script(TILE_CENTRES, selector)
                path = self.session.screenshot("cameras-sample.png")
                shot += 1
                for (name, x, y, _), rgb in zip(shown, pixels(path, [(x, y) for _, x, y, _ in shown])):
                    picture = next((i for i, expected in enumerate(PICTURES) if close_to(rgb, expected)), None)
                    if picture is None:
                        continue
                    if name not in first:
                        first[name] = picture
                    elif picture != first[name]:
                        moved.add(name)
                if len(moved) == count:
                    return
                waiting = [i for i, (name, *_) in enumerate(shown) if name not in moved]
                if all(shown[i][0] not in first for i in waiting):
                    self.session.script("document.querySelectorAll(arguments[0])[arguments[1]]"
                                        ".scrollIntoView({block: 'center'});", selector, waiting[0])
        finally:
            self.session.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});",
                                selector)
        stalled = sorted(name for name, *_ in shown if name not in moved)
        self.w.screenshot("cameras-stalled.png")
        self.fail("pictures that did not change in %d screenshots: %s" % (shot, ", ".join(stalled)))

    def open_single(self, name):
        self.w.click_css("#plant-list .sub-item[title=%s]" % json.dumps(name))
        wait_for(lambda: self.w.text_of("cam-title").startswith(name + " · "), what="the single view of " + name)

    def ptz_targets(self, since):
        return [e["target"] for e in self.requests(0)[since:] if e["target"].startswith("/axis-cgi/com/ptz.cgi")
                and "query=" not in e["target"]]

    # The steps -------------------------------------------------------------------

    def test_1_eight_tiles_all_show_moving_pictures(self):
        w = self.w
        w.click_id("tab-cams")
        self.assert_moving("#cam-content .cam-tile img", len(CAMERAS))
        self.assertEqual(w.text_of("conn-text")[:9], "Verbunden")
        self.assertGreater(self.net.tunnel_peers().get(self.net.program_keys[1], 0), 0,
                           "the plant's WireGuard saw a handshake")
        w.screenshot("cameras-eight-tiles.png")

    def test_2_the_single_view_relays_the_live_stream(self):
        before = len(self.requests(0))
        self.open_single("Rechen")
        self.assert_moving("#cam-content .cam-single img", 1)
        since = self.requests(0)[before:]
        self.assertIn("/axis-cgi/mjpg/video.cgi", [e["target"] for e in since])
        snapshots = sum(1 for e in self.requests(0) if e["target"] == "/axis-cgi/jpg/image.cgi")
        time.sleep(1.5)
        self.assertEqual(sum(1 for e in self.requests(0) if e["target"] == "/axis-cgi/jpg/image.cgi"), snapshots,
                         "the live view relays the camera's stream instead of fetching snapshots")
        self.w.screenshot("cameras-single-live.png")

    def test_3_axis_buttons_wheel_and_presets_send_their_requests(self):
        w = self.w
        wait_for(lambda: self.session.script("return document.querySelectorAll('.ptz button').length") == 7,
                 timeout=20, what="the pan/tilt/zoom panel")
        titles = ["Nach links schwenken", "Nach oben neigen", "Nach unten neigen", "Nach rechts schwenken",
                  "Herauszoomen", "Hineinzoomen", "Grundstellung"]
        since = len(self.requests(0))
        for title in titles:
            w.click_css(".ptz button[title=%s]" % json.dumps(title))
            wait_for(lambda: self.session.script("return [...document.querySelectorAll('.ptz button')]"
                                                 ".every(b => !b.disabled)"), what="the button to be sent")
        self.session.script("""
            const img = document.querySelector('.cam-single img');
            for (let i = 0; i < 10; i += 1) img.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, cancelable: true}));""")
        wait_for(lambda: len(self.ptz_targets(since)) == len(titles) + 1, what="the wheel's zoom at the camera")
        self.session.script("""
            const select = document.querySelector('.ptz select');
            select.value = '2';
            select.dispatchEvent(new Event('change'));""")
        expected = ["rpan=-10.0&rtilt=0.0", "rpan=0.0&rtilt=10.0", "rpan=0.0&rtilt=-10.0", "rpan=10.0&rtilt=0.0",
                    "rzoom=-1000", "rzoom=1000", "move=home", "rzoom=500", "gotoserverpresetno=2"]
        expected = ["/axis-cgi/com/ptz.cgi?%s&camera=1" % query for query in expected]
        wait_for(lambda: len(self.ptz_targets(since)) >= len(expected), what="the PTZ requests at the camera")
        time.sleep(0.5)
        self.assertEqual(self.ptz_targets(since), expected)
        self.assertEqual(self.session.script("return document.querySelector('.ptz select').value"), "")
        self.assertTrue(w.is_hidden("error"), w.text_of("error-text"))

    def test_3b_fractions_reach_the_cameras_as_written(self):
        """The page sends whole numbers; a caller's fractions are read and written as JSON and the
        Axis query have them, never with the German desktop's decimal comma."""
        def ptz(camera_id, action):
            return self.session.bridge("camera_ptz", {"plantId": self.plant_id, "cameraId": camera_id,
                                                      "action": action})
        since = len(self.requests(0))
        for pan, tilt in ((12.34, -5), (500, 0.25)):
            reply = ptz("c1", {"kind": "move", "pan": pan, "tilt": tilt})
            self.assertEqual(reply, {"ok": True, "value": None})
        expected = ["/axis-cgi/com/ptz.cgi?rpan=12.3&rtilt=-5.0&camera=1",
                    "/axis-cgi/com/ptz.cgi?rpan=180.0&rtilt=0.2&camera=1"]
        wait_for(lambda: len(self.ptz_targets(since)) >= len(expected), what="the PTZ requests at the camera")
        self.assertEqual(self.ptz_targets(since), expected)
        reply = ptz("c1", {"kind": "zoom", "steps": 1.5})
        self.assertFalse(reply["ok"])
        self.assertIn("floating point `1.5`", reply["error"])

        before = len(self.requests(1))
        self.assertEqual(ptz("c2", {"kind": "move", "pan": 0.5, "tilt": -0.5}), {"ok": True, "value": None})
        calls = lambda: [e["target"] for e in self.requests(1)[before:] if "cmd=PtzCtrl" in e["target"]]
        wait_for(lambda: len(calls()) >= 2, what="a start and a stop at the Reolink camera")

    def test_4_twenty_switches_leave_no_picture_stalled(self):
        w = self.w
        for i in range(20):
            w.click_id("cam-back")
            self.pictures_shown("#cam-content .cam-tile img", len(CAMERAS))
            name = CAMERAS[i % len(CAMERAS)][1]
            tile = ".cam-tile[title=%s]" % json.dumps(name + " öffnen", ensure_ascii=False)
            # The lower tiles lie below the fold of the scrolling grid.
            self.session.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", tile)
            w.click_css(tile)
            self.pictures_shown("#cam-content .cam-single img", 1)
        self.assert_moving("#cam-content .cam-single img", 1)
        w.click_id("cam-back")
        self.assert_moving("#cam-content .cam-tile img", len(CAMERAS))
        # The dropped pictures were ended: each camera serves the one tile (and a snapshot under way).
        wait_for(lambda: all(n <= 2 for n in self.open_connections()), timeout=10,
                 what="the cameras to serve only the tiles, not %s" % self.open_connections())

    def test_5_a_stopped_camera_shows_camera_checks_text_and_a_retry(self):
        w = self.w
        index = 2
        self.stop_relay(self.relays.pop(index))
        self.open_single(CAMERAS[index][1])
        box = "#cam-content .cam-single .cam-msg"
        wait_for(lambda: self.session.script("const b = document.querySelector(arguments[0]);"
                                             "return b !== null && !b.hidden && b.querySelector('button') !== null",
                                             box), timeout=30, what="the message box of the stopped camera")
        text = self.session.script("return document.querySelector(arguments[0] + ' p').textContent", box)
        check = self.session.bridge("camera_check", {"plantId": self.plant_id, "cameraId": CAMERAS[index][0]})
        self.assertFalse(check["ok"])
        self.assertEqual(text, check["error"])
        self.assertEqual(self.session.script("return document.querySelector(arguments[0] + ' button').textContent",
                                             box), "Erneut versuchen")
        w.screenshot("cameras-stopped.png")

        self.start_relay(index)
        w.click_css(box + " button")
        self.assert_moving("#cam-content .cam-single img", 1)

    def camera_requests(self):
        return [e for e in self.log() if "camera" in e]

    def test_6_the_visualisation_ends_the_pictures_and_the_cameras_stay_open(self):
        w = self.w
        w.click_id("cam-back")
        self.pictures_shown("#cam-content .cam-tile img", len(CAMERAS))
        asked = len(self.camera_requests())
        time.sleep(2.5)
        self.assertEqual({e["camera"] for e in self.camera_requests()[asked:]}, set(range(len(CAMERAS))),
                         "every tile fetches pictures")
        w.click_id("tab-vnc")
        wait_for(lambda: w.dialog_open("dlg-pw"), timeout=OPEN_TIMEOUT, what="the password dialog")
        w.click_id("pw-cancel")

        def quiet():
            before = len(self.camera_requests())
            time.sleep(2)
            return len(self.camera_requests()) == before
        wait_for(quiet, timeout=12, what="the cameras to be asked for no more pictures")
        self.assertEqual(self.open_connections(), [0] * len(CAMERAS))
        self.assertTrue(w.is_hidden("cams"))
        self.assertEqual(w.text_of("btn-connect").strip(), "Trennen")
        w.click_id("tab-cams")
        self.assert_moving("#cam-content .cam-tile img", len(CAMERAS))

    def test_7_trennen_ends_every_stream(self):
        w = self.w
        w.click_id("btn-connect")
        wait_for(lambda: w.text_of("conn-text") == "Nicht verbunden", what="the session to end")
        wait_for(lambda: self.open_connections() == [0] * len(CAMERAS), timeout=10,
                 what="every camera connection to close, not %s" % self.open_connections())
        self.assertTrue(w.is_hidden("cams"))
