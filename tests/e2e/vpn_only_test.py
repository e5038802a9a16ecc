"""The VPN-only mode end to end: the whole desktop runs in a network namespace
that reaches the plant only over WireGuard (wireguard-go on the plant's side).
"Nur VPN" starts the program's own service (directly, the tests run as root),
which puts the namespace into the plant's network through the TUN adapter
"Vantiro"; a visualisation then goes through that adapter, not through a
tunnel of the program's own.

The steps build on each other and run in their order (test_1 … test_3).
"""

import subprocess
import unittest

from plant_network import PLANT_TUNNEL_ADDRESS, PROGRAM_TUNNEL_ADDRESS, VNC_PORT, PlantWindowTest
from vantiro_e2e import skip_unless_available, wait_for

VNC_PASSWORD = "Warte-17!"
PLANT = "Kraftwerk Kaprun"
START_TIMEOUT = 40


@skip_unless_available
class VpnOnlyTest(PlantWindowTest):
    VNC_PASSWORD = VNC_PASSWORD

    @classmethod
    def probe(cls):
        if cls.session.bridge("service_info").get("error") == "Command service_info not found":
            raise unittest.SkipTest("the program has no VPN-only mode yet")

    def failed(self):
        """The banner shows an error (the notice of a started service shares it)."""
        return not self.w.is_hidden("error") and not self.w.text_of("error-text").startswith("Der PC")

    def in_program(self, *args):
        return subprocess.run(self.net.wrap + list(args), capture_output=True, text=True, timeout=30)

    def test_1_nur_vpn_puts_the_namespace_into_the_plant(self):
        w = self.w
        w.create_plant(PLANT, self.net.program_config(), PLANT_TUNNEL_ADDRESS, VNC_PORT)
        w.click_id("btn-service")
        wait_for(lambda: w.text_of("service-title").startswith("VPN aktiv") or self.failed(), timeout=START_TIMEOUT,
                 what="the service to come up")
        self.assertEqual(w.text_of("service-title"), "VPN aktiv – dieser PC ist im Netz von „%s“" % PLANT,
                         "banner: %s" % w.text_of("error-text"))
        self.assertFalse(w.is_hidden("service-bar"))
        self.assertTrue(w.text_of("error-text").startswith("Der PC befindet sich im Netzwerk von „%s“" % PLANT))
        self.assertTrue(w.text_of("service-detail").startswith(
            "Adresse %s/24 · erreichbar: 10.8.0.0/24 · " % PROGRAM_TUNNEL_ADDRESS), w.text_of("service-detail"))

        link = self.in_program("ip", "-o", "link", "show", "Vantiro")
        self.assertEqual(link.returncode, 0, link.stderr)
        routes = self.in_program("ip", "route", "show", "dev", "Vantiro").stdout
        self.assertIn("10.8.0.0/24", routes)
        self.assertIn("metric 5", routes)
        ping = self.in_program("ping", "-c", "1", "-W", "3", PLANT_TUNNEL_ADDRESS)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        # The reports every 2 s and the page's poll every 3 s bring the handshake and traffic.
        wait_for(lambda: "Verbindung steht" in w.text_of("service-detail"), timeout=15, what="the handshake")
        self.assertEqual(w.text_of("conn-text"), "Nur VPN aktiv")
        w.screenshot("vpn-only-bar.png")

    def test_2_a_visualisation_goes_through_the_adapter(self):
        w = self.w
        w.click_id("btn-connect")
        wait_for(lambda: w.dialog_open("dlg-pw") or self.failed(), timeout=START_TIMEOUT, what="the password dialog")
        self.assertTrue(w.dialog_open("dlg-pw"), "connect failed: %s" % w.text_of("error-text"))
        w.fill("pw-form", "pw", VNC_PASSWORD)
        w.submit("pw-form")
        wait_for(lambda: w.text_of("conn-text").startswith("Verbunden"), timeout=START_TIMEOUT,
                 what="the viewer to connect")
        self.assertTrue(self.session.bridge("status")["value"]["viaService"])
        w.click_id("btn-connect")
        wait_for(lambda: w.text_of("conn-text") == "Nur VPN aktiv", what="the session to end, the service to stay")

    def test_3_trennen_ends_the_service_and_removes_the_adapter(self):
        w = self.w
        w.click_id("service-stop")
        wait_for(lambda: w.is_hidden("service-bar"), timeout=15, what="the bar to go")
        wait_for(lambda: self.in_program("ip", "link", "show", "Vantiro").returncode != 0, timeout=10,
                 what="the adapter to go")
        self.assertEqual(self.session.bridge("service_info")["value"]["status"]["active"], False)
        self.assertEqual(w.text_of("conn-text"), "Nicht verbunden")
