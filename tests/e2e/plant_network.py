"""A real plant network for the end-to-end tests: two network namespaces
joined by a veth pair. The "plant" one runs wireguard-go (tunnel address
10.8.0.1) and a TigerVNC server listening on the tunnel address whose screen
is one known colour; the "program" one is where the whole desktop runs
(Xvfb, WebKitWebDriver and the program), so the program reaches the plant
only through its own tunnel.

    with PlantNetwork() as net:
        net.program_config()   # the WireGuard text of the program's side
        net.wrap               # ["ip", "netns", "exec", <program namespace>]

Needs root, /dev/net/tun and the tools below; skips otherwise. Everything it
makes is removed on exit, also after a failure half-way.
"""

import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import unittest

from program_window import PROGRAM, ProgramWindow, require_program, wg_keys
from vantiro_e2e import Desktop, Session, start_x_server, wait_for

PLANT_TUNNEL_ADDRESS = "10.8.0.1"
PROGRAM_TUNNEL_ADDRESS = "10.8.0.2"
VNC_PORT = 5900
WG_PORT = 51820
# The remote desktop's colour, as xsetroot takes it and as RGB.
SCREEN_COLOUR = "#00c853"
SCREEN_RGB = (0x00, 0xC8, 0x53)
TOOLS = ("ip", "wireguard-go", "wg", "Xvnc", "vncpasswd", "xsetroot", "socat")


def missing_requirement():
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "needs /dev/net/tun"
    missing = [t for t in TOOLS if not shutil.which(t)]
    return "not installed: " + ", ".join(missing) if missing else None


def _run(*args, **kw):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=30, **kw)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stderr.strip()))
    return result.stdout


