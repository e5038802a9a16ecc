"""Updates, information and installation end to end.

SelfUpdateTest: a copy of the update fixture build (it trusts the key in
VTR_UPDATE_KEYS and asks https://localhost:VTR_UPDATE_PORT) finds an update
on a release server of the test's own, refuses a tampered package, installs a
signed one and restarts as the new executable.
InfoDialogTest: the info and licence dialogs of the real program.
InstallTest: `make install-files` into a temporary prefix, and `make uninstall`.
"""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from vantiro_e2e import Desktop, Session, WebDriverError, skip_unless_available, wait_for

PROGRAM = os.environ.get("VTR_PROGRAM", "")
UPDATE_PROGRAM = os.environ.get("VTR_UPDATE_PROGRAM", "")
UPDATE_PORT = os.environ.get("VTR_UPDATE_PORT", "")
KEYS = os.environ.get("VTR_UPDATE_KEYS", "")
RELEASE_SERVER = os.environ.get("VTR_RELEASE_SERVER", "")
SOURCE_DIR = os.environ.get("VTR_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("VTR_BUILD_DIR", "")


def tree(folder):
    """Every path under FOLDER, relative to it."""
    found = set()
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def has_debug_info(path):
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    return ".debug_info" in sections


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ReleaseServer:
    """release_server.py on the fixture's port, serving FOLDER/www."""

    def __init__(self, folder):
        self.folder = folder
        self.process = None

    def __enter__(self):
        os.makedirs(os.path.join(self.folder, "www"), exist_ok=True)
        self.process = subprocess.Popen(["python3", RELEASE_SERVER, self.folder, UPDATE_PORT],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if line != UPDATE_PORT:
            raise AssertionError("the release server did not start on port " + UPDATE_PORT)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(10)

    def publish(self, name, data):
        with open(os.path.join(self.folder, "www", name), "wb") as f:
            f.write(data)

    def signature(self, name, comment):
        package = os.path.join(self.folder, "www", name)
        sig = os.path.join(self.folder, name + ".minisig")
        subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.sec"), "-m", package, "-x", sig,
                        "-t", comment], check=True, stdout=subprocess.DEVNULL)
        with open(sig) as f:
            return f.read()

    def manifest(self, version, package, signature):
        body = {"version": version, "notes": "Neue Version für den Test", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": {"linux-x86_64": {"url": "https://localhost:%s/%s" % (UPDATE_PORT, package),
                                               "signature": signature}}}
        self.publish("latest.json", json.dumps(body).encode())


