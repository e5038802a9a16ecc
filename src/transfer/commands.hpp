// The three commands of the plant exchange files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/commands.hpp"

namespace vtr::transfer {

// Task: writes the selected plants ("ids", "includePasswords") into an export
// file protected by "password" at "path" (extension fixed to "vantiro");
// answers the number of plants written.
boost::asio::awaitable<lib::Answer> export_plants(std::shared_ptr<lib::AppState> state, lib::Args args);

// Task: opens the export file at "path" with "password", keeps its plants as
// the pending import and answers one preview row per plant.
boost::asio::awaitable<lib::Answer> import_open(std::shared_ptr<lib::AppState> state, lib::Args args);

// In the handler: merges the pending import by "choices" (null discards it)
// and answers the new plant list with the counts.
lib::Answer import_apply(lib::AppState& state, const lib::Args& args);

}  // namespace vtr::transfer
