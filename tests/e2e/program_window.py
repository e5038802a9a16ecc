"""The real program's main window as a user works it: the plant editor, the
sidebar list and the native boxes, on top of vantiro_e2e's Desktop and Session.

VTR_PROGRAM names the program to drive.
"""

import json
import os
import shutil
import subprocess
import time
import unittest

from vantiro_e2e import XDOTOOL, Desktop, Session, wait_for

PROGRAM = os.environ.get("VTR_PROGRAM", "")


def require_program():
    if not PROGRAM:
        raise unittest.SkipTest("VTR_PROGRAM is not set")
    if not os.path.exists(PROGRAM):
        raise AssertionError("the program is not built: " + PROGRAM)
    if not XDOTOOL:
        raise unittest.SkipTest("not installed: xdotool (answers the native boxes)")


def wg_keys():
    """A fresh WireGuard key pair (private, public) from wg."""
    if not shutil.which("wg"):
        raise unittest.SkipTest("not installed: wg (wireguard-tools)")
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                            check=True).stdout.strip()
    return private, public


def wg_config(private_key, peer_public_key, endpoint, address="10.8.0.2/24", allowed="10.8.0.0/24"):
    return ("[Interface]\nPrivateKey = %s\nAddress = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = %s\n"
            "AllowedIPs = %s\nPersistentKeepalive = 25\n" % (private_key, address, peer_public_key, endpoint, allowed))


def any_wg_config():
    own, _ = wg_keys()
    _, peer = wg_keys()
    return wg_config(own, peer, "10.77.1.1:51820")


class ProgramWindow:
    """Drives the main window of a started program through `session`."""

    def __init__(self, desktop, session):
        self.desktop = desktop
        self.s = session

    # Reading the page --------------------------------------------------------

    def wait_started(self):
        """Waits until the start-up has listed the plants (the count is filled and the list rendered)."""
        self.s.wait_for_page()
        wait_for(lambda: self.s.script("return document.querySelector('#plant-list li') !== null"),
                 what="the plant list")

    def text_of(self, element_id):
        return self.s.script("return document.getElementById(arguments[0]).textContent", element_id)

    def is_hidden(self, element_id):
        return self.s.script("return document.getElementById(arguments[0]).hidden", element_id)

    def dialog_open(self, dialog_id):
        return self.s.script("return document.getElementById(arguments[0]).open", dialog_id)

    def wait_dialog(self, dialog_id, is_open=True):
        wait_for(lambda: self.dialog_open(dialog_id) == is_open,
                 what="dialog %s to %s" % (dialog_id, "open" if is_open else "close"))

    def listed_names(self):
        """The plant names the sidebar shows, in order."""
        return self.s.script("return [...document.querySelectorAll('#plant-list li.plant .name')]"
                             ".map(e => e.textContent)")

    def list_rows(self):
        """Each shown row as [name, initials, status text, selected]."""
        return self.s.script(
            "return [...document.querySelectorAll('#plant-list li.plant')].map(li => ["
            "li.querySelector('.name').textContent, li.querySelector('.avatar').textContent,"
            "li.querySelector('.st').textContent, li.classList.contains('active')])")

    def list_placeholder(self):
        return self.s.script("const e = document.querySelector('#plant-list li.list-empty');"
                             "return e ? e.textContent : null")

    def field_value(self, form_id, name):
        return self.s.script("return document.getElementById(arguments[0]).elements.namedItem(arguments[1]).value",
                             form_id, name)

    def plants(self):
        """The list_plants answer, asked through the bridge."""
        reply = self.s.bridge("list_plants")
        if not reply["ok"]:
            raise AssertionError("list_plants failed: %s" % reply["error"])
        return reply["value"]

    def screenshot(self, name):
        """A screenshot once the page has painted its latest state; right after a burst of input,
        the web view's snapshot can still show an older frame."""
        self.s.async_script("const done = arguments[0];"
                            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(0.4)
        return self.s.screenshot(name)

    # Acting on the page --------------------------------------------------------

    def click_id(self, element_id):
        self.s.click(self.s.find(element_id))

    def click_css(self, selector):
        self.s.click(self.s.find_css(selector))

    def fill(self, form_id, name, text):
        self.s.fill(self.s.find_css("#%s [name=%s]" % (form_id, name)), text)

    def submit(self, form_id):
        self.click_css("#%s button[type=submit]" % form_id)

    def select_plant(self, name):
        row = self.s.find_css("#plant-list li.plant[title=%s]" % json.dumps(name, ensure_ascii=False))
        self.s.click(row)
        wait_for(lambda: self.text_of("plant-title") == name and not self.is_hidden("plant-bar"),
                 what="the plant bar of " + name)

    def fill_plant_form(self, name=None, wg_config=None, vnc_name=None, vnc_host=None, vnc_port=None,
                        vnc_password=None):
        """Fills the open plant dialog; fields given as None stay as they are."""
        if name is not None:
            self.fill("plant-form", "name", name)
        if wg_config is not None:
            if not self.s.script("return document.getElementById('conf-details').open"):
                self.click_css("#conf-details summary")
            self.fill("plant-form", "wgConfig", wg_config)
        for field, value in (("vncName", vnc_name), ("vncHost", vnc_host), ("vncPort", vnc_port),
                             ("vncPassword", vnc_password)):
            if value is not None:
                self.fill("plant-form", field, str(value))

    def add_visu(self, name, host, port, password=None):
        """Adds a further visualisation through its dialog inside the open plant dialog."""
        self.click_id("visu-add")
        self.wait_dialog("dlg-visu")
        self.fill("visu-form", "name", name)
        self.fill("visu-form", "host", host)
        self.fill("visu-form", "port", str(port))
        if password is not None:
            self.fill("visu-form", "password", password)
        self.submit("visu-form")
        self.wait_dialog("dlg-visu", False)

    def save_plant_dialog(self):
        self.submit("plant-form")
        wait_for(lambda: not self.dialog_open("dlg") or not self.is_hidden("form-error"),
                 what="the plant dialog to save")
        if self.dialog_open("dlg"):
            raise AssertionError("saving failed: " + self.text_of("form-error"))

    def create_plant(self, name, wg_config, vnc_host, vnc_port=5900, vnc_name=None, vnc_password=None,
                     visus=()):
        """Creates a plant through "Kraftwerk hinzufügen"; visus are (name, host, port) entries."""
        self.click_id("btn-add")
        self.wait_dialog("dlg")
        self.fill_plant_form(name, wg_config, vnc_name, vnc_host, vnc_port, vnc_password)
        for visu in visus:
            self.add_visu(*visu)
        self.save_plant_dialog()

    # Native boxes ------------------------------------------------------------

    def answer_confirm(self, before, accept):
        """Answers the native box that the page's confirm opened (a window not in `before`):
        OK by its mnemonic, Cancel with Escape, as a user would."""
        box = self.desktop.new_window(before, "Vantiro")
        self.desktop.keys(box, "alt+o" if accept else "Escape")
        wait_for(lambda: box not in self.desktop.windows("Vantiro"), what="the box to close")


class ProgramTest(unittest.TestCase):
    """One program on its own desktop per test class; `self.w` is its window."""

    @classmethod
    def setUpClass(cls):
        require_program()
        cls.desktop = Desktop().__enter__()
        try:
            cls.session = Session(cls.desktop, PROGRAM).__enter__()
            cls.w = ProgramWindow(cls.desktop, cls.session)
            cls.w.wait_started()
        except BaseException:
            if getattr(cls, "session", None):
                cls.session.__exit__(None, None, None)
            cls.desktop.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)
        cls.desktop.__exit__(None, None, None)
