"""A camera's own web interface in a window of its own, end to end: the whole desktop runs in the
program namespace of a plant network whose plant also holds two web cameras (web_camera.py on the
tunnel address), reached only through the program's own tunnel.

Each camera sets a cookie of its own and its page keeps asking the camera while the other camera's
window is open too: both windows must keep their own sessions. Each page also tries to leave its
camera (a new window and a navigation to a server on the program's side); neither may happen.

A download from a camera's page asks where to save it (the user's download folder and the
suggested name first); a cancelled dialog saves nothing, a failed download (one the camera cuts
short among them) says so in a box, and nothing is fetched from anywhere but the camera.

The steps build on each other and run in their order (test_1 … test_4); the user's way in is the
page's camera bar.
"""

import json
import os
import re
import subprocess
import time
import unittest

from plant_network import PLANT_TUNNEL_ADDRESS, VNC_PORT, PlantNetwork, PlantWindowTest
from program_window import PROGRAM
from vantiro_e2e import skip_unless_available, wait_for

PLANT = "Kraftwerk Tauern"
PLANT_ID = "cw-tauern"
CAMERAS = [{"id": "tor-1", "name": "Tor", "vendor": "other", "host": PLANT_TUNNEL_ADDRESS, "port": 8080},
           {"id": "hof_2", "name": "Hof", "vendor": "other", "host": PLANT_TUNNEL_ADDRESS, "port": 8081}]
TITLES = ["Tor – Kraftwerk Tauern · Vantiro", "Hof – Kraftwerk Tauern · Vantiro"]
# Where the cameras' pages try to go: a server in the program's own namespace.
AWAY_PORT = 8765
OPEN_TIMEOUT = 40
BUTTON_TEXT = "Weboberfläche öffnen"
SAVE_TITLE = "Download speichern"
HERE = os.path.dirname(os.path.abspath(__file__))


class CameraPlantNetwork(PlantNetwork):
    """The plant network under names of this test's own, with two web cameras on the plant's
    tunnel address and a server on 127.0.0.1 in the program namespace that must never be asked."""

    # The first letters of its namespaces, interface and links.
    NAMES = "cw"

    def __init__(self, vnc_password, prefix):
        super().__init__(vnc_password, prefix)
        tag = self.plant_ns.rsplit("-", 1)[1]
        n = self.NAMES
        self.plant_ns = n + "-p-" + tag
        self.program_ns = n + "-q-" + tag
        self.wg_if = n + "wg" + tag
        self.veth = (n + "p" + tag, n + "q" + tag)

    def _build(self):
        super()._build()
        self.camera_logs = [os.path.join(self.folder, "camera-%s.log" % c["name"]) for c in CAMERAS]
        self.away_log = os.path.join(self.folder, "away.log")
        for camera, log in zip(CAMERAS, self.camera_logs):
            open(log, "w").close()
            self._serve(self.plant_ns, ["python3", os.path.join(HERE, "web_camera.py"), PLANT_TUNNEL_ADDRESS,
                                        str(camera["port"]), camera["name"], str(AWAY_PORT), log])
        open(self.away_log, "w").close()
        self._serve(self.program_ns, ["python3", os.path.join(HERE, "web_camera.py"), "127.0.0.1", str(AWAY_PORT),
                                      "weg", str(AWAY_PORT), self.away_log])

    def _serve(self, ns, argv):
        server = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.processes.append(server)
        line = server.stdout.readline()
        if line.strip() != "listening":
            raise RuntimeError("%s did not start: %s%s" % (" ".join(argv), line, server.stdout.read()))

    @staticmethod
    def requests(log):
        """The camera's requests in order, as {"path", "cookie"}."""
        with open(log) as f:
            return [json.loads(line) for line in f if line.strip()]

    @staticmethod
    def paths(log):
        return [r["path"] for r in CameraPlantNetwork.requests(log)]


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


