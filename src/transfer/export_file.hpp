// The export file: a JSON Container whose header names the key derivation
// and the cipher, and whose "data" holds the encrypted Payload1 with the
// plants. The writer always writes version 3 with Argon2id at 64 MiB, three
// passes and one lane; the reader accepts versions 1 to 3 and bounded
// parameters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "transfer/crypto.hpp"
#include "transfer/exported_plant.hpp"

namespace vtr::transfer {

inline constexpr std::string_view kFormatTag = "vantiro-export";
inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::string_view kKdfAlg = "argon2id";
inline constexpr std::string_view kCipherAlg = "aes-256-gcm";
inline constexpr std::uint32_t kWriterMemoryKib = 65536;
inline constexpr std::uint32_t kWriterPasses = 3;
inline constexpr std::uint32_t kWriterLanes = 1;
inline constexpr std::size_t kMinPasswordChars = 8;

struct KdfHeader {
    std::string alg;
    std::uint32_t m = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::string salt;  // Base64
};

struct CipherHeader {
    std::string alg;
    std::string nonce;  // Base64
};

struct Container {
    std::string format;
    std::uint32_t version = 0;
    KdfHeader kdf;
    CipherHeader cipher;
    std::string data;  // Base64 of ciphertext and tag
};

struct Payload1 {
    std::string created_by;
    std::uint64_t created_at = 0;
    std::vector<ExportedPlant> plants;
};

// The nine header values joined by "|": format, version, kdf alg, m, t, p,
// salt, cipher alg, nonce.
std::string header_aad(const Container& c);

// The container as the writer lays it out: two-space indentation, no line
// break after the closing brace.
std::string write_container(const Container& c);
// Errors carry the reader's description and " at line L column C".
Result<Container> read_container(std::string_view text);

// The payload, compact.
std::string write_payload(const Payload1& payload);
Result<Payload1> read_payload(std::span<const std::uint8_t> plaintext);

// Fills `c.data` with the payload sealed under a key derived from `password`
// with the header's own parameters, salt and nonce, as they stand in `c`.
// The writer's last steps; tests use it to make files with other headers.
Result<void> seal_payload(Container& c, std::string_view password, std::string_view payload_text);

// The whole export file for `plants`. Blocking (one key derivation).
Result<std::string> build_export_file(std::vector<ExportedPlant> plants, std::string_view password,
                                      std::string_view created_by);

// The plants of an export file, in file order. Blocking (one key derivation).
Result<std::vector<ExportedPlant>> open_export_file(std::span<const std::uint8_t> file, std::string_view password);

// Unicode scalar values of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace vtr::transfer
