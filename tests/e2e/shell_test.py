"""The desktop shell end to end: the real window under Xvfb, driven through
WebKitWebDriver.

VTR_PROGRAM names the program to drive; VTR_STUB_PROGRAM the shell with a
stand-in app core (for the setup failure); VTR_DIST the embedded front end.
"""

import json
import os
import subprocess
import time
import unittest

from vantiro_e2e import Desktop, Session, WebDriverError, skip_unless_available, wait_for

PROGRAM = os.environ.get("VTR_PROGRAM", "")
STUB_PROGRAM = os.environ.get("VTR_STUB_PROGRAM", "")
DIST = os.environ.get("VTR_DIST", "")


def dist_scripts():
    found = []
    for folder, _, files in os.walk(DIST):
        found += [os.path.join(folder, f) for f in files if f.endswith(".js")]
    return found


class DrivenProgram(unittest.TestCase):
    """One program and session per test class."""

    PROGRAM_ENV = "VTR_PROGRAM"

    @classmethod
    def setUpClass(cls):
        program = os.environ.get(cls.PROGRAM_ENV, "")
        if not program:
            raise unittest.SkipTest(cls.PROGRAM_ENV + " is not set")
        if not os.path.exists(program):
            raise AssertionError("the program is not built: " + program)
        cls.desktop = Desktop().__enter__()
        try:
            cls.session = Session(cls.desktop, program).__enter__()
            cls.session.wait_for_page()
        except Exception:
            cls.desktop.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)
        cls.desktop.__exit__(None, None, None)

    def main_window(self):
        return wait_for(lambda: self.desktop.windows(size="1280x860"), what="the main window")[0]


@skip_unless_available
class WindowTest(DrivenProgram):
    def test_size_minimum_and_icon(self):
        window = self.main_window()
        self.assertEqual(len(self.desktop.windows(size="1280x860")), 1)
        hints = self.desktop.xprop(window, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 800 by 500", hints)
        self.assertNotIn("maximum size", hints)
        self.assertIn('"Vantiro"', self.desktop.xprop(window, "WM_NAME"))
        icon = self.desktop.xprop(window, "_NET_WM_ICON")
        self.assertIn("_NET_WM_ICON(CARDINAL)", icon, "the window carries the program's icon")
        rect = self.session.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1280, 860))
        self.session.async_script("const done = arguments[0]; document.fonts.ready.then(() => done(true));")
        time.sleep(0.5)
        self.session.screenshot("shell-main-window.png")

    def test_zoom_hot_keys_do_nothing(self):
        # Page zoom would change the CSS viewport and the pixel ratio.
        measure = "return [window.innerWidth, window.devicePixelRatio]"
        before = self.session.script(measure)
        for key in ("+", "=", "-"):
            self.session.call("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [
                {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": key},
                {"type": "keyUp", "value": key}, {"type": "keyUp", "value": "\ue009"}]}]})
        self.session.call("DELETE", "/actions")
        self.assertEqual(self.session.script(measure), before)

    def test_page_is_the_embedded_front_end(self):
        self.assertEqual(self.session.url(), "vantiro://localhost/")
        self.assertEqual(self.session.script("return location.origin"), "vantiro://localhost")
        self.assertTrue(self.session.script("return window.isSecureContext"))
        version = self.session.find("app-version")
        self.assertEqual(wait_for(lambda: self.session.text(version) or None, what="the version"), "v1.3.4")


