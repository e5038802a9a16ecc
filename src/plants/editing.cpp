#include "plants/editing.hpp"

#include <mutex>

#include "text/controls.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"
#include "tunnel/wg_config.hpp"

namespace vtr::plants {

std::optional<std::string> validate_plant(std::string_view name, std::string_view wg_config,
                                          std::string_view vnc_host) {
    if (text::is_blank(name)) return "Bitte einen Namen für das Kraftwerk angeben";
    if (auto parsed = tunnel::parse_wg_config(wg_config); !parsed) return std::move(parsed).error().text();
    if (!text::parse_host_address(vnc_host))
        return "'" + text::single_line(vnc_host) + "' ist keine gültige IP-Adresse";
    return std::nullopt;
}

namespace {

// The three tests of a camera or visualisation, with the texts of its kind.
// Names and hosts may come from an exchange file: the texts show them on one line.
template <typename T>
std::optional<std::string> validate_devices(const std::vector<T>& devices, const char* missing_name, const char* kind) {
    for (const auto& d : devices) {
        if (text::is_blank(d.name)) return missing_name;
        if (!text::parse_host_address(d.host))
            return std::string(kind) + " „" + text::single_line(d.name) + "“: '" + text::single_line(d.host) +
                   "' ist keine gültige IP-Adresse";
        if (d.port == 0) return std::string(kind) + " „" + text::single_line(d.name) + "“: ungültiger Port";
    }
    return std::nullopt;
}

template <typename T>
void keep_passwords(std::vector<T>& items, const std::vector<T>* stored) {
    for (auto& item : items) {
        if (!item.password) {
            if (stored) {
                for (const auto& s : *stored) {
                    if (s.id != item.id) continue;
                    item.password = s.password;
                    break;
                }
            }
        } else if (item.password->empty()) {
            item.password.reset();
        }
        item.has_password = false;
    }
}

template <typename T>
void redact(std::vector<T>& items) {
    for (auto& item : items) {
        item.has_password = item.password && !item.password->empty();
        item.password.reset();
    }
}

}  // namespace

std::optional<std::string> validate_cameras(const std::vector<Camera>& cameras) {
    return validate_devices(cameras, "Bitte jeder Kamera einen Namen geben.", "Kamera");
}

std::optional<std::string> validate_visus(const std::vector<Visu>& visus) {
    return validate_devices(visus, "Bitte jeder Visualisierung einen Namen geben.", "Visualisierung");
}

void keep_stored_passwords(Plant& plant, const std::optional<Plant>& stored) {
    keep_passwords(plant.cameras, stored ? &stored->cameras : nullptr);
    keep_passwords(plant.visus, stored ? &stored->visus : nullptr);
}

std::vector<Plant> redact_plants(const std::vector<Plant>& list) {
    std::vector<Plant> out;
    out.reserve(list.size());
    for (const auto& p : list) {
        Plant copy = plant_clone(p);
        redact(copy.cameras);
        redact(copy.visus);
        out.push_back(std::move(copy));
    }
    return out;
}

std::string plant_list_answer(const std::vector<Plant>& list) { return write_plant_list(redact_plants(list)); }

Result<std::vector<Plant>> save_plant(const PlantStore& store, Plant& plant) {
    if (auto e = validate_plant(plant.name, plant.wg_config, plant.vnc_host)) return ErrorChain(*e);
    if (auto e = validate_cameras(plant.cameras)) return ErrorChain(*e);
    if (auto e = validate_visus(plant.visus)) return ErrorChain(*e);

    std::lock_guard lock(plant_list_lock());
    auto list = load_plants(store);
    if (!list) return std::move(list).error();
    std::vector<Plant> saved = std::move(list).value();

    Plant* existing = nullptr;
    for (auto& p : saved) {
        if (p.id == plant.id) {
            existing = &p;
            break;
        }
    }
    std::optional<Plant> stored;
    if (existing) stored = plant_clone(*existing);
    keep_stored_passwords(plant, stored);
    if (existing)
        *existing = plant_clone(plant);
    else
        saved.push_back(plant_clone(plant));

    if (auto r = save_plants(store, saved); !r) return std::move(r).error();
    return saved;
}

Result<std::vector<Plant>> delete_plant(const PlantStore& store, const std::string& id) {
    std::lock_guard lock(plant_list_lock());
    auto list = load_plants(store);
    if (!list) return std::move(list).error();
    std::erase_if(list.value(), [&](const Plant& p) { return p.id == id; });
    if (auto saved = save_plants(store, list.value()); !saved) return std::move(saved).error();
    return list;
}

}  // namespace vtr::plants
