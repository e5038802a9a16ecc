"""End-to-end fixtures: a private X display, private user folders, and the
real program driven through WebKitWebDriver.

    with Desktop() as desk, Session(desk, program) as s:
        s.find("btn-add"); s.script("return document.title"); s.screenshot("x.png")

Every test gets its own HOME, XDG_* folders and display, so nothing of the
user's data or screen is touched. Needs Xvfb and WebKitWebDriver; tests skip
when either is missing.
"""

import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

XVFB = shutil.which("Xvfb")
XDOTOOL = shutil.which("xdotool")
DRIVER = "/usr/bin/WebKitWebDriver" if os.path.exists("/usr/bin/WebKitWebDriver") else shutil.which("WebKitWebDriver")
ARTIFACTS = os.environ.get("VTR_TEST_ARTIFACTS",
                           os.path.join(os.path.dirname(__file__), "..", "..", "test-artifacts"))
# The locale of every program on a desktop (scripts/ensure-locale.sh generates it).
GERMAN_LOCALE = "de_DE.UTF-8"
# The element reference key of the W3C WebDriver protocol.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def has_locale(name):
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    wanted = name.lower().replace("utf-8", "utf8")
    return any(entry.lower().replace("utf-8", "utf8") == wanted for entry in listed)


def skip_unless_available(test):
    missing = [name for name, path in (("Xvfb", XVFB), ("WebKitWebDriver", DRIVER)) if not path]
    if not has_locale(GERMAN_LOCALE):
        missing.append("the locale " + GERMAN_LOCALE + " (scripts/ensure-locale.sh)")
    return unittest.skipIf(missing, "not installed: " + ", ".join(missing))(test)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=15.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def start_x_server(command, attempts=20):
    """Starts an X server `command` (e.g. ["ip", "netns", "exec", NS, "Xvnc", ...]) on a display number
    of its own; returns (process, ":N").

    A server inside another network namespace has an abstract socket namespace of its own: there,
    -displayfd would take a number (often :0) that a server outside already uses, replace that
    one's socket file, and clients outside would reach the wrong server. The lock files in /tmp are
    shared, so an explicit high number that is free there is safe; a lost race fails its lock and
    the next number is tried."""
    rng = random.Random()
    for _ in range(attempts):
        number = rng.randrange(400, 900)
        if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen([*command, ":%d" % number, "-displayfd", str(write_fd)],
                                  pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            ready = r.readline().strip()
        if ready == str(number):
            return server, ":" + ready
        server.kill()
        server.wait()
    raise RuntimeError("no free display number for " + command[0])


class Desktop:
    """An Xvfb display and a set of private user folders."""

    def __init__(self, width=1600, height=1000, wrap=()):
        """`wrap` is a command prefix for the display server, e.g. ["ip", "netns", "exec", NS]."""
        self.size = (width, height)
        self.wrap = list(wrap)
        self.root = None
        self.xvfb = None
        self.display = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="vtr-e2e-")
        for sub in ("home", "data", "state", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
        if self.wrap:
            self.xvfb, self.display = start_x_server(
                [*self.wrap, XVFB, "-screen", "0", "%dx%dx24" % self.size, "-nolisten", "tcp"])
            return self
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            [XVFB, "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % self.size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number
        return self

    def __exit__(self, *exc):
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(10)
        if self.root:
            self.end_leftovers()
            shutil.rmtree(self.root, ignore_errors=True)

    def end_leftovers(self):
        """Ends what still runs with this desktop's folders: a web engine process that outlives its program
        by a moment would otherwise write its caches into the folder after it is removed."""
        marker = ("XDG_CACHE_HOME=" + self.path("cache")).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, **extra):
        """The environment of a program on this desktop; a value of None removes the variable."""
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND", "DBUS_SESSION"))}
        env.update({
            "DISPLAY": self.display,
            "HOME": self.path("home"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_STATE_HOME": self.path("state"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            # As on the users' German desktops: GTK takes LC_NUMERIC from here,
            # so a number that follows the C locale gets a decimal comma.
            "LANG": GERMAN_LOCALE,
            "LC_ALL": GERMAN_LOCALE,
            "LANGUAGE": None,
        })
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, args, timeout=30, **env):
        """Runs a program on this desktop to its end; returns the CompletedProcess."""
        return subprocess.run(args, env=self.env(**env), capture_output=True, text=True, timeout=timeout)

    def windows(self, title="Vantiro", size=None):
        """Top-level windows with `title` (and "WxH" size, when given), as X ids."""
        out = subprocess.run(["xwininfo", "-root", "-children"], env=self.env(),
                             capture_output=True, text=True).stdout
        ids = []
        for line in out.splitlines():
            line = line.strip()
            if '"%s"' % title not in line or (size and (" %s+" % size) not in line):
                continue
            ids.append(line.split()[0])
        return ids

    def main_window_pids(self):
        """The processes of the main windows (1280 × 860); a window that goes between the listing and the
        reading of its property is left out."""
        pids = []
        for w in self.windows(size="1280x860"):
            line = self.xprop(w, "_NET_WM_PID")
            if "=" in line:
                pids.append(int(line.split("=")[1]))
        return pids

    def close_window(self, window):
        """Asks a window to close as a window manager's close button would."""
        tool = os.environ.get("VTR_CLOSE_WINDOW")
        if not tool:
            raise unittest.SkipTest("VTR_CLOSE_WINDOW is not set")
        subprocess.run([tool, self.display, window], check=True, env=self.env())

    def start(self, args, **env):
        """Starts a program on this desktop; the caller ends it."""
        return subprocess.Popen(args, env=self.env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def xprop(self, window, *props):
        return subprocess.run(["xprop", "-id", window, *props], env=self.env(),
                              capture_output=True, text=True).stdout

    def screen_shot(self, name):
        """Saves the whole display (native windows included) to test-artifacts/NAME; returns its path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True, capture_output=True,
                       timeout=30)
        return path

    def new_window(self, before, title="Vantiro", timeout=15):
        """The first window with `title` that is not in `before` (a list from windows())."""
        return wait_for(lambda: [w for w in self.windows(title) if w not in before], timeout,
                        what="a new window " + title)[0]

    def keys(self, window, *keys):
        """Focuses `window` and presses each key (xdotool names: "alt+o", "Return") through XTest.

        Native dialogs (message boxes, file choosers) are GTK windows that WebDriver cannot reach;
        real key presses answer them the way a user would. Xvfb has no window manager, so the
        focus is set directly."""
        self._focus(window)
        for key in keys:
            self._xdotool("key", "--clearmodifiers", key)

    def type_text(self, window, text):
        """Focuses `window` and types `text` through XTest."""
        self._focus(window)
        self._xdotool("type", "--delay", "20", text)

    def point(self, window, x, y, click=False):
        """Moves the pointer to (x, y) of `window` through XTest; with `click`, presses and releases
        the left button there. Pop-ups such as a selection's open list answer the pointer only."""
        self._wait_shown(window)
        self._xdotool("mousemove", "--window", window, str(x), str(y), *(["click", "1"] if click else []))

    def geometry(self, window):
        """(left, top, width, height) of `window` on the screen, once it shows."""
        out = self._wait_shown(window)
        return tuple(int(re.search(r"%s: *(-?\d+)" % name, out).group(1))
                     for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def _wait_shown(self, window):
        """xwininfo's text on `window` once it is mapped: a window is listed before it is, and an
        unmapped one takes neither the focus nor the pointer."""
        def shown():
            out = subprocess.run(["xwininfo", "-id", window], env=self.env(), capture_output=True, text=True).stdout
            return out if "IsViewable" in out else None
        return wait_for(shown, what="window %s to show" % window)

    def _focus(self, window):
        self._wait_shown(window)
        self._xdotool("windowfocus", "--sync", window)

    def _xdotool(self, *args):
        if not XDOTOOL:
            raise unittest.SkipTest("not installed: xdotool")
        subprocess.run([XDOTOOL, *args], env=self.env(), check=True, capture_output=True, timeout=30)


class WebDriverError(AssertionError):
    pass


class Session:
    """A WebKitWebDriver session that drives `program` on `desktop`."""

    def __init__(self, desktop, program, args=(), env=None, start_timeout=30, wrap=()):
        """`wrap` is a command prefix for the driver (and so the program), e.g. ["ip", "netns", "exec",
        NS]; the driver's port inside is then reached through a relay over a Unix socket."""
        self.wrap = list(wrap)
        self.relays = []
        self.desktop = desktop
        self.program = program
        self.args = list(args)
        self.extra_env = env or {}
        self.start_timeout = start_timeout
        self.driver = None
        self.port = None
        self.id = None
        self.log = None

    def __enter__(self):
        self.port = free_port()
        self.log = open(self.desktop.path("driver.log"), "w+")
        self.driver = subprocess.Popen([*self.wrap, DRIVER, "--port=%d" % self.port],
                                       env=self.desktop.env(**self.extra_env), stdout=self.log,
                                       stderr=subprocess.STDOUT)
        if self.wrap:
            self._relay_driver()
        wait_for(self._ready, timeout=10, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.program, "args": ["--automation", *self.args]}}}}
        value = self.request("POST", "/session", caps, timeout=self.start_timeout)
        self.id = value["sessionId"]
        return self

    def __exit__(self, *exc):
        try:
            if self.id:
                self.request("DELETE", "/session/" + self.id, timeout=10)
        except Exception:
            pass
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
        for relay in self.relays:
            relay.terminate()
            relay.wait(10)
        if self.log:
            self.log.close()

    def _relay_driver(self):
        socat = shutil.which("socat")
        if not socat:
            raise unittest.SkipTest("not installed: socat")
        inner = self.port
        sock = self.desktop.path("driver.sock")
        self.relays.append(subprocess.Popen(
            [*self.wrap, socat, "UNIX-LISTEN:%s,fork" % sock, "TCP:127.0.0.1:%d" % inner],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(sock), timeout=10, what="the driver relay")
        self.port = free_port()
        self.relays.append(subprocess.Popen(
            [socat, "TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % self.port, "UNIX-CONNECT:%s" % sock],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def _ready(self):
        try:
            return self.request("GET", "/status", timeout=1).get("ready", True)
        except Exception:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError("%s %s: %s" % (method, path, e.read().decode(errors="replace"))) from None

    def call(self, method, path, body=None, timeout=30):
        return self.request(method, "/session/%s%s" % (self.id, path), body, timeout)

    # Page access -----------------------------------------------------------

    def navigate(self, url):
        self.call("POST", "/url", {"url": url})

    def url(self):
        return self.call("GET", "/url")

    def script(self, body, *args):
        """Runs `body` as a function in the page and returns its value."""
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def async_script(self, body, *args):
        """Runs `body` with a callback as its last argument (arguments[arguments.length - 1])."""
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})

    def bridge(self, cmd, args=None):
        """Calls the shell's command bridge from the page; returns the parsed reply {ok, value|error}."""
        reply = self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.vantiro.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(r => done(r), e => done(JSON.stringify({ok: false, error: 'rejected: ' + e})));",
            cmd, args if args is not None else {})
        return json.loads(reply)

    LISTEN = """
        const done = arguments[arguments.length - 1];
        const event = arguments[0];
        const store = (window.__vtrEvents = window.__vtrEvents || {});
        store[event] = [];
        const main = document.querySelector('script[type=module][src]').src;
        fetch(main).then(r => r.text()).then(text => {
            const name = text.match(/event-[A-Za-z0-9_-]+\\.js/);
            if (!name) throw 'the page has no event module';
            return import(new URL('/assets/' + name[0], location.href).href);
        }).then(m => m.listen(event, e => store[event].push(e.payload)))
          .then(() => done('ok'), e => done(String(e)));"""

    def listen(self, event):
        """Subscribes through the page's own event module; payloads collect for events()."""
        result = self.async_script(self.LISTEN, event)
        if result != "ok":
            raise AssertionError("cannot listen to %s: %s" % (event, result))

    def events(self, event):
        """The payloads of `event` received since listen(event)."""
        return self.script("return (window.__vtrEvents || {})[arguments[0]] || []", event)

    def find(self, element_id):
        """The element with that id; raises when there is none."""
        found = self.call("POST", "/element", {"using": "css selector", "value": "#" + element_id})
        return found[ELEMENT_KEY]

    def text(self, element):
        return self.call("GET", "/element/%s/text" % element)

    def click(self, element):
        self.call("POST", "/element/%s/click" % element, {})

    def find_css(self, selector, within=None):
        """The first element that matches a CSS selector (inside element `within`, when given)."""
        path = "/element" if within is None else "/element/%s/element" % within
        return self.call("POST", path, {"using": "css selector", "value": selector})[ELEMENT_KEY]

    def send_keys(self, element, text):
        """Types `text` into an element as key presses; "\\n" is typed as Enter, which
        WebKitWebDriver would otherwise drop."""
        self.call("POST", "/element/%s/value" % element, {"text": text.replace("\n", "\ue007")})

    def clear(self, element):
        self.call("POST", "/element/%s/clear" % element, {})

    def fill(self, element, text):
        """Replaces an input's value by typing `text`, so that the page sees input events
        (clear alone sends none)."""
        self.clear(element)
        # An empty text is typed as a key and its deletion.
        self.send_keys(element, text or "x\ue003")

    def prop(self, element, name):
        return self.call("GET", "/element/%s/property/%s" % (element, name))

    def alert_text(self):
        """The text of the page's open confirm or alert, or None when none is open."""
        try:
            return self.call("GET", "/alert/text")
        except WebDriverError as e:
            if "no such alert" in str(e):
                return None
            raise

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def screenshot(self, name):
        """Saves a screenshot of the page to test-artifacts/NAME; returns its path."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))
        return path

    def wait_for_page(self, timeout=15):
        wait_for(lambda: self.script("return document.readyState") == "complete", timeout, what="the page")