@skip_unless_available
class SelfUpdateTest(unittest.TestCase):
    def setUp(self):
        if not UPDATE_PROGRAM or not shutil.which("minisign"):
            self.skipTest("needs VTR_UPDATE_PROGRAM and minisign")
        self.root = tempfile.mkdtemp(prefix="vtr-update-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        app = os.path.join(self.root, "app")
        os.makedirs(app)
        self.program = os.path.join(app, "vantiro")
        shutil.copy2(UPDATE_PROGRAM, self.program)
        os.chmod(self.program, 0o750)

    def window_pids(self, desktop):
        return desktop.main_window_pids()

    def test_a_tampered_package_is_refused_and_a_signed_one_installed_and_started(self):
        with open(self.program, "rb") as f:
            old = f.read()
        # The new program is this one with bytes after its end, which an ELF
        # file ignores: it runs alike but is a file of its own.
        new = old + b"\0vantiro-update-e2e\0" + os.urandom(32)
        tampered = bytearray(new)
        tampered[-1] ^= 1

        with ReleaseServer(os.path.join(self.root, "server")) as server, Desktop() as desk:
            server.publish("vantiro-9.9.9", new)
            good = server.signature("vantiro-9.9.9", "Vantiro 9.9.9")
            server.publish("vantiro-9.9.9-tampered", bytes(tampered))
            server.manifest("9.9.9", "vantiro-9.9.9-tampered", good)
            env = {"SSL_CERT_FILE": os.path.join(server.folder, "ca.pem")}
            with Session(desk, self.program, env=env) as s:
                s.wait_for_page()
                # The scheduled first check opens the dialog by itself.
                wait_for(lambda: s.script("return document.getElementById('dlg-update').open"), timeout=30,
                         what="the update dialog")
                self.assertEqual(s.text(s.find("update-version")), "9.9.9")
                self.assertEqual(s.text(s.find("update-current")), "1.3.4")
                self.assertEqual(s.text(s.find("update-chip-text")), "Update 9.9.9")

                s.click(s.find("update-now"))
                wait_for(lambda: s.text(s.find("update-error")), timeout=30, what="the failure text")
                self.assertEqual(s.text(s.find("update-error")),
                                 "Update fehlgeschlagen: die Signatur des Update-Pakets ist ungültig")
                self.assertEqual(sha256(self.program), hashlib.sha256(old).hexdigest())
                self.assertEqual(os.listdir(os.path.dirname(self.program)), ["vantiro"])
                self.assertFalse(s.prop(s.find("update-now"), "disabled"))

                # A check that finds no update (the release was withdrawn) forgets the one found before.
                server.manifest("1.3.4", "vantiro-9.9.9", good)
                self.assertEqual(s.bridge("plugin:updater|check", {"timeout": 4000}), {"ok": True, "value": None})
                self.assertEqual(s.bridge("plugin:updater|download_and_install"),
                                 {"ok": False, "error": "kein Update gefunden"})

                server.manifest("9.9.9", "vantiro-9.9.9", good)
                found = s.bridge("plugin:updater|check", {"timeout": 4000})
                self.assertTrue(found["ok"], found)
                old_pids = self.window_pids(desk)
                self.assertEqual(len(old_pids), 1)
                s.listen("updater://download")
                try:
                    s.click(s.find("update-now"))
                except WebDriverError:
                    pass  # the program may be gone before the driver answers
                new_pids = wait_for(lambda: (lambda p: p if p and old_pids[0] not in p else None)(
                    self.window_pids(desk)), timeout=60, what="the restarted program's window")
                self.assertEqual(len(new_pids), 1)
                self.assertEqual(sha256(self.program), hashlib.sha256(new).hexdigest())
                self.assertEqual(os.stat(self.program).st_mode & 0o7777, 0o750)
                self.assertEqual(sha256("/proc/%d/exe" % new_pids[0]), hashlib.sha256(new).hexdigest(),
                                 "the restarted program runs the new executable")
                for w in desk.windows(size="1280x860"):
                    desk.close_window(w)


@skip_unless_available
class InfoDialogTest(unittest.TestCase):
    def test_info_and_licence_dialogs(self):
        if not PROGRAM:
            self.skipTest("VTR_PROGRAM is not set")
        with Desktop() as desk, Session(desk, PROGRAM) as s:
            s.wait_for_page()
            button = s.find("btn-info")
            wait_for(lambda: s.script("return document.getElementById('btn-info').checkVisibility()"),
                     what="the info button")
            s.click(button)
            wait_for(lambda: s.script("return document.getElementById('dlg-info').open"), what="the info dialog")
            self.assertEqual(s.text(s.find("info-version")), "1.3.4")
            self.assertEqual(s.text(s.find("vr-version")), "1.3.4")
            self.assertEqual(s.text(s.find("vr-btn")), "Nach Updates suchen")
            s.click(s.find("btn-licenses"))
            wait_for(lambda: s.script(
                "return document.getElementById('licenses-text').textContent.startsWith('Vantiro 1.3.4 – Lizenz')"),
                what="the licence notices")
            text = s.script("return document.getElementById('licenses-text').textContent")
            for part in ("Teil 1: Skriptpakete des Fensters", "Teil 2: In das Programm übersetzte Bibliotheken",
                         "Boost Software License", "lwIP", "Teil 3: Schriftart", "SIL OPEN FONT LICENSE"):
                self.assertIn(part, text)
            s.screenshot("info-licences.png")


@skip_unless_available
class InstallTest(unittest.TestCase):
    def setUp(self):
        if not PROGRAM or not SOURCE_DIR or not BUILD_DIR:
            self.skipTest("needs VTR_PROGRAM, VTR_SOURCE_DIR and VTR_BUILD_DIR")
        for tool in ("desktop-file-validate", "gio", "update-mime-database", "update-desktop-database",
                     "gtk-update-icon-cache", "readelf"):
            if not shutil.which(tool):
                self.skipTest("not installed: " + tool)

    def make(self, target, prefix, **options):
        return subprocess.run(["make", "-C", SOURCE_DIR, target, "BUILD=" + BUILD_DIR, "PREFIX=" + prefix],
                              capture_output=True, text=True, timeout=120, **options)

    def own_prefix(self):
        """A new prefix that holds something of the user's own, and its tree."""
        prefix = tempfile.mkdtemp(prefix="vtr install ")
        self.addCleanup(shutil.rmtree, prefix, True)
        os.makedirs(os.path.join(prefix, "bin"))
        with open(os.path.join(prefix, "bin", "eigenes-skript"), "w") as f:
            f.write("#!/bin/sh\n")
        return prefix, tree(prefix)

    def test_install_for_one_user(self):
        # something of the user's own that neither install nor uninstall touches
        prefix, before = self.own_prefix()
        done = self.make("install-files", prefix)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        program = os.path.join(prefix, "bin", "vantiro")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertFalse(has_debug_info(program), "the installed executable is stripped")
        self.assertTrue(has_debug_info(PROGRAM), "the build keeps its symbols")
        hicolor = os.path.join(prefix, "share", "icons", "hicolor")
        for size in ICON_SIZES:
            for icon in ("apps/vantiro.png", "mimetypes/application-x-vantiro.png"):
                self.assertEqual(png_size(os.path.join(hicolor, "%dx%d" % (size, size), icon)), (size, size))
        self.assertTrue(os.path.isfile(os.path.join(hicolor, "icon-theme.cache")))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "bin", "THIRD-PARTY-NOTICES.txt")))
        entry = os.path.join(prefix, "share", "applications", "vantiro.desktop")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        with open(entry) as f:
            self.assertIn('Exec="%s" %%f\n' % program, f.read())
        self.assertTrue(os.listdir(os.path.join(prefix, "share", "icons", "hicolor")))

        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        # gio's lines are read in its own words, not in those of a German desktop
        env.update(XDG_DATA_HOME=os.path.join(prefix, "share"), XDG_DATA_DIRS="/usr/share", LC_ALL="C.UTF-8")
        sample = os.path.join(prefix, "Übergabe.vantiro")
        with open(sample, "wb") as f:
            f.write(os.urandom(64))
        info = subprocess.run(["gio", "info", "-a", "standard::content-type", sample], capture_output=True,
                              text=True, env=env)
        self.assertIn("standard::content-type: application/x-vantiro", info.stdout, info.stderr)
        icon = subprocess.run(["gio", "info", "-a", "standard::icon", sample], capture_output=True, text=True, env=env)
        self.assertIn("application-x-vantiro", icon.stdout, icon.stderr)
        os.remove(sample)
        default = subprocess.run(["gio", "mime", "application/x-vantiro"], capture_output=True, text=True, env=env)
        self.assertIn("Default application for “application/x-vantiro”: vantiro.desktop", default.stdout,
                      default.stderr)

        with Desktop() as desk:
            started = desk.start([program])
            try:
                window = wait_for(lambda: desk.windows(size="1280x860"), timeout=30, what="the installed program")[0]
                time.sleep(0.5)
                desk.close_window(window)
                started.communicate(timeout=20)
            finally:
                if started.poll() is None:
                    started.kill()
                    started.wait()
            self.assertEqual(started.returncode, 0)

        done = self.make("uninstall", prefix)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(tree(prefix) ^ before), [], "uninstall leaves the prefix as it was")

    def test_uninstall_removes_nothing_outside_the_prefix_whatever_the_record_says(self):
        outside = tempfile.mkdtemp(prefix="vtr outside ")
        self.addCleanup(shutil.rmtree, outside, True)
        prefix = os.path.join(outside, "präfix")
        os.makedirs(os.path.join(prefix, "bin"))
        with open(os.path.join(prefix, "bin", "eigenes-skript"), "w") as f:
            f.write("#!/bin/sh\n")
        home = os.path.join(outside, "home")
        system = os.path.join(outside, "etc")
        for folder in (home, system):
            os.makedirs(folder)
        victims = [os.path.join(home, "wichtig.txt"), os.path.join(outside, "wichtig2.txt"),
                   os.path.join(system, "passwd")]
        for victim in victims:
            with open(victim, "w") as f:
                f.write("bleibt\n")
        os.chmod(system, 0o555)
        self.addCleanup(os.chmod, system, 0o755)
        # a link inside the prefix to a folder outside it
        os.symlink(system, os.path.join(prefix, "etc"))
        before = tree(prefix)

        done = self.make("install-files", prefix)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        tampered = [victims[0], "~/wichtig.txt", prefix + "/share/mime/../../../wichtig2.txt", victims[2],
                    prefix + "/etc/passwd"]
        with open(os.path.join(BUILD_DIR, "install_manifest.txt"), "a") as f:
            f.write("\n" + "\n".join(tampered))
        with open(os.path.join(BUILD_DIR, "install_created.txt"), "a") as f:
            f.write(prefix + "/share/mime/../../../wichtig2.txt\n" + home + "\n")

        done = self.make("uninstall", prefix, env=dict(os.environ, HOME=home))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for victim in victims:
            self.assertTrue(os.path.isfile(victim), victim + " is left alone")
        self.assertTrue(os.path.isdir(home))
        # one warning for each line outside the prefix, of both records
        self.assertEqual(done.stderr.count(" from the install record is not inside "), len(tampered) + 2,
                         done.stderr)
        # the rest went on: every installed file, the databases, the new folders
        self.assertEqual(sorted(tree(prefix) ^ before), [], "uninstall leaves the prefix as it was")

    def test_install_refuses_a_prefix_it_cannot_name_before_it_writes(self):
        outside = tempfile.mkdtemp(prefix="vtr outside ")
        self.addCleanup(shutil.rmtree, outside, True)
        desktop = "a desktop entry cannot name a path with \", `, $, \\ or %: "
        done = self.make("install-files", os.path.join(outside, "x%y"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(desktop, done.stderr)
        self.assertEqual(os.listdir(outside), [], "nothing is written")
        # the same check by the script that make install calls, for what make
        # would not pass on unchanged
        cases = [
            (os.path.join(outside, 'x"y'), desktop),
            (os.path.join(outside, "x$y"), desktop),
            (os.path.join(outside, "x\ny"), "PREFIX cannot hold a line break or another control character: "),
            ("relativ", "PREFIX must be an absolute path: relativ"),
        ]
        for prefix, refusal in cases:
            with self.subTest(prefix=prefix):
                done = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "install-files.sh"), "install",
                                       BUILD_DIR, prefix], capture_output=True, text=True, timeout=120, cwd=outside)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(refusal, done.stderr)
                self.assertEqual(os.listdir(outside), [], "nothing is written")

if __name__ == "__main__":
    unittest.main()
