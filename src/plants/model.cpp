/*
 * Turns plants, visualisations and cameras into JSON and back. For reading, constexpr tables tie a
 * key to its setter and say whether it is required; json::read_record applies them, and a bad
 * value throws ReadFailure up to the Result wrappers. For writing, the *_json functions insert
 * keys in output order, and dump makes the text. The two directions are kept apart by hand: a new
 * member needs both a table row and a line in the writer, or it is lost at the next save and load.
 */
#include "plants/model.hpp"

#include <array>

#include "json/record.hpp"

namespace vtr::plants {

using json::Kind;
using json::ReadFailure;
using json::Value;

// These names go into the saved file and are read back through kVendors, so both must agree; a
// name missing there would make a saved list unreadable. The return after the switch covers a
// value outside the enumerators.
std::string_view vendor_name(CameraVendor v) {
    switch (v) {
        case CameraVendor::Mobotix: return "mobotix";
        case CameraVendor::Reolink: return "reolink";
        case CameraVendor::Axis: return "axis";
        case CameraVendor::Other: return "other";
    }
    return "other";
}

namespace {

constexpr std::array<std::pair<std::string_view, CameraVendor>, 4> kVendors{{
    {"mobotix", CameraVendor::Mobotix},
    {"reolink", CameraVendor::Reolink},
    {"axis", CameraVendor::Axis},
    {"other", CameraVendor::Other},
}};

// The comparison is exact: "axis" is found, "Axis" is not.
std::optional<CameraVendor> vendor_by_name(std::string_view s) {
    for (auto& [n, v] : kVendors)
        if (n == s) return v;
    return std::nullopt;
}

// Never returns, which is why vendor_from may dereference its result right after the check. The
// names in the text are a third copy of the vendor list and have to be extended with it.
[[noreturn]] void unknown_vendor(const std::string& name, std::size_t offset) {
    throw ReadFailure("unknown variant `" + name + "`, expected one of `mobotix`, `reolink`, `axis`, `other`", offset);
}

// Two spellings are accepted: the string "axis" and the one-member object {"axis": null}. The key
// is checked before its value, so {"foo": 1} reports the unknown name while {"axis": 1} reports
// the wrong type of the 1.
CameraVendor vendor_from(const Value& v) {
    if (v.kind == Kind::String) {
        auto found = vendor_by_name(v.text);
        if (!found) unknown_vendor(v.text, v.end);
        return *found;
    }
    if (v.kind == Kind::Object && v.members.size() == 1) {
        const auto& [key, inner] = v.members.front();
        auto found = vendor_by_name(key);
        if (!found) unknown_vendor(key, v.end);
        if (!inner.is_null()) json::fail_type(inner, "unit variant");
        return *found;
    }
    // Reached by numbers, null, arrays and objects with no or several members.
    json::fail_type(v, "enum CameraVendor");
}

// Keys here must match those visu_json writes, letter for letter. A password is optional because
// visu_json leaves the key out when there is none.
constexpr json::Field<Visu> kVisuFields[] = {
    {"id", json::set<&Visu::id, json::expect_string>, json::kRequired},
    {"name", json::set<&Visu::name, json::expect_string>, json::kRequired},
    {"host", json::set<&Visu::host, json::expect_string>, json::kRequired},
    {"port", json::set<&Visu::port, json::expect_u16>, json::kOptional},
    {"password", json::set<&Visu::password, json::expect_optional_string>, json::kOptional},
    {"hasPassword", json::set<&Visu::has_password, json::expect_bool>, json::kOptional},
};

constexpr json::Field<Camera> kCameraFields[] = {
    {"id", json::set<&Camera::id, json::expect_string>, json::kRequired},
    {"name", json::set<&Camera::name, json::expect_string>, json::kRequired},
    {"vendor", json::set<&Camera::vendor, vendor_from>, json::kOptional},
    {"host", json::set<&Camera::host, json::expect_string>, json::kRequired},
    {"port", json::set<&Camera::port, json::expect_u16>, json::kOptional},
    {"username", json::set<&Camera::username, json::expect_string>, json::kOptional},
    {"password", json::set<&Camera::password, json::expect_optional_string>, json::kOptional},
    {"hasPassword", json::set<&Camera::has_password, json::expect_bool>, json::kOptional},
    {"path", json::set<&Camera::path, json::expect_optional_string>, json::kOptional},
};

Visu visu_from(const Value& v) { return json::read_record(v, "Visu", kVisuFields); }

Camera camera_from(const Value& v) { return json::read_record(v, "Camera", kCameraFields); }

}  // namespace

// A bad entry throws out of the loop, so the list is read completely or not at all.
std::vector<Visu> visus_from(const Value& v) {
    std::vector<Visu> out;
    for (const auto& item : json::expect_array(v)) out.push_back(visu_from(item));
    return out;
}

std::vector<Camera> cameras_from(const Value& v) {
    std::vector<Camera> out;
    for (const auto& item : json::expect_array(v)) out.push_back(camera_from(item));
    return out;
}

// The nested lists are read in the same pass, so one faulty camera fails the whole plant, and
// through plant_list_from the whole plant list.
Plant plant_from(const Value& v) {
    static constexpr json::Field<Plant> kFields[] = {
        {"id", json::set<&Plant::id, json::expect_string>, json::kRequired},
        {"name", json::set<&Plant::name, json::expect_string>, json::kRequired},
        {"wgConfig", json::set<&Plant::wg_config, json::expect_string>, json::kRequired},
        {"vncHost", json::set<&Plant::vnc_host, json::expect_string>, json::kRequired},
        {"vncPort", json::set<&Plant::vnc_port, json::expect_u16>, json::kRequired},
        {"vncPassword", json::set<&Plant::vnc_password, json::expect_optional_string>, json::kOptional},
        {"vncName", json::set<&Plant::vnc_name, json::expect_optional_string>, json::kOptional},
        {"visus", json::set<&Plant::visus, visus_from>, json::kOptional},
        {"cameras", json::set<&Plant::cameras, cameras_from>, json::kOptional},
    };
    return json::read_record(v, "Plant", kFields);
}

std::vector<Plant> plant_list_from(const Value& v) {
    std::vector<Plant> out;
    for (const auto& item : json::expect_array(v)) out.push_back(plant_from(item));
    return out;
}

Result<std::vector<Plant>> read_plant_list(std::string_view text) {
    return json::read_document(text, [](const Value& v) { return plant_list_from(v); });
}

Result<Plant> read_plant(const Value& v) {
    return json::read_value(v, [](const Value& x) { return plant_from(x); });
}

Result<std::vector<Visu>> read_visus(const Value& v) {
    return json::read_value(v, [](const Value& x) { return visus_from(x); });
}

Result<std::vector<Camera>> read_cameras(const Value& v) {
    return json::read_value(v, [](const Value& x) { return cameras_from(x); });
}

namespace {

// ordered_json keeps the order of insertion, so the order of these lines is the order in the file.
// For a redacted entry the password key is absent and hasPassword alone tells that one is stored.
nlohmann::ordered_json visu_json(const Visu& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["host"] = v.host;
    j["port"] = v.port;
    // Tests for presence, not content: an empty but present password is written as "".
    if (v.password) j["password"] = *v.password;
    j["hasPassword"] = v.has_password;
    return j;
}

nlohmann::ordered_json camera_json(const Camera& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["vendor"] = std::string(vendor_name(c.vendor));
    j["host"] = c.host;
    j["port"] = c.port;
    j["username"] = c.username;
    if (c.password) j["password"] = *c.password;
    j["hasPassword"] = c.has_password;
    if (c.path) j["path"] = *c.path;
    return j;
}

}  // namespace

nlohmann::ordered_json visus_json(const std::vector<Visu>& visus) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& v : visus) a.push_back(visu_json(v));
    return a;
}