@skip_unless_available
class AssetServingTest(DrivenProgram):
    FETCH = """
        const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then(async r => done({
            status: r.status, type: r.headers.get('content-type'),
            csp: r.headers.get('content-security-policy'), body: await r.text()}),
          e => done({error: String(e)}));"""

    def fetch(self, path):
        return self.session.async_script(self.FETCH, path)

    def test_fallbacks_answer_the_page_with_its_policy(self):
        page = self.fetch("/index.html")["body"]
        self.assertTrue(page.lower().startswith("<!doctype html>"), page[:100])
        for path in ("/", "/index", "/index.html", "/plants/7", "/index.html?x=1#frag", "/missing.js"):
            with self.subTest(path=path):
                r = self.fetch(path)
                self.assertEqual(r.get("status"), 200, r.get("error"))
                self.assertEqual(r["body"], page)
                self.assertTrue(r["type"].startswith("text/html"))
                self.assertIsNotNone(r["csp"])

    def test_policy_carries_every_script_hash(self):
        csp = self.fetch("/")["csp"]
        self.assertTrue(csp.startswith("default-src 'self'; script-src 'self' 'sha256-"), csp)
        script_src = next(d for d in csp.split("; ") if d.startswith("script-src"))
        hashes = script_src.split(" ")[2:]
        self.assertEqual(len(hashes), len(dist_scripts()))
        self.assertEqual(hashes, sorted(hashes))
        for h in hashes:
            self.assertEqual(len(h), 53, h)
        self.assertTrue(csp.endswith("form-action 'none'; frame-ancestors 'none'"), csp)

    def test_notices_are_plain_text_without_policy(self):
        r = self.fetch("/THIRD-PARTY-NOTICES.txt")
        self.assertEqual(r["status"], 200)
        self.assertTrue(r["type"].startswith("text/plain"))
        self.assertIsNone(r["csp"])
        size = os.path.getsize(os.path.join(DIST, "THIRD-PARTY-NOTICES.txt"))
        self.assertEqual(len(r["body"].encode("utf-8")), size)

    def test_a_client_route_loads_the_page(self):
        self.session.navigate("vantiro://localhost/some/route?q=1")
        self.session.wait_for_page()
        self.assertEqual(self.session.script("return document.documentElement.lang"), "de")
        self.session.navigate("vantiro://localhost/")
        self.session.wait_for_page()


@skip_unless_available
class PageSecurityTest(DrivenProgram):
    def test_prototype_is_frozen_before_page_scripts(self):
        result = self.session.script(
            "try { Object.prototype.polluted = 1; } catch (e) {}"
            "return [Object.isFrozen(Object.prototype), ({}).polluted === undefined];")
        self.assertEqual(result, [True, True])

    def test_inline_script_is_blocked_by_the_policy(self):
        ran = self.session.script(
            "window.__inlineRan = false; const s = document.createElement('script');"
            "s.textContent = 'window.__inlineRan = true'; document.body.appendChild(s);"
            "return window.__inlineRan;")
        self.assertFalse(ran)


@skip_unless_available
class CallAuthorityTest(DrivenProgram):
    def test_admitted_calls_in_main(self):
        listen = self.session.bridge("plugin:event|listen", {"event": "vtr-test", "handler": 9001})
        self.assertEqual(listen, {"ok": True, "value": 9001})
        self.assertEqual(self.session.bridge("plugin:event|unlisten", {"event": "vtr-test", "eventId": 9001}),
                         {"ok": True, "value": None})
        self.assertEqual(self.session.bridge("plugin:app|version"), {"ok": True, "value": "1.3.4"})

    def test_calls_outside_the_table_are_refused(self):
        for cmd in ("plugin:event|emit", "plugin:resources|close", "plugin:window|close", "plugin:fs|read"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.session.bridge(cmd), {"ok": False, "error": cmd + " not allowed"})
        self.assertFalse(self.session.bridge("plugin:updater|check")["ok"], "the updater is not built yet")
        self.assertEqual(self.session.bridge("no_such_command"),
                         {"ok": False, "error": "Command no_such_command not found"})

    def test_other_pages_in_main_are_refused(self):
        self.session.navigate("data:text/html,<p id=other>fremd</p>")
        try:
            for cmd in ("plugin:event|listen", "plugin:app|version", "list_plants"):
                with self.subTest(cmd=cmd):
                    reply = self.session.bridge(cmd, {"event": "open-import"})
                    self.assertEqual(reply, {"ok": False, "error": cmd + " not allowed"})
        finally:
            self.session.navigate("vantiro://localhost/")
            self.session.wait_for_page()


