// The plant list: Plant, Visu, Camera and CameraVendor, and their one JSON
// form, which the sealed plant file, every answered plant list, save_plant's
// argument and the export files share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/json.hpp"

namespace vtr::plants {

enum class CameraVendor { Mobotix, Reolink, Axis, Other };

std::string_view vendor_name(CameraVendor v);

struct Visu {
    std::string id;
    std::string name;
    std::string host;
    uint16_t port = 5900;
    std::optional<std::string> password;
    bool has_password = false;

    bool operator==(const Visu&) const = default;
};

struct Camera {
    std::string id;
    std::string name;
    CameraVendor vendor = CameraVendor::Other;
    std::string host;
    uint16_t port = 80;
    std::string username;
    std::optional<std::string> password;
    bool has_password = false;
    std::optional<std::string> path;

    bool operator==(const Camera&) const = default;
};

struct Plant {
    std::string id;
    std::string name;
    std::string wg_config;
    std::string vnc_host;
    uint16_t vnc_port = 0;
    std::optional<std::string> vnc_password;
    std::optional<std::string> vnc_name;
    std::vector<Visu> visus;
    std::vector<Camera> cameras;

    bool operator==(const Plant&) const = default;
};

// Deep copies, field for field (the records own all their storage, so a copy
// shares nothing with its source).
inline Plant plant_clone(const Plant& p) { return p; }
inline Visu visu_clone(const Visu& v) { return v; }
inline Camera camera_clone(const Camera& c) { return c; }

// Reading. The *_from readers throw json::ReadFailure and are for use inside
// json::read_document / json::read_value; the Result forms wrap them.
Plant plant_from(const json::Value& v);
std::vector<Visu> visus_from(const json::Value& v);
std::vector<Camera> cameras_from(const json::Value& v);
std::vector<Plant> plant_list_from(const json::Value& v);

// The plant list from bytes or text: a JSON array of Plant with only white
// space around it. Errors carry the position.
Result<std::vector<Plant>> read_plant_list(std::string_view text);
// One plant from an already parsed value (save_plant's argument).
Result<Plant> read_plant(const json::Value& v);
Result<std::vector<Visu>> read_visus(const json::Value& v);
Result<std::vector<Camera>> read_cameras(const json::Value& v);

// Writing: compact JSON, keys in declared order.
nlohmann::ordered_json plant_json(const Plant& p);
nlohmann::ordered_json visus_json(const std::vector<Visu>& visus);
nlohmann::ordered_json cameras_json(const std::vector<Camera>& cameras);
// Appends the member "visus" / "cameras" to an object being written.
void write_visus(const std::vector<Visu>& visus, nlohmann::ordered_json& object);
void write_cameras(const std::vector<Camera>& cameras, nlohmann::ordered_json& object);
// "[" plants "," separated "]".
std::string write_plant_list(const std::vector<Plant>& plants);
std::string write_plant(const Plant& p);

// Compact output as the program writes everywhere: no white space, only the
// quotation mark, backslash and control characters escaped.
std::string dump(const nlohmann::ordered_json& j);

}  // namespace vtr::plants
