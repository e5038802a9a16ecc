"""The plant list and the plant editor in the real window: create, edit,
search and delete plants the way a user does, native confirm included.

The steps build on each other and run in their order (test_1 … test_4).
"""

import os
import unittest

from program_window import ProgramTest, any_wg_config
from vantiro_e2e import skip_unless_available, wait_for

SOUTH = "Kraftwerk Groß Süd"
SOUTH_EDITED = "Kraftwerk Groß Süd-West"
NORTH = "VTR Nord"


@skip_unless_available
class PlantEditorTest(ProgramTest):

    def test_1_create_through_the_editor(self):
        w = self.w
        self.assertEqual(w.list_placeholder(), "Noch kein Kraftwerk angelegt.")
        self.assertEqual(w.text_of("empty-title"), "Willkommen bei Vantiro")
        self.assertFalse(w.is_hidden("empty-add"))
        self.assertTrue(w.is_hidden("plant-bar"))

        config = any_wg_config()
        w.click_id("btn-add")
        w.wait_dialog("dlg")
        self.assertEqual(w.text_of("dlg-title"), "Kraftwerk hinzufügen")
        self.assertEqual(w.field_value("plant-form", "vncPort"), "5900")
        self.assertTrue(w.is_hidden("btn-delete"))
        w.fill_plant_form(SOUTH, config, "Leitstand", "10.8.0.1", 5901, "geheim-1")
        w.add_visu("Wehranlage", "10.8.0.5", 5902)
        self.assertEqual(self.session.script(
            "return [...document.querySelectorAll('#visu-list .pl-name, #visu-list .pl-sub')].map(e => e.textContent)"),
            ["Wehranlage", "VNC 10.8.0.5:5902"])
        w.save_plant_dialog()

        w.create_plant(NORTH, any_wg_config(), "192.168.20.250", vnc_name="Leitwarte")

        self.assertEqual(w.listed_names(), [SOUTH, NORTH])
        self.assertEqual(w.text_of("plant-count"), "2")
        self.assertEqual(w.list_rows(), [
            [SOUTH, "GS", "VNC 10.8.0.1 · 2 Visualisierungen", False],
            [NORTH, "NO", "VNC 192.168.20.250", True],
        ])
        # The saved plant is selected; its bar shows its own visualisation.
        self.assertEqual(w.text_of("plant-title"), NORTH)
        self.assertEqual(w.text_of("plant-sub"), "Leitwarte 192.168.20.250:5900")

        stored = {p["name"]: p for p in w.plants()}
        south = stored[SOUTH]
        self.assertEqual(south["wgConfig"], config, "the WireGuard text is stored as typed")
        self.assertEqual((south["vncName"], south["vncHost"], south["vncPort"], south["vncPassword"]),
                         ("Leitstand", "10.8.0.1", 5901, "geheim-1"))
        self.assertEqual([(v["name"], v["host"], v["port"], v["hasPassword"]) for v in south["visus"]],
                         [("Wehranlage", "10.8.0.5", 5902, False)])
        self.assertEqual(len(south["id"]), 36)
        self.assertIsNone(stored[NORTH]["vncPassword"])

        w.select_plant(SOUTH)
        # Under the selected plant: its own visualisation and the further one.
        self.assertEqual(self.session.script(
            "return [...document.querySelectorAll('#plant-list .sub-item')].map(e => e.textContent)"),
            ["Leitstand", "Wehranlage"])
        w.screenshot("plants-list.png")

    def test_2_edit(self):
        w = self.w
        before = {p["name"]: p for p in w.plants()}[SOUTH]
        w.select_plant(SOUTH)
        w.click_id("btn-edit")
        w.wait_dialog("dlg")
        self.assertEqual(w.text_of("dlg-title"), "Kraftwerk bearbeiten")
        self.assertFalse(w.is_hidden("btn-delete"))
        self.assertEqual(w.text_of("file-label"), "✓ Konfiguration hinterlegt – andere Datei wählen")
        for field, value in (("name", SOUTH), ("vncName", "Leitstand"), ("vncHost", "10.8.0.1"),
                             ("vncPort", "5901"), ("vncPassword", "geheim-1"), ("wgConfig", before["wgConfig"])):
            with self.subTest(field=field):
                self.assertEqual(w.field_value("plant-form", field), value)

        w.fill_plant_form(name=SOUTH_EDITED, vnc_port=5910)
        # The further visualisation through its own dialog.
        w.click_css("#visu-list li button")
        w.wait_dialog("dlg-visu")
        self.assertEqual(w.text_of("visu-dlg-title"), "Visualisierung bearbeiten")
        self.assertEqual(w.text_of("visu-dlg-plant"), SOUTH_EDITED)
        w.fill("visu-form", "host", "192.168.1")
        w.submit("visu-form")
        wait_for(lambda: not w.is_hidden("visu-error"), what="the host check")
        self.assertEqual(w.text_of("visu-error"), "Bitte eine gültige IP-Adresse eintragen (z. B. 192.168.10.251).")
        w.fill("visu-form", "host", "10.8.0.6")
        w.submit("visu-form")
        w.wait_dialog("dlg-visu", False)
        w.save_plant_dialog()

        self.assertEqual(w.listed_names(), [SOUTH_EDITED, NORTH])
        self.assertEqual(w.text_of("plant-title"), SOUTH_EDITED)
        self.assertEqual(w.text_of("plant-sub"), "Leitstand 10.8.0.1:5910")
        after = {p["name"]: p for p in w.plants()}[SOUTH_EDITED]
        self.assertEqual(after["id"], before["id"])
        self.assertEqual(after["vncPort"], 5910)
        self.assertEqual(after["wgConfig"], before["wgConfig"])
        self.assertEqual([(v["id"], v["host"]) for v in after["visus"]], [(before["visus"][0]["id"], "10.8.0.6")])

    def test_3_search(self):
        w = self.w
        search = self.session.find("plant-search")
        both = [SOUTH_EDITED, NORTH]
        cases = [
            ("", both, "2"),
            ("sud", [SOUTH_EDITED], "1/2"),          # accents fold away
            ("SÜD", [SOUTH_EDITED], "1/2"),
            ("groß", [SOUTH_EDITED], "1/2"),
            ("gross", [], "0/2"),                   # ß is no ss
            ("wehr", [SOUTH_EDITED], "1/2"),        # a further visualisation's name
            ("10.8.0.6", [SOUTH_EDITED], "1/2"),    # its host
            ("leitwarte", [NORTH], "1/2"),          # the own visualisation's name
            ("  nord   vtr ", [NORTH], "1/2"),      # every term, in any order
            ("nord wehr", [], "0/2"),
            ("192.168", [NORTH], "1/2"),
        ]
        for query, names, count in cases:
            with self.subTest(query=query):
                self.session.fill(search, query)
                self.assertEqual(w.listed_names(), names)
                self.assertEqual(w.text_of("plant-count"), count)
                if not names:
                    self.assertEqual(w.list_placeholder(), "Kein Kraftwerk gefunden.")
        self.session.fill(search, "gross")
        w.screenshot("plants-search-none.png")

        # Enter selects the first match; Escape empties the field.
        self.session.fill(search, "")
        w.select_plant(SOUTH_EDITED)
        self.session.fill(search, "nord")
        self.session.send_keys(search, "\ue007")
        wait_for(lambda: w.text_of("plant-title") == NORTH, what="Enter to select the match")
        self.session.send_keys(search, "\ue00c")
        self.assertEqual(self.session.prop(search, "value"), "")
        self.assertEqual(w.listed_names(), both)
        self.assertEqual(w.text_of("plant-count"), "2")

        # Ctrl+F anywhere focuses the field and selects its text.
        self.session.fill(search, "süd")
        self.session.click(self.session.find("plant-title"))
        self.session.call("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "f"},
            {"type": "keyUp", "value": "f"}, {"type": "keyUp", "value": "\ue009"}]}]})
        self.session.call("DELETE", "/actions")
        self.assertEqual(self.session.script(
            "const s = document.activeElement; return [s.id, s.selectionStart, s.selectionEnd]"),
            ["plant-search", 0, 3])
        self.session.send_keys(search, "\ue00c")

    def test_4_delete_through_the_native_confirm(self):
        w = self.w
        w.select_plant(SOUTH_EDITED)
        w.click_id("btn-edit")
        w.wait_dialog("dlg")

        before = self.desktop.windows("Vantiro")
        w.click_id("btn-delete")
        wait_for(lambda: self.session.alert_text(), what="the confirm")
        self.assertEqual(self.session.alert_text(), "Dieses Kraftwerk wirklich löschen?")
        w.answer_confirm(before, accept=False)
        self.assertTrue(w.dialog_open("dlg"), "Cancel leaves the dialog open")
        self.assertEqual(len(w.plants()), 2)

        before = self.desktop.windows("Vantiro")
        w.click_id("btn-delete")
        w.answer_confirm(before, accept=True)
        w.wait_dialog("dlg", False)
        self.assertEqual(w.listed_names(), [NORTH])
        self.assertEqual([p["name"] for p in w.plants()], [NORTH])
        # The deleted plant was selected: the first remaining one is now.
        self.assertEqual(w.text_of("plant-title"), NORTH)
        self.assertEqual(w.list_rows(), [[NORTH, "NO", "VNC 192.168.20.250", True]])
        w.screenshot("plants-after-delete.png")

        before = self.desktop.windows("Vantiro")
        w.click_id("btn-edit")
        w.wait_dialog("dlg")
        w.click_id("btn-delete")
        w.answer_confirm(before, accept=True)
        w.wait_dialog("dlg", False)
        self.assertEqual(w.plants(), [])
        self.assertEqual(w.list_placeholder(), "Noch kein Kraftwerk angelegt.")
        self.assertEqual(w.text_of("plant-count"), "0")
        self.assertTrue(w.is_hidden("plant-bar"))
        self.assertEqual(w.text_of("empty-title"), "Willkommen bei Vantiro")

    def test_5_plant_from_a_wireguard_file(self):
        """The configuration comes from a .conf file chosen in the editor."""
        w = self.w
        config = any_wg_config()
        path = os.path.join(self.desktop.root, "Anlage_Ost.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(config)
        w.click_id("btn-add")
        w.wait_dialog("dlg")
        # WebDriver hands the file to the file input, as the chooser would.
        self.session.send_keys(self.session.find("conf-file"), path)
        wait_for(lambda: w.field_value("plant-form", "wgConfig") == config, what="the file's text in the editor")
        self.assertEqual(w.text_of("file-label"), "✓ Anlage_Ost.conf – andere Datei wählen")
        w.fill_plant_form(vnc_host="10.8.0.1")
        w.save_plant_dialog()
        plant = [p for p in w.plants() if p["wgConfig"] == config]
        self.assertEqual(len(plant), 1)
        self.assertEqual(plant[0]["name"], "Anlage Ost", "the name comes from the file's name")


if __name__ == "__main__":
    unittest.main()
