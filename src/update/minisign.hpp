// minisign signatures: Ed25519 over the file ("Ed", the legacy form) or over
// its BLAKE2b-512 hash ("ED", the prehashed form), and the global signature
// over the signature and the trusted comment, which binds the comment to it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vtr::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as Base64 of a whole minisign public-key file
// (its comment line and its key line), the form the build settings carry.
Result<PublicKey> read_public_key_setting(std::string_view base64_file);
// Reads the text of a minisign public-key file.
Result<PublicKey> read_public_key_file(std::string_view text);

// A minisign signature file, read and found to name `key`.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads `signature_file` (the text of a minisign signature file) without
// the signed data: refused when it does not parse or names another key id.
Result<Signature> read_signature(const PublicKey& key, std::string_view signature_file);

// Checks `signature_file` for `data` against `key`. Succeeds only when the
// key id matches, the signature over the data holds and the global signature
// over the trusted comment holds.
Result<void> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature_file);
Result<void> verify(const PublicKey& key, std::span<const std::uint8_t> data, const Signature& signature);

}  // namespace vtr::update
