// A plant as an export file carries it: no id, passwords only on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

// The plants that import_open has read and import_apply has not yet applied.
using PendingImport = std::vector<ExportedPlant>;

}  // namespace vtr::transfer