@skip_unless_available
class SecondStartTest(DrivenProgram):

    def test_second_start_sends_open_import_and_opens_no_window(self):
        self.main_window()
        windows = len(self.desktop.windows())
        self.session.listen("open-import")
        started = time.monotonic()
        second = self.desktop.run([PROGRAM, "x.vantiro"], timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertLess(time.monotonic() - started, 10)
        payloads = wait_for(lambda: self.session.events("open-import"), what="the open-import event")
        self.assertEqual(payloads, ["x.vantiro"])
        time.sleep(0.5)
        self.assertEqual(len(self.desktop.windows()), windows)
        self.assertEqual(len(self.desktop.windows(size="1280x860")), 1)

    def test_second_start_without_file_sends_nothing(self):
        self.session.listen("open-import")
        second = self.desktop.run([PROGRAM, "a.txt", "anlage.vantiro.bak"], timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(0.5)
        self.assertEqual(self.session.events("open-import"), [])


@skip_unless_available
class StartFailureTest(unittest.TestCase):
    def test_no_display_exits_101_with_the_text(self):
        if not PROGRAM:
            self.skipTest("VTR_PROGRAM is not set")
        with Desktop() as desk:
            result = desk.run([PROGRAM], DISPLAY=":9999", timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertIn("Fehler beim Starten von Vantiro: ", result.stderr)

    def test_unresolvable_data_folder_exits_101(self):
        if not PROGRAM:
            self.skipTest("VTR_PROGRAM is not set")
        with Desktop() as desk:
            result = desk.run([PROGRAM], HOME=None, XDG_DATA_HOME=None, timeout=30)
        self.assertEqual(result.returncode, 101, result.stderr)
        self.assertIn("error during the setup step: ", result.stderr)

    def test_failed_setup_exits_101(self):
        if not STUB_PROGRAM:
            self.skipTest("VTR_STUB_PROGRAM is not set")
        with Desktop() as desk:
            result = desk.run([STUB_PROGRAM], VTR_STUB_SETUP_FAIL="1", timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertIn("Anwendungsordner nicht gefunden: no home folder", result.stderr)


@skip_unless_available
class BridgeTest(DrivenProgram):
    """The bridge with a stand-in app core: answers from other threads, events."""

    PROGRAM_ENV = "VTR_STUB_PROGRAM"


    def test_answers_from_another_thread_reach_the_page(self):
        self.assertEqual(self.session.bridge("late"), {"ok": True, "value": "late"})
        args = {"text": "Süd \"quoted\" </script> ${x} `tick`", "n": [1, 2.5, None]}
        self.assertEqual(self.session.bridge("echo", args), {"ok": True, "value": args})

    def test_events_reach_listeners_with_their_payload_unchanged(self):
        payload = {"path": "C:\\Export\\a'b\"c.vantiro", "code": "</script><script>alert(1)</script>"}
        self.assertTrue(self.session.bridge("emit", {"event": "unheard", "payload": 1})["ok"])
        self.session.listen("vtr-test")
        self.assertTrue(self.session.bridge("emit", {"event": "vtr-test", "payload": payload})["ok"])
        events = wait_for(lambda: self.session.events("vtr-test"), what="the event")
        self.assertEqual(events, [payload])


@skip_unless_available
class DialogTest(DrivenProgram):
    """Native dialogs: each is a window of its own; closing it answers the page."""

    CALL = ("window.__reply = undefined;"
            "window.webkit.messageHandlers.vantiro.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(r => { window.__reply = JSON.parse(r); });")

    def new_window(self, before, title):
        return wait_for(lambda: [w for w in self.desktop.windows(title) if w not in before],
                        what="the dialog " + title)[0]

    def reply(self):
        return wait_for(lambda: self.session.script("return window.__reply === undefined ? null : window.__reply"),
                        what="the answer")

    def test_file_dialogs_answer_null_when_closed(self):
        for cmd, title in (("plugin:dialog|open", "Konfiguration importieren"),
                           ("plugin:dialog|save", "Konfiguration exportieren")):
            with self.subTest(cmd=cmd):
                options = {"title": title, "filters": [{"name": "Vantiro-Konfiguration", "extensions": ["vantiro"]}]}
                if cmd.endswith("save"):
                    options["defaultPath"] = "Nord_Süd.vantiro"
                before = self.desktop.windows(title)
                self.session.script(self.CALL, cmd, {"options": options})
                dialog = self.new_window(before, title)
                self.desktop.close_window(dialog)
                self.assertEqual(self.reply(), {"ok": True, "value": None})

    def test_message_box_answers_when_closed(self):
        before = self.desktop.windows("Hinweis")
        self.session.script(self.CALL, "plugin:dialog|message", {"message": "Hallo", "title": "Hinweis"})
        self.desktop.close_window(self.new_window(before, "Hinweis"))
        self.assertEqual(self.reply(), {"ok": True, "value": None})

    def test_an_answer_after_its_page_has_gone_harms_nothing(self):
        # The page that asked loads again while the box is open, and the web view's script
        # context of that call outlives its idle time (10 s) before the box is answered.
        before = self.desktop.windows("Hinweis")
        self.session.script(self.CALL, "plugin:dialog|message", {"message": "Später", "title": "Hinweis"})
        box = self.new_window(before, "Hinweis")
        self.session.navigate(self.session.url())
        self.session.wait_for_page()
        time.sleep(11)
        self.desktop.close_window(box)
        wait_for(lambda: box not in self.desktop.windows("Hinweis"), what="the box to close")
        self.assertEqual(self.session.bridge("plugin:app|version")["ok"], True)
        self.session.script(self.CALL, "plugin:dialog|message", {"message": "Jetzt", "title": "Hinweis"})
        self.desktop.close_window(self.new_window(before, "Hinweis"))
        self.assertEqual(self.reply(), {"ok": True, "value": None})

    def test_confirm_is_a_native_box(self):
        before = self.desktop.windows()
        self.session.script("window.__confirmed = 'pending';"
                            "setTimeout(() => { window.__confirmed = confirm('Wirklich löschen?'); }, 0);")
        self.desktop.close_window(self.new_window(before, "Vantiro"))
        self.assertIs(wait_for(lambda: self.session.script("return window.__confirmed") is False,
                               what="the confirm answer"), True)


def process_ended(pid):
    """True once `pid` has ended (gone, or a zombie its parent has not reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def restart(session, desktop, old):
    """Asks the program (its window's process `old`) to restart; waits for it to end, then for the new
    program's main window, and returns the new window processes."""
    error = None
    try:
        session.script("window.webkit.messageHandlers.vantiro.postMessage({cmd: 'plugin:process|restart'});")
    except WebDriverError as e:
        error = e  # the program may be gone before the driver answers
    wait_for(lambda: process_ended(old), what="the program to end for its restart (the driver said: %s)" % error)
    # A first start is given as long (the session's start_timeout).
    return wait_for(lambda: (lambda p: p if p and old not in p else None)(desktop.main_window_pids()), timeout=30,
                    what="the restarted program's window in place of the old one")


@skip_unless_available
class RestartTest(DrivenProgram):
    def window_pids(self):
        return self.desktop.main_window_pids()

    def test_restart_runs_the_program_again(self):
        self.main_window()
        old = self.window_pids()
        self.assertEqual(len(old), 1)
        new = restart(self.session, self.desktop, old[0])
        self.assertEqual(len(new), 1)
        window = self.main_window()
        try:
            # The restarted program is the first instance now.
            second = self.desktop.run([PROGRAM], timeout=20)
            self.assertEqual(second.returncode, 0, second.stderr)
            time.sleep(0.5)
            self.assertEqual(self.window_pids(), new)
        finally:
            self.desktop.close_window(window)

    def test_a_restart_leaves_the_start_up_file_out(self):
        with Desktop() as desk:
            path = desk.path("home", "Anlage Nord.vantiro")
            with open(path, "wb") as f:
                f.write(b"VTRX")

            with Session(desk, PROGRAM, args=[path]) as s:
                s.wait_for_page()
                old = wait_for(desk.main_window_pids, what="the first program's window")
                with open("/proc/%d/cmdline" % old[0], "rb") as f:
                    self.assertIn(path, f.read().decode().split("\0"))
                new = restart(s, desk, old[0])
                with open("/proc/%d/cmdline" % new[0], "rb") as f:
                    args = f.read().decode().split("\0")[:-1]
                self.assertEqual(args[1:], ["--automation"], "the restart's own options only")
                for w in desk.windows(size="1280x860"):
                    desk.close_window(w)


@skip_unless_available
class ExitTest(unittest.TestCase):
    def test_closing_the_main_window_ends_the_program_with_0(self):
        if not PROGRAM:
            self.skipTest("VTR_PROGRAM is not set")
        with Desktop() as desk:
            program = desk.start([PROGRAM])
            try:
                window = wait_for(lambda: desk.windows(size="1280x860"), what="the main window")[0]
                time.sleep(0.5)
                desk.close_window(window)
                _, stderr = program.communicate(timeout=20)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
            self.assertEqual(program.returncode, 0, stderr)


if __name__ == "__main__":
    unittest.main()
