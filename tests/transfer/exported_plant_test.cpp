/*
 * Follows a plant through its exported form: from the stored record to JSON with or without
 * passwords, back through the reader, through validation, and into a new stored plant under new
 * ids. Several tests start from stored_plant() and alter it; the sample mixes set, empty and
 * absent optional values so that the different treatment of each shows. The reader is also run on
 * hand-written JSON to fix its exact messages and positions, and the comparison of names is tested
 * by itself.
 */
#include "transfer/exported_plant.hpp"

#include <gtest/gtest.h>

#include <set>

#include "plants/model.hpp"

namespace vtr::transfer {
namespace {

using plants::Camera;
using plants::Plant;
using plants::Visu;

Plant stored_plant() {
    Plant p;
    p.id = "p1";
    p.name = " Alpha ";
    p.wg_config = "[Interface]";
    p.vnc_host = "10.0.0.1";
    p.vnc_port = 5901;
    p.vnc_password = "vnc-secret";
    // Set but empty, which is not the same as absent: it is written as "vncName":"", while an
    // empty password is left out.
    p.vnc_name = "";
    // Both cameras claim a password here, though the second has an empty one; the export writes
    // hasPassword as false regardless.
    p.cameras = {Camera{"c1", "Tor", plants::CameraVendor::Axis, "10.0.0.5", 80, "admin", "cam-secret", true, "/pic"},
                 Camera{"c2", "Hof", plants::CameraVendor::Other, "10.0.0.6", 81, "", "", true, std::nullopt}};
    p.visus = {Visu{"v1", "Kessel", "10.0.0.7", 5900, std::nullopt, false},
               Visu{"v2", "Turbine", "10.0.0.8", 5902, "visu-secret", true}};
    return p;
}

std::string json_of(const ExportedPlant& r) { return plants::dump(exported_plant_json(r)); }

TEST(ExportedPlantRecord, CarriesPasswordsOnlyWhenAskedAndNotEmpty) {
    EXPECT_EQ(
        json_of(to_exported_plant(stored_plant(), true)),
        R"({"name":" Alpha ","wgConfig":"[Interface]","vncHost":"10.0.0.1","vncPort":5901,)"
        R"("vncPassword":"vnc-secret","cameras":[)"
        R"({"id":"c1","name":"Tor","vendor":"axis","host":"10.0.0.5","port":80,"username":"admin",)"
        R"("password":"cam-secret","hasPassword":false,"path":"/pic"},)"
        R"({"id":"c2","name":"Hof","vendor":"other","host":"10.0.0.6","port":81,"username":"","hasPassword":false}],)"
        R"("vncName":"","visus":[)"
        R"({"id":"v1","name":"Kessel","host":"10.0.0.7","port":5900,"hasPassword":false},)"
        R"({"id":"v2","name":"Turbine","host":"10.0.0.8","port":5902,"password":"visu-secret","hasPassword":false}]})");

    std::string without = json_of(to_exported_plant(stored_plant(), false));
    // The search text is the common tail of "vncPassword":" and "password":", so one search covers
    // both, and it passes over hasPassword, whose value is not a string.
    EXPECT_EQ(without.find("assword\":\""), std::string::npos) << without;
    EXPECT_NE(without.find("\"id\":\"c1\""), std::string::npos);

    // Without these values the members disappear from the JSON altogether; the empty lists are not
    // written as [].
    Plant bare = stored_plant();
    bare.vnc_password = "";
    bare.vnc_name.reset();
    bare.cameras.clear();
    bare.visus.clear();
    EXPECT_EQ(json_of(to_exported_plant(bare, true)),
              R"({"name":" Alpha ","wgConfig":"[Interface]","vncHost":"10.0.0.1","vncPort":5901})");
}

TEST(ExportedPlantRecord, ReadsBackWhatItWrites) {
    for (bool with_passwords : {true, false}) {
        ExportedPlant r = to_exported_plant(stored_plant(), with_passwords);
        auto read = json::read_document(json_of(r), exported_plant_from);
        ASSERT_TRUE(read) << read.error().text();
        // Holds without passwords as well, because the record compared with is the reduced one,
        // not the stored plant.
        EXPECT_EQ(read.value(), r);
    }
}

TEST(ExportedPlantRecord, ReadsObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    // The array form takes the members in their written order and may stop after the four required
    // ones: three elements fail, a ninth is trailing text. Null stands for absent in vncPassword
    // and vncName but not in cameras. Unknown members are skipped, a repeated one is an error, and
    // 65536 is one above the largest 16-bit port.
    const Case cases[] = {
        {R"({"name":"A","wgConfig":"w","vncHost":"h","vncPort":1})", nullptr},
        {R"({"vncPort":1,"vncHost":"h","wgConfig":"w","name":"A","other":[{}],"vncPassword":null,"vncName":null})",
         nullptr},
        {R"(["A","w","h",1])", nullptr},
        {R"(["A","w","h",1,"pw",[],"main",[]])", nullptr},
        {R"(["A","w","h"])", "invalid length 3, expected struct ExportedPlant with 8 elements at line 1 column 13"},
        {R"(["A","w","h",1,null,[],null,[],1])", "trailing characters at line 1 column 31"},
        {R"({"name":"A","wgConfig":"w","vncHost":"h"})", "missing field `vncPort` at line 1 column 41"},
        {R"({"name":"A","name":"B","wgConfig":"w","vncHost":"h","vncPort":1})",
         "duplicate field `name` at line 1 column 22"},
        {R"({"name":"A","wgConfig":"w","vncHost":"h","vncPort":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 56"},
        {R"({"name":"A","wgConfig":"w","vncHost":"h","vncPort":1,"cameras":null})",
         "invalid type: null, expected a sequence at line 1 column 67"},
        {R"({"name":"A","wgConfig":"w","vncHost":"h","vncPort":1,"visus":[{"id":"v","name":"n"}]})",
         "missing field `host` at line 1 column 83"},
        {R"("A")", "invalid type: string \"A\", expected struct ExportedPlant at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto read = json::read_document(c.text, exported_plant_from);
        if (!c.error) {
            EXPECT_TRUE(read) << c.text << ": " << read.error().text();
            if (read) {
                EXPECT_EQ(read->name, "A");
                EXPECT_EQ(read->vnc_port, 1);
            }
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().text(), c.error) << c.text;
        }
    }
    // Seven of eight elements: the list left off at the end reads as empty.
    auto full = json::read_document(R"(["A","w","h",1,"pw",[],"main"])", exported_plant_from);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->vnc_password, "pw");
    EXPECT_EQ(full->vnc_name, "main");
    EXPECT_TRUE(full->visus.empty());
}

TEST(ExportedPlantRecord, ValidatesWithThePlantChecks) {
    ExportedPlant r = to_exported_plant(stored_plant(), false);
    r.wg_config = "not a configuration";
    // Two faults at once: the name, blank after trimming, is reported before the configuration.
    r.name = "  ";
    EXPECT_EQ(validate_exported_plant(r), "Bitte einen Namen für das Kraftwerk angeben");
    r.name = "Alpha";
    EXPECT_TRUE(validate_exported_plant(r).has_value());
    r.wg_config =
        "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.8.0.2/24\n"
        "[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nEndpoint = 127.0.0.1:51820\n"
        "AllowedIPs = 10.8.0.0/24\n";
    // A vnc_port of 0 is accepted, whereas the camera below is refused for the same value.
    r.vnc_port = 0;
    EXPECT_EQ(validate_exported_plant(r), std::nullopt);
    r.cameras[1].port = 0;
    EXPECT_EQ(validate_exported_plant(r), "Kamera „Hof“: ungültiger Port");
    // Repaired first, so that the host stays the single fault. It must be an IP address; a host
    // name is refused.
    r.cameras[1].port = 80;
    r.visus[0].host = "kessel.local";
    EXPECT_EQ(validate_exported_plant(r), "Visualisierung „Kessel“: 'kessel.local' ist keine gültige IP-Adresse");
}

TEST(SamePlantName, TrimsUnicodeWhiteSpaceAndLowerCases) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The comparison lower-cases but does not fold, so STRASSE and straße stay different. Trimming
    // touches the ends alone: a doubled space inside counts, and a name of blanks equals the empty
    // one.
    const Case cases[] = {
        {"Alpha", "alpha", true},
        {"  Alpha\t\n", "ALPHA", true},
        {"\u00A0\u2003Kraftwerk Öhringen\u3000", "kraftwerk öhringen", true},  // no-break, em and ideographic spaces
        {"ÄÖÜ", "äöü", true},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // the final sigma of the full mapping
        {"İ", "i\u0307", true},        // one letter that lower-cases to two
        {"Alpha Beta", "Alpha  Beta", false},
        {"STRASSE", "straße", false},
        {"Alpha", "Alpha 2", false},
        {"", " ", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_plant_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(PlantFromImport, GivesNewIdsAndKeepsTheRest) {
    ExportedPlant r = to_exported_plant(stored_plant(), true);
    // The caller chooses id and name, here a name that differs from the record's; cameras and
    // visus get ids made inside.
    Plant p = plant_from_import(r, "new-id", "Alpha (2)");
    EXPECT_EQ(p.id, "new-id");
    EXPECT_EQ(p.name, "Alpha (2)");
    EXPECT_EQ(p.vnc_password, "vnc-secret");
    EXPECT_EQ(p.vnc_name, "");
    ASSERT_EQ(p.cameras.size(), 2u);
    ASSERT_EQ(p.visus.size(), 2u);
    std::set<std::string> ids;
    for (const auto& c : p.cameras) {
        ids.insert(c.id);
        EXPECT_FALSE(c.has_password);
    }
    for (const auto& v : p.visus) ids.insert(v.id);
    // Two cameras and two visus: a set drops repeats, so four entries mean that no id was given
    // twice, not even across the two lists.
    EXPECT_EQ(ids.size(), 4u);
    for (const char* old : {"c1", "c2", "v1", "v2"}) EXPECT_FALSE(ids.count(old));
    EXPECT_EQ(p.cameras[0].password, "cam-secret");
    EXPECT_EQ(p.cameras[0].path, "/pic");
    EXPECT_EQ(p.visus[1].password, "visu-secret");

    const std::string id = new_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_id(), id);
}

}  // namespace
}  // namespace vtr::transfer
