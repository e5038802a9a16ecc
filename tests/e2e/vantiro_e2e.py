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
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

XVFB = shutil.which("Xvfb")
DRIVER = "/usr/bin/WebKitWebDriver" if os.path.exists("/usr/bin/WebKitWebDriver") else shutil.which("WebKitWebDriver")
ARTIFACTS = os.environ.get("VTR_TEST_ARTIFACTS",
                           os.path.join(os.path.dirname(__file__), "..", "..", "test-artifacts"))
# The element reference key of the W3C WebDriver protocol.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def skip_unless_available(test):
    missing = [name for name, path in (("Xvfb", XVFB), ("WebKitWebDriver", DRIVER)) if not path]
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


class Desktop:
    """An Xvfb display and a set of private user folders."""

    def __init__(self, width=1600, height=1000):
        self.size = (width, height)
        self.root = None
        self.xvfb = None
        self.display = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="vtr-e2e-")
        for sub in ("home", "data", "state", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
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
            shutil.rmtree(self.root, ignore_errors=True)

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


class WebDriverError(AssertionError):
    pass


class Session:
    """A WebKitWebDriver session that drives `program` on `desktop`."""

    def __init__(self, desktop, program, args=(), env=None, start_timeout=30):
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
        self.driver = subprocess.Popen([DRIVER, "--port=%d" % self.port], env=self.desktop.env(**self.extra_env),
                                       stdout=self.log, stderr=subprocess.STDOUT)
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
        if self.log:
            self.log.close()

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
