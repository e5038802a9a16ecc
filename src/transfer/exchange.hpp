// The steps of the plant exchange that the export and import commands take:
// choosing what goes into an export file, writing it, opening a file offered
// for import and previewing its plants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "plants/model.hpp"
#include "transfer/exported_plant.hpp"

namespace vtr::transfer {

// The stored plants whose id is among `ids`, in list order and each once, as
// export records (passwords only when `include_passwords`).
std::vector<ExportedPlant> select_for_export(const std::vector<plants::Plant>& list,
                                             const std::vector<std::string>& ids, bool include_passwords);

// Builds the export file of `records` protected by `password` on the blocking
// pool and writes it at `path` with the export extension. Returns the number
// of plants written.
boost::asio::awaitable<Result<std::size_t>> export_plants(std::vector<ExportedPlant> records, std::string path,
                                                          std::string password);

// Reads the file at `path` and opens it with `password` on the blocking pool.
boost::asio::awaitable<Result<std::vector<ExportedPlant>>> open_import(std::string path, std::string password);

// One plant of an opened import as the preview shows it.
struct ImportPreviewRow {
    std::size_t index = 0;
    std::string name;
    std::string vnc_host;
    uint16_t vnc_port = 0;
    // The record carries a VNC, camera or visualisation password.
    bool has_password = false;
    std::size_t cameras = 0;
    std::size_t visus = 0;
    // A stored plant has the same name (see same_plant_name).
    bool conflict = false;
    // The first plant check that fails.
    std::optional<std::string> error;
};

std::vector<ImportPreviewRow> import_preview(const std::vector<ExportedPlant>& records,
                                             const std::vector<plants::Plant>& stored);

}  // namespace vtr::transfer
