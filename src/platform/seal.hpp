// Sealing data for the current user on this PC.
//
// A per-user key of 32 random bytes lives in "key" (mode 0600) inside a key
// folder of mode 0700. It is made once, by the first seal, and never replaced:
// every sealed blob depends on it. The sealing key is derived from that key,
// this machine's /etc/machine-id, the user id and the entropy text, so a blob
// opens only for the same user on the same PC (another user cannot read the
// key file; another PC has another machine id).
//
// Blob: "vtS" + format version (1 byte), a 24-byte random nonce, then the data
// under XChaCha20-Poly1305 (header as associated data, 16-byte tag at the end).
//
// Errors carry the technical reason as their message, for example
// "Permission denied (os error 13)", "authentication failed" or
// "unknown format version 7".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/folders.hpp"

namespace vtr::platform {

// Built into the program and bound into every blob: changing it makes every
// sealed file unreadable.
inline constexpr std::string_view kSealEntropy = "vantiro/seal/user-data:Q7rK3xW9mZt4Lp2N8";
static_assert(kSealEntropy.size() == 40);

struct SealConfig {
    std::filesystem::path key_dir;  // holds the key file "key"
    std::filesystem::path machine_id_path = "/etc/machine-id";
    uid_t uid = 0;
    std::string entropy{kSealEntropy};
};

// The key folder "seal" in the local application-data folder (which a copy of
// the roaming data folder does not take along), this machine, the real user id.
Result<SealConfig> default_seal_config(const EnvReader& env = process_env);

// Seals `data`; creates the key (and its folder) when there is none yet. Two
// processes sealing for the first time at once end up with one key.
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data, const SealConfig& config);
// Opens a blob made by seal. Never creates a key: a missing key is a failure.
Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob, const SealConfig& config);

// The same with default_seal_config().
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob);

}  // namespace vtr::platform
