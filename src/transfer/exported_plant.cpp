/*
 * Converts plants between the stored form, the export record and the record's JSON. Export runs
 * to_exported_plant and then exported_plant_json; import runs exported_plant_from,
 * validate_exported_plant and, once the merge has settled id and name, plant_from_import. An
 * absent password keeps its meaning along the whole path: the merge reads it as "take the stored
 * one" when it replaces a plant.
 */
#include "transfer/exported_plant.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "json/record.hpp"
#include "plants/editing.hpp"
#include "platform/random.hpp"
#include "text/white_space.hpp"

namespace vtr::transfer {

using plants::Camera;
using plants::Plant;
using plants::Visu;

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& password, bool include) {
    // An empty password becomes an absent one. The merge fills in stored passwords only where the
    // record has none, so an empty string that was present would replace a stored VNC password.
    if (include && password && !password->empty()) return password;
    return std::nullopt;
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    // The root locale makes the result independent of the system language; under Turkish rules "I"
    // would become a dotless "ı" and names would match differently from machine to machine.
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

ExportedPlant to_exported_plant(const Plant& plant, bool include_passwords) {
    ExportedPlant out;
    out.name = plant.name;
    out.wg_config = plant.wg_config;
    out.vnc_host = plant.vnc_host;
    out.vnc_port = plant.vnc_port;
    out.vnc_name = plant.vnc_name;
    out.vnc_password = non_empty(plant.vnc_password, include_passwords);
    for (const Camera& c : plant.cameras) {
        Camera copy = plants::camera_clone(c);
        // Set from the original after cloning, so the include_passwords decision holds whatever
        // the clone carried over.
        copy.password = non_empty(c.password, include_passwords);
        copy.has_password = false;
        out.cameras.push_back(std::move(copy));
    }
    for (const Visu& v : plant.visus) {
        Visu copy = plants::visu_clone(v);
        copy.password = non_empty(v.password, include_passwords);
        copy.has_password = false;
        out.visus.push_back(std::move(copy));
    }
    return out;
}

nlohmann::ordered_json exported_plant_json(const ExportedPlant& r) {
    // ordered_json keeps insertion order, so the order of the statements below is the key order in
    // the file. It follows the field table in exported_plant_from.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = r.name;
    j["wgConfig"] = r.wg_config;
    j["vncHost"] = r.vnc_host;
    j["vncPort"] = r.vnc_port;
    if (r.vnc_password) j["vncPassword"] = *r.vnc_password;
    if (!r.cameras.empty()) plants::write_cameras(r.cameras, j);
    // Tests presence, not content: an empty but present name is still written.
    if (r.vnc_name) j["vncName"] = *r.vnc_name;
    if (!r.visus.empty()) plants::write_visus(r.visus, j);
    return j;
}

ExportedPlant exported_plant_from(const json::Value& v) {
    // The array form has no keys, so a value's place in this table identifies its field: the fifth
    // is "vncPassword". Reordering the rows would change how arrays are read.
    static constexpr json::Field<ExportedPlant> kFields[] = {
        {"name", json::set<&ExportedPlant::name, json::expect_string>, json::kRequired},
        {"wgConfig", json::set<&ExportedPlant::wg_config, json::expect_string>, json::kRequired},
        {"vncHost", json::set<&ExportedPlant::vnc_host, json::expect_string>, json::kRequired},
        {"vncPort", json::set<&ExportedPlant::vnc_port, json::expect_u16>, json::kRequired},
        {"vncPassword", json::set<&ExportedPlant::vnc_password, json::expect_optional_string>, json::kOptional},
        {"cameras", json::set<&ExportedPlant::cameras, plants::cameras_from>, json::kOptional},
        {"vncName", json::set<&ExportedPlant::vnc_name, json::expect_optional_string>, json::kOptional},
        {"visus", json::set<&ExportedPlant::visus, plants::visus_from>, json::kOptional},
    };
    return json::read_record(v, "ExportedPlant", kFields, json::RecordForm::ObjectOrArray);
}

Result<ExportedPlant> read_exported_plant(const json::Value& v) { return json::read_value(v, exported_plant_from); }

std::optional<std::string> validate_exported_plant(const ExportedPlant& r) {
    // A set optional means failure here, and merge_import skips such a record.
    if (auto e = plants::validate_plant(r.name, r.wg_config, r.vnc_host)) return e;
    if (auto e = plants::validate_cameras(r.cameras)) return e;
    return plants::validate_visus(r.visus);
}

// Only the ends are trimmed, so " Haus A " gives "haus a" with its inner space kept.
std::string plant_name_key(std::string_view name) { return lower_case(text::trim_unicode_ws(name)); }

bool same_plant_name(std::string_view a, std::string_view b) { return plant_name_key(a) == plant_name_key(b); }

// The name in the record is not used; the caller passes the trimmed, numbered or matched one.
Plant plant_from_import(const ExportedPlant& r, std::string id, std::string name) {
    Plant p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.wg_config = r.wg_config;
    p.vnc_host = r.vnc_host;
    p.vnc_port = r.vnc_port;
    p.vnc_password = r.vnc_password;
    p.vnc_name = r.vnc_name;
    for (const Visu& v : r.visus) {
        Visu copy = plants::visu_clone(v);
        // A fresh id per device keeps two imports of the same record from sharing ids.
        copy.id = new_id();
        copy.has_password = false;
        p.visus.push_back(std::move(copy));
    }
    for (const Camera& c : r.cameras) {
        Camera copy = plants::camera_clone(c);
        copy.id = new_id();
        copy.has_password = false;
        p.cameras.push_back(std::move(copy));
    }
    return p;
}

std::string new_id() { return platform::random_hex(16); }

}  // namespace vtr::transfer
