// The sealed plant store: "plants.dat" holds the plant list sealed for the
// current user on this PC; an older unsealed "plants.json" is migrated once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "plants/model.hpp"

namespace vtr::plants {

// Seals bytes for the current user on this machine, and opens such a blob.
// Errors carry the technical reason as their message.
class Sealer {
public:
    virtual ~Sealer() = default;
    virtual Result<std::vector<uint8_t>> seal(std::span<const uint8_t> data) const = 0;
    virtual Result<std::vector<uint8_t>> unseal(std::span<const uint8_t> blob) const = 0;
};

// The per-user seal of the platform layer.
std::shared_ptr<const Sealer> user_sealer();

struct PlantStore {
    std::filesystem::path sealed_path;  // plants.dat
    std::filesystem::path legacy_path;  // plants.json
    std::shared_ptr<const Sealer> sealer = user_sealer();
};

// A store for the application data folder `dir`.
PlantStore plant_store_in(const std::filesystem::path& dir);

// The largest plant file that is read; a real list is a few kilobytes.
inline constexpr std::uintmax_t kMaxPlantFileSize = 64u << 20;

inline constexpr const char* kLoadUnreadable = "Kraftwerksliste nicht lesbar";
inline constexpr const char* kLoadUnsealFailed =
    "Kraftwerksliste kann nicht entschlüsselt werden (anderer Benutzer oder PC?)";
inline constexpr const char* kLoadDamaged = "Kraftwerksliste ist beschädigt";
inline constexpr const char* kSaveSealFailed = "Kraftwerksliste kann nicht verschlüsselt werden";
inline constexpr const char* kPlantNotFound = "Kraftwerk nicht gefunden";

// Reads and unseals the plant list; migrates "plants.json" when there is no
// "plants.dat". Blocking.
Result<std::vector<Plant>> load_plants(const PlantStore& store);

// Seals the list and replaces `sealed_path` through "plants.tmp": the file is
// either the old or the new list, never a mixture. Blocking.
Result<void> save_plants(const std::filesystem::path& sealed_path, const std::vector<Plant>& plants,
                         const Sealer& sealer);
inline Result<void> save_plants(const PlantStore& store, const std::vector<Plant>& plants) {
    return save_plants(store.sealed_path, plants, *store.sealer);
}

// Overwrites the file with zeros of its own length, then deletes it; a failed
// delete is logged, never reported.
void wipe_and_delete_file(const std::filesystem::path& path);

// The first stored plant with that id, or the text of the failure.
Result<Plant> find_plant(const PlantStore& store, const std::string& id);

// The lock that every read-change-write of the plant list holds from its load
// to its save (save_plant, delete_plant, import_apply), so that two changes
// never interleave and lose one another.
std::mutex& plant_list_lock();

}  // namespace vtr::plants