def descendants(pid):
    """The processes below `pid`, children first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(0), []):
            out.append(child)
            todo.append(child)
    return out


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def socket_inodes(pid):
    """The sockets `pid` holds, as "socket:[inode]"."""
    found = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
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

    def open_single(self, camera):
        """The single view of a camera, as the user opens it: its entry under the plant in the list."""
        self.w.click_css("#plant-list .sub-item[title=%s]" % json.dumps(camera["name"], ensure_ascii=False))
        wait_for(lambda: self.w.text_of("cam-title").startswith(camera["name"] + " · "), timeout=OPEN_TIMEOUT,
                 what="the single view of " + camera["name"])

    def click_web_interface(self):
        """A click on the camera bar's button; returns the banner's text when a failure shows there."""
        self.w.click_id("cam-web")
        try:
            wait_for(lambda: not self.w.is_hidden("error"), timeout=3, what="a failure in the banner")
        except AssertionError:
            return None
        return self.w.text_of("error-text")

    def camera_windows(self):
        return {w: line for w, line in top_windows(self.desktop).items() if w not in self.before}

    def new_window(self, known):
        found = wait_for(lambda: [w for w in self.camera_windows() if w not in known], timeout=OPEN_TIMEOUT,
                         what="a camera window")
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_1_two_windows_each_on_its_camera_in_its_own_session(self):
        self.call("save_plant", {"plant": {"id": PLANT_ID, "name": PLANT, "wgConfig": self.net.program_config(),
                                           "vncHost": PLANT_TUNNEL_ADDRESS, "vncPort": VNC_PORT,
                                           "cameras": CAMERAS}})
        # The page lists the plants at its start.
        self.session.navigate(self.session.url())
        self.w.wait_started()
        wait_for(lambda: self.w.text_of("plant-title") == PLANT, what="the plant to be selected")
        type(self).before = top_windows(self.desktop)
        windows = []
        for camera, title, log in zip(CAMERAS, TITLES, self.net.camera_logs):
            self.open_single(camera)
            self.assertEqual(self.w.text_of("cam-web"), BUTTON_TEXT)
            self.assertIsNone(self.click_web_interface())
            window = self.new_window(windows)
            windows.append(window)
            wait_for(lambda: window_name(self.desktop, window) == title,
                     what="the title %r (is %r)" % (title, window_name(self.desktop, window)))
            self.assertEqual(inner_size(self.desktop, window), (1200, 800))
            # Through the entry URL to the camera's start page, then on to its second page.
            wait_for(lambda: "/second.html" in self.net.paths(log), timeout=OPEN_TIMEOUT,
                     what="%s's pages through the tunnel (seen: %s)" % (camera["name"], self.net.paths(log)))
        self.desktop.screen_shot("camera-web-windows.png")

        # Both pages go on asking their cameras, each with its own cookie only: one window's
        # session neither reaches the other camera nor replaces the other's.
        counts = [self.net.paths(log).count("/ping") for log in self.net.camera_logs]
        wait_for(lambda: all(self.net.paths(log).count("/ping") >= n + 4
                             for log, n in zip(self.net.camera_logs, counts)),
                 timeout=20, what="both pages to keep reaching their cameras")
        for camera, log in zip(CAMERAS, self.net.camera_logs):
            after_start = [r["cookie"] for r in self.net.requests(log) if r["path"] != "/"]
            self.assertEqual(set(after_start), {"cam=" + camera["name"]}, camera["name"])

        # Their attempts to leave the camera come to nothing; the windows stay.
        self.assertEqual(self.net.paths(self.net.away_log), [], "a camera window left its camera")
        self.assertEqual(sorted(self.camera_windows()), sorted(windows))

        # Again: the open window is brought forward, no other one opens, it is not navigated again
        # (which would lead it on to its second page once more; the pictures of the single view
        # ask for "/" too).
        self.open_single(CAMERAS[0])
        self.assertEqual(self.net.paths(self.net.camera_logs[0]).count("/second.html"), 1)
        self.assertIsNone(self.click_web_interface())
        time.sleep(1)
        self.assertEqual(sorted(self.camera_windows()), sorted(windows))
        self.assertEqual(self.net.paths(self.net.camera_logs[0]).count("/second.html"), 1)
        type(self).windows = windows

    def test_1b_the_web_processes_hold_no_socket_of_the_program(self):
        # The camera pages run in web processes the program starts; none of its sockets (the
        # tunnel's UDP socket, the listeners, the connections) may reach them.
        program = os.path.realpath(PROGRAM)

        def running_program():
            for pid in descendants(self.session.driver.pid):
                try:
                    if os.path.realpath("/proc/%d/exe" % pid) == program:
                        return pid
                except OSError:
                    pass
            return None
        pid = wait_for(running_program, what="the program's process")
        web = [p for p in descendants(pid) if process_name(p).startswith("WebKitWebProces")]
        self.assertTrue(web, "no web process below the program")
        own = socket_inodes(pid)
        self.assertTrue(own)
        for p in web:
            self.assertEqual(socket_inodes(p) & own, set(), "web process %d" % p)

    def command(self, camera, command):
        """Hands the camera's page a command (web_camera.py's /next)."""
        with open(self.net.camera_logs[camera] + ".next", "w") as f:
            f.write(command)

    def save_dialog(self, before):
        dialog = self.desktop.new_window(before, SAVE_TITLE, timeout=OPEN_TIMEOUT)
        # The chooser reads its folder once it is shown; keys typed before that get lost.
        self.desktop.keys(dialog)
        time.sleep(0.7)
        return dialog

    def answer(self, dialog, *keys):
        self.desktop.keys(dialog, *keys)
        wait_for(lambda: dialog not in self.desktop.windows(SAVE_TITLE), what="the save dialog to close")

    def test_2_a_download_asks_where_to_save_it(self):
        home = self.desktop.path("home")
        downloads = os.path.join(home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        with open(self.desktop.path("config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        name = CAMERAS[0]["name"]
        backup = ("Sicherung von %s\n" % name).encode() * 1000

        def saved(path, content):
            def done():
                if not os.path.exists(path):
                    return False
                with open(path, "rb") as f:
                    return f.read() == content
            wait_for(done, timeout=OPEN_TIMEOUT, what="%s with its content (folder: %s)" % (
                path, os.listdir(os.path.dirname(path))))

        # The attachment's own name in the download folder: the dialog's proposal, taken as it is.
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go /backup.cgi")
        self.answer(self.save_dialog(before), "Return")
        saved(os.path.join(downloads, name + "-Sicherung.bin"), backup)

        # Without Content-Disposition the path's last segment; a type the page cannot show.
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go /logs/system.log")
        self.answer(self.save_dialog(before), "Return")
        saved(os.path.join(downloads, "system.log"), ("Protokoll von %s\n" % name).encode())

        # A text the page makes itself, under the name its link gives; a path the user types.
        chosen = os.path.join(home, "Notiz-gewählt.txt")
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "blob Notiz.txt")
        dialog = self.save_dialog(before)
        self.desktop.keys(dialog, "ctrl+a")
        self.desktop.type_text(dialog, chosen)
        time.sleep(0.5)
        self.answer(dialog, "Return")
        saved(chosen, ("Notiz von %s" % name).encode())

        # A cancelled dialog saves nothing.
        os.remove(os.path.join(downloads, name + "-Sicherung.bin"))
        listing = sorted(os.listdir(downloads))
        asked = self.net.paths(self.net.camera_logs[0]).count("/backup.cgi")
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go /backup.cgi")
        self.answer(self.save_dialog(before), "Escape")
        wait_for(lambda: self.net.paths(self.net.camera_logs[0]).count("/backup.cgi") == asked + 1,
                 what="the camera to be asked")
        time.sleep(1)
        self.assertEqual(sorted(os.listdir(downloads)), listing)

        # A download that cannot be written says so in a box over the camera's window.
        boxes = self.desktop.windows("Vantiro")
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go /backup.cgi")
        dialog = self.save_dialog(before)
        self.desktop.keys(dialog, "ctrl+a")
        self.desktop.type_text(dialog, "/proc/Sicherung.bin")
        time.sleep(0.5)
        self.answer(dialog, "Return")
        box = self.desktop.new_window(boxes, "Vantiro", timeout=OPEN_TIMEOUT)
        self.desktop.screen_shot("camera-web-download-failed.png")
        self.desktop.keys(box, "Return")
        wait_for(lambda: box not in self.desktop.windows("Vantiro"), what="the box to close")

        # A name from the URL is one the file system takes: each control character and each byte
        # that is no UTF-8 becomes "_".
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go /dl/a%0Ab%C0%AE.txt")
        self.answer(self.save_dialog(before), "Return")
        saved(os.path.join(downloads, "a_b__.txt"), b"Datei /dl/a%0Ab%C0%AE.txt\n")

        # A download that the camera cuts short fails: a box says so, and nothing stays under its
        # name as if it were whole.
        boxes = self.desktop.windows("Vantiro")
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go /gross.bin")
        self.answer(self.save_dialog(before), "Return")
        box = self.desktop.new_window(boxes, "Vantiro", timeout=OPEN_TIMEOUT)
        self.desktop.screen_shot("camera-web-download-cut-short.png")
        self.desktop.keys(box, "Return")
        wait_for(lambda: box not in self.desktop.windows("Vantiro"), what="the box to close")
        self.assertFalse(os.path.exists(os.path.join(downloads, "gross.bin")), os.listdir(downloads))

        # Nothing comes from anywhere else, and no dialog asks for it.
        before = self.desktop.windows(SAVE_TITLE)
        self.command(0, "go http://127.0.0.1:%d/file.bin" % AWAY_PORT)
        wait_for(lambda: not os.path.exists(self.net.camera_logs[0] + ".next"), what="the page to take the command")
        time.sleep(2)
        self.assertEqual(self.desktop.windows(SAVE_TITLE), before)
        self.assertEqual(self.net.paths(self.net.away_log), [])
        self.assertEqual(sorted(self.camera_windows()), sorted(self.windows))

    def test_3_disconnect_closes_the_windows(self):
        self.w.click_id("btn-connect")  # "Trennen"
        wait_for(lambda: not any(w in top_windows(self.desktop) for w in self.windows),
                 what="the camera windows to close")
        self.assertIn(self.session.script("return document.readyState"), ("interactive", "complete"),
                      "the program's own window stays")

    def test_4_a_failure_goes_to_the_banner(self):
        self.open_single(CAMERAS[1])
        # The connection ends behind the page's back: the button's call fails.
        self.call("disconnect", {})
        self.assertEqual(self.click_web_interface(), "Keine Verbindung zu diesem Kraftwerk")
        self.assertEqual(self.camera_windows(), {})


if __name__ == "__main__":
    unittest.main()
