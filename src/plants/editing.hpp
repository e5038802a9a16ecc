// The plant editing rules: the plant checks, the password merge of a saved
// plant and the redaction of every plant list the front end receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "plants/model.hpp"
#include "plants/store.hpp"

namespace vtr::plants {

// Each returns none on success or the user's error text.
std::optional<std::string> validate_plant(std::string_view name, std::string_view wg_config, std::string_view vnc_host);
std::optional<std::string> validate_cameras(const std::vector<Camera>& cameras);
std::optional<std::string> validate_visus(const std::vector<Visu>& visus);

// Per visualisation and camera of `plant`: a missing password takes the one
// stored under the same id in `stored`, an empty one is removed, any other
// stays; hasPassword becomes false. The plant's own VNC password is untouched.
void keep_stored_passwords(Plant& plant, const std::optional<Plant>& stored);

// A copy without visualisation and camera passwords, hasPassword true exactly
// where a non-empty password is stored.
std::vector<Plant> redact_plants(const std::vector<Plant>& plants);

// The redacted list as the JSON text every plant-list answer carries.
std::string plant_list_answer(const std::vector<Plant>& plants);

// Checks `plant`, then under the plant-list lock stores it in place of the
// first stored plant with its id, or appends it, and saves the list. `plant`
// takes the stored passwords as keep_stored_passwords merges them. Returns
// the saved list, or the first check's or the store's error; a refused plant
// leaves the store untouched.
Result<std::vector<Plant>> save_plant(const PlantStore& store, Plant& plant);

// Under the plant-list lock removes every plant with `id` and saves the list,
// also when none matched. Returns the saved list.
Result<std::vector<Plant>> delete_plant(const PlantStore& store, const std::string& id);

}  // namespace vtr::plants