nlohmann::ordered_json cameras_json(const std::vector<Camera>& cameras) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& c : cameras) a.push_back(camera_json(c));
    return a;
}

// An existing "visus" member is replaced in place, otherwise the key goes to the end; plant_json
// therefore calls this at the point where the key belongs.
void write_visus(const std::vector<Visu>& visus, nlohmann::ordered_json& object) {
    object["visus"] = visus_json(visus);
}

void write_cameras(const std::vector<Camera>& cameras, nlohmann::ordered_json& object) {
    object["cameras"] = cameras_json(cameras);
}

nlohmann::ordered_json plant_json(const Plant& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["wgConfig"] = p.wg_config;
    j["vncHost"] = p.vnc_host;
    j["vncPort"] = p.vnc_port;
    // Unlike vncName below, this key is always written, with null for a missing password, so the
    // reader of vncPassword has to accept null. Both branches are wrapped in ordered_json because
    // the conditional operator needs a common type.
    j["vncPassword"] = p.vnc_password ? nlohmann::ordered_json(*p.vnc_password) : nlohmann::ordered_json(nullptr);
    if (p.vnc_name) j["vncName"] = *p.vnc_name;
    write_visus(p.visus, j);
    write_cameras(p.cameras, j);
    return j;
}

// Indent -1 gives the one-line form, and false leaves non-ASCII characters such as "ü" as UTF-8.
// With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw and make
// the save fail.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_plant(const Plant& p) { return dump(plant_json(p)); }

// Joins the plants as text, so just one plant's JSON tree exists at a time. An empty list gives
// "[]", which reads back as an empty list.
std::string write_plant_list(const std::vector<Plant>& plants) {
    std::string out = "[";
    for (std::size_t i = 0; i < plants.size(); ++i) {
        if (i) out += ',';
        out += write_plant(plants[i]);
    }
    out += ']';
    return out;
}

}  // namespace vtr::plants
