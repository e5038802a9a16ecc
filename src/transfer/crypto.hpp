// The cryptography of the export files: Argon2id key derivation, AES-256-GCM
// and canonical Base64.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vtr::transfer {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Argon2id, version 0x13, 32-byte output, no secret and no associated data.
// Refuses the parameters with "Ungültige Schlüsselparameter: {}" (memory, then
// passes, then lanes) and a failed derivation with "Schlüsselableitung
// fehlgeschlagen: {}". Blocking and memory-hungry (m KiB): call it only on the
// blocking pool. At most two derivations run at once in the process; further
// callers wait for a turn.
Result<Key> derive_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t m,
                       std::uint32_t t, std::uint32_t p);

// How many key derivations are running at this moment (never more than two).
std::size_t derivations_running();

// AES-256-GCM: the ciphertext with the 16-byte tag appended. Fails only when
// the cipher refuses the input sizes.
Result<Bytes> gcm_seal(const Key& key, std::span<const std::uint8_t> nonce, std::string_view aad,
                       std::span<const std::uint8_t> plaintext);
// The plaintext, or an error when the tag does not authenticate (or the data
// is shorter than a tag).
Result<Bytes> gcm_open(const Key& key, std::span<const std::uint8_t> nonce, std::string_view aad,
                       std::span<const std::uint8_t> sealed);

// Standard Base64 with padding, one line.
std::string base64_encode(std::span<const std::uint8_t> data);
// Only the canonical text of some byte sequence decodes.
Result<Bytes> base64_decode(std::string_view text);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vtr::transfer