class PlantNetwork:
    def __init__(self, vnc_password, prefix="vte2e"):
        self.vnc_password = vnc_password
        tag = "%x%s" % (os.getpid() & 0xFFFF, secrets.token_hex(2))
        self.plant_ns = prefix + "-p-" + tag
        self.program_ns = prefix + "-q-" + tag
        # Interface names are at most 15 characters; the UAPI sockets of all namespaces share
        # /var/run/wireguard, so the WireGuard one must be unique on the machine.
        self.wg_if = "wge2e" + tag
        self.veth = ("vep" + tag, "veq" + tag)
        self.subnet = "10.77.%d" % (10 + os.getpid() % 200)
        self.plant_keys = wg_keys()
        self.program_keys = wg_keys()
        self.folder = None
        self.processes = []
        self.namespaces = []
        self.vnc_display = None

    @property
    def wrap(self):
        return ["ip", "netns", "exec", self.program_ns]

    def plant_endpoint(self):
        return "%s.1:%d" % (self.subnet, WG_PORT)

    def program_config(self):
        return ("[Interface]\nPrivateKey = %s\nAddress = %s/24\n\n[Peer]\nPublicKey = %s\nEndpoint = %s\n"
                "AllowedIPs = 10.8.0.0/24\n" % (self.program_keys[0], PROGRAM_TUNNEL_ADDRESS, self.plant_keys[1],
                                                self.plant_endpoint()))

    def __enter__(self):
        reason = missing_requirement()
        if reason:
            raise unittest.SkipTest(reason)
        try:
            self._build()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _build(self):
        self.folder = tempfile.mkdtemp(prefix="vtr-e2e-plant-")
        for ns in (self.plant_ns, self.program_ns):
            _run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            _run("ip", "-n", ns, "link", "set", "lo", "up")
        plant_veth, program_veth = self.veth
        _run("ip", "link", "add", plant_veth, "netns", self.plant_ns, "type", "veth", "peer", "name", program_veth,
             "netns", self.program_ns)
        for ns, dev, address in ((self.plant_ns, plant_veth, self.subnet + ".1/24"),
                                 (self.program_ns, program_veth, self.subnet + ".2/24")):
            _run("ip", "-n", ns, "addr", "add", address, "dev", dev)
            _run("ip", "-n", ns, "link", "set", dev, "up")
        self._start_wireguard()
        self._start_vnc()

    def in_plant(self, *args):
        """A command line that runs in the plant namespace."""
        return self._in_plant(*args)

    def _in_plant(self, *args):
        return ["ip", "netns", "exec", self.plant_ns, *args]

    def _start_wireguard(self):
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        self.processes.append(subprocess.Popen(self._in_plant("wireguard-go", "-f", self.wg_if), env=env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists("/var/run/wireguard/%s.sock" % self.wg_if), timeout=10,
                 what="wireguard-go's control socket")
        config = os.path.join(self.folder, "plant.conf")
        with open(config, "w") as f:
            f.write("[Interface]\nPrivateKey = %s\nListenPort = %d\n\n[Peer]\nPublicKey = %s\nAllowedIPs = %s/32\n"
                    % (self.plant_keys[0], WG_PORT, self.program_keys[1], PROGRAM_TUNNEL_ADDRESS))
        _run(*self._in_plant("wg", "setconf", self.wg_if, config))
        _run("ip", "-n", self.plant_ns, "addr", "add", PLANT_TUNNEL_ADDRESS + "/24", "dev", self.wg_if)
        _run("ip", "-n", self.plant_ns, "link", "set", self.wg_if, "up")

    def _start_vnc(self):
        password_file = os.path.join(self.folder, "vncpasswd")
        with open(password_file, "wb") as f:
            f.write(subprocess.run(["vncpasswd", "-f"], input=self.vnc_password.encode(), capture_output=True,
                                   check=True).stdout)
        os.chmod(password_file, 0o600)
        server, self.vnc_display = start_x_server(
            self._in_plant("Xvnc", "-geometry", "800x600", "-depth", "24", "-rfbport", str(VNC_PORT),
                           "-interface", PLANT_TUNNEL_ADDRESS, "-nolisten", "tcp", "-SecurityTypes", "VncAuth",
                           "-PasswordFile", password_file))
        self.processes.append(server)
        # Xvnc's socket file is shared with this namespace (see start_x_server).
        _run("xsetroot", "-display", self.vnc_display, "-solid", SCREEN_COLOUR)

    def tunnel_peers(self):
        """wg's view of the plant side: the latest handshake time per peer (0 when none yet)."""
        out = _run(*self._in_plant("wg", "show", self.wg_if, "latest-handshakes"))
        return {line.split("\t")[0]: int(line.split("\t")[1]) for line in out.splitlines() if "\t" in line}

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.processes = []
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.namespaces = []
        sock = "/var/run/wireguard/%s.sock" % self.wg_if
        if os.path.exists(sock):
            os.unlink(sock)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class PlantWindowTest(unittest.TestCase):
    """A test class whose whole desktop (Xvfb, WebKitWebDriver, the program) runs in the program
    namespace of one PlantNetwork for all its steps: cls.net, cls.desktop, cls.session and the
    window cls.w. A subclass sets VNC_PASSWORD, may bring a PlantNetwork with more in the plant
    (NETWORK), may name its namespaces with NAMESPACE_PREFIX and may refine probe() to skip where
    the program lacks what it tests."""

    VNC_PASSWORD = None
    NETWORK = PlantNetwork
    NAMESPACE_PREFIX = "vte2e"

    @classmethod
    def probe(cls):
        pass

    @classmethod
    def setUpClass(cls):
        require_program()
        cls.desktop = cls.session = cls.net = None
        # A test that runs out of time is ended with SIGTERM; its namespaces, control socket and
        # programs must not outlive it.
        cls.previous_handler = signal.signal(signal.SIGTERM, cls.terminated)
        try:
            cls.net = cls.NETWORK(cls.VNC_PASSWORD, cls.NAMESPACE_PREFIX).__enter__()
            cls.desktop = Desktop(wrap=cls.net.wrap).__enter__()
            cls.session = Session(cls.desktop, PROGRAM, wrap=cls.net.wrap).__enter__()
            cls.w = ProgramWindow(cls.desktop, cls.session)
            cls.w.wait_started()
            cls.probe()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.session, cls.desktop, cls.net):
            if part:
                part.__exit__(None, None, None)
        cls.session = cls.desktop = cls.net = None
        signal.signal(signal.SIGTERM, cls.previous_handler)

    @classmethod
    def terminated(cls, signum, frame):
        cls.tearDownClass()
        os._exit(128 + signum)
