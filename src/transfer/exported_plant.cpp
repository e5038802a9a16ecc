#include "transfer/exported_plant.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "plants/editing.hpp"
#include "platform/random.hpp"
#include "transfer/record_reader.hpp"

namespace vtr::transfer {

using plants::Camera;
using plants::Plant;
using plants::Visu;

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& password, bool include) {
    if (include && password && !password->empty()) return password;
    return std::nullopt;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string lower_case(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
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
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = r.name;
    j["wgConfig"] = r.wg_config;
    j["vncHost"] = r.vnc_host;
    j["vncPort"] = r.vnc_port;
    if (r.vnc_password) j["vncPassword"] = *r.vnc_password;
    if (!r.cameras.empty()) plants::write_cameras(r.cameras, j);
    if (r.vnc_name) j["vncName"] = *r.vnc_name;
    if (!r.visus.empty()) plants::write_visus(r.visus, j);
    return j;
}

ExportedPlant exported_plant_from(const json::Value& v) {
    static constexpr std::array<std::string_view, 8> keys{"name",        "wgConfig", "vncHost", "vncPort",
                                                          "vncPassword", "cameras",  "vncName", "visus"};
    ExportedPlant out;
    detail::read_record(v, "ExportedPlant", keys, 4, [&](std::size_t i, const json::Value& m) {
        switch (i) {
            case 0:
                out.name = json::expect_string(m);
                break;
            case 1:
                out.wg_config = json::expect_string(m);
                break;
            case 2:
                out.vnc_host = json::expect_string(m);
                break;
            case 3:
                out.vnc_port = json::expect_u16(m);
                break;
            case 4:
                out.vnc_password = json::expect_optional_string(m);
                break;
            case 5:
                out.cameras = plants::cameras_from(m);
                break;
            case 6:
                out.vnc_name = json::expect_optional_string(m);
                break;
            case 7:
                out.visus = plants::visus_from(m);
                break;
        }
    });
    return out;
}

Result<ExportedPlant> read_exported_plant(const json::Value& v) { return json::read_value(v, exported_plant_from); }

std::optional<std::string> validate_exported_plant(const ExportedPlant& r) {
    if (auto e = plants::validate_plant(r.name, r.wg_config, r.vnc_host)) return e;
    if (auto e = plants::validate_cameras(r.cameras)) return e;
    return plants::validate_visus(r.visus);
}

std::string trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, n, c);
        if (!is_white_space(c)) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool same_plant_name(std::string_view a, std::string_view b) {
    return lower_case(trim_white_space(a)) == lower_case(trim_white_space(b));
}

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
