// A plant as an export file carries it: no id, passwords only on request.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "plants/model.hpp"

namespace vtr::transfer {

struct ExportedPlant {
    std::string name;
    std::string wg_config;
    std::string vnc_host;
    uint16_t vnc_port = 0;
    std::optional<std::string> vnc_password;
    std::vector<plants::Camera> cameras;
    std::optional<std::string> vnc_name;
    std::vector<plants::Visu> visus;

    bool operator==(const ExportedPlant&) const = default;
};

// The plants that import_open has read and import_apply has not yet applied.
using PendingImport = std::vector<ExportedPlant>;

// The record of a stored plant. Passwords go in only when asked for and not
// empty; every camera and visualisation has hasPassword false.
ExportedPlant to_exported_plant(const plants::Plant& plant, bool include_passwords);

// The record's JSON object: "name", "wgConfig", "vncHost", "vncPort", then
// "vncPassword", "cameras", "vncName", "visus" only when present or not empty.
nlohmann::ordered_json exported_plant_json(const ExportedPlant& record);

// Reads one record from its object or array form. The throwing form is for
// use inside json::read_document / json::read_value.
ExportedPlant exported_plant_from(const json::Value& v);
Result<ExportedPlant> read_exported_plant(const json::Value& v);

// The plant checks applied to the record: none, or the first failure's text.
std::optional<std::string> validate_exported_plant(const ExportedPlant& record);

// Equal after trimming white space (text::trim_unicode_ws) and the full Unicode
// lower-case mapping (lower-casing, not case folding: "SS" and "ß" differ).
bool same_plant_name(std::string_view a, std::string_view b);

// The form same_plant_name compares: same_plant_name(a, b) exactly when
// plant_name_key(a) == plant_name_key(b). For comparing one name with many,
// each name is folded once.
std::string plant_name_key(std::string_view name);

// A stored plant from the record, with the given id and name; every camera and
// visualisation gets a new id and hasPassword false.
plants::Plant plant_from_import(const ExportedPlant& record, std::string id, std::string name);

// 32 lower-case hex digits from 16 random bytes.
std::string new_id();

}  // namespace vtr::transfer
