// The plant checks, the password merge of save_plant and the redaction of
// every plant list the front end receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plants/model.hpp"

namespace vtr::lib {

// Each returns none on success or the user's error text.
std::optional<std::string> validate_plant(std::string_view name, std::string_view wg_config,
                                          std::string_view vnc_host);
std::optional<std::string> validate_cameras(const std::vector<plants::Camera>& cameras);
std::optional<std::string> validate_visus(const std::vector<plants::Visu>& visus);

// Per visualisation and camera of `plant`: a missing password takes the one
// stored under the same id in `stored`, an empty one is removed, any other
// stays; hasPassword becomes false. The plant's own VNC password is untouched.
void keep_stored_passwords(plants::Plant& plant, const std::optional<plants::Plant>& stored);

// A copy without visualisation and camera passwords, hasPassword true exactly
// where a non-empty password is stored.
std::vector<plants::Plant> redact_plants(const std::vector<plants::Plant>& plants);

// The redacted list as the JSON text every plant-list answer carries.
std::string plant_list_answer(const std::vector<plants::Plant>& plants);

}  // namespace vtr::lib
