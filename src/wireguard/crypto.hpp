// The primitives of the protocol: X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305
// from libsodium; BLAKE2s, keyed BLAKE2s-128 and HMAC-BLAKE2s from OpenSSL 3.
//
// crypto_init() must have succeeded once before any other function here is used
// (Tunnel::create does it). The OpenSSL algorithm objects are fetched there once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "error/error.hpp"
#include "wireguard/messages.hpp"

namespace vtr::wireguard {

using Key = std::array<std::uint8_t, KEY_LEN>;
using Mac = std::array<std::uint8_t, MAC_LEN>;
using Bytes = std::span<const std::uint8_t>;

// Source of randomness for ephemeral keys, sender indexes, jitter and cookie secrets.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom through libsodium).
class SystemRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

Result<void> crypto_init();

// Overwrites memory so the compiler cannot drop the stores.
void wipe(void* data, std::size_t len);
template <typename T, std::size_t N>
void wipe(std::array<T, N>& a) {
    wipe(a.data(), sizeof(T) * N);
}

// Constant-time comparison of two equally long byte strings.
bool equal_ct(Bytes a, Bytes b);
bool is_zero_ct(Bytes a);

// BLAKE2s-256 over the concatenation of the parts.
Key hash(std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256 over the concatenation of the parts.
Key hmac(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookie).
Mac mac(Bytes key, Bytes input);

// The protocol's HKDF: fills 1 to 3 outputs from the chaining key and the input.
void kdf(const Key& chaining_key, Bytes input, std::span<Key> outputs);

// X25519. Returns false, and leaves `out` zero, when the shared secret is all zero.
[[nodiscard]] bool dh(Key& out, const Key& private_key, const Key& public_key);
Key public_key_of(const Key& private_key);
Key generate_private_key(RandomSource& rng);

// ChaCha20-Poly1305 (IETF) with the protocol's nonce: 32 zero bits, then the counter
// little-endian. `out` takes plain.size() + AEAD_TAG_LEN bytes and may equal plain.data().
void aead_encrypt(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
// `sealed` is ciphertext followed by the tag; `out` takes sealed.size() - AEAD_TAG_LEN bytes
// and may equal sealed.data(). Returns false when authentication fails.
[[nodiscard]] bool aead_decrypt(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);

// XChaCha20-Poly1305 (IETF) with a 24-byte nonce; the same buffer rules as above.
void xaead_encrypt(Bytes key, Bytes nonce, Bytes plain, Bytes ad, std::uint8_t* out);
[[nodiscard]] bool xaead_decrypt(Bytes key, Bytes nonce, Bytes sealed, Bytes ad, std::uint8_t* out);

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Big-endian, as in TAI64N labels and IP headers.
inline std::uint16_t load_be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i));
}

}  // namespace vtr::wireguard
